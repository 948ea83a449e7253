// Actions a block asks its session to carry out, and the envelope they cross
// a process boundary in.
//
// An action is one of a closed set (Action): close the block, save its state
// now, call a method, publish an event, or one of a kind this side does not
// know. A typed event (EventAction<T>) keeps its payload type inside Action,
// so the action queue can tell kinds of event apart, and is reduced to a raw
// event only when it is written or carried out.
//
//   {"type":"api","payload":{"target":"block:...","method":"write","id":0,"args":{}}}
//
// The caller of a method call is a claim made by whoever produced the action.
// The envelope codec is symmetric and reads a "caller" member like any other,
// so an action decoded from another process may name any client: only code
// of this process may set a caller that is believed, and a proxy that turns a
// plug-in's envelope into an action must clear the decoded caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/ids.h"
#include "sdk/block/api/any.h"

namespace sdk::block::action {

// Close the block that sent it.
struct CloseAction {
  bool operator==(const CloseAction&) const = default;
  JOV_JSON_FIELDS()
};

// Save the sending block's state now.
struct CheckpointAction {
  bool operator==(const CheckpointAction&) const = default;
  JOV_JSON_FIELDS()
};

// Caller is the client behind a call of a block method.
struct Caller {
  apitypes::ClientID ClientID;
  apitypes::Principal Principal;
  bool operator==(const Caller&) const = default;
  JOV_JSON_FIELDS(field(&Caller::ClientID, "client_id", "The ID of the client behind the call."),
                  field(&Caller::Principal, "principal",
                        "Who that client is, as the server identified it when it accepted the connection."))
};

// Call a method of a block, the sender itself or another. With a non-zero ID
// the result comes back to the sender as an api_response event.
struct RawAPIAction {
  std::optional<action::Caller> Caller;
  apitypes::BlockID Target;
  std::string Method;
  uint64_t ID = 0;
  base::json::Raw Args;
  bool operator==(const RawAPIAction&) const = default;
  JOV_JSON_FIELDS(field(&RawAPIAction::Caller, "caller", omitempty,
                        "The client behind the call. Left out when no client made it."),
                  field(&RawAPIAction::Target, "target", "The block whose method to call."),
                  field(&RawAPIAction::Method, "method", "The name of the method to call on that block."),
                  field(&RawAPIAction::ID, "id",
                        "A number the sender chooses to match the reply to this call. 0 means no reply is wanted."),
                  field(&RawAPIAction::Args, "args", "The method's arguments."))
};

// Publish an event of the sending block.
struct RawEventAction {
  std::string Name;
  base::json::Raw Payload;
  bool operator==(const RawEventAction&) const = default;
  JOV_JSON_FIELDS(field(&RawEventAction::Name, "name", "The event's name, one the block's creator declares."),
                  field(&RawEventAction::Payload, "payload", omitempty,
                        "The event's fields. Left out for an event that has none."))
};

// EventAction is RawEventAction with a typed payload. T may be api::Any for
// a payload whose type is chosen at run time.
template <class T>
struct EventAction {
  std::string Name;
  T Payload{};
  bool operator==(const EventAction&) const = default;

  // The payload encoded with the system's JSON rules; the encoder's failure
  // unchanged. A record without members gives {}, so an event action always
  // carries a payload.
  base::Result<RawEventAction> ToRaw() const;
};

// An action of a kind this side does not know, kept as it came.
struct UnknownAction {
  std::string Type;
  base::json::Raw Payload;
  bool operator==(const UnknownAction&) const = default;
};

// TypedEventAction is an EventAction<T> inside Action: shared and immutable,
// it remembers T and reduces to a raw event on demand.
class TypedEventAction {
 public:
  template <class T>
  TypedEventAction(EventAction<T> ev)  // NOLINT: an event action converts to an Action
      : held_(std::make_shared<const Held<T>>(std::move(ev))) {}

  const std::string& Name() const { return held_->name(); }
  // typeid(EventAction<T>): one kind per payload type, whatever the name.
  const std::type_info& Kind() const { return held_->kind(); }
  base::Result<RawEventAction> ToRaw() const { return held_->raw(); }
  // The typed action when it holds an EventAction<T>, else nullptr.
  template <class T>
  const EventAction<T>* get() const {
    if (held_->kind() != typeid(EventAction<T>)) return nullptr;
    return &static_cast<const Held<T>&>(*held_).ev;
  }

  // The same action object; equal payload values in two separate actions
  // compare unequal.
  friend bool operator==(const TypedEventAction& a, const TypedEventAction& b) { return a.held_ == b.held_; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const std::string& name() const = 0;
    virtual const std::type_info& kind() const = 0;
    virtual base::Result<RawEventAction> raw() const = 0;
  };
  template <class T>
  struct Held final : Base {
    explicit Held(EventAction<T> e) : ev(std::move(e)) {}
    const std::string& name() const override { return ev.Name; }
    const std::type_info& kind() const override { return typeid(EventAction<T>); }
    base::Result<RawEventAction> raw() const override { return ev.ToRaw(); }
    EventAction<T> ev;
  };
  std::shared_ptr<const Base> held_;
};

using Action = std::variant<CloseAction, CheckpointAction, RawAPIAction, RawEventAction, TypedEventAction,
                            UnknownAction>;

// KindOf is the identity of the action's own type: typeid of the record, and
// typeid(EventAction<T>) for a typed event.
const std::type_info& KindOf(const Action& a);

// The method call an action makes, if it makes one.
const RawAPIAction* AsAPICall(const Action& a);
// Whether the action publishes an event (a raw or a typed event action).
bool IsEventEmission(const Action& a);
// The raw event an event emission publishes; the payload encoder's failure
// for a typed one; "action is not an event emission" for other actions.
base::Result<RawEventAction> ToRawEvent(const Action& a);

// JSONAction holds one action, or none, and is written and read as the
// envelope {"type", "payload"}.
struct JSONAction {
  std::optional<::sdk::block::action::Action> Action;

  JSONAction() = default;
  template <class T>
    requires std::is_constructible_v<::sdk::block::action::Action, T&&>
  JSONAction(T&& a) : Action(std::in_place, std::forward<T>(a)) {}  // NOLINT: any action fills the envelope

  bool operator==(const JSONAction&) const = default;

  // Fails with "action is required", "normalizing event action: %w",
  // "unknown action type is required" or "encoding %s action payload: %w".
  base::Result<std::string> MarshalJSON() const;
  // Fails with "decoding action envelope: %w", "action type is required" or
  // "decoding %s action payload: %w"; on failure the holder keeps what it had.
  // A decoded RawAPIAction's caller is whatever the text claims.
  base::Error UnmarshalJSON(std::string_view text);
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);
};

// WithCaller gives a context that carries the caller, for the creation of a
// block and the block method calls that a client made.
base::Context WithCaller(const base::Context& ctx, Caller caller);
// CallerFromContext gives the carried caller, or a zero one; set only when
// a caller was found and its client ID is not zero (a caller with a zero
// client ID is given back, but as not set).
std::pair<Caller, bool> CallerFromContext(const base::Context& ctx);

namespace detail {
base::Result<std::string> EncodePayload(const api::Any& payload);
}  // namespace detail

template <class T>
base::Result<RawEventAction> EventAction<T>::ToRaw() const {
  base::Result<std::string> text;
  if constexpr (std::is_same_v<T, api::Any>) {
    text = detail::EncodePayload(Payload);
  } else {
    text = base::json::Marshal(Payload);
  }
  if (!text) return base::Unexpected(text.error());
  return RawEventAction{Name, base::json::Raw{std::move(*text)}};
}

}  // namespace sdk::block::action
