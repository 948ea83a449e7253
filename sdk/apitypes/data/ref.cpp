/*
 * Checks stream references and subprotocol names, and moves references to and from JSON. Neither
 * write_json nor read_json checks the text, so code that needs a valid Ref must call Validate
 * itself.
 */
#include "sdk/apitypes/data/ref.h"

#include "base/text/utf8.h"
#include "base/json/json.h"
#include "sdk/apitypes/data/errors.h"

namespace sdk::apitypes::data {
namespace {

bool IsTokenChar(unsigned char c) {
  // Explicit ranges, unlike isalnum, do not depend on the locale.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Error Ref::Validate() const {
  if (text_.empty()) return base::Errorf("{}: reference is empty", ErrInvalidRef);
  // Counts bytes, not characters, and runs before the UTF-8 test, so 300 bytes of 0xff are
  // reported as too long.
  if (text_.size() > kMaxRefBytes) {
    return base::Errorf("{}: reference is {} bytes, maximum is {}", ErrInvalidRef, text_.size(), kMaxRefBytes);
  }
  if (!base::ValidString(text_)) return base::Errorf("{}: reference is not valid UTF-8", ErrInvalidRef);
  return {};
}

base::Error ValidateSubprotocol(std::string_view name) {
  if (name.empty()) return base::Errorf("{}: name is empty", ErrInvalidSubprotocol);
  if (name.size() > kMaxSubprotocolBytes) {
    return base::Errorf("{}: name is {} bytes, maximum is {}", ErrInvalidSubprotocol, name.size(),
                        kMaxSubprotocolBytes);
  }
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, byte 0xc3 would be negative; the cast keeps it at 195, so the error
    // prints 0xc3.
    auto c = static_cast<unsigned char>(name[i]);
    if (!IsTokenChar(c)) {
      return base::Errorf("{}: byte 0x{:02x} at offset {} is not allowed", ErrInvalidSubprotocol, c, i);
    }
  }
  return {};
}

void Ref::write_json(base::json::Writer& w) const { w.string(text_); }

base::Error Ref::read_json(base::json::Reader& r) {
  auto kind = r.peek();
  // Null is let through to r.read along with strings; other kinds get a mismatch error that names
  // Ref.
  if (kind != base::json::Reader::Kind::String && kind != base::json::Reader::Kind::Null) {
    return r.mismatch(base::json::Reader::Kind::String, "Ref");
  }
  return r.read(text_);
}

}  // namespace sdk::apitypes::data
