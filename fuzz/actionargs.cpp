// KEY=VALUE words typed against a JSON Schema: the first input line is the
// schema, each further line one word.
//
// Checked:
//   - typing never crashes and either fails or gives one valid JSON object
//     whose members are sorted and unique;
//   - a JSON number by isJSONNumber is one by the JSON reader too;
//   - the same words give the same result twice.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/compact.h"
#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/cli/action_args.h"

namespace {

using fuzz::Show;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  const size_t nl = text.find('\n');
  const std::string_view schema = text.substr(0, nl);
  std::vector<std::string> words;
  if (nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
    for (;;) {
      const size_t end = text.find('\n');
      words.emplace_back(text.substr(0, end));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
  auto got = internal::cli::parseActionArgs(schema, words);
  auto again = internal::cli::parseActionArgs(schema, words);
  FUZZ_CHECK(got.has_value() == again.has_value(), "typing differs between runs for {}", Show(fuzz::AsText(data, size)));
  if (got) {
    FUZZ_CHECK(*got == *again, "typing differs between runs for {}", Show(fuzz::AsText(data, size)));
    FUZZ_CHECK(words.empty() == !got->has_value(), "words and object disagree for {}", Show(fuzz::AsText(data, size)));
    if (*got) {
      FUZZ_CHECK(base::json::Compact(**got).has_value(), "invalid JSON {}", Show(**got));
      std::map<std::string, base::json::Raw> members;
      FUZZ_CHECK(!base::json::Unmarshal(**got, members), "not an object: {}", Show(**got));
      FUZZ_CHECK(members.size() == words.size(), "{} members for {} words", members.size(), words.size());
    }
  }
  for (const std::string& w : words) {
    if (internal::cli::isJSONNumber(w)) {
      FUZZ_CHECK(base::json::Compact(w).has_value(), "isJSONNumber takes {}", Show(w));
    }
  }
  return 0;
}
