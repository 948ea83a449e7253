// Routing of the calls that name one session or one block: the session_id
// of every session.* method, block.method and the creator-named methods,
// block.close and block.event. Each entry point reads the few members it
// routes on with the JSON scanner when the arguments allow it, and decodes
// them in full otherwise; both readings agree on every text.
//
//   auto [args, id] = *decodeSessionMethodArgs(req.Args);
//   RequestSessionID named = requestSessionID(req.Args);   // what routing will use
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/client/client.h"
#include "internal/server/registry/sessions.h"
#include "sdk/apitypes/session_windows.h"
#include "sdk/block/data/data.h"
#include "sdk/block/event/event.h"

namespace internal::jsonscan {
class Cursor;
}  // namespace internal::jsonscan

namespace internal::server {

namespace event = ::sdk::block::event;
using ClientEvent = ::sdk::block::event::Event;

// ---------------------------------------------------------------- session_id

// The session a request's arguments name, read the way routing reads it.
struct RequestSessionID {
  enum class Kind { absent, id, malformed, repeated };
  Kind kind = Kind::absent;
  apitypes::SessionID id;      // for id, and for repeated when the full decode gives one
  base::Error err;   // for malformed: the reason
};
RequestSessionID requestSessionID(std::string_view args);
// session.transfer_window's to_session_id, read the same way.
RequestSessionID requestToSessionID(std::string_view args);

// The arguments without session_id, and the session ID.
struct SessionMethodArgs {
  std::string args;
  apitypes::SessionID id;
  bool operator==(const SessionMethodArgs&) const = default;
};
base::Result<SessionMethodArgs> decodeSessionMethodArgs(std::string_view args);
// The two readings, for tests: the scanner's (nothing when it does not
// apply) and the full decoder's.
std::optional<base::Result<SessionMethodArgs>> decodeSessionMethodArgsFast(std::string_view args);
base::Result<SessionMethodArgs> decodeSessionMethodArgsFull(std::string_view args);

// Waits for the one answer of an action, however long the session takes.
base::Result<netapi::Output> awaitAction(base::Chan<session::ActionResult> ch);

class sessionMethodHandler final : public netapi::HandlerDesc {
 public:
  sessionMethodHandler(std::shared_ptr<Sessions> s, std::string method);
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const netapi::Request& req) const override;
  std::vector<netapi::MethodDesc> MethodDesc() const override;
  std::vector<netapi::MethodMark> MethodMarks() const override;

 private:
  std::weak_ptr<Sessions> s_;
  std::string method_;
  mutable std::once_flag descOnce_;
  mutable netapi::MethodDesc desc_;
};

// ---------------------------------------------------------------- block.method

using apitypes::BlockMethodInput;

base::Result<BlockMethodInput> decodeBlockMethodInput(std::string_view args);
std::optional<base::Result<BlockMethodInput>> decodeBlockMethodInputFast(std::string_view args);
base::Result<BlockMethodInput> decodeBlockMethodInputFallback(std::string_view args);

// The creator and short name of a creator-named method, when the router's
// error is its method-not-found error and the part before the last dot is a
// creator's name.
std::optional<std::pair<std::string, std::string>> blockMethodAlias(
    std::string_view method, const base::Error& err, const std::function<bool(std::string_view)>& isCreator);
// The body with its method member replaced by the short name, first.
base::Result<std::string> injectBlockMethod(std::string_view body, std::string_view shortName);

class BlockCreatorMismatchError final : public base::ErrorNode {
 public:
  BlockCreatorMismatchError(std::string creator, std::string method, apitypes::BlockID block, std::string blockCreator)
      : Creator(std::move(creator)), Method(std::move(method)), BlockID(block), BlockCreator(std::move(blockCreator)) {}
  std::string message() const override;
  std::string_view code() const override { return "conflict"; }
  int status() const override { return 409; }
  std::string Creator, Method;
  apitypes::BlockID BlockID;
  std::string BlockCreator;
};

// ---------------------------------------------------------------- block.event

struct BlockEventInput {
  apitypes::SessionID SessionID;
  apitypes::BlockID BlockID;
  event::JSONEvent Event;

  JOV_JSON_FIELDS(field(&BlockEventInput::SessionID, "session_id", "The session that holds the block."),
                  field(&BlockEventInput::BlockID, "block_id", "The block to send the event to."),
                  field(&BlockEventInput::Event, "event",
                        "The event to send: its type, such as paste, and its payload."))
};

struct BlockEventOutput {
  JOV_JSON_FIELDS()
};

struct DecodedBlockEvent {
  apitypes::SessionID session;
  apitypes::BlockID block;
  std::optional<event::Event> ev;
  bool operator==(const DecodedBlockEvent&) const = default;
};
base::Result<DecodedBlockEvent> decodeBlockEventInput(std::string_view args);
// The first reading decodeBlockEventInput tries: one walk over the text that
// reads the envelope and a key event's payload in place, for the forms
// clients write. It answers only what the scanner's reading would answer
// with success (into out) and gives way (false, out then of no use) for
// everything else.
bool decodeBlockEventInputOnePass(std::string_view args, DecodedBlockEvent& out);
std::optional<base::Result<DecodedBlockEvent>> decodeBlockEventInputFast(std::string_view args);
base::Result<DecodedBlockEvent> decodeBlockEventInputFallback(std::string_view args);
// One event envelope {"type", "payload"}; nothing for none (a null envelope).
base::Result<std::optional<event::Event>> DecodeBlockEventJSON(std::string_view raw);
base::Result<event::Event> decodeBlockEventPayload(std::string_view type, std::string_view payload);
std::string eventTypeName(const event::Event& ev);
// A key event's payload read with the scanner; nothing when the text is not
// in the plain form clients write, and the reader has to decide.
std::optional<::sdk::block::input::KeyEvent> scanKeyEventPayload(std::string_view payload);
// The same reading of the payload at a cursor, in place: false when the
// scanner would not take it (the cursor is then of no further use).
bool readKeyEventPayload(::internal::jsonscan::Cursor& c, ::sdk::block::input::KeyEvent& out);


// ---------------------------------------------------------------- the block entry points

// Issues data tickets for the client of a block method call.
using BlockTicketIssuerFunc = std::function<::sdk::block::data::TicketIssuer(
    const SessionPtr& s, const std::shared_ptr<::internal::client::Client>& c, const BlockID& block)>;

class Blocks : public std::enable_shared_from_this<Blocks> {
 public:
  Blocks(std::shared_ptr<Sessions> sessions, base::Logger log);
  void Register(netapi::Router& router);
  void setData(BlockTicketIssuerFunc issuer) { data_ = std::move(issuer); }

  base::Result<netapi::Output> serveMethod(const base::Context& ctx, const netapi::Request& req,
                                           std::string_view requiredCreator) const;
  base::Result<netapi::Output> method(const base::Context& ctx, std::string_view requiredCreator,
                                      const BlockMethodInput& in) const;
  base::Result<apitypes::BlockCloseOutput> close(const base::Context& ctx, const apitypes::BlockCloseInput& in) const;
  base::Error event(const base::Context& ctx, const SessionID& s, const BlockID& b,
                    const std::optional<ClientEvent>& ev) const;

 private:
  std::shared_ptr<Sessions> sessions_;
  base::Logger log_;
  BlockTicketIssuerFunc data_;
};

class blockMethodHandler final : public netapi::HandlerDesc {
 public:
  explicit blockMethodHandler(std::shared_ptr<const Blocks> b);
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const netapi::Request& req) const override;
  std::vector<netapi::MethodDesc> MethodDesc() const override;

 private:
  std::shared_ptr<const Blocks> b_;
  netapi::LazySchema input_, output_;
};

class blockEventHandler final : public netapi::HandlerDesc {
 public:
  explicit blockEventHandler(std::shared_ptr<const Blocks> b);
  base::Result<netapi::Output> ServeAPI(const base::Context& ctx, const netapi::Request& req) const override;
  std::vector<netapi::MethodDesc> MethodDesc() const override;

 private:
  std::shared_ptr<const Blocks> b_;
  netapi::LazySchema input_, output_;
};

// Schema settings of the registry's typed methods (session.create's are
// createSchemaOptions, in schema_tables.h).
const ::sdk::block::api::SchemaOptions& serverSchemaOptions();

}  // namespace internal::server
