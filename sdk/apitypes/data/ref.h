// Data references and data subprotocol names.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base::json {
class Writer;
class Reader;
}  // namespace base::json

namespace sdk::apitypes::data {

inline constexpr size_t kMaxRefBytes = 256;
inline constexpr size_t kMaxSubprotocolBytes = 128;

// Ref names one of a block's streams, such as "terminal", or a transfer's
// reference made of a prefix and a UUID: 1 to 256 bytes of valid UTF-8.
class Ref {
 public:
  Ref() = default;
  explicit Ref(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  // Refuses an empty, oversized or non-UTF-8 reference (wrapping ErrInvalidRef).
  base::Error Validate() const;

  // JSON: a plain string.
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);

  friend bool operator==(const Ref&, const Ref&) = default;
  friend auto operator<=>(const Ref&, const Ref&) = default;

 private:
  std::string text_;
};

// ValidateSubprotocol checks a data subprotocol name ("jov.data.terminal.v1"):
// 1 to 128 bytes, each an HTTP token character (a letter, a digit, or one of
// !#$%&'*+-.^_`|~). Refusals wrap ErrInvalidSubprotocol.
base::Error ValidateSubprotocol(std::string_view name);

}  // namespace sdk::apitypes::data
