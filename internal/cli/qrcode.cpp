// The pairing QR code. libqrencode is opened when a code is first drawn
// rather than linked: the release program binds only libc and libm at its
// start, and one that a host lacks the library for still runs every other
// command.
#include <dlfcn.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>

#include "base/text/format.h"
#include "internal/cli/tailscale.h"

namespace internal::cli {
namespace {

// Encodes an address with a QR library opened at run time and draws the result in half-block
// characters, two rows of modules to a line of text. The entry points are looked up once and kept;
// failure says why that did not work and must be found empty before the pointers are used. The
// encoded square is copied into a larger one with an empty margin, which the drawing code relies
// on.
struct qrencodeLibrary {
  decltype(&QRcode_encodeString) encode = nullptr;
  decltype(&QRcode_free) release = nullptr;
  std::string failure;
};

const qrencodeLibrary& qrencode() {
  // Initialised on the first call and shared by later ones, also across threads. A failure is kept
  // too, so it is not retried in this process. The handle stays open because the pointers lead
  // into the library.
  static const qrencodeLibrary lib = [] {
    qrencodeLibrary l;
    void* handle = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      l.failure = why != nullptr ? why : "libqrencode.so.4 not found";
      return l;
    }
    l.encode = reinterpret_cast<decltype(&QRcode_encodeString)>(::dlsym(handle, "QRcode_encodeString"));
    l.release = reinterpret_cast<decltype(&QRcode_free)>(::dlsym(handle, "QRcode_free"));
    if (l.encode == nullptr || l.release == nullptr) l.failure = "libqrencode.so.4 lacks QRcode_encodeString";
    return l;
  }();
  return lib;
}

// The library draws no quiet zone of its own.
constexpr int kQuietZone = 4;

std::string_view qrCell(bool upper, bool lower) {
  if (upper && lower) return "\u2588";
  if (upper) return "\u2580";
  if (lower) return "\u2584";
  return " ";
}

}  // namespace

std::string drawQRModules(const std::vector<std::vector<bool>>& modules, bool color) {
  const size_t n = modules.size();
  std::string out;
  for (size_t y = 0; y < n; y += 2) {
    // A QR code has an odd width and the margin adds eight, so the last row has no partner: 21
    // modules give n = 29, and y = 28 stands alone.
    const bool single = y + 1 == n;
    if (color && single) {
      // The lower half keeps the terminal's own background.
      out += "\33[38;5;231m";
      for (size_t x = 0; x < n; ++x) out += "\u2580";
      out += "\33[0m\n";
      break;
    }
    size_t from = 0;
    if (color) {
      out += "\033[38;5;231m\u2588\033[38;5;16;48;5;231m";
      // The first cell was just painted solid in the background colour, so column 0 is not read;
      // it must lie in the margin.
      from = 1;
    }
    // The test of single comes first and keeps y + 1 inside the square.
    for (size_t x = from; x < n; ++x) out += qrCell(modules[y][x], !single && modules[y + 1][x]);
    if (color) out += "\33[0m";
    out += '\n';
  }
  return out;
}

base::Result<std::string> renderQRCode(std::string_view url, bool color) {
  const std::string text(url);
  if (text.empty()) return base::Unexpected(base::New("drawing the QR code: the address is empty"));
  // The library takes a C string and would encode only the part before the NUL.
  if (text.find('\0') != std::string::npos) {
    return base::Unexpected(base::New("drawing the QR code: the address holds a NUL byte"));
  }
  const qrencodeLibrary& lib = qrencode();
  if (!lib.failure.empty()) {
    return base::Unexpected(base::New(fmt::format("drawing the QR code: cannot load libqrencode: {}", lib.failure)));
  }
  // Cleared so that an older error is not taken for the encoder's.
  errno = 0;
  // Version 0 lets the library choose the size, and the final 1 keeps upper and lower case apart.
  QRcode* code = lib.encode(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) {
    const int err = errno;
    if (err == ERANGE) {
      return base::Unexpected(
          base::New(fmt::format("drawing the QR code: the address ({} bytes) is too long for a QR code", text.size())));
    }
    return base::Unexpected(base::New(fmt::format("drawing the QR code: {}", err != 0 ? std::strerror(err) : "encoding failed")));
  }
  const int width = code->width;
  const size_t n = static_cast<size_t>(width + 2 * kQuietZone);
  std::vector<std::vector<bool>> modules(n, std::vector<bool>(n, false));
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Only the lowest bit of a data byte tells whether the module is dark. The module at 0, 0
      // lands at 4, 4.
      modules[size_t(y + kQuietZone)][size_t(x + kQuietZone)] = (code->data[size_t(y) * size_t(width) + size_t(x)] & 1) != 0;
    }
  }
  // data belongs to code, so the copy has to be finished before this.
  lib.release(code);
  return drawQRModules(modules, color);
}

}  // namespace internal::cli
