#include "sdk/apitypes/normalizedrect_schema.h"

#include <string>
#include <utility>

namespace sdk::apitypes {

namespace jsonschema = ::internal::jsonschema;

namespace {

jsonschema::SchemaPtr Number(std::string description) {
  auto s = jsonschema::TypeSchema("number");
  s->description = std::move(description);
  return s;
}

}  // namespace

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
