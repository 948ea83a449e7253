// The tunnel node's identity and its choice of relays, kept in tunnel.json
// in the pairing directory, and the planning step that moves the choice
// only as far as the relay list requires: the tunnel address devices hold
// names these relays.
//
//   auto st = tunnel::readState(path);
//   if (!st && base::Is(st.error(), tunnel::errNoState)) st = tunnel::newState();
//   auto [next, changed] = tunnel::planRelays(list.Relays, picker, *st);
//   if (changed) if (auto err = tunnel::writeState(path, next)) ...
//
// The keys are the unattended server's secrets: the file is 0600 in the
// private pairing directory, and the key types cannot be logged.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/pairing/key/key.h"
#include "internal/pairing/relaylist/list.h"

namespace internal::pairing::tunnel {

struct nodeState {
  key::NodePrivate Key;                // its public key is the address's server key
  key::PresharedKey PresharedKey;      // never all zero
  std::vector<int> Relays;             // in use, in order: the address names exactly these
  std::vector<int> Closing;            // still served, not in the address; none also in Relays
};

// The state file does not exist: the node makes a new identity.
inline constexpr base::Sentinel errNoState{"no tunnel state yet"};

// Errors: errNoState; "reading tunnel state: %w"; "tunnel state %s is not
// valid (...)" for text of the wrong shape or a key of the wrong form;
// "tunnel state %s has no key (...)" for a key missing, null or all zero.
base::Result<nodeState> readState(const std::string& path);
// The reading of a file's text; path only names the file in errors.
base::Result<nodeState> parseState(std::string_view text, const std::string& path);
// The state's text: "key", "preshared_key", "relays" and "closing" when not
// empty, two-space indentation, one element per line, a final newline.
std::string marshalState(const nodeState& st);
// Writes through ".tunnel.json-<digits>.tmp" (0600, directories 0700),
// flushed before and after the rename. Error: "saving tunnel state: %w";
// the old file then stays as it was.
base::Error writeState(const std::string& path, const nodeState& st);
// A new identity: fresh keys, no relays.
nodeState newState();

// The IDs among raw JSON elements that are integer literals 1 to 65535, each
// once, in order, leaving out those in excluded.
std::vector<int> parseRelayIDs(std::span<const std::string> raw, std::span<const int> excluded);

// Picks one of a non-empty list of candidates: its ID, or 0 for none.
using RelayPicker = std::function<int(std::span<const relaylist::Relay> candidates)>;

// The next state for the list's relays, and whether Relays or Closing changed.
std::pair<nodeState, bool> planRelays(std::span<const relaylist::Relay> relays, const RelayPicker& pick,
                                      const nodeState& st);

}  // namespace internal::pairing::tunnel
