// The saved terminal state reader (savedstate.Decode).
//
// The input is a state.json's bytes. Checked:
//   - it gives a State or one of the reader's errors, all naming state.json;
//   - a resume read back has a command, env entries with a name before "=",
//     and a dir_source that is "process" or "report" exactly when dir is set;
//   - a State encodes and decodes back to itself, and Dir never throws.
#include <cstdint>
#include <string>

#include "blocks/terminal/internal/savedstate/savedstate.h"
#include "fuzz/oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace savedstate = blocks::terminal::internal::savedstate;
  const std::string_view text = fuzz::AsText(data, size);
  auto got = savedstate::Decode(text);
  if (!got) {
    FUZZ_CHECK(got.error().message().starts_with("decoding state.json: "), "error {} of {}",
               fuzz::Show(got.error().message()), fuzz::Show(text));
    return 0;
  }
  if (got->Resume) {
    const auto& r = *got->Resume;
    FUZZ_CHECK(!r.Command.empty(), "resume without a command from {}", fuzz::Show(text));
    for (const std::string& e : r.Env) {
      const size_t eq = e.find('=');
      FUZZ_CHECK(eq != std::string::npos && eq > 0, "env {} of {}", fuzz::Show(e), fuzz::Show(text));
    }
    if (r.Dir.empty()) {
      FUZZ_CHECK(r.DirSource.empty(), "dir_source {} without dir from {}", fuzz::Show(r.DirSource), fuzz::Show(text));
    } else {
      FUZZ_CHECK(r.DirSource == "process" || r.DirSource == "report", "dir_source {} from {}",
                 fuzz::Show(r.DirSource), fuzz::Show(text));
    }
  }
  auto encoded = savedstate::Encode(*got);
  FUZZ_CHECK(bool(encoded), "encoding the state of {}", fuzz::Show(text));
  auto again = savedstate::Decode(*encoded);
  FUZZ_CHECK(again && *again == *got, "{} reads back differently from {}", fuzz::Show(*encoded), fuzz::Show(text));
  for (const char* host : {"", "box", "box.lan"}) {
    auto [dir, found] = got->Dir(host);
    FUZZ_CHECK(found == !dir.empty() && (!found || dir.starts_with("/")), "dir {} of {}", fuzz::Show(dir),
               fuzz::Show(text));
  }
  return 0;
}
