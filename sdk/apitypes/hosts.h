// The host list as the API shows it: the other servers a person connects to
// by label, and the arguments and results of hosts.list, hosts.put and
// hosts.remove. Same rules as every API record (see client.h).
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/ids.h"

namespace sdk::apitypes {

// The same record travels both ways, as an argument of hosts.put and in the results, so some
// fields matter in one direction only: the server replaces any UpdatedAt it is sent.
struct HostRecord {
  // The zero ID means the host has none yet. With omitzero the key is then left out instead of
  // being written as null.
  HostRecordID ID;
  std::string Label;
  // Order is meaningful, since clients try the endpoints from first to last; operator== also
  // treats a reordered list as a change.
  std::vector<std::string> Endpoints;
  std::string Icon;
  // Not the same as ID: that names this record in the list, this names the server found at the
  // endpoints.
  std::string HostID;
  std::string AddedFrom;
  // Takes part in operator==, so two records that differ only in when they were stored compare
  // unequal.
  base::Time UpdatedAt;
  // Tells declared hosts from stored ones: empty means stored.
  std::string Source;

  bool operator==(const HostRecord&) const = default;

  JOV_JSON_FIELDS(
      field(&HostRecord::ID, "id", omitzero,
            "The host's ID, host: and a UUID. Leave it out in hosts.put to add a new host; the server makes one."),
      field(&HostRecord::Label, "label",
            "The name to connect by: not empty, no white space at either end, at most 64 characters, unique in "
            "the list ignoring case."),
      field(&HostRecord::Endpoints, "endpoints", "Where to reach the host, in the order to try. At least one."),
      field(&HostRecord::Icon, "icon", omitempty, "An icon for clients to show."),
      field(&HostRecord::HostID, "host_id", omitempty, "The host ID of the server the host runs."),
      field(&HostRecord::AddedFrom, "added_from", omitempty, "Where the host was added from, for clients."),
      field(&HostRecord::UpdatedAt, "updated_at", omitzero,
            "When the host was last stored, as an RFC 3339 timestamp. The server sets it; a value you send is "
            "replaced."),
      field(&HostRecord::Source, "source", omitempty,
            "The file and line that declare the host, as file:line. Left out for a stored host."))
};

struct HostsListInput {
  JOV_JSON_FIELDS()
};

struct HostsListOutput {
  std::vector<HostRecord> Hosts;
  // Comparing this with an earlier hash shows whether the list changed. The put and remove results
  // carry it too, so a client can follow its own edits without listing again.
  std::string Hash;
  std::vector<ConfigDiagnostic> Diagnostics;

  bool operator==(const HostsListOutput&) const = default;

  JOV_JSON_FIELDS(field(&HostsListOutput::Hosts, "hosts", "The hosts, sorted by label ignoring case, then by ID."),
                  field(&HostsListOutput::Hash, "hash",
                        "The SHA-256 of the list, 64 lower-case hex digits. The same list always has the same "
                        "hash."),
                  field(&HostsListOutput::Diagnostics, "diagnostics", omitempty,
                        "Problems found in the declared and stored hosts. Left out when there are none."))
};

struct HostsPutInput {
  HostRecord Host;

  bool operator==(const HostsPutInput&) const = default;

  JOV_JSON_FIELDS(field(&HostsPutInput::Host, "host", "The host to add, or to replace the host with the same ID."))
};

struct HostsPutOutput {
  // Carries the ID and time the server set, so callers should keep this copy and not the one they
  // sent.
  HostRecord Host;
  std::string Hash;

  bool operator==(const HostsPutOutput&) const = default;

  JOV_JSON_FIELDS(field(&HostsPutOutput::Host, "host", "The host as stored."),
                  field(&HostsPutOutput::Hash, "hash", "The hash of the list after the call."))
};

struct HostsRemoveInput {
  // Has no omitzero, so a zero ID is sent as an explicit null.
  HostRecordID ID;

  bool operator==(const HostsRemoveInput&) const = default;

  JOV_JSON_FIELDS(field(&HostsRemoveInput::ID, "id", "The host to remove."))
};

struct HostsRemoveOutput {
  // False reports an ID the list did not hold as an ordinary result.
  bool Removed = false;
  std::string Hash;

  bool operator==(const HostsRemoveOutput&) const = default;

  JOV_JSON_FIELDS(field(&HostsRemoveOutput::Removed, "removed", "Whether the list held a host with that ID."),
                  field(&HostsRemoveOutput::Hash, "hash", "The hash of the list after the call."))
};

}  // namespace sdk::apitypes
