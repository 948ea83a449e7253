// ssh destinations as people and endpoints write them, and `ssh -G` output.
//
// Checked: a parsed destination keeps the input as Raw and names a host; a
// refusal quotes the input; the argument words always end with "--" and one
// destination word (after an optional "-p PORT"), and keep the text as it
// is unless it is a bracketed URL; the command line for people reads back,
// by POSIX shell rules, as those words (without a "--" that is not needed);
// the same text read as `ssh -G` output finds the first line's keyword.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/format.h"
#include "base/text/strings.h"
#include "fuzz/oracle.h"
#include "internal/sshconfig/sshconfig.h"

namespace sshconfig = internal::sshconfig;

namespace {

// Splits a line of plain and single-quoted words joined by single spaces.
std::optional<std::vector<std::string>> ShellWords(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool have = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ') {
      if (!have) return std::nullopt;
      out.push_back(std::move(cur));
      cur.clear();
      have = false;
    } else if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.append(s.substr(i + 1, end - i - 1));
      i = end;
      have = true;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      cur.push_back(s[++i]);
      have = true;
    } else {
      cur.push_back(c);
      have = true;
    }
  }
  if (!have) return std::nullopt;
  out.push_back(std::move(cur));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  auto parsed = sshconfig::ParseDestination(text);
  if (parsed) {
    FUZZ_CHECK(parsed->Raw == text, "Raw of {} is {}", fuzz::Show(text), fuzz::Show(parsed->Raw));
    FUZZ_CHECK(!parsed->Host.empty(), "{} parses with no host", fuzz::Show(text));
  } else {
    FUZZ_CHECK(parsed.error().message().find(base::Quote(text)) != std::string::npos, "refusal {} does not quote {}",
               fuzz::Show(parsed.error().message()), fuzz::Show(text));
  }

  const std::vector<std::string> words = sshconfig::DestinationArgs(text);
  FUZZ_CHECK(words.size() == 2 || (words.size() == 4 && words[0] == "-p" && !words[1].empty()),
             "{} gives {} words", fuzz::Show(text), words.size());
  FUZZ_CHECK(words[words.size() - 2] == "--", "{} gives no \"--\" before the destination", fuzz::Show(text));
  if (words.back() != text) {
    FUZZ_CHECK(text.starts_with("ssh://") && text.find('[') != std::string_view::npos,
               "{} was rewritten to {} though it is no bracketed URL", fuzz::Show(text), fuzz::Show(words.back()));
  }

  std::vector<std::string> want = words;
  if (!want.back().starts_with('-')) want.erase(want.end() - 2);
  const std::string line = sshconfig::DestinationCommandLine(text);
  auto back = ShellWords(line);
  FUZZ_CHECK(back.has_value(), "command line {} of {} does not split", fuzz::Show(line), fuzz::Show(text));
  FUZZ_CHECK(*back == want, "command line {} of {} reads back differently", fuzz::Show(line), fuzz::Show(text));

  const sshconfig::Resolved resolved{std::string(text)};
  (void)resolved.DowngradesTERM();
  std::string_view first = text.substr(0, text.find('\n'));
  first = base::TrimSpace(first);
  if (const size_t sp = first.find(' '); sp != std::string_view::npos && sp > 0) {
    const auto [value, found] = resolved.Field(first.substr(0, sp));
    FUZZ_CHECK(found, "keyword of the first line of {} not found", fuzz::Show(text));
    FUZZ_CHECK(value == first.substr(sp + 1), "value of the first line of {} is {}", fuzz::Show(text),
               fuzz::Show(value));
  }
  return 0;
}
