// Calling API methods: the one generic operation Invoke, over any Invoker,
// and API, the value the typed operations hang off.
//
//   VersionOutput out;
//   if (auto err = apiclient::Invoke(ctx, client, "server.version", apiclient::NoArgs{}, &out)) ...
//   client.Api().invoker()  // what the typed operations call through
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/text/format.h"
#include "base/text/strings.h"

namespace sdk::apiclient {

// One call of an API method: arguments as raw JSON (empty: none) in, the
// result's raw JSON (possibly empty) out. Client and ControlClient are
// invokers; wrappers (timing, recording) are too.
class Invoker {
 public:
  virtual ~Invoker() = default;
  virtual base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                              std::string_view args) = 0;
};

// The arguments of a method that takes none.
struct NoArgs {};

namespace detail {

// Raw JSON, texts and bytes go as they are, unchecked; any other value is
// encoded as JSON.
template <class A>
base::Result<std::string> EncodeArgs(const A& args) {
  if constexpr (std::is_same_v<A, NoArgs> || std::is_same_v<A, std::nullopt_t>) {
    return std::string();
  } else if constexpr (std::is_same_v<A, base::json::Raw>) {
    return args.text;
  } else if constexpr (std::is_convertible_v<const A&, std::string_view>) {
    return std::string(std::string_view(args));
  } else if constexpr (std::is_same_v<A, std::vector<uint8_t>>) {
    return std::string(args.begin(), args.end());
  } else if constexpr (std::is_same_v<A, base::json::Bytes>) {
    return std::string(args.data.begin(), args.data.end());
  } else {
    auto text = base::json::Marshal(args);
    if (!text) return base::Unexpected(base::Errorf("encoding API request body: {}", text.error()));
    return std::move(*text);
  }
}

base::Error DecodeResultError(std::string_view method, base::Error cause);

}  // namespace detail

// Calls method through invoker. result (may be null) is filled from a
// non-blank reply; members it does not declare are ignored. A raw JSON
// destination takes the reply's text as it is.
template <class A, class R = std::nullptr_t>
base::Error Invoke(const base::Context& ctx, Invoker& invoker, std::string_view method, const A& args,
                   R* result = nullptr) {
  auto body = detail::EncodeArgs(args);
  if (!body) return body.error();
  auto reply = invoker.InvokeRaw(ctx, method, *body);
  if (!reply) return reply.error();
  if constexpr (!std::is_same_v<R, std::nullptr_t>) {
    if (result == nullptr || base::TrimSpace(*reply).empty()) return {};
    if constexpr (std::is_same_v<R, base::json::Raw>) {
      result->text = std::move(*reply);
      return {};
    } else {
      if (base::Error err = base::json::Unmarshal(*reply, *result)) return detail::DecodeResultError(method, err);
    }
  }
  return {};
}

// The typed operations of the API, over one invoker. A client makes its own
// over itself; a program may make one over an invoker that wraps a client
// (ControlClient::SetAPI).
class API {
 public:
  API() = default;
  explicit API(std::shared_ptr<Invoker> invoker) : invoker_(std::move(invoker)) {}
  Invoker& invoker() const { return *invoker_; }
  bool valid() const { return invoker_ != nullptr; }

 private:
  std::shared_ptr<Invoker> invoker_;
};

}  // namespace sdk::apiclient
