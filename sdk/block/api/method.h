// The typed method constructor: how every method of a method table is
// declared.
//
//   api::Method<Block*, WriteReq, WriteResp>("write", "Writes bytes to the terminal.",
//                                            api::SchemaOf<WriteReq>(), api::SchemaOf<WriteResp>(),
//                                            &Block::writeAPI)
//
// The function takes (target, context, argument record) and returns the
// result record or an error; a member function of the target's class works
// too. Binding fixes the target and wraps the function with JSONMethod.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/sync/context.h"
#include "base/error.h"
#include "sdk/block/api/handler.h"
#include "sdk/block/api/spec.h"

namespace sdk::block::api {

template <class T, class In, class Out>
using TypedFunc = std::function<base::Result<Out>(T, const base::Context&, In)>;

namespace detail {

// A method's typed function bound to one target.
template <class T>
struct BoundTarget {
  std::shared_ptr<const void> fn;
  T target;
};

// Runs fn on target over one call's input, the steps around it checked.
template <class T, class In, class Out, class F>
base::Result<Any> RunOn(const F& fn, const T& target, const base::Context& ctx, const Input& input,
                        const ::internal::jsonschema::Resolved& input_schema,
                        const ::internal::jsonschema::Resolved& output_schema) {
  return RunSteps<In, Out>(ctx, input, input_schema, output_schema,
                           [&](const base::Context& c, In in) -> base::Result<Out> {
                             return std::invoke(fn, target, c, std::move(in));
                           });
}

template <class T, class In, class Out, class F>
base::Result<Any> RunMethod(const void* bound, const base::Context& ctx, const Input& input,
                            const ::internal::jsonschema::Resolved& input_schema,
                            const ::internal::jsonschema::Resolved& output_schema) {
  const auto& b = *static_cast<const BoundTarget<T>*>(bound);
  return RunOn<T, In, Out>(*static_cast<const F*>(b.fn.get()), b.target, ctx, input, input_schema, output_schema);
}

// The same with the target given per call, for pointer targets.
template <class T, class In, class Out, class F>
base::Result<Any> RunMethodOn(const void* fn, void* target, const base::Context& ctx, const Input& input,
                              const ::internal::jsonschema::Resolved& input_schema,
                              const ::internal::jsonschema::Resolved& output_schema) {
  return RunOn<T, In, Out>(*static_cast<const F*>(fn), static_cast<T>(target), ctx, input, input_schema,
                           output_schema);
}

// The bind function of every method for targets of type T: the typed
// function, owned without its type, and the one function that knows it.
template <class T>
struct ErasedBind {
  std::shared_ptr<const void> fn;
  ErasedHandler::Run run;

  MethodHandler operator()(T target, ::internal::jsonschema::Resolved input_ready,
                           ::internal::jsonschema::Resolved output_ready) const {
    return ErasedHandler{Own(BoundTarget<T>{fn, std::move(target)}), run, std::move(input_ready),
                         std::move(output_ready)};
  }
};

}  // namespace detail

// Method declares one typed method. It checks nothing: names and schemas are
// checked when the table is compiled.
template <class T, class In, class Out, class F>
  requires std::is_invocable_r_v<base::Result<Out>, const F&, T, const base::Context&, In>
MethodSpec<T> Method(std::string name, std::string description, ::internal::jsonschema::ConstSchemaPtr input,
                     ::internal::jsonschema::ConstSchemaPtr output, F fn) {
  // The bind function keeps the typed function only, shared by the
  // bindings; each binding keeps it and its target.
  detail::ErasedBind<T> bind{detail::Own(std::move(fn)), &detail::RunMethod<T, In, Out, F>};
  if constexpr (std::is_pointer_v<T>) {
    std::shared_ptr<const void> shared = bind.fn;
    return MethodSpec<T>(std::move(name), std::move(description), std::move(input), std::move(output),
                         std::move(bind), std::move(shared), &detail::RunMethodOn<T, In, Out, F>);
  } else {
    return MethodSpec<T>(std::move(name), std::move(description), std::move(input), std::move(output),
                         std::move(bind));
  }
}

}  // namespace sdk::block::api
