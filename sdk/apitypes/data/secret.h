// Secret: the 16 opaque bytes of a data ticket or a reconnect token.
//
// Its text (and JSON string) form is 22 characters of unpadded URL-safe
// base64. Reading also takes the padded form and the standard alphabet, as
// long as the text gives exactly 16 bytes. The all-zero Secret is the empty
// value. A Secret is never logged and has no text form for formatting: only
// MarshalText gives its characters, for the wire.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace base::json {
class Writer;
class Reader;
}  // namespace base::json

namespace sdk::apitypes::data {

class Secret {
 public:
  static constexpr size_t kSize = 16;
  static constexpr size_t kTextLen = 22;
  using Bytes = std::array<uint8_t, kSize>;

  constexpr Secret() = default;
  constexpr explicit Secret(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  bool IsZero() const;

  // 22 characters of unpadded URL-safe base64.
  std::string MarshalText() const;
  // Tries URL-safe unpadded, URL-safe padded, standard unpadded, standard
  // padded, and takes the first that decodes; it must give exactly 16 bytes.
  // Carriage returns and line feeds are skipped. On error the Secret keeps
  // its value.
  base::Error UnmarshalText(std::string_view text);

  // JSON: the text form as a string (the zero Secret too; records leave it
  // out with omitzero).
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);

  // Compares in constant time, so a comparison against a guess tells nothing
  // about how many leading bytes matched.
  friend bool operator==(const Secret& a, const Secret& b);

 private:
  Bytes bytes_{};
};

// NewSecret returns a Secret of 16 bytes from the system's secure random
// source; a failing source stops the program rather than issue a guessable value.
Secret NewSecret();

}  // namespace sdk::apitypes::data

template <>
struct base::NeverLog<sdk::apitypes::data::Secret> : std::true_type {};
