#include "sdk/apitypes/normalizedrect.h"

#include <vector>

namespace sdk::apitypes {

namespace jsonschema = ::internal::jsonschema;

namespace {

// The object form, read with the lenient rules of method input.
struct RectObject {
  double x = 0, y = 0, w = 0, h = 0;
  JOV_JSON_FIELDS(field(&RectObject::x, "x"), field(&RectObject::y, "y"), field(&RectObject::w, "w"),
                  field(&RectObject::h, "h"))
};

jsonschema::SchemaPtr Number(std::string description) {
  auto s = jsonschema::TypeSchema("number");
  s->description = std::move(description);
  return s;
}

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

jsonschema::SchemaPtr NormalizedRectInputSchema() {
  auto list = jsonschema::TypeSchema("array");
  list->description =
      "A rectangle as [x, y, w, h]. x and y place its top-left corner and w and h give its size, each as a "
      "fraction of the window's width or height.";
  list->items = jsonschema::TypeSchema("number");
  list->min_items = 4;
  list->max_items = 4;

  auto object = jsonschema::TypeSchema("object");
  object->description = "The same rectangle as an object, the form that earlier clients send.";
  object->AddProperty("x", Number("The left edge, as a fraction of the window's width."));
  object->AddProperty("y", Number("The top edge, as a fraction of the window's height."));
  object->AddProperty("w", Number("The width, as a fraction of the window's width."));
  object->AddProperty("h", Number("The height, as a fraction of the window's height."));
  object->required = {"x", "y", "w", "h"};

  auto s = jsonschema::NewSchema();
  s->any_of = {std::move(list), std::move(object)};
  return s;
}

}  // namespace sdk::apitypes
