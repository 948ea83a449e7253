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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "base/sync/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "internal/jsonschema/schema.h"
#include "sdk/block/api/any.h"
#include "sdk/block/api/errors.h"

namespace sdk::block::api {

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
base::Error ValidateInput(const ::internal::jsonschema::Resolved& schema, const Input& input);
// With written, the output's JSON text goes there when the check wrote it
// (left empty for raw JSON text and for the text an Any came with, which
// need no writing).
base::Error ValidateOutput(const ::internal::jsonschema::Resolved& schema, const Input& output,
                           std::string* written = nullptr);
base::Error InvalidInputType(std::string_view given, std::string_view expected);

// A type's own check, erased: null when it has none.
using ValidateFunc = base::Error (*)(const void* v);
template <class T>
base::Error ValidateAs(const void* v) {
  return static_cast<const T*>(v)->Validate();
}
template <class T>
inline constexpr ValidateFunc kValidateOf = nullptr;
template <Validatable T>
inline constexpr ValidateFunc kValidateOf<T> = &ValidateAs<T>;

// What the call path needs of an argument type, so that the steps around
// the call are made once rather than once per method.
struct ArgType {
  const TypeInfo* value;
  const std::type_info* pointer;  // In* and const In*
  const std::type_info* const_pointer;
  void (*assign)(void* to, const void* from);  // copy assignment
  ValidateFunc validate;
};
template <class T>
void AssignAs(void* to, const void* from) {
  *static_cast<T*>(to) = *static_cast<const T*>(from);
}
template <class T>
inline constexpr ArgType kArgType{&kTypeInfo<T>, &typeid(T*), &typeid(const T*), &AssignAs<T>, kValidateOf<T>};

// Steps 1 to 3 into arg, a fresh value of the argument type.
base::Error TakeInput(const ::internal::jsonschema::Resolved& schema, const ArgType& type, const Input& input,
                      void* arg);
// Steps 5 and 6; written as for ValidateOutput.
base::Error CheckOutput(const ::internal::jsonschema::Resolved& schema, const Input& output, ValidateFunc validate,
                        std::string* written = nullptr);

// The whole call path around call(ctx, In).
template <class In, class Out, class Call>
base::Result<Any> RunSteps(const base::Context& ctx, const Input& input,
                           const ::internal::jsonschema::Resolved& input_schema,
                           const ::internal::jsonschema::Resolved& output_schema, const Call& call) {
  In arg{};
  if (base::Error err = TakeInput(input_schema, kArgType<In>, input, &arg)) return base::Unexpected(std::move(err));
  base::Result<Out> out = call(ctx, std::move(arg));
  if (!out) return base::Unexpected(std::move(out).error());
  if constexpr (std::is_pointer_v<Out> || std::same_as<Out, Any> || std::same_as<Out, base::json::Raw>) {
    if (base::Error err = CheckOutput(output_schema, Input(*out), kValidateOf<Out>))
      return base::Unexpected(std::move(err));
    return Any(std::move(*out));
  } else {
    // The text the check wrote is the result's JSON form: the caller sends
    // it rather than writing the record a second time.
    std::string written;
    if (base::Error err = CheckOutput(output_schema, Input(*out), kValidateOf<Out>, &written))
      return base::Unexpected(std::move(err));
    if (written.empty()) return Any(std::move(*out));
    return Any::WithJSON(std::move(*out), std::move(written));
  }
}

// A function object owned without its type, shared by the copies of a
// handler.
template <class F>
void DeleteAs(const void* f) {
  delete static_cast<const F*>(f);
}
template <class F>
std::shared_ptr<const void> Own(F f) {
  return std::shared_ptr<const void>(static_cast<const void*>(new F(std::move(f))), &DeleteAs<F>);
}

// A handler is one type for every method: a typed function, owned without
// its type, and the one function that knows the types. (A lambda per method
// would make the compiler emit a std::function and its copies per method.)
struct ErasedHandler {
  using Run = base::Result<Any> (*)(const void* fn, const base::Context& ctx, const Input& input,
                                    const ::internal::jsonschema::Resolved& input_schema,
                                    const ::internal::jsonschema::Resolved& output_schema);
  std::shared_ptr<const void> fn;
  Run run;
  ::internal::jsonschema::Resolved input_schema, output_schema;

  base::Result<Any> operator()(const base::Context& ctx, const Input& input) const {
    return run(fn.get(), ctx, input, input_schema, output_schema);
  }
};

// One method's schemas, made ready for validation when the method is first
// used and kept: resolving every method of a server's tables when they are
// made cost its start milliseconds, mostly for methods no client calls
// soon. Any number of threads may ask at once; the first resolves, the
// others wait for it.
class MethodSchemas {
 public:
  struct Ready {
    ::internal::jsonschema::Resolved input;  // opened unless strict; null without a schema
    ::internal::jsonschema::Resolved output;
    base::Error err;  // the declaration is at fault: neither schema is set
  };

  MethodSchemas(std::string method, ::internal::jsonschema::ConstSchemaPtr input,
                ::internal::jsonschema::ConstSchemaPtr output, bool strict)
      : method_(std::move(method)), input_(std::move(input)), output_(std::move(output)), strict_(strict) {}
  MethodSchemas(const MethodSchemas&) = delete;
  MethodSchemas& operator=(const MethodSchemas&) = delete;

  const Ready& Get() const {
    std::call_once(once_, [this] { ready_ = resolve(); });
    return ready_;
  }

 private:
  Ready resolve() const;

  std::string method_;
  ::internal::jsonschema::ConstSchemaPtr input_;
  ::internal::jsonschema::ConstSchemaPtr output_;
  bool strict_;
  mutable std::once_flag once_;
  mutable Ready ready_;
};

// A handler that answers every call with err.
MethodHandler FailingHandler(base::Error err);

// A method's typed function without its target: the target comes with each
// call. Tables bound to pointer targets share one set of these, so a
// binding costs a pointer rather than a copy of the table.
struct TargetHandler {
  using Run = base::Result<Any> (*)(const void* fn, void* target, const base::Context& ctx, const Input& input,
                                    const ::internal::jsonschema::Resolved& input_schema,
                                    const ::internal::jsonschema::Resolved& output_schema);
  std::shared_ptr<const void> fn;
  Run run = nullptr;
  std::shared_ptr<const MethodSchemas> schemas;

  base::Result<Any> operator()(void* target, const base::Context& ctx, const Input& input) const {
    const MethodSchemas::Ready& ready = schemas->Get();
    if (ready.err) return base::Unexpected(ready.err);
    return run(fn.get(), target, ctx, input, ready.input, ready.output);
  }
};

template <class In, class Out, class F>
base::Result<Any> RunJSONMethod(const void* fn, const base::Context& ctx, const Input& input,
                                const ::internal::jsonschema::Resolved& input_schema,
                                const ::internal::jsonschema::Resolved& output_schema) {
  return RunSteps<In, Out>(ctx, input, input_schema, output_schema, *static_cast<const F*>(fn));
}

}  // namespace detail

// JSONMethod builds the handler of a typed function with the resolved input
// and output schemas (empty handles: no schema check). It cannot fail.
template <class In, class Out, class F>
  requires std::is_invocable_r_v<base::Result<Out>, const F&, const base::Context&, In>
MethodHandler JSONMethod(::internal::jsonschema::Resolved input_schema, ::internal::jsonschema::Resolved output_schema,
                         F fn) {
  return detail::ErasedHandler{detail::Own(std::move(fn)), &detail::RunJSONMethod<In, Out, F>,
                               std::move(input_schema), std::move(output_schema)};
}

}  // namespace sdk::block::api
