// Calling an API method and keeping both the typed result and the raw reply,
// so a command can print the server's reply as it came and still act on its
// members.
//
//   auto status = rawjson::Invoke<ServerStatusOutput>(ctx, conn, "server.status");
//   if (!status) return status.error();
//   Print(status->raw);  // exactly what the server sent
//
// Any apiclient::Invoker serves: a client, a control client, a wrapper; tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/text/strings.h"
#include "internal/rawjson/rawjson.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/invoke.h"

namespace internal::rawjson {

// The arguments of a method that takes none.
using NoArgs = sdk::apiclient::NoArgs;

template <class T>
struct Reply {
  T value;
  Raw raw;  // the reply's JSON text as the server wrote it; empty for a blank reply
};

namespace detail {

// Calls method and gives the reply's text, empty when the reply was blank.
// A reply that is no JSON value fails with
// "decoding API method %q response: %w".
base::Result<Raw> InvokeRawReply(const base::Context& ctx, sdk::apiclient::Invoker& invoker, std::string_view method,
                                 std::string_view args);

base::Error DecodeReplyError(std::string_view method, base::Error cause);

template <class A>
base::Result<std::string> EncodeArgs(const A& args) {
  return sdk::apiclient::detail::EncodeArgs(args);
}

}  // namespace detail

// Calls method with args and decodes the reply into a T with the system's
// JSON reader. A failed call comes back through apiclient's MarkSessionGone; a blank
// reply gives a zero T and an empty raw reply; a reply that does not decode
// fails with "decoding API method %q response: %w".
template <class T, class A = NoArgs>
base::Result<Reply<T>> Invoke(const base::Context& ctx, sdk::apiclient::Invoker& invoker, std::string_view method,
                              const A& args = {}) {
  auto body = detail::EncodeArgs(args);
  if (!body) return base::Unexpected(body.error());
  // Decoding into T checks the reply as JSON (a syntax error is preferred
  // over a type error, as a first pass into a Raw would give it), so the
  // reply, which can be large (a keymap), is read only once.
  auto text = invoker.InvokeRaw(ctx, method, *body);
  if (!text) return base::Unexpected(sdk::apiclient::MarkSessionGone(method, text.error()));
  Reply<T> reply{};
  if (base::TrimSpace(*text).empty()) return reply;
  if (base::Error err = base::json::Unmarshal(*text, reply.value)) {
    return base::Unexpected(detail::DecodeReplyError(method, err));
  }
  const std::string_view value = base::json::TrimJSONSpace(*text);
  if (value.size() == text->size()) {
    reply.raw.text = std::move(*text);
  } else {
    reply.raw.text.assign(value.data(), value.size());
  }
  return reply;
}

}  // namespace internal::rawjson
