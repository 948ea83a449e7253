// The pairing exchange's messages: the pair request a device posts to
// "/pair", the reply to every exchange request, and the six-digit code.
//
//   auto req = exchange::ParseRequest(body);   // Result<Request>, name cleaned
//   exchange::Reply r{.State = std::string(exchange::kStateWaiting), .Code = exchange::NewCode()};
//   std::string json = base::json::Marshal(r).value();   // {"state":"waiting","code":"004217"}
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace internal::pairing::exchange {

inline constexpr base::Sentinel ErrInvalidRequest{"the request to pair is not valid"};

// The largest request body ParseRequest reads.
inline constexpr size_t kMaxRequestBytes = 4096;
inline constexpr int kMaxNameBytes = 64;

// The pair request: the link's token and the device's display name.
struct Request {
  std::string Token;
  std::string Name;  // may be absent; cleaned by ParseRequest
  JOV_JSON_FIELDS(field(&Request::Token, "token"), field(&Request::Name, "name", omitempty))
};

// A State: the device's standing in the open window.
inline constexpr std::string_view kStateNone = "none";        // nothing known of it (or no window)
inline constexpr std::string_view kStateWaiting = "waiting";  // waits for the person's answer; Code is set
inline constexpr std::string_view kStateAllowed = "allowed";  // paired
inline constexpr std::string_view kStateRefused = "refused";  // refused in this window

// A Reason: why a request was not taken.
inline constexpr std::string_view kReasonNotPairing = "not_pairing";  // no window, or not this window's token
inline constexpr std::string_view kReasonBusy = "busy";               // another device waits
inline constexpr std::string_view kReasonBadRequest = "bad_request";  // unreadable body or unsupported method

// The sentences sent in Error with each reason.
inline constexpr std::string_view kNotPairingSentence = "this pairing link has stopped working";
inline constexpr std::string_view kBusySentence = "another device is waiting for the owner's answer";
inline constexpr std::string_view kBadRequestSentence = "the request to pair is not valid";
inline constexpr std::string_view kBadMethodSentence = "use GET, POST, or DELETE";

// The sentence that goes with a reason (for "bad_request" the invalid
// request's; an unsupported method has kBadMethodSentence); empty for any
// other text.
std::string_view Sentence(std::string_view reason);

// The answer to every exchange request; each member left out when empty.
struct Reply {
  std::string State;
  std::string Code;
  std::string Reason;
  std::string Error;
  JOV_JSON_FIELDS(field(&Reply::State, "state", omitempty), field(&Reply::Code, "code", omitempty),
                  field(&Reply::Reason, "reason", omitempty), field(&Reply::Error, "error", omitempty))
  bool operator==(const Reply&) const = default;
};

// Reads a pair request body; every error wraps ErrInvalidRequest.
base::Result<Request> ParseRequest(std::string_view body);

// A code drawn uniformly from 0 to 999999 with the secure random source, as
// exactly six digits ("004217").
std::string NewCode();
// The six-digit text of n (below 1000000).
std::string FormatCode(uint32_t n);

}  // namespace internal::pairing::exchange
