// Lua number text: parsing and printing against each other.
//
// The input is any text. Checked:
//   - a text toNumber accepts prints (NumberToString) as a text that reads
//     back as exactly the same double, sign of zero included;
//   - the input's first eight bytes taken as a double do the same;
//   - a refused text gives 0.
#include <bit>
#include <cmath>
#include <cstring>

#include "fuzz/oracle.h"
#include "lua/value.h"

namespace {

void roundTrip(double d) {
  if (!std::isfinite(d)) return;  // "inf" and "nan" are not number texts
  std::string s = lua::NumberToString(d);
  double back = 1;
  FUZZ_CHECK(lua::toNumber(s, &back), "printed {} is refused", fuzz::Show(s));
  FUZZ_CHECK(std::bit_cast<uint64_t>(back) == std::bit_cast<uint64_t>(d), "{} reads back as {}", fuzz::Show(s),
             lua::NumberToString(back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  double d = 1;
  if (lua::toNumber(text, &d)) {
    roundTrip(d);
  } else {
    FUZZ_CHECK(d == 0, "refused {} gives {}", fuzz::Show(text), d);
  }
  if (size >= 8) {
    double raw;
    std::memcpy(&raw, data, 8);
    roundTrip(raw);
  }
  return 0;
}
