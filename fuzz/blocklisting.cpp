// A creator as a block plug-in lists it: the plug-in is another program, so
// the listing is outside input, and a remote creator is made of it.
//
// Checked:
//   - a listing that is refused is refused with an error, never a crash;
//   - a creator made of it has trimmed, non-empty titles and descriptions,
//     exactly the listed flavors' short names, and an API whose every
//     method and event came from the listing;
//   - a problem is reported only for what the listing had.
#include <set>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "sdk/blockremote/remote.h"

using fuzz::Show;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool trimmed(std::string_view s) { return !s.empty() && !isSpace(s.front()) && !isSpace(s.back()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  ::sdk::apitypes::ListedBlockCreator listed;
  if (base::json::Unmarshal(text, listed)) return 0;
  auto c = ::sdk::blockremote::detail::CreatorFromListing(listed);
  if (!c) {
    FUZZ_CHECK(!c.error().message().empty(), "a refusal without a message for {}", Show(text));
    return 0;
  }
  const auto info = (*c)->Describe();
  FUZZ_CHECK(trimmed(info.Title) && trimmed(info.Description), "a creator without title or description: {}",
             Show(text));
  std::set<std::string> listedFlavors;
  for (const auto& f : listed.Flavors) listedFlavors.insert(f.Name);
  std::set<std::string> made;
  for (const auto& [name, f] : (*c)->Flavors()) {
    made.insert(name);
    FUZZ_CHECK(trimmed(f.Title) && trimmed(f.Description), "flavor {} without title or description: {}", name,
               Show(text));
  }
  FUZZ_CHECK(made == listedFlavors, "the flavors are not the listed ones: {}", Show(text));
  const auto api = (*c)->DescribeAPI();
  for (const auto& [name, _] : api.Methods) {
    FUZZ_CHECK(listed.API.Methods.contains(name), "method {} was not listed: {}", name, Show(text));
  }
  for (const auto& [name, _] : api.Events) {
    FUZZ_CHECK(listed.API.Events.contains(name), "event {} was not listed: {}", name, Show(text));
  }
  FUZZ_CHECK((*c)->Problems().size() <= listed.API.Methods.size() + listed.API.Events.size(),
             "more problems than listed methods and events: {}", Show(text));
  return 0;
}
