// Records that event payloads and method results share: clients, principals,
// prompts, listed sessions and the Tailscale account and HTTPS status.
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
#include "sdk/apitypes/label.h"

namespace sdk::apitypes {

// ClientInfo is what a client said about itself when it connected.
struct ClientInfo {
  // Reading turns a value it doesn't know, even a number or an object, into other, while null and
  // "" leave it empty. Empty means the client didn't say, so a robot and a client that gave no
  // kind stay distinct.
  ClientKind Kind;
  // Falls back to other as Kind does, so plan9 and beos can't be told apart once they have been
  // read.
  ClientPlatform Platform;
  // The 256-byte limit is stated in the field list but not applied by the record, so the cut has
  // to be made where the server takes the value in.
  std::string Name;
  std::string Version;
  // Not an identity: labels can repeat, so finding a client by label may give the wrong one. Use
  // the client ID for that.
  std::string Label;

  // ClientView and PerformRequester default their own comparison, which would be deleted if this
  // one were removed.
  bool operator==(const ClientInfo&) const = default;

  // With every member marked omitempty, a client that said nothing would give {}. The records that
  // hold a ClientInfo mark it omitzero, which drops even that.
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
  // Kept as received, unlike ClientKind: new_kind survives reading so that it can be shown by
  // name, and code that branches on the kind needs a path for such names. The kind also tells
  // which IDs to expect: UID and GID for peer, SID for windows_peer, UserID and Node for
  // tailscale.
  PrincipalKind Kind;
  // The transport of the client's first hop. Behind a login server it is not the transport of the
  // connection to this server; look at Path for the route.
  PrincipalTransport Transport;
  std::string Display;
  std::string RemoteAddr;
  // Optional because 0 is a real user ID: a present 0 is written as "uid":0, while an absent value
  // is left out. A plain integer marked omitempty would lose that difference.
  std::optional<int64_t> UID;
  // Signed, so a negative ID such as -3 reads in and is kept.
  std::optional<int64_t> GID;
  // Can be absent even for the two kinds that may have it. The number belongs to the process at
  // connect time, so don't use it later to find or signal a process.
  std::optional<int64_t> PID;
  // The ID to compare for windows_peer, where UID and GID don't apply.
  std::string SID;
  // Read it together with Tags: if there are tags, the client is a machine, and the user ID
  // doesn't show that a person is asking.
  std::string UserID;
  std::string LoginName;
  std::string Node;
  // No tags and an unset list look the same on the wire, since an empty list is left out and null
  // is accepted when reading. An object in its place fails the read.
  std::vector<std::string> Tags;
  std::vector<std::string> Path;

  // An absent UID differs from a UID of 0 here, and the same tags in another order make two
  // principals unequal.
  bool operator==(const Principal&) const = default;

  // The first three fields have no omitempty, so a default Principal is written as
  // {"kind":"","transport":"","display":""} and a reader can count on those names being there.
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
  // What the client claims, as opposed to Principal, which the server worked out; base decisions
  // about access on Principal. The members around this one spell out ::sdk::apitypes:: because
  // they share their type's name, which would otherwise be ambiguous inside the struct.
  ClientInfo Info;
  ::sdk::apitypes::Principal Principal;
  // Not optional, so it is written even when unset, and text without it leaves a zero time to test
  // with IsZero. The zone is kept: 10:20:30.12 at an offset of 3600 seconds ends in +01:00. A year
  // of 10000 makes the marshalling of the whole view fail.
  base::Time ConnectedAt;
  // Goes with ConnectionLostAt, which is meant to be set only while this is lost. Nothing in the
  // struct ties them together, so change both at once, on a reconnect too.
  ClientConnectionState ConnectionState;
  // Optional so that a connected client has no time here instead of a zero one. Null reads as
  // absent.
  std::optional<base::Time> ConnectionLostAt;
  // The record doesn't sort, so whoever fills the list must put it in ID order. An ID of another
  // kind, such as one starting with block:, fails the read of the whole view.
  std::vector<SessionID> SessionIDs;

  bool operator==(const ClientView&) const = default;

  // An unset client_id is written as null, not dropped. In contrast, info disappears once all its
  // members are empty, but a client that gave just a name still has it.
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
  // Holds the same claims as Info in ClientView, so a requester can be filled by copying the
  // client ID, info and principal across.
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

// A failed call as a code for programs and a message for people. Both are written even when empty.
// Branch on the code, because the message may have been shortened: ErrorCodeNotFound with "gone"
// gives {"code":"not_found","message":"gone"}.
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

struct PromptItem {
  // The answer refers to items by this text, so a duplicate would leave two choices that can't be
  // told apart.
  std::string ID;
  std::string Title;
  std::string Subtitle;
  // A plain string and not an enum, so an unfamiliar picture name reads in unchanged and the
  // client can fall back to a generic picture.
  std::string Icon;
  std::string Detail;
  // Depends on the prompt's Multiple flag, which the item can't see, so the code that builds the
  // prompt must keep the two in step.
  bool Selected = false;

  // Prompt's defaulted comparison relies on this one to compare its items.
  bool operator==(const PromptItem&) const = default;

  JOV_JSON_FIELDS(
      field(&PromptItem::ID, "id", "Identifies the item in the answer. Unique within the prompt."),
      field(&PromptItem::Title, "title", "The item's main text."),
      field(&PromptItem::Subtitle, "subtitle", omitempty, "A second, quieter line of text."),
      field(&PromptItem::Icon, "icon", omitempty,
            "A picture for the item, by name: document, folder, branch, terminal, code, server, database, "
            "package, globe, link, person, tag, clock, star, gear or plus. Show a generic picture for a name you "
            "don't know."),
      field(&PromptItem::Detail, "detail", omitempty,
            "Short text for the far end of the row, such as a file's status."),
      field(&PromptItem::Selected, "selected", omitempty,
            "True when the item starts out chosen. Only with multiple."))
};

// Prompt is a question a client puts to the person using it.
struct Prompt {
  PromptKind Kind;
  std::string Title;
  std::string Placeholder;
  // Editable text, not a hint: a non-empty value keeps Placeholder hidden until the person clears
  // the field.
  std::string Value;
  // Empty doesn't ask for a blank label. The member is left out, and the client then picks its own
  // wording.
  std::string Confirm;
  // With this set, choosing nothing is a valid answer and has to be accepted.
  bool Multiple = false;
  bool AllowOther = false;
  // Left out when empty, so a pick without choices looks the same as one whose items were not set.
  std::vector<PromptItem> Items;

  bool operator==(const Prompt&) const = default;

  JOV_JSON_FIELDS(
      field(&Prompt::Kind, "kind",
            "What the prompt asks for: input for a line of text, or pick for a choice from items. Answer "
            "not_supported for a kind you don't know."),
      field(&Prompt::Title, "title",
            "A short name for the question, such as Branch name. Show it where the person can see what is being "
            "asked."),
      field(&Prompt::Placeholder, "placeholder", omitempty, "The hint to show in the text field while it is empty."),
      field(&Prompt::Value, "value", omitempty, "The text the field starts with, for the person to edit."),
      field(&Prompt::Confirm, "confirm", omitempty,
            "The label of the control that submits the answer, such as Stage. Left out when the client should "
            "choose one."),
      field(&Prompt::Multiple, "multiple", omitempty,
            "True when the person may choose any number of items, including none. Only for pick."),
      field(&Prompt::AllowOther, "allow_other", omitempty,
            "True when the person may answer with typed text instead of an item. Only for pick without multiple."),
      field(&Prompt::Items, "items", omitempty, "The choices, in the order to show them. Only for pick."))
};

// ListedSession is one session as session.list reports it.
struct ListedSession {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::Label Label;

  bool operator==(const ListedSession&) const = default;

  // Neither field may be omitted: a default record gives {"session_id":null,"label":""}, so
  // clients find both names in each entry.
  JOV_JSON_FIELDS(field(&ListedSession::SessionID, "session_id", "The session's ID."),
                  field(&ListedSession::Label, "label", "The session's label."))
};

// On its own this writes login_name even when empty. A holder that marks the account omitzero, as
// the status fields below do, leaves out the whole record instead.
struct ServerTailscaleAccount {
  std::string LoginName;

  bool operator==(const ServerTailscaleAccount&) const = default;

  JOV_JSON_FIELDS(field(&ServerTailscaleAccount::LoginName, "login_name",
                        "The Tailscale login name, usually an email address. For display only, because it can "
                        "change."))
};

// An unset status is {"state":""} when written alone but vanishes from a holder that marks it
// omitzero. Once the state is pending, the holder writes {"state":"pending"} without a url.
struct ServerTailscaleHTTPSStatus {
  TailscaleHTTPSState State;
  // Can still be empty after the state becomes available, because the device's name must be known
  // too. Check it before offering it as a link.
  std::string URL;

  bool operator==(const ServerTailscaleHTTPSStatus&) const = default;

  JOV_JSON_FIELDS(
      field(&ServerTailscaleHTTPSStatus::State, "state",
            "'pending' until the HTTPS listener is ready, then 'available'. The server is reachable over the "
            "tailnet only when available. Treat a value you don't know as 'pending'."),
      field(&ServerTailscaleHTTPSStatus::URL, "url", omitempty,
            "The server's HTTPS address on the tailnet, such as https://studio.tail1234.ts.net. Present once "
            "HTTPS is available and the device's name is known."))
};

// The fields of the built-in Tailscale node's status, shared by the
// tailscale_status_changed event and ServerTailscaleStatus (sdk/apitypes/shared.h): declared once so the two cannot drift apart.
#define JOV_TAILSCALE_STATUS_FIELDS(T)                                                                          \
  field(&T::Error, "error", omitempty,                                                                          \
        "Why built-in Tailscale turned off after its HTTPS listener failed. The next enable clears it."),       \
      field(&T::State, "state",                                                                                 \
            "'disabled' (off), 'starting', 'needs_login' (see auth_url), 'needs_machine_approval' (a tailnet "  \
            "admin must approve the device), or 'running' (on the tailnet). Treat a value you don't know as "   \
            "'starting'."),                                                                                     \
      field(&T::DNSName, "dns_name", omitempty,                                                                 \
            "The device's MagicDNS name, such as studio.tail1234.ts.net. Left out until known."),               \
      field(&T::AuthURL, "auth_url", omitempty,                                                                 \
            "The link to open to sign the device in to Tailscale. Present while state is needs_login, once "    \
            "Tailscale has made the link."),                                                                    \
      field(&T::Account, "account", omitzero,                                                                   \
            "The Tailscale account that signed the device in. Left out until Tailscale reports it."),           \
      field(&T::TailnetName, "tailnet_name", omitempty,                                                         \
            "The tailnet's display name, or its domain if it has none. Left out until known."),                 \
      field(&T::AllowTailnetMembers, "allow_tailnet_members",                                                   \
            "True if anyone your tailnet's access rules allow may connect. False lets in only the Tailscale "   \
            "user who signed the device in."),                                                                  \
      field(&T::Tags, "tags", omitempty,                                                                        \
            "The Tailscale tags the device has, such as tag:jov. A tagged device has no owner. Left out when "  \
            "it has none."),                                                                                    \
      field(&T::HTTPS, "https", omitzero,                                                                       \
            "The state of the device's HTTPS listener. Left out while built-in Tailscale is off, and by older " \
            "servers."),                                                                                        \
      field(&T::ControlURL, "control_url", omitempty,                                                           \
            "The control server the device uses, such as a Headscale server. Left out for Tailscale's own, "    \
            "while built-in Tailscale is off, and by older servers.")

}  // namespace sdk::apitypes
