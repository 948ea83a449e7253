// Schemas of method records: SchemaOf turns a record declared with
// JOV_JSON_FIELDS into the JSON Schema clients are shown and calls are
// validated with. One set of rules serves every method table:
//
//   - a member is required unless declared omitempty or omitzero;
//   - std::optional<T> gives "type" ["null", T]; lists give ["null", "array"];
//   - records are closed ("additionalProperties": false); embedded records'
//     members count as the record's own;
//   - integers carry the bounds of their width; fixed arrays their length;
//     maps need string keys; Value and Raw take any value;
//   - declared descriptions become the members' descriptions.
//
// Types whose JSON form differs from their layout (identifiers, rectangles,
// points in time, anything with its own codec) get their schema from the
// options: a map from type to schema, deep-copied wherever the type occurs.
//
//   api::SchemaOptions opts;
//   opts.Set<BlockID>(nullable_string);
//   auto in = api::SchemaOf<NewSplitInput>(opts);
//
// A record the rules cannot describe is a programming error: SchemaOf prints
// "generating schema for T: ..." and aborts, at start-up where tables are made.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/json/json.h"
#include "base/typename.h"
#include "internal/jsonschema/schema.h"

namespace sdk::block::api {

// SchemaOptions maps types to the schemas that stand for them.
struct SchemaOptions {
  std::unordered_map<std::type_index, ::internal::jsonschema::ConstSchemaPtr> types;

  template <class T>
  SchemaOptions& Set(::internal::jsonschema::ConstSchemaPtr schema) {
    types[std::type_index(typeid(T))] = std::move(schema);
    return *this;
  }
};

// Opens an input schema: a copy without any "additionalProperties": false,
// at every depth. Null in, null out.
base::Result<::internal::jsonschema::SchemaPtr> openSchema(const ::internal::jsonschema::ConstSchemaPtr& schema);
// Removes, in place, every "additionalProperties" member whose value is false.
void openTree(base::json::Value& tree);
// Resolves a method's input schema for validation, opened unless strict. No
// schema gives an empty handle (no validation) and no error.
base::Result<::internal::jsonschema::Resolved> resolveInputSchema(const ::internal::jsonschema::ConstSchemaPtr& schema,
                                                                  bool strict);

namespace detail {

// Stops the program: a table or schema that cannot be made is a programming
// error, found at start-up.
[[noreturn]] void FatalMessage(const std::string& message);

// The schema of the described type, or the generator's error.
base::Result<::internal::jsonschema::SchemaPtr> GenerateSchema(const base::json::TypeDesc& desc,
                                                              const SchemaOptions* options);

// The schema of the described type, or the fatal message naming name.
::internal::jsonschema::SchemaPtr SchemaOfDesc(const base::json::TypeDesc& desc, std::string_view name,
                                               const SchemaOptions* options);

}  // namespace detail

// SchemaOf generates the schema of record type T, with at most one options
// value. The result is new on every call and belongs to the caller.
template <class T, class... Options>
  requires(std::same_as<std::remove_cvref_t<Options>, SchemaOptions> && ...)
::internal::jsonschema::SchemaPtr SchemaOf(const Options&... options) {
  if constexpr (sizeof...(Options) > 1) {
    detail::FatalMessage("SchemaOf accepts at most one options value");
  } else {
    const SchemaOptions* opts = nullptr;
    if constexpr (sizeof...(Options) == 1) opts = &(options, ...);
    return detail::SchemaOfDesc(base::json::DescOf<T>(), base::TypeName<T>(), opts);
  }
}

}  // namespace sdk::block::api
