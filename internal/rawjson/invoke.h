// Calling an API method and keeping both the typed result and the raw reply,
// so a command can print the server's reply as it came and still act on its
// members.
//
//   auto status = rawjson::Invoke<ServerStatusOutput>(conn, "server.status");
//   if (!status) return status.error();
//   Print(status->raw);  // exactly what the server sent
//
// The API client's control connection is the Invoker; tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "internal/rawjson/rawjson.h"

namespace internal::rawjson {

// One call of an API method as the API client library makes it: the
// arguments go as raw JSON text (empty: none) and the reply's JSON text
// comes back. A failure carries the server's error code and status.
class Invoker {
 public:
  virtual ~Invoker() = default;
  virtual base::Result<std::string> InvokeRaw(std::string_view method, std::string_view args) = 0;
};

// Matches failures which say that the session a call named no longer exists,
// so commands can tell "it went away meanwhile" from other failures.
inline const base::Error ErrSessionGone = base::Sentinel("session gone");

// Wraps err so that it also matches ErrSessionGone when, for its method, it
// means the session is gone: code "session_not_found" for session.view,
// session.list_blocks, session.close_window, session.list_clients and
// block.close; status 404 or code "conflict" for session.attach; status 404
// for session.destroy. The wrapped error has err's text and unwraps to it;
// every other failure comes back as it is.
base::Error MarkSessionGone(std::string_view method, base::Error err);

// The arguments of a method that takes none.
struct NoArgs {};

template <class T>
struct Reply {
  T value;
  Raw raw;  // the reply's JSON text as the server wrote it; empty for a blank reply
};

namespace detail {

// Calls method and gives the reply's text, empty when the reply was blank.
// A reply that is no JSON value fails with
// "decoding API method %q response: %w".
base::Result<Raw> InvokeRawReply(Invoker& invoker, std::string_view method, std::string_view args);

base::Error DecodeReplyError(std::string_view method, base::Error cause);

// Arguments are sent as they are when they already are JSON text (raw JSON,
// strings, bytes) and encoded as JSON otherwise.
template <class A>
base::Result<std::string> EncodeArgs(const A& args) {
  if constexpr (std::is_same_v<A, NoArgs> || std::is_same_v<A, std::nullopt_t>) {
    return std::string();
  } else if constexpr (std::is_same_v<A, Raw>) {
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

}  // namespace detail

// Calls method with args and decodes the reply into a T with the system's
// JSON reader. A failed call comes back through MarkSessionGone; a blank
// reply gives a zero T and an empty raw reply; a reply that does not decode
// fails with "decoding API method %q response: %w".
template <class T, class A = NoArgs>
base::Result<Reply<T>> Invoke(Invoker& invoker, std::string_view method, const A& args = {}) {
  auto body = detail::EncodeArgs(args);
  if (!body) return base::Unexpected(MarkSessionGone(method, body.error()));
  auto raw = detail::InvokeRawReply(invoker, method, *body);
  if (!raw) return base::Unexpected(MarkSessionGone(method, raw.error()));
  Reply<T> reply{};
  if (base::TrimSpace(raw->text).empty()) return reply;
  if (base::Error err = base::json::Unmarshal(raw->text, reply.value)) {
    return base::Unexpected(detail::DecodeReplyError(method, err));
  }
  reply.raw = std::move(*raw);
  return reply;
}

}  // namespace internal::rawjson
