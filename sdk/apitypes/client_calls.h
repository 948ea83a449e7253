// The client methods that carry calls between the server and clients:
// client.reply (a client answers a call the server put to it),
// client.perform (one client asks another to perform an action) and
// client.action (a client runs a server action), with the prompt result a
// client sends back for a prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/ids.h"

namespace sdk::apitypes {

// The longest error message a client.reply passes on whole.
inline constexpr size_t kMaxReplyMessageBytes = 4096;
// The longest action name client.perform accepts.
inline constexpr size_t kMaxPerformActionBytes = 256;

// Decoding doesn't enforce that exactly one of result and error is set. {"call_id":"1"} reads
// without an error and leaves both unset, so whoever takes this record must check the pair after
// reading it.
struct ClientReplyInput {
  std::string CallID;
  // Empty when the member is absent; the text "null" when it was null,
  // which counts as an answer.
  base::json::Raw Result;
  // A null error reads the same as a missing one, so it counts as no error. That differs from
  // Result, where null is an answer of its own.
  std::optional<ClientCallError> Error;

  // The defaulted comparison takes in a new member by itself, but the field list below is kept by
  // hand. A member added to the struct and not listed there isn't carried in the JSON, so a record
  // that sets it no longer equals itself after a round trip.
  bool operator==(const ClientReplyInput&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientReplyInput::CallID, "call_id", "The call_id of the event being answered."),
      field(&ClientReplyInput::Result, "result", omitempty,
            "The answer: the call's result, the action's return value, or the prompt result. null for a call "
            "without output. Set exactly one of result and error."),
      field(&ClientReplyInput::Error, "error", omitempty,
            "Why the client could not do what was asked. Set exactly one of result and error."))
};

// Success has nothing to report, so the empty field list makes this write as {}.
struct ClientReplyOutput {
  bool operator==(const ClientReplyOutput&) const = default;
  JOV_JSON_FIELDS()
};

// ClientPromptResult is a person's answer to a prompt: exactly one of text,
// ids and cancelled.
struct ClientPromptResult {
  // Optional because an empty text is a real answer: {"text":""} reads as a present, empty string,
  // while a missing member leaves no value. A plain string would merge the two.
  std::optional<std::string> Text;
  // An empty list is present too: {"ids":[]} means the person confirmed a pick with nothing
  // chosen, which isn't the same as giving no ids.
  std::optional<std::vector<std::string>> IDs;
  // A plain bool is enough here, since only true says anything: false means the same as a missing
  // member.
  bool Cancelled = false;

  bool operator==(const ClientPromptResult&) const = default;

  // The omit options leave just the chosen answer in the text: a result with only IDs set to "a"
  // writes as {"ids":["a"]}, without a cancelled member.
  JOV_JSON_FIELDS(
      field(&ClientPromptResult::Text, "text", omitempty,
            "The typed text, for an input prompt or a pick prompt that allows other answers."),
      field(&ClientPromptResult::IDs, "ids", omitempty,
            "The ids of the chosen items, for a pick prompt: exactly one without multiple, any number with it."),
      field(&ClientPromptResult::Cancelled, "cancelled", omitempty, "True when the person dismissed the prompt."))
};

// Only client_id and action lack an omit option, so a minimal request carries just those two. Each
// other member has a meaning when left out.
struct ClientPerformInput {
  ::sdk::apitypes::ClientID ClientID;
  // kMaxPerformActionBytes counts bytes, not characters, so a name with non-ASCII letters reaches
  // the limit of 256 with fewer characters.
  std::string Action;
  // Kept as raw JSON text because the shape of the arguments depends on the action. The type can't
  // show that the text must be an object; empty text means no arguments were given.
  base::json::Raw Args;
  std::string Origin;
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  // Signed, so that a negative value reads as itself and can be refused instead of turning into a
  // huge wait. For example, 0 waits 10000, 5000 waits 5000 and 45000 waits 30000. The time starts
  // once the client has the request, so the caller may wait longer in all.
  int64_t TimeoutMS = 0;

  bool operator==(const ClientPerformInput&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientPerformInput::ClientID, "client_id",
            "The client to ask. Find one by its label with target.resolve and the kind client."),
      field(&ClientPerformInput::Action, "action",
            "The name of an action that client declared, such as pane.split. At most 256 bytes."),
      field(&ClientPerformInput::Args, "args", omitempty, "The action's arguments, as a JSON object."),
      field(&ClientPerformInput::Origin, "origin", omitempty,
            "What caused the request, such as key, palette, api or cli. Passed on unchanged; empty means api."),
      field(&ClientPerformInput::SessionID, "session_id", omitzero,
            "The session the action applies to. Passed on without a check."),
      field(&ClientPerformInput::BlockID, "block_id", omitzero,
            "The block to act on instead of the asked client's focused block. Passed on without a check."),
      field(&ClientPerformInput::TimeoutMS, "timeout_ms", omitempty,
            "Milliseconds to wait for the answer once the client has the request: 0 or left out means 10000, "
            "and values of 30000 or more mean 30000. Must not be negative."))
};

struct ClientPerformOutput {
  base::json::Raw Result;
  ::sdk::apitypes::ClientID PerformedBy;

  bool operator==(const ClientPerformOutput&) const = default;

  // performed_by has no omit option and is always written: an ID that was never set comes out as
  // null, as in {"result":{"ok":true},"performed_by":null}.
  JOV_JSON_FIELDS(
      field(&ClientPerformOutput::Result, "result", omitempty,
            "What the asked client's action returned. Left out when it returned null."),
      field(&ClientPerformOutput::PerformedBy, "performed_by", "The ID of the client that performed the action."))
};

// ActionServer is another server the calling client is connected to.
struct ActionServer {
  // ClientActionInput::Server refers to an entry by this name, not by ID.
  std::string Name;
  // The client picks this value and gets it back with a call meant for that server, so it needs a
  // meaning only within the client.
  std::string ID;

  bool operator==(const ActionServer&) const = default;

  JOV_JSON_FIELDS(field(&ActionServer::Name, "name",
                        "The name a configuration action calls the server by, with jov.server(name)."),
                  field(&ActionServer::ID, "id",
                        "The client's own ID for the server, sent back in client_call_requested's server."))
};

// ClientAction is an action a configuration action asked the calling client
// to perform.
struct ClientAction {
  std::string Action;
  // Raw text, as the arguments belong to the client's action. When it is empty the member is left
  // out.
  base::json::Raw Args;

  bool operator==(const ClientAction&) const = default;

  JOV_JSON_FIELDS(field(&ClientAction::Action, "action", "The name of the client action."),
                  field(&ClientAction::Args, "args", omitempty, "Its arguments. Left out when there are none."))
};

// Configuration actions and block actions share this record, and the kind decides what must be
// set. A block action needs session_id, and one a block type declares takes no args. A block_id
// needs a session_id in either case.
struct ClientActionInput {
  std::string Action;
  base::json::Raw Args;
  // Stricter than the origin of client.perform, which passes on whatever it is given: here an
  // unfamiliar value counts as api, and script is refused.
  std::string Origin;
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  std::vector<ActionServer> Servers;
  // When set, this must be a name from Servers, and it changes how the IDs above are read: they
  // belong to that server, so a missing BlockID no longer falls back to the session's focused
  // block.
  std::string Server;

  bool operator==(const ClientActionInput&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientActionInput::Action, "action",
            "The action's full name: a configuration action such as dev_layout, or a block action named "
            "<creator>.<name>."),
      field(&ClientActionInput::Args, "args", omitempty,
            "The action's arguments, as a JSON object. Leave it out for an action a block type declares."),
      field(&ClientActionInput::Origin, "origin", omitempty,
            "What caused the request: key, palette or api (the default). Other values count as api; script is "
            "refused."),
      field(&ClientActionInput::SessionID, "session_id", omitzero,
            "The session the action applies to. Required for a block action."),
      field(&ClientActionInput::BlockID, "block_id", omitzero,
            "The block the action applies to; defaults to the session's focused block unless server is set. "
            "Requires session_id."),
      field(&ClientActionInput::Servers, "servers", omitempty,
            "The other servers this client is connected to, which a configuration action can call. Leave this "
            "server out."),
      field(&ClientActionInput::Server, "server", omitempty,
            "The name, from servers, of the server that holds session_id and block_id. Left out when they are on "
            "this server."))
};

struct ClientActionOutput {
  base::json::Raw Result;
  // The order is part of the result: the client performs these from first to last. The member is
  // written even when the list is empty, so a default output gives {"client_actions":[]} and a
  // reader need not handle a missing list.
  std::vector<ClientAction> ClientActions;
  std::string OrderedAfter;

  bool operator==(const ClientActionOutput&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientActionOutput::Result, "result", omitempty,
            "The block method's result, or what the configuration action returned. Left out when it returned "
            "nothing, nil or true."),
      field(&ClientActionOutput::ClientActions, "client_actions",
            "Actions the configuration action asked this client to perform, in order. An empty list when there "
            "are none."),
      field(&ClientActionOutput::OrderedAfter, "ordered_after", omitempty,
            "The id of the ordered request this connection ran just before this one."))
};

}  // namespace sdk::apitypes
