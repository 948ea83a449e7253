// The records of the server's own methods: server.version, server.stop and
// server.whoami. Same rules as every API record (see client.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/pairing.h"
#include "sdk/apitypes/tailscale.h"

namespace sdk::apitypes {

// VersionOutput is what build the server runs.
struct VersionOutput {
  std::string JovVersion;
  std::string Platform;
  std::string Commit;
  // Optional, so that an unknown build time is told apart from a real one. An unset value is left
  // out of the JSON.
  std::optional<base::Time> BuiltAt;
  bool Dirty = false;
  // Zero stands for not given, as it is left out of the JSON. The same pair appears in
  // ServerStatusOutput under the same names, so a change to one should be made in both.
  int64_t APIRevision = 0;
  int64_t APIMinRevision = 0;

  bool operator==(const VersionOutput&) const = default;

  // A member without omitempty is written at its default value too: a default record still shows
  // jov_version, platform and "dirty":false, while the empty commit, the unset build time and both
  // zero revisions are left out.
  JOV_JSON_FIELDS(field(&VersionOutput::JovVersion, "jov_version", "The version of Jov the server runs."),
                  field(&VersionOutput::Platform, "platform", "The platform the server was built for."),
                  field(&VersionOutput::Commit, "commit", omitempty,
                        "The commit the server was built from. Left out if unknown."),
                  field(&VersionOutput::BuiltAt, "built_at", omitempty,
                        "When the server was built, as an RFC 3339 timestamp. Left out if unknown."),
                  field(&VersionOutput::Dirty, "dirty", "Whether the build had changes not in the commit."),
                  field(&VersionOutput::APIRevision, "api_revision", omitempty,
                        "The newest API revision the server speaks."),
                  field(&VersionOutput::APIMinRevision, "api_min_revision", omitempty,
                        "The oldest API revision the server speaks."))
};

// ServerStopInput holds the arguments of server.stop.
struct ServerStopInput {
  // False is left out of the JSON, so a default record is written as {} and asks for a stop
  // without the idle condition.
  bool IfIdle = false;

  bool operator==(const ServerStopInput&) const = default;

  JOV_JSON_FIELDS(field(&ServerStopInput::IfIdle, "if_idle", omitempty,
                        "Stop only if no session is open and no other client is connected; otherwise fail with "
                        "conflict and keep running."))
};

// ServerStopOutput is the result of server.stop; it has no members.
struct ServerStopOutput {
  bool operator==(const ServerStopOutput&) const = default;
  // The empty field list still gives the record a JSON form: an object without members.
  JOV_JSON_FIELDS()
};

// ServerWhoamiOutput is how the server sees the caller.
struct ServerWhoamiOutput {
  ::sdk::apitypes::Principal Principal;
  // An empty string stands for an unknown account, and is left out when written.
  std::string Account;

  bool operator==(const ServerWhoamiOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerWhoamiOutput::Principal, "principal",
                        "Who you are, as the server identified you when it accepted the connection."),
                  field(&ServerWhoamiOutput::Account, "account", omitempty,
                        "The account the server runs as. Left out if unknown."))
};

// ServerListenerStatus is one endpoint the server serves.
struct ServerListenerStatus {
  // This is the endpoint as configured, while Addresses holds what it is bound to. The two can
  // differ, and one endpoint can have several addresses.
  std::string Endpoint;
  std::vector<std::string> Addresses;
  PrincipalTransport Transport;
  ServerListenerAdmission Admission;
  // Written only when true, so a reader must take a missing member as false.
  bool Primary = false;

  bool operator==(const ServerListenerStatus&) const = default;

  JOV_JSON_FIELDS(field(&ServerListenerStatus::Endpoint, "endpoint", "The endpoint as the server was told to serve it."),
                  field(&ServerListenerStatus::Addresses, "addresses", omitempty,
                        "The addresses it is bound to. Left out when there are none."),
                  field(&ServerListenerStatus::Transport, "transport",
                        "How callers reach it: 'unix', 'named_pipe', 'tcp', or 'tailscale'."),
                  field(&ServerListenerStatus::Admission, "admission", omitempty,
                        "Which callers it lets in: 'peer_credentials', 'anonymous', 'login_server', "
                        "'tailscale_owner', or 'tailscale_identified'. Left out when it can't be told."),
                  field(&ServerListenerStatus::Primary, "primary", omitempty,
                        "True for the endpoint where status, stop, and autostart find the server."))
};

// ServerConfigStatus is which configuration the server runs with.
struct ServerConfigStatus {
  // The first load counts, so the value is 1 after it and 2 after one reload. Zero is the default,
  // before a load has been counted.
  int64_t Generation = 0;
  // Has no omit option: without a configuration file the member is still there, as an empty
  // string.
  std::string Hash;
  // Plain text and not an enum, so a state that a client does not know still fits in the record
  // and can be treated as 'failed'. An empty state is left out, which to a client looks the same
  // as an older server.
  std::string State;
  // The record does not know who is asking. Whoever fills it must leave Path empty, and Diagnostic
  // at its zero value, for a caller that is not local; the omit options then drop the members.
  std::string Path;
  // False is left out, so its absence has a meaning next to a failed load: {"state":"failed"}
  // without this member says that no earlier load stayed in force. With other states it says
  // nothing.
  bool KeptLastGood = false;
  // Held by value, with the zero value standing for no error. That is why it is declared omitzero,
  // as the nested records Tailscale, Pairing and Saving are in ServerStatusOutput.
  ConfigDiagnostic Diagnostic;

  bool operator==(const ServerConfigStatus&) const = default;

  JOV_JSON_FIELDS(field(&ServerConfigStatus::Generation, "generation",
                        "How many times the configuration was loaded, counting the first."),
                  field(&ServerConfigStatus::Hash, "hash", "A hash of the configuration file's bytes; empty when there is none."),
                  field(&ServerConfigStatus::State, "state", omitempty,
                        "How the last load went: 'loaded' (the file ran to its end; a problem in one of its lines "
                        "only skipped that line), 'failed' (the file could not be read or stopped before its end) "
                        "or 'none' (there is no file, so only the built-in defaults are in force). Treat a value "
                        "you don't know as 'failed'. Left out by servers older than revision 33."),
                  field(&ServerConfigStatus::Path, "path", omitempty,
                        "The configuration file the server reads. Left out when it has none, and for callers that "
                        "are not local."),
                  field(&ServerConfigStatus::KeptLastGood, "kept_last_good", omitempty,
                        "With state 'failed': true when the keys, actions, hosts and settings of an earlier load "
                        "that worked stay in force; false when none did, so only the built-in defaults and what the "
                        "file set before it stopped are."),
                  field(&ServerConfigStatus::Diagnostic, "diagnostic", omitzero,
                        "With state 'failed': the first error of that load, such as the syntax error that stopped "
                        "it. Left out otherwise, and for callers that are not local."))
};

// ServerSavingStatus is whether the server saves its sessions, so that its
// next start restores them.
struct ServerSavingStatus {
  // Has no omit option, so it is written whenever the record is. The other members are left out at
  // their defaults: a server that saves without trouble can be described by {"state":"ok"} alone.
  std::string State;
  std::string Error;
  std::string Message;
  bool UncleanShutdown = false;
  // Counts blocks and not failures to save. Nothing in the record ties it to State, so a reader
  // should look at both.
  int64_t NotRunning = 0;
  // One reason stands for all the blocks: with NotRunning at 3, this still explains just one of
  // them.
  std::string NotRunningError;

  bool operator==(const ServerSavingStatus&) const = default;
  // Compares with a fresh record, so any member that differs from its default makes the record
  // non-zero; State set to "ok" is enough. A member added later is covered without a change here,
  // because the defaulted comparison takes in every member. Its default must then mean that
  // nothing is set.
  bool IsZero() const { return *this == ServerSavingStatus{}; }

  JOV_JSON_FIELDS(field(&ServerSavingStatus::State, "state",
                        "'ok' (sessions are saved), 'degraded' (the last save failed; the server keeps what it "
                        "saved before and tries again) or 'disabled' (nothing is saved until the server restarts "
                        "with saved sessions it can use). Treat a value you don't know as 'degraded'."),
                  field(&ServerSavingStatus::Error, "error", omitempty,
                        "Why saving is not ok, such as the store's own error. Left out when it is ok."),
                  field(&ServerSavingStatus::Message, "message", omitempty,
                        "What to tell the user: what is wrong and what to do, such as run 'jov server stop "
                        "--discard'. Left out when saving is ok."),
                  field(&ServerSavingStatus::UncleanShutdown, "unclean_shutdown", omitempty,
                        "True when the server before this one stopped unexpectedly, without its final save: the "
                        "changes made in its last moments may be missing. Left out otherwise."),
                  field(&ServerSavingStatus::NotRunning, "not_running", omitempty,
                        "How many saved blocks came back but are not running, because they could not start for "
                        "a reason outside their saved state (too many open files, say). They are kept with their "
                        "saved state, and the server tries to start them again. Left out when there are none."),
                  field(&ServerSavingStatus::NotRunningError, "not_running_error", omitempty,
                        "Why one of those blocks could not start. Left out when there are none."))
};

// ServerStatusInput holds the arguments of server.status; it has no members.
struct ServerStatusInput {
  bool operator==(const ServerStatusInput&) const = default;
  JOV_JSON_FIELDS()
};

// ServerStatusOutput is who the server is and what it holds.
struct ServerStatusOutput {
  int64_t PID = 0;
  // Tells one run from the next, where HostID names the machine. A client that finds a new value
  // here is talking to another process, even if the PID happens to be the same.
  std::string InstanceID;
  std::string HostID;
  // Written even when unset, as it has no omit option.
  base::Time StartedAt;
  bool ExitEmpty = false;
  int64_t SessionCount = 0;
  // Tailscale and Pairing are held by value and not as optionals. A server without one of them
  // leaves it at its zero value, and omitzero then drops the member.
  ServerTailscaleStatus Tailscale;
  ServerPairingStatus Pairing;
  int64_t APIRevision = 0;
  int64_t APIMinRevision = 0;
  ServerConfigStatus Config;
  // The order carries meaning, as the primary endpoint comes first. The record neither sorts nor
  // checks the list, so the code that fills it has to keep that order. An empty list is left out,
  // so a reader cannot tell it from the answer of an older server.
  std::vector<ServerListenerStatus> Listeners;
  // A zero record means that no saved sessions are kept at all, which differs from 'disabled':
  // there State is set, so the member is written.
  ServerSavingStatus Saving;

  bool operator==(const ServerStatusOutput&) const = default;

  // Nested records are declared omitzero, while strings, numbers and lists that may be left out
  // are omitempty. The plain members, such as exit_empty and session_count, are written even when
  // false or zero.
  JOV_JSON_FIELDS(
      field(&ServerStatusOutput::PID, "pid", "The server's process ID."),
      field(&ServerStatusOutput::InstanceID, "instance_id",
            "A random ID of this run of the server: a new value means a new server process."),
      field(&ServerStatusOutput::HostID, "host_id", omitempty,
            "The ID of the machine the server runs on. Left out when the server keeps no state."),
      field(&ServerStatusOutput::StartedAt, "started_at", "When the server started, as an RFC 3339 timestamp."),
      field(&ServerStatusOutput::ExitEmpty, "exit_empty", "Whether the server stops by itself once it is idle."),
      field(&ServerStatusOutput::SessionCount, "session_count", "How many sessions the server holds."),
      field(&ServerStatusOutput::Tailscale, "tailscale", omitzero,
            "The built-in Tailscale node. Left out when the server has none."),
      field(&ServerStatusOutput::Pairing, "pairing", omitzero,
            "Device pairing. Left out when the server has none, or the caller is not local."),
      field(&ServerStatusOutput::APIRevision, "api_revision", omitempty, "The newest API revision the server speaks."),
      field(&ServerStatusOutput::APIMinRevision, "api_min_revision", omitempty,
            "The oldest API revision the server speaks."),
      field(&ServerStatusOutput::Config, "config", "The configuration the server runs with."),
      field(&ServerStatusOutput::Listeners, "listeners", omitempty,
            "Every endpoint the server serves, the primary one first. Left out by servers older than revision 12."),
      field(&ServerStatusOutput::Saving, "saving", omitzero,
            "Whether the server saves its sessions. Left out when it keeps no saved sessions at all (started "
            "with --restore=false or without a state directory), and by servers older than revision 32."))
};

}  // namespace sdk::apitypes
