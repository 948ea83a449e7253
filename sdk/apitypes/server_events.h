// Payload records of the server events: events about the whole server or
// about one client. Each travels as the payload of the event envelope under
// its wire name (sdk/apitypes/events.h); the declarations below carry the
// member descriptions of the published event schemas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/listedsession.h"
#include "sdk/apitypes/prompt.h"
#include "sdk/apitypes/tailscale.h"

namespace sdk::apitypes {

// client_call_requested
struct ClientCallRequested {
  // The answer comes back as a separate client.reply call, so this ID is what links the two. It is
  // promised to be unique within one connection, not across connections, so code that tracks
  // pending calls for several clients has to key them by connection and ID together.
  std::string CallID;
  std::string Server;
  std::string Method;
  // Held as raw JSON because its shape depends on Method, so whoever carries out the call has to
  // parse it. An empty value stands for no arguments, and omitempty then leaves the member off the
  // wire.
  base::json::Raw Args;

  // Defaulted equality compares the members in declaration order, here and in the other records
  // that use it. A member added to the struct takes part in comparisons without a change to this
  // line.
  bool operator==(const ClientCallRequested&) const = default;

  // Maps each member to its wire name. A new member needs an entry here as well, or it stays
  // inside the process, as BlockClosed::HandedOver does on purpose.
  JOV_JSON_FIELDS(
      field(&ClientCallRequested::CallID, "call_id", "The ID to send back to client.reply. A connection never reuses one."),
      field(&ClientCallRequested::Server, "server",
            "The server to call, by the id the client gave it in the servers list of client.action."),
      field(&ClientCallRequested::Method, "method", "The method to call, such as session.set_label."),
      field(&ClientCallRequested::Args, "args", omitempty, "The method's arguments. Left out when there are none."))
};

// client_changed
struct ClientChanged {
  // The whole client as it stands after the change, not a difference, so a receiver replaces its
  // stored copy and has nothing to merge.
  ClientView Client;

  bool operator==(const ClientChanged&) const = default;

  JOV_JSON_FIELDS(field(&ClientChanged::Client, "client", "The client as it is now."))
};

// client_joined
struct ClientJoined {
  // The same record type that client_changed carries, so one handler can store the client from
  // either event.
  ClientView Client;

  bool operator==(const ClientJoined&) const = default;

  JOV_JSON_FIELDS(field(&ClientJoined::Client, "client", "The client that connected."))
};

// client_left
struct ClientLeft {
  ::sdk::apitypes::ClientID ClientID;

  bool operator==(const ClientLeft&) const = default;

  // With only the ID sent, a receiver that wants to show who left must have kept the view from
  // client_joined or client_changed.
  JOV_JSON_FIELDS(field(&ClientLeft::ClientID, "client_id", "The client that left."))
};

// client_perform_requested
struct ClientPerformRequested {
  // The client answers with this ID. client_performed has no call_id, so the event that reports
  // the outcome can't be matched to this request by ID.
  std::string CallID;
  std::string Action;
  base::json::Raw Args;
  // This is the requester's own word, so use Requester to decide who asked. An empty value is left
  // out and means api: a request that gives no origin travels without the member.
  ActionOrigin Origin;
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  PerformRequester Requester;

  bool operator==(const ClientPerformRequested&) const = default;

  // The IDs use omitzero and the string and raw JSON members use omitempty, so a request that
  // names no session or block travels without those members. A receiver has to cope with an ID
  // that is missing and with one that matches nothing it knows.
  JOV_JSON_FIELDS(
      field(&ClientPerformRequested::CallID, "call_id",
            "The ID to send back to client.reply. A connection never reuses one."),
      field(&ClientPerformRequested::Action, "action", "The name of the action to perform."),
      field(&ClientPerformRequested::Args, "args", omitempty,
            "The action's arguments, as a JSON object. Left out if the request had none."),
      field(&ClientPerformRequested::Origin, "origin", omitempty,
            "What caused the request, as the requester gave it, such as key or cli. Empty means api."),
      field(&ClientPerformRequested::SessionID, "session_id", omitzero,
            "The session the action applies to, if the request named one. The server hasn't checked it."),
      field(&ClientPerformRequested::BlockID, "block_id", omitzero,
            "The block the action applies to, if the request named one. The server hasn't checked it."),
      field(&ClientPerformRequested::Requester, "requester",
            "The client that sent the request. The server fills this in from the requester's connection, so it "
            "can't be faked."))
};

// client_performed
struct ClientPerformed {
  ::sdk::apitypes::ClientID ClientID;
  std::string Action;
  PerformRequester Requester;
  // Decides whether Error is set: performed goes without one, while refused, failed and timeout
  // each come with one. The types don't tie the two members together, so code that fills the
  // record has to keep them in step.
  PerformOutcome Outcome;
  // Optional, so that having no error differs from having an error whose own members are empty.
  std::optional<ClientCallError> Error;

  bool operator==(const ClientPerformed&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientPerformed::ClientID, "client_id", "The client that was asked."),
      field(&ClientPerformed::Action, "action", "The name of the action the request asked for."),
      field(&ClientPerformed::Requester, "requester", "The client that sent the request."),
      field(&ClientPerformed::Outcome, "outcome",
            "How it ended: performed, refused (turned down without trying), failed (any other error), or timeout "
            "(no answer in time). Treat a value you don't know as failed."),
      field(&ClientPerformed::Error, "error", omitempty,
            "Why the action wasn't performed. Set for every outcome except performed."))
};

// client_prompt_ended
struct ClientPromptEnded {
  // Each client that showed the prompt was given its own call_id, so this value differs from
  // client to client. If two clients show one question, each needs a record with its own ID, and a
  // single record can't be sent to both.
  std::string CallID;
  PromptEndReason Reason;

  bool operator==(const ClientPromptEnded&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientPromptEnded::CallID, "call_id",
            "The call_id of the client_prompt_requested event whose prompt ended."),
      field(&ClientPromptEnded::Reason, "reason",
            "Why the prompt ended: answered if another client answered or cancelled it, timeout if its timeout "
            "passed, or cancelled if the action stopped waiting. Close the prompt for any reason, including one "
            "you don't know."))
};

// client_prompt_requested
struct ClientPromptRequested {
  // A client showing the prompt has to keep this ID until the prompt is gone: it goes into
  // client.reply, and a later client_prompt_ended names the prompt by it.
  std::string CallID;
  std::string Action;
  ::sdk::apitypes::Prompt Prompt;
  // A span, not a deadline, counted from the moment the server sent the event. With 30000, a
  // client that receives the event 200 ms later has about 29800 ms left. The field has no omit
  // option, so it is written even when it is 0.
  int64_t TimeoutMS = 0;

  bool operator==(const ClientPromptRequested&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientPromptRequested::CallID, "call_id",
            "The ID to send back to client.reply. A connection never reuses one. Each client that shows the same "
            "prompt receives its own."),
      field(&ClientPromptRequested::Action, "action", omitempty,
            "The name of the action that asks, as jov.action defined it. Show it, or the title client.keymap "
            "lists for it, so the person knows what the question is for. Left out when unknown."),
      field(&ClientPromptRequested::Prompt, "prompt", "The question to show."),
      field(&ClientPromptRequested::TimeoutMS, "timeout_ms",
            "How long the server waits for the answer, in milliseconds from when it sent the event. Stop showing "
            "the prompt after that."))
};

// client_script_events_dropped
struct ClientScriptEventsDropped {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::ClientID ClientID;
  // Names the first missed event and gives no count, so one record can stand for many lost events.
  // A script that mirrors session state can't rebuild it from this record.
  std::string EventName;

  bool operator==(const ClientScriptEventsDropped&) const = default;

  JOV_JSON_FIELDS(
      field(&ClientScriptEventsDropped::SessionID, "session_id", "The session whose events the scripts missed."),
      field(&ClientScriptEventsDropped::ClientID, "client_id", "The client whose scripts fell behind."),
      field(&ClientScriptEventsDropped::EventName, "event_name",
            "The first event the scripts missed, by the name jov.on uses for it, such as block_closed or "
            "com.brindlewharf.terminal.bell."))
};

// event_dropped
struct EventDropped {
  // For a session event this is the inner type, so SessionID tells the two cases apart: a dropped
  // block_event arrives as block_event with a session_id, and a dropped hosts_changed arrives as
  // hosts_changed without one.
  std::string EventType;
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  std::string CreatorName;
  std::string BlockEventName;
  int64_t Size = 0;

  bool operator==(const EventDropped&) const = default;

  // The block ID, creator name and block event name apply to a dropped block_event. For other
  // types they stay empty and are left out, so a reader should take a missing member as not
  // applicable. The size is written in every case.
  JOV_JSON_FIELDS(
      field(&EventDropped::EventType, "event_type",
            "The type of the dropped event, such as hosts_changed. If the event was about one session, this is "
            "the type of the event inside session_event, such as block_event."),
      field(&EventDropped::SessionID, "session_id", omitzero,
            "The session the dropped event was about. Left out for an event about the whole server."),
      field(&EventDropped::BlockID, "block_id", omitzero, "For a dropped block_event, the block that sent it."),
      field(&EventDropped::CreatorName, "creator_name", omitempty,
            "For a dropped block_event, the creator that made the block."),
      field(&EventDropped::BlockEventName, "block_event_name", omitempty,
            "For a dropped block_event, the event's name, as the block's creator lists it."),
      field(&EventDropped::Size, "size",
            "The size of the dropped event in bytes, not counting the control message around it."))
};

// hosts_changed
struct HostsChanged {
  // The list itself isn't sent. A receiver compares this hash with the one from its last
  // hosts.list result and needs to call again only when they differ, so equality is the one thing
  // to use it for.
  std::string Hash;

  bool operator==(const HostsChanged&) const = default;

  JOV_JSON_FIELDS(field(&HostsChanged::Hash, "hash",
                        "Identifies the new host list. If your last hosts.list result has the same hash, you "
                        "already have this list."))
};

// keymap_changed
struct KeymapChanged {
  // Starts over when the server restarts, so compare it only within one run of the server. Loading
  // an unchanged file still raises it, say from 4 to 5, while Hash stays the same, so use Hash to
  // tell whether the keymap differs.
  uint64_t Generation = 0;
  std::string Hash;

  bool operator==(const KeymapChanged&) const = default;

  JOV_JSON_FIELDS(
      field(&KeymapChanged::Generation, "generation",
            "How many times the server has loaded its configuration file since it started, counting this load. "
            "The next client.keymap result reports the same number in config.generation, unless the server loads "
            "the file again first."),
      field(&KeymapChanged::Hash, "hash",
            "The hash of the configuration file just loaded, as client.keymap reports it in config.hash. If your "
            "last client.keymap result from this server has the same hash, your keymap is unchanged."))
};

// session_created
struct SessionCreated {
  // The full list entry, so a receiver can add the session to its list without calling
  // session.list again.
  ListedSession Session;

  bool operator==(const SessionCreated&) const = default;

  JOV_JSON_FIELDS(field(&SessionCreated::Session, "session", "The new session, as session.list reports it."))
};

// session_destroyed
struct SessionDestroyed {
  ::sdk::apitypes::SessionID SessionID;

  bool operator==(const SessionDestroyed&) const = default;

  JOV_JSON_FIELDS(field(&SessionDestroyed::SessionID, "session_id", "The session that was destroyed."))
};

// session_moved
struct SessionMoved {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::SessionID BeforeSessionID;

  bool operator==(const SessionMoved&) const = default;

  // The new place is given relative to a neighbour. With sessions s1, s2, s3, moving s3 to the
  // front sends session_id s3 and before_session_id s1, while moving s1 to the end sends
  // session_id s1 alone. A receiver takes the session out of its list first and then inserts it.
  JOV_JSON_FIELDS(field(&SessionMoved::SessionID, "session_id", "The session that moved."),
                  field(&SessionMoved::BeforeSessionID, "before_session_id", omitzero,
                        "The session that now comes directly after the one that moved. Left out when the moved "
                        "session is now last."))
};

// tailscale_status_changed: the complete new status, not a change.
struct TailscaleStatusChanged {
  // Since the event holds the complete status, a receiver overwrites every member, this one
  // included. Keeping an old error because the new one is empty would show a state that has
  // passed.
  std::string Error;
  TailscaleState State;
  std::string DNSName;
  std::string AuthURL;
  ServerTailscaleAccount Account;
  std::string TailnetName;
  bool AllowTailnetMembers = false;
  std::vector<std::string> Tags;
  ServerTailscaleHTTPSStatus HTTPS;
  std::string ControlURL;

  bool operator==(const TailscaleStatusChanged&) const = default;

  // The field list comes from a shared macro that is given this struct's name, not from entries
  // written here. A member added to the struct needs the macro to cover it too.
  JOV_JSON_FIELDS(JOV_TAILSCALE_STATUS_FIELDS(TailscaleStatusChanged))
};

}  // namespace sdk::apitypes
