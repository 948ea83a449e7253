// The one shape of every typed operation, shared by api.cpp and calls.cpp.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/text/strings.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/invoke.h"

namespace sdk::apiclient::detail {

enum class Marks { kNo, kSessionGone };

// The reply is taken raw and decoded here rather than inside Invoke, so that
// only the call's own failure is marked: a reply that does not decode means
// the server did act, whatever the method.
template <class Out, class In>
base::Result<Out> TypedCall(const base::Context& ctx, Invoker& invoker, std::string_view method, const In& in,
                            Marks marks = Marks::kNo) {
  base::json::Raw raw;
  if (base::Error err = Invoke(ctx, invoker, method, in, &raw)) {
    if (marks == Marks::kSessionGone) err = MarkSessionGone(method, std::move(err));
    return base::Unexpected(std::move(err));
  }
  Out out{};
  if (raw.text.empty()) return out;
  if (base::Error err = base::json::Unmarshal(raw.text, out)) {
    return base::Unexpected(DecodeResultError(method, std::move(err)));
  }
  return out;
}

// For a method whose result is never read.
template <class In>
base::Error TypedCallNoResult(const base::Context& ctx, Invoker& invoker, std::string_view method, const In& in,
                              Marks marks = Marks::kNo) {
  base::Error err = Invoke(ctx, invoker, method, in);
  if (err && marks == Marks::kSessionGone) err = MarkSessionGone(method, std::move(err));
  return err;
}

}  // namespace sdk::apiclient::detail
