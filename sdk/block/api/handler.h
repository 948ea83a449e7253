// Typed JSON handlers: the one call path of every API method.
//
// JSONMethod turns a typed function (context, In) -> Result<Out> into a
// MethodHandler. A call runs, stopping at the first failure:
//   1. take the argument: raw JSON text is decoded ("" counts as "{}"), a
//      record or a pointer to one is copied; anything else is refused;
//   2. validate the raw text (or the record written as JSON) against the
//      input schema, so the schema sees the members exactly as written;
//   3. run the record's own Validate, if it has one;
//   4. call the function; its error is returned unchanged;
//   5. validate the result against the output schema;
//   6. run the result's own Validate.
// Failures of steps 1 to 3 that are the caller's fault are InputErrors (bad
// requests); the others are plain errors (internal).
#pragma once

#include <concepts>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/sync/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/typename.h"
#include "internal/jsonschema/schema.h"
#include "sdk/block/api/any.h"
#include "sdk/block/api/errors.h"

namespace sdk::block::api {

namespace jsonschema = ::internal::jsonschema;

// MethodHandler runs one method bound to one target. The result holds the
// result record itself (never JSON text) and is empty whenever there is an
// error.
using MethodHandler = std::function<base::Result<Any>(const base::Context&, const Input&)>;

// A record opts into its own check by having `base::Error Validate() const`.
template <class T>
concept Validatable = requires(const T& v) {
  { v.Validate() } -> std::convertible_to<base::Error>;
};

// validate runs the value's own check: "validating: %w" around its error.
// Values without one always pass.
template <class T>
base::Error validate(const T& v) {
  if constexpr (Validatable<T>) {
    if (base::Error err = v.Validate()) return base::Errorf("validating: {}", err);
  }
  return {};
}

// jsonValue turns a value into the generic tree the validator checks. Raw
// JSON text is read as it is; anything else is first written as JSON.
base::Result<base::json::Value> jsonValue(const Input& v);

// decodeJSONInput reads an argument record from raw JSON text with the
// system's reading rules; empty text counts as "{}".
template <class In>
base::Result<In> decodeJSONInput(std::string_view text) {
  if (text.empty()) text = "{}";
  In in{};
  if (base::Error err = base::json::Unmarshal(text, in)) return base::Unexpected(std::move(err));
  return in;
}

namespace detail {
// Steps 2 and 5 of the call path; nil without a schema.
base::Error ValidateInput(const jsonschema::Resolved& schema, const Input& input);
base::Error ValidateOutput(const jsonschema::Resolved& schema, const Input& output);
base::Error InvalidInputType(std::string_view given, std::string_view expected);
}  // namespace detail

// JSONMethod builds the handler of a typed function with the resolved input
// and output schemas (empty handles: no schema check). It cannot fail.
template <class In, class Out, class F>
  requires std::is_invocable_r_v<base::Result<Out>, const F&, const base::Context&, In>
MethodHandler JSONMethod(jsonschema::Resolved input_schema, jsonschema::Resolved output_schema, F fn) {
  return [input_schema = std::move(input_schema), output_schema = std::move(output_schema), fn = std::move(fn)](
             const base::Context& ctx, const Input& input) -> base::Result<Any> {
    In arg{};
    // The schema checks what the caller wrote: the raw text itself, or the
    // copied record written as JSON.
    Input checked;
    if (auto text = input.raw_json()) {
      std::string_view raw = text->empty() ? std::string_view("{}") : *text;
      auto decoded = decodeJSONInput<In>(raw);
      if (!decoded) return base::Unexpected(inputErrorf("decoding input: {}", decoded.error()));
      arg = std::move(*decoded);
      checked = Input::RawJSON(raw);
    } else {
      if (const In* rec = input.get<In>()) {
        arg = *rec;
      } else if (auto p = input.pointer_to<In>()) {
        if (*p) arg = **p;  // a null pointer stands for a default record
      } else {
        return base::Unexpected(detail::InvalidInputType(input.type_name(), base::TypeName<In>()));
      }
      checked = Input(arg);
    }
    if (input_schema) {
      if (base::Error err = detail::ValidateInput(input_schema, checked)) return base::Unexpected(std::move(err));
    }
    if (base::Error err = validate(arg)) return base::Unexpected(inputErrorf("input: {}", err));

    base::Result<Out> out = std::invoke(fn, ctx, std::move(arg));
    if (!out) return base::Unexpected(std::move(out).error());

    if (output_schema) {
      if (base::Error err = detail::ValidateOutput(output_schema, Input(*out))) return base::Unexpected(std::move(err));
    }
    if (base::Error err = validate(*out)) return base::Unexpected(base::Errorf("output: {}", err));
    return Any(std::move(*out));
  };
}

}  // namespace sdk::block::api
