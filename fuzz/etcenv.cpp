// The system environment file parser (etcenv.Parse).
//
// The input is the file's bytes. Checked:
//   - every entry is NAME=value with a name of letters, digits and '_',
//     names are unique, and no value holds a line feed, a NUL or a '#';
//   - the entries written back as NAME="value" lines parse to the same list.
#include <cstdint>
#include <set>
#include <string>

#include "blocks/terminal/internal/etcenv/etcenv.h"
#include "fuzz/oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace etcenv = blocks::terminal::internal::etcenv;
  const std::string_view text = fuzz::AsText(data, size);
  const auto env = etcenv::Parse(text);
  std::set<std::string> names;
  std::string rebuilt;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    FUZZ_CHECK(eq != std::string::npos && eq > 0, "entry {} of {}", fuzz::Show(e), fuzz::Show(text));
    const std::string name = e.substr(0, eq), value = e.substr(eq + 1);
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      FUZZ_CHECK(ok, "name {} of {}", fuzz::Show(name), fuzz::Show(text));
    }
    FUZZ_CHECK(names.insert(name).second, "name {} twice in {}", fuzz::Show(name), fuzz::Show(text));
    FUZZ_CHECK(value.find_first_of(std::string_view("\n\0#", 3)) == std::string::npos, "value {} of {}",
               fuzz::Show(value), fuzz::Show(text));
    rebuilt += name + "=\"" + value + "\"\n";
  }
  const auto again = etcenv::Parse(rebuilt);
  FUZZ_CHECK(again == env, "rebuilt {} of {} parses differently", fuzz::Show(rebuilt), fuzz::Show(text));
  return 0;
}
