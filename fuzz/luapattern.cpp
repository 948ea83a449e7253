// Lua patterns and string.format's format text, the two little languages
// scripts hand the string library.
//
// The input is a pattern, a line feed and a subject (all pattern when there
// is no line feed). Checked:
//   - Find and FindUnanchored never fail but with a pattern error, and every
//     match lies inside the subject, its captures too (position captures
//     within length + 1);
//   - a limit of one gives the first match of the unlimited search;
//   - the whole input as a format, with a number, a string and a table,
//     formats without failing.
#include "fuzz/oracle.h"
#include "lua/lib/format.h"
#include "lua/pm/pm.h"
#include "lua/state.h"

namespace {

void checkMatches(const lua::pm::FindResult& r, std::string_view subject) {
  for (const lua::pm::MatchData& m : r.matches) {
    FUZZ_CHECK(m.CaptureLength() >= 2 && m.CaptureLength() % 2 == 0, "odd capture count {}", m.CaptureLength());
    FUZZ_CHECK(m.Capture(0) <= m.Capture(1) && m.Capture(1) <= subject.size(), "match {}..{} outside {}",
               m.Capture(0), m.Capture(1), subject.size());
    for (size_t i = 2; i + 1 < m.CaptureLength(); i += 2) {
      if (m.IsPosCapture(i)) {
        FUZZ_CHECK(m.Capture(i) >= 1 && m.Capture(i) <= subject.size() + 1, "position {}", m.Capture(i));
      } else {
        FUZZ_CHECK(m.Capture(i) <= subject.size() && m.Capture(i + 1) <= subject.size(), "capture outside");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  if (text.size() > 4096) return 0;
  size_t nl = text.find('\n');
  std::string_view pattern = text.substr(0, nl);
  std::string_view subject = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  lua::pm::FindResult all = lua::pm::Find(pattern, subject, 0, -1);
  checkMatches(all, subject);
  lua::pm::FindResult first = lua::pm::Find(pattern, subject, 0, 1);
  checkMatches(first, subject);
  if (!all.err && !first.err && !all.matches.empty()) {
    FUZZ_CHECK(!first.matches.empty() && first.matches[0].captures == all.matches[0].captures,
               "first match differs with a limit");
  }
  checkMatches(lua::pm::FindUnanchored(pattern, subject, 0, -1), subject);

  lua::StatePtr L = lua::NewState(lua::Options{.SkipOpenLibs = true});
  lua::LValue vals[] = {lua::LValue(-255.5), lua::LValue(L->NewString(subject)), lua::LValue(L->NewTable())};
  lua::Pinned keep(L->G, vals[1]), keep2(L->G, vals[2]);
  std::string out = lua::lib::FormatValues(text, vals);
  FUZZ_CHECK(out.size() < 64 * 1024 * 1024, "format output of {} bytes", out.size());
  return 0;
}
