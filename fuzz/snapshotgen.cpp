// Generation directory names (snapshot.parseGen).
//
// The input is a name. Checked: an accepted name is a positive number whose
// decimal text is exactly the name; a number's own text is always accepted.
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/snapshot/generation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace snapshot = internal::snapshot;
  const std::string_view name = fuzz::AsText(data, size);
  auto [n, ok] = snapshot::parseGen(name);
  if (ok) {
    FUZZ_CHECK(n > 0 && std::to_string(n) == name, "accepted {} as {}", fuzz::Show(name), n);
    return 0;
  }
  FUZZ_CHECK(n == 0, "refused {} with {}", fuzz::Show(name), n);
  // Bytes read as a number: its canonical text is a generation when positive.
  int64_t v = 0;
  for (size_t i = 0; i < size && i < 8; ++i) v = (v << 8) | data[i];
  if (v > 0) {
    auto [m, good] = snapshot::parseGen(std::to_string(v));
    FUZZ_CHECK(good && m == v, "refused the text of {}", v);
  }
  return 0;
}
