// The ExecStart line of a unit file read back into words.
//
// Checked: reading never crashes, and words that were read (without NUL
// bytes, which no argument can hold) are written and read again unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/install/install.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace install = internal::install;
  std::string_view text = fuzz::AsText(data, size);
  (void)install::isOurUnit(text);
  std::string line = install::execStart(text).value_or(std::string(text));
  auto words = install::splitCommandLine(line);
  if (!words || words->empty()) return 0;
  for (const auto& w : *words) {
    if (w.find('\0') != std::string::npos) return 0;
  }
  std::vector<std::string> args(words->begin() + 1, words->end());
  std::string again = install::commandLine((*words)[0], args);
  auto back = install::splitCommandLine(again);
  FUZZ_CHECK(back.has_value(), "rewritten line {} does not read back", again);
  FUZZ_CHECK(*back == *words, "rewritten line {} reads back different words", again);
  auto [flags, found] = install::parseServerArgs(again, "run");
  (void)flags;
  (void)found;
  return 0;
}
