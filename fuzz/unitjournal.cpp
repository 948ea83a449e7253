// What systemctl show and journalctl print about the server's user unit.
//
// The input is the property listing, a line "--", then the journal lines.
// Checked: a failure is reported only for a loaded unit, with restarts never
// negative; the last error is at most 300 bytes of valid UTF-8 without
// control characters and without surrounding blanks.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/utf8.h"
#include "fuzz/oracle.h"
#include "internal/sdunit/sdunit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::string_view props = text, journal;
  if (size_t sep = text.find("\n--\n"); sep != std::string_view::npos) {
    props = text.substr(0, sep);
    journal = text.substr(sep + 4);
  }
  const auto parsed = internal::sdunit::parseProperties(props);
  for (const auto& [key, value] : parsed) {
    FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos, "line break in {}", key);
  }
  if (auto f = internal::sdunit::failureFromProperties(parsed)) {
    FUZZ_CHECK(f->Restarts >= 0, "negative restarts {}", f->Restarts);
    std::string loaded;
    for (const auto& [key, value] : parsed) {
      if (key == "LoadState") loaded = value;
    }
    FUZZ_CHECK(loaded == "loaded", "failure of a unit in state {}", loaded);
    FUZZ_CHECK(!f->Hint().empty(), "empty hint");
  }
  for (bool skip : {false, true}) {
    const std::string last = internal::sdunit::lastError(journal, "cur", skip);
    FUZZ_CHECK(last.size() <= 300, "last error of {} bytes", last.size());
    std::string_view rest = last;
    while (!rest.empty()) {
      const base::DecodedRune d = base::DecodeRune(rest);
      FUZZ_CHECK(!(d.rune == base::kRuneError && d.size == 1), "invalid UTF-8 in the last error");
      FUZZ_CHECK(d.rune >= 0x20 && !(d.rune >= 0x7f && d.rune <= 0x9f), "control character U+{:04X}",
                 static_cast<uint32_t>(d.rune));
      rest.remove_prefix(d.size);
    }
    FUZZ_CHECK(last.empty() || (last.front() != ' ' && last.back() != ' '), "untrimmed last error");
  }
  return 0;
}
