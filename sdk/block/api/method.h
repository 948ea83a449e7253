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

// Method declares one typed method. It checks nothing: names and schemas are
// checked when the table is compiled.
template <class T, class In, class Out, class F>
  requires std::is_invocable_r_v<base::Result<Out>, const F&, T, const base::Context&, In>
MethodSpec<T> Method(std::string name, std::string description, jsonschema::ConstSchemaPtr input,
                     jsonschema::ConstSchemaPtr output, F fn) {
  // The bind function keeps the typed function only; each binding makes a
  // call adapter that keeps the function and its target.
  auto bind = [fn = std::move(fn)](T target, jsonschema::Resolved input_ready,
                                   jsonschema::Resolved output_ready) -> MethodHandler {
    auto adapter = [fn, target](const base::Context& ctx, In in) -> base::Result<Out> {
      return std::invoke(fn, target, ctx, std::move(in));
    };
    return JSONMethod<In, Out>(std::move(input_ready), std::move(output_ready), std::move(adapter));
  };
  return MethodSpec<T>(std::move(name), std::move(description), std::move(input), std::move(output), std::move(bind));
}

}  // namespace sdk::block::api
