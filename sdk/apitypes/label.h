// Labels: names a person chooses for a session, window, block or client.
//
// A label is stored as NormalizeLabel leaves it: trimmed of white space, valid
// UTF-8, at most kMaxLabelChars characters and free of control characters. The
// empty label means "no label".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base::json {
class Writer;
class Reader;
}  // namespace base::json

namespace sdk::apitypes {

inline constexpr int kMaxLabelChars = 128;

class Label {
 public:
  Label() = default;
  // Takes text as it is; use NormalizeLabel for text a person typed.
  explicit Label(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }
  bool empty() const { return text_.empty(); }

  // JSON: a plain string, read and written unchanged.
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);

  friend bool operator==(const Label&, const Label&) = default;
  friend auto operator<=>(const Label&, const Label&) = default;

 private:
  std::string text_;
};

// NormalizeLabel trims Unicode white space at both ends and checks the rest:
// valid UTF-8, no control character (U+0000..U+001F, U+007F..U+009F), at most
// kMaxLabelChars characters. Blank text gives the empty label without error.
base::Result<Label> NormalizeLabel(std::string_view text);

}  // namespace sdk::apitypes
