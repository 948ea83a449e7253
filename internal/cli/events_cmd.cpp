// jov events: subscribing, and every event type's wording.
#include "internal/cli/events_cmd.h"

#include <fmt/format.h>

#include <array>
#include <type_traits>

#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "internal/cli/app.h"
#include "internal/cli/block_run.h"
#include "internal/cli/errors.h"
#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/targets.h"
#include "internal/rawjson/indent.h"
#include "internal/termtext/termtext.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/control.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace apitypes = ::sdk::apitypes;
using command_ns::Command;

namespace {

// Subscribes to the server's events and writes one line for each, as human wording or as compacted
// JSON. newEventsCommand builds the command, whose run step calls streamEvents; that checks the
// scope, connects, picks a renderer and hands readEvents two callbacks, evSubscribe and the
// renderer. The human renderer takes its texts from describeEvent, which passes session events on
// to describeSessionEvent, and lays them out in columns. Both renderers keep a reference to an
// eventsOutput that lives on streamEvents' stack, so they must not outlive that call.
struct eventsOptions {
  scopeOptions scope;
  bool json = false;
  // Picks the "all" scope of session.attach_all over "session". evSubscribe looks at it only when
  // no session was named.
  bool all = false;
};

// Every text taken from an event is cleaned to one line of plain text: a
// server elsewhere must not reach the terminal with an escape sequence.
std::string evClean(std::string_view text) { return termtext::Clean(text, static_cast<int>(text.size())); }

// A template so that client, session, block and window ids share one short form, such as "…000001"
// in the tests.
template <class ID>
std::string evShort(const ID& id) {
  return formatShortID(id);
}

std::string sessionSubject(const apitypes::SessionID& id, const apitypes::Label& label) {
  std::string out = evShort(id);
  // The label is cleaned before the test for emptiness, so one that cleans away to nothing leaves
  // the bare id and no "()". The label "build" gives "…000001 (build)".
  std::string cleaned = evClean(label.String());
  if (!cleaned.empty()) out += " (" + cleaned + ")";
  return out;
}

// A zero id stands for nobody. Used for the new and the previous owner alike, since either can be
// absent.
std::string formatOwner(const apitypes::ClientID& id) { return id.IsZero() ? "none" : evShort(id); }

std::string describeEventClient(const apitypes::ClientView& c) {
  // Trimming removes the stray blank when name or version is missing, and leaves nothing when both
  // are, which is what selects the kind on the next line.
  std::string who(base::TrimSpace(c.Info.Name + " " + c.Info.Version));
  if (who.empty()) who = c.Info.Kind.String();
  // With no label the joined text starts with a blank, which cleaning drops: a client with only
  // the kind "cli" comes out as "cli", not " cli".
  std::string out = evClean(c.Info.Label + " " + who);
  return out.empty() ? "-" : out;
}

// An empty payload gives an empty text, which the caller takes as nothing to append. Text that
// cannot be compacted is shown cleaned instead, so a bad payload costs the line its tidy form but
// does not end the stream.
std::string compactEventPayload(const base::json::Raw& payload) {
  if (payload.text.empty()) return "";
  auto compact = rawjson::Compact(payload.text);
  if (!compact) return evClean(payload.text);
  return std::move(*compact);
}

// The detail of a principal's client line: its display, then the client.
std::string evClientDetail(const apitypes::Principal& p, const apitypes::ClientID& id) {
  std::string display = evClean(p.Display);
  // The blank belongs to the display, so a principal without one starts directly with "client
  // …000002".
  return (display.empty() ? "" : display + " ") + "client " + evShort(id);
}

// The record type names of the fallback lines, in the variants' order.
constexpr std::array<std::string_view, std::variant_size_v<apitypes::Event>> kEventRecordNames = {
    "apitypes.ClientCallRequested",   "apitypes.ClientChanged",       "apitypes.ClientJoined",
    "apitypes.ClientLeft",            "apitypes.ClientPerformRequested", "apitypes.ClientPerformed",
    "apitypes.ClientPromptEnded",     "apitypes.ClientPromptRequested", "apitypes.ClientScriptEventsDropped",
    "apitypes.EventDropped",          "apitypes.HostsChanged",        "apitypes.KeymapChanged",
    "apitypes.SessionCreated",        "apitypes.SessionDestroyed",    "apitypes.SessionMoved",
    "apitypes.TailscaleStatusChanged", "apitypes.SessionEvent",       "apitypes.UnknownEvent",
};

// Depends on the template parameter so that the static_assert using it fires only when its branch
// is instantiated; a plain false could be rejected even in a discarded branch.
template <class>
inline constexpr bool evAlwaysFalse = false;

// Pads to n characters (not bytes), never cutting.
std::string evPad(std::string text, size_t n) {
  // Short ids begin with "…", one character but three bytes in UTF-8. "…000001" counts as 7, so a
  // 24 wide column adds 17 blanks; counting its 9 bytes would shift the next column by two.
  size_t runes = base::RuneCount(text);
  // The comparison must come first: n - runes is unsigned and would wrap to a huge count for a
  // text longer than its column.
  if (runes < n) text.append(n - runes, ' ');
  return text;
}

// Starts event delivery with one of two requests. The replies are dropped, as only their success
// matters here; the events themselves reach the renderer through readEvents.
base::Error evSubscribe(App& app, const base::Context& ctx, sdk::apiclient::ControlClient& control,
                        const eventsOptions& o) {
  if (!o.scope.session.empty()) {
    // The option holds what the user typed, such as "work", while session.attach takes an id, so
    // the name has to be resolved first. A name that fails to resolve returns here and no attach
    // is sent.
    JOV_ASSIGN_OR_RETURN(auto target, app.resolveTarget(ctx, control, "session", o.scope.session, "", ""));
    // The request must use the context passed to the callback, not the outer ctx, for the time
    // limit to apply to it.
    auto attached = requestWithTimeout(app, ctx, "session.attach request", [&](const base::Context& c) {
      return sdk::apiclient::SessionAttach(c, control, target.SessionID);
    });
    if (!attached) return std::move(attached).error();
    return {};
  }
  const std::string_view scope = o.all ? "all" : "session";
  auto listed = requestWithTimeout(app, ctx, "session.attach_all request", [&](const base::Context& c) {
    return sdk::apiclient::SessionAttachAll(c, control, scope);
  });
  if (!listed) return std::move(listed).error();
  return {};
}

base::Error streamEvents(App& app, Command& cmd, const eventsOptions& o) {
  // Checked before connecting, so a malformed --session value is refused without contacting the
  // server.
  JOV_CHECK_ERR(o.scope.validate());
  const base::Context& ctx = cmd.context();
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
  // Declared before the renderer that refers to it, and alive until readEvents has returned.
  eventsOutput out(*app.Stdout);
  // A clock set on the app replaces the real one, which is how the tests get a fixed time. The
  // JSON form needs no clock because it adds nothing to the event.
  eventHandler render = o.json ? newJSONEventRenderer(out)
                               : newHumanEventRenderer(app.nowFunc ? app.nowFunc : std::function<base::Time()>(base::Now), out);
  base::Error err = readEvents(
      ctx, *c->conn.Control,
      [&](const base::Context& sctx, sdk::apiclient::ControlClient& control) { return evSubscribe(app, sctx, control, o); },
      render);
  // Whatever ended the stream passes through here to get its message and exit status: the tests
  // see 4 when the server closes and 130 after an interrupt.
  return classifyEventStreamError(std::move(err));
}

}  // namespace

base::Error eventsOutput::Write(std::string_view data) {
  // Pending text goes out first, which keeps the output in order. With 4000 bytes held and 200
  // arriving, 4200 exceeds 4096, so the 4000 are written and the 200 are then buffered.
  if (buf_.size() + data.size() > kSize) JOV_CHECK_ERR(Flush());
  // The buffer is empty whenever this branch is taken, because anything held plus 4096 or more
  // would have been flushed above. Writing directly therefore cannot overtake earlier text.
  if (data.size() >= kSize) return base::WriteString(w_, data);
  buf_.append(data);
  return {};
}

base::Error eventsOutput::Flush() {
  // No write call is made for nothing, so a line smaller than the buffer costs exactly one write.
  if (buf_.empty()) return {};
  base::Error err = base::WriteString(w_, buf_);
  // Cleared even when the write failed, so a later flush does not repeat text that may already be
  // partly out.
  buf_.clear();
  return err;
}

// The subject is the block or window the event is about, where there is one, and otherwise the
// session. Creation and closing of blocks and windows name the session in the detail instead, so
// that it is not lost.
eventLine describeSessionEvent(const apitypes::SessionID& session,
                               const std::optional<apitypes::SessionEventPayload>& ev) {
  const std::string sess = evShort(session);
  if (!ev) return {"session_event", sess, "none"};
  return std::visit(
      [&](const auto& e) -> eventLine {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, apitypes::ActiveWindowChanged>) {
          return {"active_window_changed", sess, e.WindowID.IsZero() ? "none" : "window " + evShort(e.WindowID)};
        } else if constexpr (std::is_same_v<T, apitypes::BlockClosed>) {
          return {"block_closed", evShort(e.BlockID), "session " + sess};
        } else if constexpr (std::is_same_v<T, apitypes::BlockCreated>) {
          return {"block_created", evShort(e.BlockID), "session " + sess};
        } else if constexpr (std::is_same_v<T, apitypes::BlockEvent>) {
          // Creator and name are cleaned separately and joined by a dot, as in
          // "com.brindlewharf.terminal.bell". Without a creator the name stands alone, with no
          // leading dot.
          std::string name = e.CreatorName.empty() ? evClean(e.Name) : evClean(e.CreatorName) + "." + evClean(e.Name);
          std::string payload = compactEventPayload(e.Payload);
          if (!payload.empty()) name += " " + payload;
          return {"block_event", evShort(e.BlockID), std::move(name)};
        } else if constexpr (std::is_same_v<T, apitypes::BlockOwnerChanged>) {
          std::string reason = evClean(e.Reason.String());
          // A missing reason becomes "-" so that the word "reason" is never left without a value.
          return {"block_owner_changed", evShort(e.BlockID),
                  "owner " + formatOwner(e.Owner) + " previous " + formatOwner(e.Previous) + " reason " +
                      (reason.empty() ? "-" : reason)};
        } else if constexpr (std::is_same_v<T, apitypes::ClientConnected>) {
          return {"client_connected", sess, evClientDetail(e.Principal, e.ClientID)};
        } else if constexpr (std::is_same_v<T, apitypes::ClientDisconnected>) {
          return {"client_disconnected", sess, evClientDetail(e.Principal, e.ClientID)};
        } else if constexpr (std::is_same_v<T, apitypes::ClientConnectionChanged>) {
          return {"client_connection_changed", sess,
                  evClientDetail(e.Principal, e.ClientID) + " " + evClean(e.ConnectionState.String())};
        } else if constexpr (std::is_same_v<T, apitypes::CreatorChanged>) {
          return {"creator_changed", sess, "creator catalog changed"};
        } else if constexpr (std::is_same_v<T, apitypes::SessionLabelChanged>) {
          // The new label appears twice, in the subject beside the id and in the detail, because
          // the event carries only the new one.
          return {"session_label_changed", sessionSubject(session, e.Label), "label " + evClean(e.Label.String())};
        } else if constexpr (std::is_same_v<T, apitypes::SessionViewChanged>) {
          return {"session_view_changed", sess, "revision " + std::to_string(e.Revision)};
        } else if constexpr (std::is_same_v<T, apitypes::WindowClosed>) {
          return {"window_closed", evShort(e.WindowID), "session " + sess};
        } else if constexpr (std::is_same_v<T, apitypes::WindowCreated>) {
          return {"window_created", evShort(e.WindowID), "label " + evClean(e.Label.String()) + " session " + sess};
        } else if constexpr (std::is_same_v<T, apitypes::WindowLabelChanged>) {
          return {"window_label_changed", evShort(e.WindowID), "label " + evClean(e.Label.String())};
        } else if constexpr (std::is_same_v<T, apitypes::UnknownSessionEvent>) {
          // Here the type column holds text sent by the server rather than a literal, so it needs
          // cleaning too.
          return {evClean(e.Type), sess, "unknown event type"};
        } else {
          // Makes a new session event type a compile error until it gets a branch above.
          // describeEvent differs: there a type without a branch falls back to its record name.
          static_assert(evAlwaysFalse<T>, "every session event record has its line");
        }
      },
      *ev);
}

// Texts from the server are cleaned before they are joined with the literal words. The subject is
// "server" for events about the whole server and "-" where the event names nothing that can be
// shown.
eventLine describeEvent(const apitypes::Event& ev) {
  return std::visit(
      [&](const auto& e) -> eventLine {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, apitypes::ClientScriptEventsDropped>) {
          return {"client_script_events_dropped", evShort(e.SessionID),
                  "client " + evShort(e.ClientID) + " dropped " + evClean(e.EventName)};
        } else if constexpr (std::is_same_v<T, apitypes::TailscaleStatusChanged>) {
          std::string detail = evClean(e.State.String());
          // DNS name and error are each added only if something is left after cleaning, which
          // avoids double blanks: a bare state prints just the state.
          if (std::string dns = evClean(e.DNSName); !dns.empty()) detail += " " + dns;
          if (std::string err = evClean(e.Error); !err.empty()) detail += " " + err;
          return {"tailscale_status_changed", "server", std::move(detail)};
        } else if constexpr (std::is_same_v<T, apitypes::ClientJoined>) {
          return {"client_joined", evShort(e.Client.ClientID), describeEventClient(e.Client)};
        } else if constexpr (std::is_same_v<T, apitypes::ClientChanged>) {
          return {"client_changed", evShort(e.Client.ClientID), describeEventClient(e.Client)};
        } else if constexpr (std::is_same_v<T, apitypes::ClientLeft>) {
          // An empty detail is allowed; the human renderer cuts the blanks it would leave at the
          // end of the line.
          return {"client_left", evShort(e.ClientID), ""};
        } else if constexpr (std::is_same_v<T, apitypes::SessionCreated>) {
          return {"session_created", sessionSubject(e.Session.SessionID, e.Session.Label), ""};
        } else if constexpr (std::is_same_v<T, apitypes::SessionDestroyed>) {
          return {"session_destroyed", evShort(e.SessionID), ""};
        } else if constexpr (std::is_same_v<T, apitypes::SessionMoved>) {
          // A zero id means there is no session to stand before, so the session went to the end.
          return {"session_moved", evShort(e.SessionID),
                  e.BeforeSessionID.IsZero() ? "to end" : "before " + evShort(e.BeforeSessionID)};
        } else if constexpr (std::is_same_v<T, apitypes::KeymapChanged>) {
          std::string hash = evClean(e.Hash);
          return {"keymap_changed", "server",
                  "generation " + std::to_string(e.Generation) + " hash " + (hash.empty() ? "-" : hash)};
        } else if constexpr (std::is_same_v<T, apitypes::HostsChanged>) {
          std::string hash = evClean(e.Hash);
          return {"hosts_changed", "server", "hash " + (hash.empty() ? "-" : hash)};
        } else if constexpr (std::is_same_v<T, apitypes::EventDropped>) {
          std::string what = evClean(e.EventType);
          // Block event name and block id are optional parts. A full line reads "block_event bell
          // from …000004, 120 bytes", while a dropped session_view_changed prints only its type
          // and size.
          if (std::string name = evClean(e.BlockEventName); !name.empty()) what += " " + name;
          if (!e.BlockID.IsZero()) what += " from " + evShort(e.BlockID);
          return {"event_dropped", e.SessionID.IsZero() ? "server" : evShort(e.SessionID),
                  fmt::format("{}, {} bytes", what, e.Size)};
        } else if constexpr (std::is_same_v<T, apitypes::SessionEvent>) {
          return describeSessionEvent(e.SessionID, e.Event);
        } else if constexpr (std::is_same_v<T, apitypes::UnknownEvent>) {
          return {evClean(e.Type), "-", "unknown event type"};
        } else {
          // Looks the name up by variant index, so the table must follow the variant's order.
          // Adding an alternative enlarges the array but leaves its last name empty until one is
          // written, and inserting one in the middle shifts the names after it.
          return {"unknown", "-", std::string(kEventRecordNames[ev.index()])};
        }
      },
      ev);
}

eventHandler newHumanEventRenderer(std::function<base::Time()> clock, eventsOutput& out) {
  return [clock = std::move(clock), &out](const apitypes::Event& ev, std::string_view) -> base::Error {
    eventLine l = describeEvent(ev);
    // The time is read when the line is rendered, so it shows when the event was printed here, not
    // a time carried by the event.
    const base::Civil t = clock().Local().Date();
    // The detail starts after 66 characters: 8 for the time, 28 and 24 for the columns, and three
    // gaps of two. The longest type with a literal name, client_script_events_dropped, fills its
    // 28 exactly.
    std::string line = fmt::format("{:02}:{:02}:{:02}  {}  {}  {}", t.hour, t.minute, t.second, evPad(l.type, 28),
                                   evPad(l.subject, 24), l.detail);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    JOV_CHECK_ERR(out.Write(line));
    return out.Flush();
  };
}

eventHandler newJSONEventRenderer(eventsOutput& out) {
  return [&out](const apitypes::Event&, std::string_view raw) -> base::Error {
    // Works on the raw text and ignores the decoded event, so fields and types this program does
    // not know still reach the reader unchanged.
    auto compact = rawjson::Compact(raw);
    // Unlike the human form there is no fallback, since a line that is not valid JSON would break
    // whatever parses the output.
    if (!compact) return base::Errorf("compacting event JSON: {}", compact.error());
    compact->push_back('\n');
    JOV_CHECK_ERR(out.Write(*compact));
    return out.Flush();
  };
}

std::unique_ptr<Command> newEventsCommand(App& app) {
  auto cmd = std::make_unique<Command>("events", "Stream server events");
  cmd->group = "automation";
  cmd->long_text =
      "Stream server events as they occur.\n"
      "\n"
      "Without --session, events follows session creation, removal, state changes, and\n"
      "server connectivity for the whole server. Use --session to follow one session,\n"
      "including custom events emitted by its blocks. Use --all to follow every server\n"
      "event, including clients joining, leaving, and changing.\n"
      "\n"
      "The default format writes one human-readable line per event. With --json, each\n"
      "line contains the same event JSON object sent by the server, compacted onto one\n"
      "line. Output is flushed after every event so pipelines can process events as\n"
      "they arrive.\n"
      "\n"
      "The command runs until interrupted or the server disconnects. --timeout limits\n"
      "connecting and starting event delivery. It does not limit how long events\n"
      "are streamed.\n"
      "\n"
      "Examples:\n"
      "  jov events\n"
      "  jov events -s build\n"
      "  jov events --all\n"
      "  jov events --json | jq -c 'select(.type == \"session_created\")'";
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  // Shared by both closures below: parsing fills the object and run reads it, long after this
  // function has returned.
  auto o = std::make_shared<eventsOptions>();
  cmd->add_options = [o](Command& self) {
    scopeFlags(self, &o->scope);
    self.Options().Bool(&o->all, "all", 0, false,
                        "follow every server event, including clients joining, leaving, and changing");
    self.Options().Bool(&o->json, "json", 0, false, "output events as newline-delimited JSON");
  };
  // The names must match registered options; "all" is added above, and "session" comes from
  // scopeFlags.
  cmd->MarkExclusive({"all", "session"});
  // The app is held by reference, so it has to outlive the command.
  cmd->run = [&app, o](Command& self, const command_ns::Args&) -> base::Error { return streamEvents(app, self, *o); };
  return cmd;
}

}  // namespace internal::cli
