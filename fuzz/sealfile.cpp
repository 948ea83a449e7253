// The sealed stream reader.
//
// The first byte picks what the rest is:
//   - even: a sealed stream as a file on disk might hold it, opened as is;
//   - odd: a plaintext, sealed, then damaged at the bit the second and third
//     bytes name (or cut there, when the first byte is 3 mod 4).
// Checked: every failure is of the two reader kinds, and what was read
// before it is a prefix of the plaintext; an undamaged stream reads back whole.
#include <cstdint>
#include <string>

#include "base/io/io.h"
#include "blocks/terminal/internal/sealfile/sealfile.h"
#include "fuzz/oracle.h"

namespace sealfile = blocks::terminal::internal::sealfile;

namespace {

std::pair<std::string, base::Error> ReadSealed(const std::string& sealed) {
  base::StringReader src(sealed);
  auto r = sealfile::Open(src, sealfile::ProcessKey());
  if (!r) return {"", r.error()};
  std::string got;
  char buf[4096];
  for (;;) {
    base::IOResult res = (*r)->Read(buf);
    got.append(buf, res.n);
    if (res.err) return {got, base::Is(res.err, base::ErrEOF) ? base::Error() : res.err};
  }
}

bool ReaderKind(const base::Error& err) {
  return base::Is(err, sealfile::ErrUnreadable) || base::Is(err, sealfile::ErrUnsupportedFormat);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz::AsText(data, size);
  if ((data[0] & 1) == 0) {
    auto [got, err] = ReadSealed(std::string(in.substr(1)));
    FUZZ_CHECK(err, "arbitrary bytes read as a sealed stream of {} bytes", got.size());
    FUZZ_CHECK(ReaderKind(err), "unexpected error kind: {}", err.message());
    return 0;
  }
  if (size < 3) return 0;
  const std::string plain(in.substr(3));
  base::BufferWriter out;
  auto w = sealfile::Seal(out, sealfile::ProcessKey());
  FUZZ_CHECK(w.has_value(), "seal: {}", w ? "" : w.error().message());
  FUZZ_CHECK(!(*w)->Write(plain).err && !(*w)->Close(), "sealing failed");
  std::string sealed = out.str();
  auto [whole, werr] = ReadSealed(sealed);
  FUZZ_CHECK(!werr && whole == plain, "round trip: {}", werr.message());
  const size_t at = (size_t(data[1]) << 8 | data[2]) % (sealed.size() * 8);
  if ((data[0] & 3) == 3) {
    sealed.resize(at / 8);
  } else {
    sealed[at / 8] = char(sealed[at / 8] ^ (1 << (at % 8)));
  }
  auto [got, err] = ReadSealed(sealed);
  FUZZ_CHECK(err, "a damaged stream read back without an error");
  FUZZ_CHECK(ReaderKind(err), "unexpected error kind: {}", err.message());
  FUZZ_CHECK(plain.compare(0, got.size(), got) == 0, "read bytes are not a prefix of the plaintext");
  return 0;
}
