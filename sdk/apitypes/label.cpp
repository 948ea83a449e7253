#include "sdk/apitypes/label.h"

#include "base/json/json.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace sdk::apitypes {

base::Result<Label> NormalizeLabel(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return Label();
  if (!base::ValidString(s)) return base::Unexpected(base::New("label must be valid UTF-8"));
  int count = 0;
  for (std::string_view rest = s; !rest.empty();) {
    auto [r, size] = base::DecodeRune(rest);
    rest.remove_prefix(size_t(size));
    // The control check comes first, so a control character among the first
    // characters past the limit is what gets reported.
    if (base::IsControl(r)) {
      return base::Unexpected(base::Errorf("label contains control character U+{:04X}", uint32_t(r)));
    }
    if (++count > kMaxLabelChars) {
      return base::Unexpected(base::Errorf("label must be at most {} characters", kMaxLabelChars));
    }
  }
  return Label(std::string(s));
}

void Label::write_json(base::json::Writer& w) const { w.string(text_); }

base::Error Label::read_json(base::json::Reader& r) {
  auto kind = r.peek();
  if (kind != base::json::Reader::Kind::String && kind != base::json::Reader::Kind::Null) {
    return r.mismatch(base::json::Reader::Kind::String, "Label");
  }
  return r.read(text_);
}

}  // namespace sdk::apitypes
