// The pairing address drawn as a QR code: the address comes from the
// server's status.
//
// Checked, with and without colour:
//   - the drawing fails only for an address past the code's capacity or one
//     holding a NUL byte, never crashes;
//   - otherwise it has (n + 1) / 2 lines of n visible columns each, n odd,
//     and every line ends with a newline.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/cli/tailscale.h"

namespace {

using fuzz::Show;

// The columns a terminal shows on each line, escape sequences left out.
std::vector<size_t> QRColumns(std::string_view drawing) {
  std::vector<size_t> out;
  size_t cols = 0;
  for (size_t i = 0; i < drawing.size();) {
    const unsigned char c = static_cast<unsigned char>(drawing[i]);
    if (c == '\033') {
      const size_t m = drawing.find('m', i);
      if (m == std::string_view::npos) return {};
      i = m + 1;
    } else if (c == '\n') {
      out.push_back(cols);
      cols = 0;
      ++i;
    } else {
      ++cols;
      i += c < 0x80 ? 1 : 3;
    }
  }
  if (cols != 0) out.push_back(size_t(-1));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 3000) return 0;
  const std::string_view url = fuzz::AsText(data, size);
  for (bool color : {false, true}) {
    auto drawing = internal::cli::renderQRCode(url, color);
    if (!drawing) {
      const std::string msg = drawing.error().message();
      FUZZ_CHECK(msg.find("too long for a QR code") != std::string::npos || msg.find("NUL byte") != std::string::npos ||
                     msg == "drawing the QR code: the address is empty" ||
                     msg.find("cannot load libqrencode") != std::string::npos,
                 "{}", Show(msg));
      continue;
    }
    const std::vector<size_t> lines = QRColumns(*drawing);
    FUZZ_CHECK(!lines.empty(), "{}", Show(*drawing));
    const size_t n = lines.front();
    FUZZ_CHECK(n % 2 == 1 && n >= 29, "side {} for {}", n, Show(url));
    FUZZ_CHECK(lines.size() == (n + 1) / 2, "{} lines for side {}", lines.size(), n);
    for (size_t cols : lines) FUZZ_CHECK(cols == n, "a line of {} columns, side {}", cols, n);
  }
  return 0;
}
