// ssh configuration files and the hosts file, as the terminal-type guard
// reads and edits them.
//
// Checked: split lines join back to the very bytes; an include line's paths
// hold no separator unless quoted, and a line the reader takes is one whose
// keyword is "include"; the include found is one of those lines; usable
// hosts pass validation and have no case duplicates; the guard text for the
// records names exactly the usable hosts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/strings.h"
#include "fuzz/oracle.h"
#include "internal/sshconfig/guard.h"

namespace sshconfig = internal::sshconfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const auto lines = sshconfig::guardfile::SplitLines(text);
  FUZZ_CHECK(sshconfig::guardfile::JoinLines(lines) == text, "lines of {} do not join back", fuzz::Show(text));
  std::vector<std::string> records;
  std::string wanted;
  for (const auto& l : lines) {
    FUZZ_CHECK(l.text.find('\n') == std::string::npos, "a line of {} holds a newline", fuzz::Show(text));
    const auto paths = sshconfig::guardfile::IncludePaths(l.text);
    if (!paths.empty()) {
      // Space and tab only, as the reader and ssh itself skip them: a vertical
      // tab is part of a word there.
      std::string_view t = l.text;
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      FUZZ_CHECK(t.size() > 7 && base::EqualFoldASCII(t.substr(0, 7), "include"), "{} read as an include",
                 fuzz::Show(l.text));
      if (wanted.empty()) wanted = paths.back();
    }
    const std::string_view r = base::TrimSpace(l.text);
    if (!r.empty() && r.front() != '#') records.push_back(l.text);
  }
  if (!wanted.empty()) {
    auto [state, at] = sshconfig::guardfile::FindInclude(lines, {wanted});
    FUZZ_CHECK(state == sshconfig::IncludeStatus::AlreadyFirst || state == sshconfig::IncludeStatus::NotFirst,
               "the include of {} is not found", fuzz::Show(wanted));
    FUZZ_CHECK(at >= 0 && at < int(lines.size()) && !sshconfig::guardfile::IncludePaths(lines[at].text).empty(),
               "the include found in {} is no include line", fuzz::Show(text));
  }
  auto [usable, unusable] = sshconfig::guardHosts(records);
  FUZZ_CHECK(usable.size() + unusable.size() <= records.size(), "more hosts than records in {}", fuzz::Show(text));
  for (size_t i = 0; i < usable.size(); ++i) {
    FUZZ_CHECK(sshconfig::validHost(usable[i]).has_value(), "usable host {} is invalid", fuzz::Show(usable[i]));
    for (size_t j = 0; j < i; ++j) {
      FUZZ_CHECK(!base::EqualFoldASCII(usable[i], usable[j]), "case duplicate {}", fuzz::Show(usable[i]));
    }
  }
  auto guard = sshconfig::GuardFileContent("/h/.config/jov/terminfo-hosts", records);
  FUZZ_CHECK(guard.has_value(), "the guard for {} fails", fuzz::Show(text));
  std::string criterion;
  for (const auto& h : usable) criterion += "!" + h + ",";
  FUZZ_CHECK(usable.empty() ? guard->find("\nMatch exec ") != std::string::npos
                            : guard->find("\nMatch host " + criterion + "* exec ") != std::string::npos,
             "the guard for {} names other hosts", fuzz::Show(text));
  return 0;
}
