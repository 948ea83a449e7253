// The relay list: which relays the pairing tunnel can wait at, where they
// are and whether they take new servers.
//
// The document is JSON served over HTTPS (see source.h). Parse is lenient
// per relay (a damaged entry is skipped) and strict about the whole (a list
// without one relay that is not retired is refused).
//
//   auto list = relaylist::Parse(body);   // Result<List>
//   if (auto r = list->Relay(7)) Dial(r->Host, r->Port);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace internal::pairing::relaylist {

// What a relay's state means to a tunnel.
enum class State {
  kActive,   // "active": takes new servers
  kClosing,  // "closing": keeps its servers for now, takes no new ones; also any state this version doesn't know
  kRetired,  // "retired": out of service
};
std::string_view StateText(State s);

struct Relay {
  int ID = 0;            // 1 to 65535, unique within a list
  std::string Name;      // at most 64 bytes on one line; may be empty
  std::string Host;      // DNS name, lower case, no trailing dot
  int Port = 443;        // the relay service
  int STUNPort = 3478;
  relaylist::State State = relaylist::State::kActive;
  bool operator==(const Relay&) const = default;
};

inline constexpr base::Duration kDefaultMaxAge = std::chrono::hours(1);
inline constexpr base::Duration kMinMaxAge = std::chrono::minutes(5);
inline constexpr base::Duration kMaxMaxAge = std::chrono::hours(24 * 7);

struct List {
  // In document order, no two with one ID, at least one not retired.
  std::vector<relaylist::Relay> Relays;
  std::string Message;  // at most 1024 bytes on one line
  // How long the list may be used before it is checked again: 300 s to 604800 s.
  base::Duration MaxAge = kDefaultMaxAge;

  // The relay with this number.
  std::optional<relaylist::Relay> Relay(int id) const;
  bool operator==(const List&) const = default;
};

inline constexpr base::Sentinel ErrNoUsableRelay{"relay list has no usable relay"};

// Reads a relay-list document. Errors: "relay list is not a JSON object[: %w]",
// ErrNoUsableRelay.
base::Result<List> Parse(std::string_view body);

// The steps of Parse, for their tests.
std::optional<Relay> parseRelay(std::string_view raw);
// A JSON number in [least, greatest] with no fractional part ("443.0" and
// "4.43e2" read as 443).
std::optional<int64_t> parseWholeNumber(std::string_view raw, int64_t least, int64_t greatest);
// raw empty: the member is absent.
base::Duration parseMaxAge(std::string_view raw);
std::optional<std::string> normalizeHost(std::string_view host);

}  // namespace internal::pairing::relaylist
