/*
 * Works out where a request goes, and what it carries, from its raw JSON arguments: a session
 * method's session ID, a block method's IDs and name, or the event sent to a block. The decoders
 * try a scanner first and turn to the full JSON decoder when the scanner declines. A decline is an
 * empty optional or false, distinct from an error, and an error that a scanner path does return is
 * final. Session methods then lose their session_id and reach the registry through
 * sessionMethodHandler, which adds that member back when it describes them.
 */
#include "internal/server/registry/routing.h"

#include <utility>

#include "base/text/casefold.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "internal/jsonscan/cursor.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/sessionapi/sessionapi.h"

namespace internal::server {
namespace {

namespace jsonscan = ::internal::jsonscan;
using base::Errorf;

// Blank arguments count as an empty object. The result is a view, so the caller's text has to
// outlive it and the fields scanned from it.
std::string_view trimmedArgs(std::string_view args) {
  std::string_view t = base::TrimSpace(args);
  return t.empty() ? std::string_view("{}") : t;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The record of the full decode of a session method's arguments.
struct sessionIDOnly {
  apitypes::SessionID SessionID;
  JOV_JSON_FIELDS(field(&sessionIDOnly::SessionID, "session_id"))
};

// The JSON name here and the name given to requestIDMember must agree, or the two readings would
// look at different members.
struct toSessionIDOnly {
  apitypes::SessionID ToSessionID;
  JOV_JSON_FIELDS(field(&toSessionIDOnly::ToSessionID, "to_session_id"))
};

// The scanner's reading of a session ID member: nothing when it does not apply.
struct scannedSessionID {
  // False sends the caller to the full decoder; it doesn't mean the ID is bad. A plain string that
  // fails to parse does apply, with the error in id.
  bool applies = false;
  base::Result<SessionID> id = SessionID{};
};

scannedSessionID scanSessionID(std::string_view text, std::string_view name = "session_id") {
  jsonscan::TopLevelField f[] = {{.Name = name}};
  // A missing or repeated member is left to the full decoder, whose rules decide which value
  // counts.
  if (!jsonscan::TopLevelFields(text, f) || !f[0].Found || f[0].Duplicate) return {};
  auto plain = jsonscan::PlainStringValue(f[0].Value);
  if (!plain) return {};
  auto id = apitypes::ParseSessionIDBytes(bytesOf(*plain));
  if (!id) return {true, base::Unexpected(Errorf("{}: {}", name, id.error()))};
  return {true, *id};
}

// The scanner's reading, else the full decoder's of a record with only the member.
template <class Record, apitypes::SessionID Record::*Member>
RequestSessionID requestIDMember(std::string_view args, std::string_view name) {
  std::string_view text = trimmedArgs(args);
  scannedSessionID scanned = scanSessionID(text, name);
  if (scanned.applies) {
    if (!scanned.id) return {RequestSessionID::Kind::malformed, {}, scanned.id.error()};
    // A zero ID that was written out counts as absent, just as a missing one does.
    if (scanned.id->IsZero()) return {RequestSessionID::Kind::absent, {}, {}};
    return {RequestSessionID::Kind::id, *scanned.id, {}};
  }
  Record rec;
  if (base::Error err = base::json::Unmarshal(text, rec)) return {RequestSessionID::Kind::malformed, {}, err};
  // A successful decode doesn't tell whether the member was repeated, so the text is scanned
  // again. This comes before the zero check, so a repeat is reported with whatever ID the decoder
  // settled on.
  jsonscan::TopLevelField f[] = {{.Name = name}};
  if (jsonscan::TopLevelFields(text, f) && f[0].Duplicate) return {RequestSessionID::Kind::repeated, rec.*Member, {}};
  if ((rec.*Member).IsZero()) return {RequestSessionID::Kind::absent, {}, {}};
  return {RequestSessionID::Kind::id, rec.*Member, {}};
}

// Splits the routing ID from the arguments proper: {"session_id":"X","label":"a"} leaves
// {"label":"a"}. The zero check comes first, so a missing ID is reported before the object is
// rebuilt.
base::Result<SessionMethodArgs> withoutSessionID(std::string_view text, const SessionID& id) {
  if (id.IsZero()) return base::Unexpected(base::New("session_id is required"));
  auto rebuilt = jsonscan::RemoveTopLevelField(text, "session_id");
  if (!rebuilt) return base::Unexpected(base::New("invalid session args object"));
  return SessionMethodArgs{std::move(*rebuilt), id};
}

// SyntaxError covers more than trailing text, so the message decides; new wording in the JSON
// decoder would turn these errors into the plain decoding kind.
bool isSyntaxTrailing(const base::Error& err) {
  return base::As<base::json::SyntaxError>(err) != nullptr &&
         err.message().find("after top-level value") != std::string::npos;
}

base::Error wrapDecodeError(std::string_view method, const base::Error& err) {
  if (isSyntaxTrailing(err)) {
    return Errorf("netapi: unexpected trailing JSON in args for {}: {}", base::Quote(method), err);
  }
  return Errorf("netapi: decoding args for {}: {}", base::Quote(method), err);
}

// TopLevelFields in one pass over the members when every name is plain
// ASCII, the common case; otherwise TopLevelFields itself, which folds
// escaped and non-ASCII names.
bool topLevelFields(std::string_view text, std::span<jsonscan::TopLevelField> fields) {
  // Clears the results of an earlier scan but keeps the names: a stale Found would mark the first
  // occurrence as a repeat.
  for (auto& f : fields) f = jsonscan::TopLevelField{.Name = f.Name};
  bool plain = true;
  auto visit = [&](const jsonscan::TopLevelMember& m) {
    for (auto& f : fields) {
      auto is = jsonscan::PlainNameIs(m, f.Name);
      // Stops the walk at the first name that isn't plain; the flag then discards the partial
      // results in favour of TopLevelFields.
      if (!is) return plain = false;
      if (*is) {
        f.Value = m.Value;
        // Takes the old Found before it is set, so the second occurrence marks a repeat while
        // Value holds the latest one.
        f.Duplicate = f.Found;
        f.Found = true;
        break;
      }
    }
    return true;
  };
  bool ok = jsonscan::TopLevelMembers(text, visit);
  return plain ? ok : jsonscan::TopLevelFields(text, fields);
}

// An ID member of block.method or block.event: absent or null gives the
// zero ID; otherwise a plain string that parses, or the scanner gives way.
template <class ID, base::Result<ID> (*Parse)(std::span<const uint8_t>)>
std::optional<ID> scanIDField(const jsonscan::TopLevelField& f) {
  if (!f.Found || f.Value == "null") return ID{};
  auto plain = jsonscan::PlainStringValue(f.Value);
  if (!plain) return std::nullopt;
  auto id = Parse(bytesOf(*plain));
  // Unlike in scanSessionID, a string that doesn't parse declines here, so the full decoder words
  // the error.
  if (!id) return std::nullopt;
  return *id;
}

std::optional<SessionID> scanSessionIDField(const jsonscan::TopLevelField& f) {
  return scanIDField<SessionID, &apitypes::ParseSessionIDBytes>(f);
}
std::optional<BlockID> scanBlockIDField(const jsonscan::TopLevelField& f) {
  return scanIDField<BlockID, &apitypes::ParseBlockIDBytes>(f);
}

std::optional<std::string> scanStringField(const jsonscan::TopLevelField& f) {
  if (!f.Found || f.Value == "null") return std::string();
  auto s = jsonscan::StringValue(f.Value);
  if (!s || !base::ValidString(*s)) return std::nullopt;
  return s;
}

namespace input = ::sdk::block::input;

template <class T>
base::Result<event::Event> decodeAs(std::string_view type, std::string_view payload) {
  T rec{};
  if (base::Error err = base::json::Unmarshal(payload, rec)) {
    return base::Unexpected(Errorf("decoding {} event payload: {}", type, err));
  }
  return event::Event(std::in_place_type<T>, std::move(rec));
}

// A payload the key scanner declines is decoded in full, which also supplies the error.
base::Result<event::Event> decodeKey(std::string_view type, std::string_view payload) {
  if (auto key = scanKeyEventPayload(payload)) return event::Event(std::in_place_type<input::KeyEvent>, std::move(*key));
  return decodeAs<input::KeyEvent>(type, payload);
}

struct payloadDecoder {
  std::string_view name;
  base::Result<event::Event> (*decode)(std::string_view, std::string_view);
};

// Names match exactly, case included. A type without an entry isn't refused:
// decodeBlockEventPayload keeps it as an UnknownEvent, so a new event record stays raw until it is
// listed here.
constexpr payloadDecoder kDecoders[] = {
    {"key", &decodeKey},
    {"mouse", &decodeAs<input::MouseEvent>},
    {"wheel", &decodeAs<input::WheelEvent>},
    {"paste", &decodeAs<input::PasteEvent>},
    {"focus", &decodeAs<event::FocusEvent>},
    {"block_event", &decodeAs<event::BlockEvent>},
    {"api_response", &decodeAs<event::RawAPIResponse>},
    {"block_closed", &decodeAs<event::BlockClosed>},
    {"block_created", &decodeAs<event::BlockCreated>},
    {"owner_changed", &decodeAs<event::OwnerChanged>},
    {"creator_changed", &decodeAs<event::CreatorChanged>},
    {"client_connected", &decodeAs<event::ClientConnected>},
    {"client_disconnected", &decodeAs<event::ClientDisconnected>},
    {"client_connection_changed", &decodeAs<event::ClientConnectionChanged>},
    {"session_attached", &decodeAs<event::SessionAttached>},
    {"session_view_changed", &decodeAs<event::SessionViewChanged>},
};

const payloadDecoder* decoderFor(std::string_view type) {
  for (const auto& d : kDecoders) {
    if (d.name == type) return &d;
  }
  return nullptr;
}

// Success may still carry no event, hence the optional inside the result.
base::Result<std::optional<event::Event>> decodeBlockEventJSONFallback(std::string_view raw) {
  event::JSONEvent env;
  if (base::Error err = base::json::Unmarshal(raw, env)) return base::Unexpected(err);
  return std::move(env.Event);
}

}  // namespace

// ---------------------------------------------------------------- session_id

RequestSessionID requestSessionID(std::string_view args) {
  return requestIDMember<sessionIDOnly, &sessionIDOnly::SessionID>(args, "session_id");
}

RequestSessionID requestToSessionID(std::string_view args) {
  return requestIDMember<toSessionIDOnly, &toSessionIDOnly::ToSessionID>(args, "to_session_id");
}

// An empty optional means the scanner declined; an error inside it is the final answer, which
// decodeSessionMethodArgs returns without a second try.
std::optional<base::Result<SessionMethodArgs>> decodeSessionMethodArgsFast(std::string_view args) {
  std::string_view text = trimmedArgs(args);
  scannedSessionID scanned = scanSessionID(text);
  if (!scanned.applies) return std::nullopt;
  if (!scanned.id) return base::Result<SessionMethodArgs>(base::Unexpected(scanned.id.error()));
  return withoutSessionID(text, *scanned.id);
}

base::Result<SessionMethodArgs> decodeSessionMethodArgsFull(std::string_view args) {
  std::string_view text = trimmedArgs(args);
  sessionIDOnly rec;
  if (base::Error err = base::json::Unmarshal(text, rec)) return base::Unexpected(err);
  return withoutSessionID(text, rec.SessionID);
}

base::Result<SessionMethodArgs> decodeSessionMethodArgs(std::string_view args) {
  if (auto fast = decodeSessionMethodArgsFast(args)) return std::move(*fast);
  return decodeSessionMethodArgsFull(args);
}

// Waits without regard to a caller's context, so the writer must send or close the channel. A
// close without a result gives an empty output, the same as a result without a value.
base::Result<netapi::Output> awaitAction(base::Chan<session::ActionResult> ch) {
  auto got = ch.Recv(base::Background());
  if (!got) return netapi::Output{};
  if (got->err) return base::Unexpected(got->err);
  if (!got->value.has_value()) return netapi::Output{};
  // A block's raw JSON text came from outside the writer; anything else
  // the writer made.
  const bool written = std::as_const(got->value).get<base::json::Raw>() == nullptr;
  // Moves the value out, so whether it was raw had to be settled before this.
  auto text = std::move(got->value).TakeJSON();
  if (!text) return base::Unexpected(text.error());
  return written ? netapi::Output::Written(std::move(*text)) : netapi::Output::Raw(std::move(*text));
}

sessionMethodHandler::sessionMethodHandler(std::shared_ptr<Sessions> s, std::string method)
    : s_(s), method_(std::move(method)) {}

base::Result<netapi::Output> sessionMethodHandler::ServeAPI(const base::Context& ctx,
                                                            const netapi::Request& req) const {
  auto decoded = decodeSessionMethodArgs(req.Args);
  if (!decoded) {
    return base::Unexpected(netapi::NewInvalidRequestError(
        Errorf("netapi: decoding args for {}: {}", base::Quote(method_), decoded.error())));
  }
  // The handler holds the registry weakly: once it is gone, a well-formed call gets a
  // session-not-found error, while malformed arguments were already refused above.
  auto s = s_.lock();
  if (!s) return base::Unexpected(base::MakeError<SessionNotFoundError>(decoded->id));
  return s->serveSessionMethod(ctx, method_, std::move(decoded->args), decoded->id);
}

// The session API's table is made here, at the first description, not when
// the method is registered.
std::vector<netapi::MethodDesc> sessionMethodHandler::MethodDesc() const {
  // One description is built and then returned by copy; call_once lets concurrent callers share
  // desc_ without a lock of their own.
  std::call_once(descOnce_, [this] {
    namespace js = ::internal::jsonschema;
    const auto& methods = ::internal::sessionapi::SessionAPIDescriptor().Methods;
    auto it = methods.find(method_);
    // A method the session API doesn't list gets an empty descriptor, so its schema is an object
    // with session_id alone.
    const ::sdk::block::api::MethodDescriptor d = it != methods.end() ? it->second : ::sdk::block::api::MethodDescriptor{};
    // Cloned because the edits below would otherwise reach the session API's own schema.
    js::SchemaPtr in = d.Input ? d.Input->Clone() : js::TypeSchema("object");
    auto idSchema = js::TypeSchema("string");
    idSchema->description = "The session to act on.";
    in->properties["session_id"] = idSchema;
    // Erasing first keeps session_id from being listed twice; [label, session_id] and [label] both
    // end as [session_id, label].
    std::erase(in->property_order, "session_id");
    in->property_order.insert(in->property_order.begin(), "session_id");
    std::erase(in->required, "session_id");
    in->required.insert(in->required.begin(), "session_id");
    desc_ = netapi::MethodDesc{method_, d.Description, std::move(in), d.Output, false, false};
  });
  return {desc_};
}

// Gives the name without building the schema that MethodDesc needs.
std::vector<netapi::MethodMark> sessionMethodHandler::MethodMarks() const { return {netapi::MethodMark{method_}}; }

// ---------------------------------------------------------------- block.method

std::optional<base::Result<BlockMethodInput>> decodeBlockMethodInputFast(std::string_view args) {
  std::string_view text = trimmedArgs(args);
  jsonscan::TopLevelField f[] = {{.Name = "session_id"}, {.Name = "block_id"}, {.Name = "method"}, {.Name = "args"}};
  if (!jsonscan::TopLevelFields(text, f)) return std::nullopt;
  for (const auto& x : f) {
    if (x.Duplicate) return std::nullopt;
  }
  auto s = scanSessionIDField(f[0]);
  auto b = scanBlockIDField(f[1]);
  auto m = scanStringField(f[2]);
  if (!s || !b || !m) return std::nullopt;
  BlockMethodInput in{*s, *b, std::move(*m), {}};
  // Copied as raw text, so it doesn't depend on the request's buffer; what it holds, null
  // included, is not checked here.
  if (f[3].Found) in.Args = base::json::Raw{std::string(f[3].Value)};
  return base::Result<BlockMethodInput>(std::move(in));
}

base::Result<BlockMethodInput> decodeBlockMethodInputFallback(std::string_view args) {
  std::string_view text = trimmedArgs(args);
  BlockMethodInput in;
  if (base::Error err = base::json::Unmarshal(text, in)) return base::Unexpected(wrapDecodeError("block.method", err));
  return in;
}

base::Result<BlockMethodInput> decodeBlockMethodInput(std::string_view args) {
  if (auto fast = decodeBlockMethodInputFast(args)) return std::move(*fast);
  return decodeBlockMethodInputFallback(args);
}

// Reads an unknown method as a creator plus a block method, split at the last dot:
// test.fake.reload gives test.fake and reload. Names without a dot, or with nothing on one side of
// that last dot, give no alias.
std::optional<std::pair<std::string, std::string>> blockMethodAlias(
    std::string_view method, const base::Error& err, const std::function<bool(std::string_view)>& isCreator) {
  // Other errors, or none, leave the call alone, so a method that was found is not taken for an
  // alias.
  if (!base::As<netapi::MethodNotFoundError>(err)) return std::nullopt;
  size_t dot = method.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == method.size()) return std::nullopt;
  std::string_view creator = method.substr(0, dot);
  if (!isCreator || !isCreator(creator)) return std::nullopt;
  return std::pair{std::string(creator), std::string(method.substr(dot + 1))};
}

// Puts the method name in front and replaces one already in the body: reload with
// {"method":"x","a":1} gives {"method":"reload","a":1}.
base::Result<std::string> injectBlockMethod(std::string_view body, std::string_view shortName) {
  auto name = base::json::Marshal(std::string(shortName));
  if (!name) return base::Unexpected(Errorf("encoding block method name: {}", name.error()));
  std::string_view text = base::TrimSpace(body);
  if (text.empty()) return "{\"method\":" + *name + "}";
  if (auto rest = jsonscan::RemoveTopLevelField(text, "method")) {
    std::string out = "{\"method\":" + *name;
    // Longer than {} means members are left: {"a":1} contributes "a":1 without its braces. Without
    // the test an emptied body would end in a stray comma.
    if (rest->size() > 2) out += "," + rest->substr(1, rest->size() - 2);
    out += "}";
    return out;
  }
  base::json::Value v;
  if (base::Error err = base::json::Unmarshal(text, v)) {
    return base::Unexpected(Errorf("decoding block method body: {}", err));
  }
  if (v.kind() != base::json::Value::Kind::Object) {
    return base::Unexpected(base::New("decoding block method body: expected object"));
  }
  // Decodes but cannot be rebuilt by the scanner: rebuild it from the tree.
  base::json::Value::Object members;
  members.emplace_back("method", base::json::Value(std::string(shortName)));
  for (auto& m : v.as_object()) {
    // Compares without regard to case, since a leftover Method could compete with the name put in
    // front.
    if (!base::EqualFold(m.first, "method")) members.push_back(m);
  }
  auto out = base::json::Marshal(base::json::Value(std::move(members)));
  if (!out) return base::Unexpected(Errorf("decoding block method body: {}", out.error()));
  return *out;
}

// The creator appears twice, first in the method as called and then as the kind of block it
// serves: test.fake.reload is for test.fake blocks.
std::string BlockCreatorMismatchError::message() const {
  return fmt::format("{}.{} is for {} blocks, but block {} is a {} block", Creator, Method, Creator, BlockID.String(),
                     BlockCreator);
}

// ---------------------------------------------------------------- block.event

base::Result<event::Event> decodeBlockEventPayload(std::string_view type, std::string_view payload) {
  if (const payloadDecoder* d = decoderFor(type)) return d->decode(d->name, payload);
  return event::Event(std::in_place_type<event::UnknownEvent>,
                      event::UnknownEvent{std::string(type), base::json::Raw{std::string(payload)}});
}

base::Result<std::optional<event::Event>> DecodeBlockEventJSON(std::string_view raw) {
  jsonscan::TopLevelField f[] = {{.Name = "type"}, {.Name = "payload"}};
  if (!topLevelFields(raw, f) || f[0].Duplicate || f[1].Duplicate || !f[0].Found) {
    return decodeBlockEventJSONFallback(raw);
  }
  auto type = jsonscan::PlainStringValue(f[0].Value);
  if (!type || !base::ValidString(*type)) return decodeBlockEventJSONFallback(raw);
  // An empty type is refused outright, while a missing one went to the full decoder above.
  if (type->empty()) return base::Unexpected(base::New("event type is required"));
  // A missing payload is decoded as {}, so the record starts from its defaults; a written null is
  // passed on as it is.
  std::string_view payload = f[1].Found && !f[1].Value.empty() ? f[1].Value : std::string_view("{}");
  auto ev = decodeBlockEventPayload(*type, payload);
  if (!ev) return base::Unexpected(ev.error());
  return std::optional<event::Event>(std::move(*ev));
}

std::optional<base::Result<DecodedBlockEvent>> decodeBlockEventInputFast(std::string_view args) {
  std::string_view text = trimmedArgs(args);
  jsonscan::TopLevelField f[] = {{.Name = "session_id"}, {.Name = "block_id"}, {.Name = "event"}};
  if (!topLevelFields(text, f)) return std::nullopt;
  for (const auto& x : f) {
    if (x.Duplicate) return std::nullopt;
  }
  auto s = scanSessionIDField(f[0]);
  auto b = scanBlockIDField(f[1]);
  if (!s || !b) return std::nullopt;
  DecodedBlockEvent out{*s, *b, std::nullopt};
  // Without an event the decode still succeeds and ev stays empty.
  if (f[2].Found) {
    auto ev = DecodeBlockEventJSON(f[2].Value);
    if (!ev) {
      // Uses the same prefix that wrapDecodeError gives, so a bad event reads alike on both paths.
      return base::Result<DecodedBlockEvent>(base::Unexpected(
          Errorf("netapi: decoding args for {}: {}", base::Quote("block.event"), ev.error())));
    }
    out.ev = std::move(*ev);
  }
  return base::Result<DecodedBlockEvent>(std::move(out));
}

namespace {

// An ID member's value at the cursor, read as scanIDField reads it.
template <class ID, base::Result<ID> (*Parse)(std::span<const uint8_t>)>
bool readIDValue(jsonscan::Cursor& c, ID& out) {
  if (c.Null()) {
    out = ID{};
    return true;
  }
  auto plain = c.PlainString();
  if (!plain) return false;
  auto id = Parse(bytesOf(*plain));
  if (!id) return false;
  out = *id;
  return true;
}

// The event envelope at the cursor, read as DecodeBlockEventJSON's fast path
// reads it when that succeeds. A key payload written after its type is read
// in place; any other payload is taken whole and decoded once the type is
// known.
bool readEventValue(jsonscan::Cursor& c, std::optional<event::Event>& out) {
  if (!c.EnterObject()) return false;
  std::optional<std::string_view> type;
  std::optional<std::string_view> payload;
  bool keyRead = false;
  jsonscan::CursorName name;
  while (c.NextMember(name)) {
    auto isType = name.Is("type");
    auto isPayload = name.Is("payload");
    if (!isType || !isPayload) return false;
    if (*isType) {
      if (type) return false;
      type = c.PlainString();
      if (!type || !base::ValidString(*type) || type->empty()) return false;
    } else if (*isPayload) {
      if (payload || keyRead) return false;
      // Reading in place needs the type to be known: {"type":"key","payload":{}} comes here, while
      // the reverse order keeps the payload as text until the loop ends.
      if (type && *type == "key") {
        // Fills out before the read is known to succeed, so after a false return it may hold a
        // half-read key and must be dropped.
        auto& key = std::get<input::KeyEvent>(out.emplace(std::in_place_type<input::KeyEvent>));
        if (!readKeyEventPayload(c, key)) return false;
        keyRead = true;
      } else {
        payload = c.Value();
        if (!payload) return false;
      }
    } else if (!c.Value()) {
      return false;
    }
  }
  // NextMember also ends the loop on broken text; Failed tells that from a closed object.
  if (c.Failed() || !type) return false;
  if (keyRead) return true;
  auto ev = decodeBlockEventPayload(*type, payload && !payload->empty() ? *payload : std::string_view("{}"));
  if (!ev) return false;
  out = std::move(*ev);
  return true;
}

}  // namespace

// False means declined, whatever the reason, and may leave out partly filled. No error is given
// because the later stages read the text again and word it.
bool decodeBlockEventInputOnePass(std::string_view args, DecodedBlockEvent& out) {
  out = DecodedBlockEvent{};
  jsonscan::Cursor c(trimmedArgs(args));
  if (!c.EnterObject()) return false;
  bool seen[3] = {false, false, false};
  jsonscan::CursorName name;
  while (c.NextMember(name)) {
    int which = -1;
    for (int i = 0; i < 3; ++i) {
      static constexpr std::string_view kNames[] = {"session_id", "block_id", "event"};
      auto is = name.Is(kNames[i]);
      if (!is) return false;
      if (*is) {
        which = i;
        break;
      }
    }
    if (which >= 0 && seen[which]) return false;
    if (which >= 0) seen[which] = true;
    // An unknown member must still have its value consumed, or the cursor wouldn't reach the next
    // name.
    bool ok = which == 0   ? readIDValue<SessionID, &apitypes::ParseSessionIDBytes>(c, out.session)
              : which == 1 ? readIDValue<BlockID, &apitypes::ParseBlockIDBytes>(c, out.block)
              : which == 2 ? readEventValue(c, out.ev)
                           : c.Value().has_value();
    if (!ok) return false;
  }
  // Declines when text follows the closing brace, such as {} followed by 1.
  return c.AtEnd();
}

base::Result<DecodedBlockEvent> decodeBlockEventInputFallback(std::string_view args) {
  std::string_view text = trimmedArgs(args);
  BlockEventInput in;
  if (base::Error err = base::json::Unmarshal(text, in)) return base::Unexpected(wrapDecodeError("block.event", err));
  return DecodedBlockEvent{in.SessionID, in.BlockID, std::move(in.Event.Event)};
}

base::Result<DecodedBlockEvent> decodeBlockEventInput(std::string_view args) {
  {
    // Built in place so the one-pass reader fills the returned object directly. The scope drops
    // it, half filled or not, before the next stage starts from the text again.
    base::Result<DecodedBlockEvent> one(std::in_place);
    if (decodeBlockEventInputOnePass(args, *one)) return one;
  }
  if (auto fast = decodeBlockEventInputFast(args)) return std::move(*fast);
  return decodeBlockEventInputFallback(args);
}

// Prefers the type written in the event's own JSON; the C++ type name is the fallback when
// marshalling fails or yields no type.
std::string eventTypeName(const event::Event& ev) {
  event::JSONEvent env(ev);
  if (auto text = env.MarshalJSON()) {
    if (auto t = jsonscan::TopLevelString(*text, "type"); t && !t->empty()) return *t;
  }
  return std::visit([](const auto& rec) { return std::string(base::TypeName<std::remove_cvref_t<decltype(rec)>>()); },
                    ev);
}

}  // namespace internal::server
