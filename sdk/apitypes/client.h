// Clients as the API shows them: what a client says about itself, who the
// server found it to be, how it is connected, and the errors of the calls the
// server puts to it; with client.list's result, whose list is always
// written, [] when empty.
//
// Every API record follows the same rules: members are written in
// declaration order without whitespace; a member marked omitempty is left
// out when it is "", false, 0, an empty list or raw value, or an absent
// optional, and one marked omitzero when it is the zero ID or a nested record
// whose members are all zero; a zero ID that is always written is null.
// Reading matches member names without regard to case, ignores members the
// record does not have and leaves missing or null members at their zero value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/errorcode.h"
#include "sdk/apitypes/ids.h"

namespace sdk::apitypes {

// ClientInfo is what a client said about itself when it connected.
struct ClientInfo {
  ClientKind Kind;
  ClientPlatform Platform;
  std::string Name;
  std::string Version;
  std::string Label;

  bool operator==(const ClientInfo&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientInfo::Kind, "kind", omitempty,
            "What sort of program the client is: app, cli, agent, or other. Left out if the client didn't say. "
            "Treat a kind you don't know as other."),
      field(&ClientInfo::Platform, "platform", omitempty,
            "What the client runs on: macos, ios, linux, windows, freebsd, web, or other. Left out if the client "
            "didn't say. Treat a platform you don't know as other."),
      field(&ClientInfo::Name, "name", omitempty,
            "The program's name, such as Jov.app or jov. If it is longer than 256 bytes, the server keeps only "
            "the first 256."),
      field(&ClientInfo::Version, "version", omitempty,
            "The program's version, as the program prints it, such as 1.6.0. If it is longer than 256 bytes, the "
            "server keeps only the first 256."),
      field(&ClientInfo::Label, "label", omitempty,
            "The client's label, such as studio. Two clients can share a label."))
};

// Principal is the wire form of how the server identified a connection.
struct Principal {
  PrincipalKind Kind;
  PrincipalTransport Transport;
  std::string Display;
  std::string RemoteAddr;
  std::optional<int64_t> UID;
  std::optional<int64_t> GID;
  std::optional<int64_t> PID;
  std::string SID;
  std::string UserID;
  std::string LoginName;
  std::string Node;
  std::vector<std::string> Tags;
  std::vector<std::string> Path;

  bool operator==(const Principal&) const = default;

  JOV_JSON_FIELDS(
      field(&Principal::Kind, "kind",
            "How the server identified the client: 'peer' (Unix socket credentials), 'windows_peer' (named pipe "
            "credentials), 'tailscale' (a Tailscale login), 'paired_device' (a paired device), or 'anonymous' "
            "(not identified). Show a kind you don't know by its name."),
      field(&Principal::Transport, "transport",
            "How the client first reached Jov: 'unix', 'named_pipe', 'tcp', 'tailscale', or 'pairing'. A login "
            "server passes it on unchanged. Show a transport you don't know by its name."),
      field(&Principal::Display, "display",
            "A readable name for the client, such as uid 501 or alice@example.com. It can be out of date or "
            "shared, so compare uid, sid, or user_id instead."),
      field(&Principal::RemoteAddr, "remote_addr", omitempty,
            "The client's network address. Left out when there is none, such as on a Unix socket."),
      field(&Principal::UID, "uid", omitempty, "The client's Unix user ID. Only for kind peer."),
      field(&Principal::GID, "gid", omitempty, "The client's Unix group ID. Only for kind peer."),
      field(&Principal::PID, "pid", omitempty,
            "The client's process ID when it connected, for kind peer or windows_peer, if known. Process IDs are "
            "reused, so use it only for debugging."),
      field(&Principal::SID, "sid", omitempty,
            "The client's Windows security identifier, which survives account renames. Only for kind "
            "windows_peer."),
      field(&Principal::UserID, "user_id", omitempty,
            "The Tailscale user ID that owns the client's device. Only for kind tailscale. Check tags before "
            "treating it as a person."),
      field(&Principal::LoginName, "login_name", omitempty,
            "The client's Tailscale login name, usually an email address. For display only."),
      field(&Principal::Node, "node", omitempty,
            "The name of the client's Tailscale device. Only for kind tailscale."),
      field(&Principal::Tags, "tags", omitempty,
            "The Tailscale tags of the client's device. Any tag means the client is a machine, such as a CI "
            "runner, not a person."),
      field(&Principal::Path, "path", omitempty,
            "The route the client took to this server, for troubleshooting. Entries include 'tailscale' "
            "(built-in Tailscale), 'tailnet' and 'tailnet-serve' (the machine's own Tailscale), and "
            "'login-server' (passed on by a login server)."))
};

// ClientView describes one connected client as the server knows it.
struct ClientView {
  ::sdk::apitypes::ClientID ClientID;
  ClientInfo Info;
  ::sdk::apitypes::Principal Principal;
  base::Time ConnectedAt;
  ClientConnectionState ConnectionState;
  std::optional<base::Time> ConnectionLostAt;
  std::vector<SessionID> SessionIDs;

  bool operator==(const ClientView&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientView::ClientID, "client_id", "The client's ID. It stays the same when the client reconnects."),
      field(&ClientView::Info, "info", omitzero,
            "What the client says about itself, such as its name and version, for showing to people. Left out if "
            "it said nothing."),
      field(&ClientView::Principal, "principal",
            "Who the client is, as the server identified it when it accepted the connection."),
      field(&ClientView::ConnectedAt, "connected_at",
            "When the client first connected, as an RFC 3339 timestamp. It doesn't change when the client "
            "reconnects."),
      field(&ClientView::ConnectionState, "connection_state", omitempty,
            "Whether the client has a connection: connected, or lost if it dropped and the client may still "
            "reconnect. Treat a missing or unknown value as connected."),
      field(&ClientView::ConnectionLostAt, "connection_lost_at", omitempty,
            "When the server noticed the connection drop, as an RFC 3339 timestamp. Set only while "
            "connection_state is lost."),
      field(&ClientView::SessionIDs, "session_ids", omitempty,
            "The sessions the client attached to with session.attach or session.bootstrap, sorted by ID. Left "
            "out if there are none."))
};

// PerformRequester is the part of a ClientView that names the client that
// asked for a perform.
struct PerformRequester {
  ::sdk::apitypes::ClientID ClientID;
  ClientInfo Info;
  ::sdk::apitypes::Principal Principal;

  bool operator==(const PerformRequester&) const = default;

  JOV_JSON_FIELDS(
      field(&PerformRequester::ClientID, "client_id", "The client's ID."),
      field(&PerformRequester::Info, "info", omitzero,
            "What that client says about itself, for showing to people. Use principal, not this, to decide what "
            "to allow. Left out if it said nothing."),
      field(&PerformRequester::Principal, "principal",
            "Who that client is, as the server identified it when it accepted the connection."))
};

struct ClientCallError {
  ErrorCode Code;
  std::string Message;

  bool operator==(const ClientCallError&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientCallError::Code, "code",
            "The kind of failure, as an error code such as not_found, refused, or internal."),
      field(&ClientCallError::Message, "message",
            "What went wrong, written for people. In client.reply, a message longer than 4096 bytes is shortened "
            "and ends with an ellipsis."))
};

// ClientListInput narrows client.list.
struct ClientListInput {
  ::sdk::apitypes::SessionID SessionID;
  std::vector<ClientKind> Kinds;

  bool operator==(const ClientListInput&) const = default;

  JOV_JSON_FIELDS(field(&ClientListInput::SessionID, "session_id", omitzero,
                        "List only the clients attached to this session. Left out to list all."),
                  field(&ClientListInput::Kinds, "kinds", omitempty,
                        "List only clients of these kinds. A client that reported no kind matches none."))
};

struct ClientListOutput {
  std::vector<ClientView> Clients;

  bool operator==(const ClientListOutput&) const = default;

  JOV_JSON_FIELDS(field(&ClientListOutput::Clients, "clients",
                        "The clients, in the order they first connected. An empty list, never null, when none "
                        "match."))
};

}  // namespace sdk::apitypes
