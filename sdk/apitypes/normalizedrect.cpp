#include "sdk/apitypes/normalizedrect.h"

#include <vector>

namespace sdk::apitypes {

namespace {

// The object form, read with the lenient rules of method input.
struct RectObject {
  double x = 0, y = 0, w = 0, h = 0;
  JOV_JSON_FIELDS(field(&RectObject::x, "x"), field(&RectObject::y, "y"), field(&RectObject::w, "w"),
                  field(&RectObject::h, "h"))
};

}  // namespace

void NormalizedRect::write_json(base::json::Writer& w) const {
  w.begin_array();
  w.number(X);
  w.number(Y);
  w.number(W);
  w.number(H);
  w.end_array();
}

base::Result<std::string> NormalizedRect::MarshalJSON() const { return base::json::Marshal(*this); }

base::Error NormalizedRect::UnmarshalJSON(std::string_view text) {
  text = base::json::TrimJSONSpace(text);
  if (text == "null") return {};
  if (text.starts_with('{')) {
    RectObject o;
    if (base::Error err = base::json::Unmarshal(text, o)) return err;
    *this = NormalizedRect{o.x, o.y, o.w, o.h};
    return {};
  }
  std::vector<double> nums;
  if (base::Error err = base::json::Unmarshal(text, nums))
    return base::Errorf("rectangle must be [x, y, w, h]: {}", err);
  if (nums.size() != 4) return base::Errorf("rectangle must be [x, y, w, h], got {} numbers", nums.size());
  *this = NormalizedRect{nums[0], nums[1], nums[2], nums[3]};
  return {};
}

base::Error NormalizedRect::read_json(base::json::Reader& r) {
  auto raw = r.read_raw();
  if (!raw) return raw.error();
  return UnmarshalJSON(*raw);
}

}  // namespace sdk::apitypes
