// Agents' JSON hook files. Checked: an opened file that is never edited
// gives its bytes back; installing Jov's hook gives a file that opens again,
// keeps every other member, finds a lone hook up to date, and after removing
// the hook again holds none of Jov's entries and the same other members.
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/agentharness/harness.h"
#include "internal/jsonc/jsonc.h"

namespace {

// The value without the hook, in the standard view, for comparing.
std::string withoutHooks(std::string_view text) {
  auto v = internal::jsonc::Parse(text.find_first_not_of(" \t\r\n") == std::string_view::npos ? "{}" : text);
  if (!v) return "<unparsable>";
  if (v->Find("/hooks") != nullptr) (void)v->Patch(R"([{"op":"remove","path":"/hooks"}])");
  return v->Standard();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace internal::agentharness;
  const std::string_view text = fuzz::AsText(data, size);
  auto doc = JSONHooks()->Parse(text);
  if (!doc) return 0;
  auto same = (*doc)->Bytes();
  FUZZ_CHECK(same && *same == text, "{}: an unedited document writes {}", fuzz::Show(text),
             fuzz::Show(same ? *same : same.error().message()));
  Hook hook;
  hook.Event = "SessionStart";
  hook.Command = "jov __hook session-start";
  hook.Marker = "jov __hook";
  hook.Timeout = std::chrono::seconds(5);
  auto edit = (*doc)->Ensure(hook);
  if (!edit) return 0;  // a patch the file's shape refuses
  auto installed = (*doc)->Bytes();
  FUZZ_CHECK(installed.has_value(), "{}: Bytes failed after Ensure", fuzz::Show(text));
  auto reopened = JSONHooks()->Parse(*installed);
  FUZZ_CHECK(reopened.has_value(), "{}: installing gave {}, which does not open: {}", fuzz::Show(text),
             fuzz::Show(*installed), reopened ? std::string() : reopened.error().message());
  // Only the first of several entries of Jov's is edited; with one, a
  // second install has nothing to do.
  const bool one = (*reopened)->Find(hook.Event, hook.Marker).size() == 1;
  auto again = (*reopened)->Ensure(hook);
  FUZZ_CHECK(again && (!one || again->Change == Change::unchanged), "{}: the installed hook is not up to date in {}",
             fuzz::Show(text), fuzz::Show(*installed));
  auto removed = (*reopened)->Remove(hook.Event, hook.Marker);
  FUZZ_CHECK(removed && removed->Change == Change::removed, "{}: removing from {} failed", fuzz::Show(text),
             fuzz::Show(*installed));
  auto after = (*reopened)->Bytes();
  FUZZ_CHECK(after.has_value(), "{}: Bytes failed after Remove", fuzz::Show(text));
  auto cleared = JSONHooks()->Parse(*after);
  FUZZ_CHECK(cleared && (*cleared)->Find(hook.Event, hook.Marker).empty(), "{}: removing left {}", fuzz::Show(text),
             fuzz::Show(*after));
  FUZZ_CHECK(withoutHooks(*installed) == withoutHooks(text) && withoutHooks(*after) == withoutHooks(text),
             "{}: other members changed: {}", fuzz::Show(text), fuzz::Show(*after));
  return 0;
}
