#include "sdk/apitypes/data/secret.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/encoding/base64.h"
#include "base/json/json.h"
#include "base/random.h"
#include "sdk/apitypes/data/errors.h"

namespace sdk::apitypes::data {

bool Secret::IsZero() const {
  uint8_t acc = 0;
  for (uint8_t b : bytes_) acc |= b;
  return acc == 0;
}

std::string Secret::MarshalText() const { return base::RawURLEncoding.Encode(bytes_); }

base::Error Secret::UnmarshalText(std::string_view text) {
  const auto malformed = [] { return base::Errorf("{}: invalid Secret text", ErrMalformed); };
  // Sixteen bytes are 22 characters, or 24 with the "==" padding; the
  // decoders skip line breaks wherever they stand. So the text is taken
  // without them, and one longer than that is refused at once, however long,
  // before any decoding.
  constexpr size_t kPaddedLen = kTextLen + 2;
  std::array<char, kPaddedLen> kept;
  size_t n = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (n == kPaddedLen) return malformed();
    kept[n++] = c;
  }
  if (n != kTextLen && n != kPaddedLen) return malformed();
  const std::string_view bare(kept.data(), n);
  // Peers write the unpadded URL-safe form; the others are read for tokens
  // that passed through tools that pad or use the standard alphabet.
  static constexpr const base::Base64Encoding* kEncodings[] = {
      &base::RawURLEncoding, &base::URLEncoding, &base::RawStdEncoding, &base::StdEncoding};
  for (const base::Base64Encoding* enc : kEncodings) {
    auto got = enc->Decode(bare);
    if (!got) continue;
    // The first encoding that reads the text decides; a wrong length is final.
    if (got->size() != kSize) break;
    std::memcpy(bytes_.data(), got->data(), kSize);
    return {};
  }
  return malformed();
}

bool operator==(const Secret& a, const Secret& b) {
  // volatile keeps the compiler from stopping at the first difference.
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < Secret::kSize; ++i) acc = acc | (a.bytes_[i] ^ b.bytes_[i]);
  return acc == 0;
}

Secret NewSecret() {
  Secret::Bytes b;
  if (base::Error err = base::FillRandom(std::span<uint8_t>(b))) {
    // A guessable ticket or token would let anyone take over a stream.
    std::fprintf(stderr, "jov: reading random bytes for a secret: %s\n", err.message().c_str());
    std::abort();
  }
  return Secret(b);
}

void Secret::write_json(base::json::Writer& w) const { w.string(MarshalText()); }

base::Error Secret::read_json(base::json::Reader& r) {
  auto kind = r.peek();
  if (kind == base::json::Reader::Kind::Null) return r.read_null();
  if (kind != base::json::Reader::Kind::String) return r.mismatch(base::json::Reader::Kind::String, "Secret");
  std::string text;
  if (base::Error err = r.read_string(text)) return err;
  return UnmarshalText(text);
}

}  // namespace sdk::apitypes::data
