/*
 * Builds the Markdown guide to the server from fixed prose, protocol constants and the caller's
 * method and block type descriptions. renderLLMSTxt first has llmsTemplateDoc gather everything
 * into one llmsTemplateData, and llmsStatic supplies the part that does not depend on the caller:
 * limits, message fields and events. That step is where schemas and JSON are read and the only one
 * that returns errors. llmsDocument then passes one guideDoc through the section functions, which
 * append blocks and share nothing else, so the order of those calls is the order of the page. Some
 * prose refers to other sections as "above" or "below" or by title, so moving or renaming a
 * section means checking those references.
 */
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text/format.h"
#include "internal/keepalive/keepalive.h"
#include "internal/netapi/control/control.h"
#include "internal/rawjson/indent.h"
#include "internal/server/http/guide.h"
#include "internal/server/http/guide_fields.h"
#include "internal/server/help/schema_tables.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/data/handshake.h"
#include "sdk/apitypes/data/secret.h"
#include "sdk/apitypes/enums.h"
#include "sdk/apitypes/events.h"
#include "sdk/apitypes/pairing.h"
#include "sdk/apitypes/privacy.h"
#include "sdk/apitypes/tailscale.h"
#include "sdk/block/api/schema.h"

namespace internal::server::http {
namespace {

namespace apitypes = ::sdk::apitypes;
namespace api = ::sdk::block::api;
using namespace std::chrono_literals;

// Limits the data route applies; the guide states them and a test holds
// them to the constants of the code that applies them.
constexpr auto kGuideTicketLifetime = 60s;
// Applies to the binary HELLO on a data connection. The hello on the control connection has a
// limit of its own, kHelloTimeout, which the guide reads straight from the control code.
constexpr auto kGuideDataHandshakeTimeout = 5s;
// The largest binary message of stream data, 64 KiB; llmsBytes turns it into "65,536 bytes (64
// KiB)" for the text.
constexpr int64_t kGuideDataChunkBytes = 65536;
// Used for both numbers in the advice on the hello: its size limit and the size below which a
// client should not compress. The test compares it with the thresholds of the accepting and the
// dialing side.
constexpr int64_t kGuideCompressionThreshold = 512;
// One value for two statements: how long a dropped control connection keeps its client, and how
// long a dropped data stream is held. If those times ever differ, the guide needs two constants.
constexpr auto kGuideReconnectGrace = 60s;
constexpr std::string_view kGuideTerminalSubprotocol = "jov.data.terminal.v1";
constexpr int kGuideBlockClosedStatus = 4000;
constexpr std::string_view kGuideBlockClosedReason = "block closed";
// 8 * 1,048,576 = 8,388,608 bytes. Unlike the constants above, it is not copied into the limits by
// llmsStatic; the section on events reads it directly.
constexpr int64_t kGuideEventBacklogBytes = 8 << 20;

// The types with codecs of their own in the control messages and event payloads.
const api::SchemaOptions& guideSchemaOptions() {
  // Built once, on the first call, and kept for the life of the program, so the address handed to
  // GenerateSchema stays valid. It starts from the shared schemaOptions() and adds overrides, each
  // replacing what the generator would work out from the type itself.
  static const api::SchemaOptions o = [] {
    api::SchemaOptions o = schemaOptions();
    auto text = jsonschema::TypeSchema("string");
    // A revision is a plain number in the messages, as the sample hello shows with its unquoted
    // api_revision. The other overrides here are strings.
    o.Set<sdk::compat::Revision>(jsonschema::TypeSchema("integer"));
    o.Set<apitypes::ErrorCode>(text).Set<apitypes::Label>(text).Set<apitypes::HostRecordID>(text);
    o.Set<apitypes::LayerID>(text).Set<apitypes::SplitID>(text);
    o.Set<apitypes::ClientKind>(text).Set<apitypes::ClientPlatform>(text).Set<apitypes::PerformOutcome>(text);
    o.Set<apitypes::FileAccess>(text).Set<apitypes::PrivacyStatus>(text).Set<apitypes::BlockOwnerReason>(text);
    o.Set<apitypes::ActionOrigin>(text).Set<apitypes::PromptEndReason>(text).Set<apitypes::PromptKind>(text);
    o.Set<apitypes::ClientConnectionState>(text).Set<apitypes::TailscaleState>(text);
    o.Set<apitypes::TailscaleHTTPSState>(text).Set<apitypes::PrincipalKind>(text);
    o.Set<apitypes::PrincipalTransport>(text).Set<apitypes::PrivacyService>(text);
    o.Set<apitypes::DiagnosticSeverity>(text).Set<apitypes::ActionKind>(text).Set<apitypes::PairingState>(text);
    o.Set<apitypes::LayerKind>(text).Set<apitypes::LayerState>(text).Set<apitypes::SplitDirection>(text);
    return o;
  }();
  return o;
}

// Describes message type T from its JSON descriptor, so the listed fields follow the struct and
// need no edit here when it changes. The name is used only in the error text. "None." is what the
// guide shows for a type without fields.
template <class T>
base::Result<std::string> envelopeFields(std::string_view name) {
  auto schema = api::detail::GenerateSchema(base::json::DescOf<T>(), &guideSchemaOptions());
  if (!schema) return base::Unexpected(base::Errorf("describing {}: {}", name, schema.error()));
  llmsFieldSet set;
  return set.render(*schema, "None.", "");
}

// Empty input is not an error: it gives a null schema, which means "nothing stated". That differs
// from a schema without fields. In the test, server.version has no schema and gets no Arguments
// heading, while client.key has an empty object schema and gets "None." under one.
base::Result<jsonschema::SchemaPtr> readSchema(const base::json::Raw& raw) {
  if (raw.empty()) return jsonschema::SchemaPtr();
  return jsonschema::Read(raw.text);
}

// The text must not contain a backtick, which would end the code span early; nothing is escaped
// here.
std::string code(std::string_view s) { return fmt::format("`{}`", s); }

// Two names a.b and c.d come out as `a.b`, `c.d` with no comma at the end. An empty list gives an
// empty string, so a caller that puts the list into a sentence checks for that first.
std::string codeList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i) out += ", ";
    out += code(names[i]);
  }
  return out;
}

// The newline goes before each item but the first, so the result has none at its end and guideDoc
// can add its own spacing. No items give an empty string, which guideDoc::add ignores.
std::string bullets(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += "\n";
    out += "- " + item;
  }
  return out;
}

std::string fenced(std::string_view lang, std::string_view body) {
  // Trailing newlines are cut because the format adds one before the closing fence. A body of "{}"
  // followed by two newlines would otherwise show blank lines inside the code block.
  std::string b(body);
  while (!b.empty() && b.back() == '\n') b.pop_back();
  return fmt::format("```{}\n{}\n```", lang, b);
}

// A document of blocks, one blank line apart.
class guideDoc {
 public:
  // An empty block leaves the text alone, so no double gap appears. The gap is written before a
  // block and only when something precedes it, which keeps the start and end of the document free
  // of blank lines. Returning *this lets a caller chain a label and its body, but the label is
  // added whatever the body holds, so callers test the body first.
  guideDoc& add(std::string block) {
    if (block.empty()) return *this;
    if (!text_.empty()) text_ += "\n\n";
    text_ += block;
    return *this;
  }
  // Moves the text out, so it is meant as the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  // Either empty or ending in the last block added, with no separator after it.
  std::string text_;
};

// Decimal digits, which fit both the prose and the unquoted number in the sample hello.
std::string rev(sdk::compat::Revision r) { return r.String(); }

// The title has to be the first block, since the HTML page takes its title from the first
// level-one heading. In the summary, both lines start with > so that they form one quote.
void intro(guideDoc& d, const llmsTemplateData& t) {
  d.add("# Jov API");
  d.add("> How to connect to a Jov server, call its methods, receive its events and stream a block's output,\n"
        "> followed by a reference for every method and every server and session event.");
  d.add("A Jov server runs terminals and keeps them running whether or not anything is looking at them. "
        "Clients such as Jov.app and the `jov` command line show and control them.");
  // What makes this statement hold is that methods, fields, sizes and revisions come from the
  // data. The prose in these functions is fixed text and has to be edited together with the
  // behavior it describes.
  d.add("This page documents the API every client uses, so that you can write a client, a script or a tool of your "
        "own. The server builds this page from its own API, so it always matches the version of the server that "
        "serves it. It describes API revision " +
        rev(t.Revision) + ".");
}

// Fixed text that needs no data. It introduces the words session, window, block, client, creator
// and flavor, which the later sections use without explaining them again.
void organized(guideDoc& d) {
  d.add("## How Jov Is Organized");
  d.add("A **session** is a named workspace that keeps running on the server. It holds **windows**, the tabs of a "
        "session; each window holds a layout of blocks. A **block** is one application in a window, today a "
        "terminal; Jov.app shows a block as a pane. A **client** is a program connected to the server, such as "
        "Jov.app, the `jov` command line or your own tool.");
  d.add("A window's layout splits its space between blocks side by side or one above the other. Floating layers sit "
        "above the layout, and a block can also be detached, running without a place in any layout. Each session "
        "has an active window, and the focused block of a window is the one that receives typing.");
  d.add("Blocks are made by creators, named like `com.brindlewharf.terminal`. A creator makes blocks of one or more "
        "flavors, such as `com.brindlewharf.terminal.shell`.");
  d.add("Sessions, windows and blocks have identifiers that never change and are never reused, such as "
        "`block:01HZX3V9Q8K6M4T2R7N5B1C0DE`, and labels that a person chooses and may change. Use identifiers to "
        "refer to things; show labels to people.");
  d.add("A client can own a block: it claims the block with `session.own_block`, and the owner gives a terminal its "
        "size and colors. Actions are named things a client can do, such as clearing a terminal; they are shown in "
        "menus, bound to keys and performed through the API.");
}

// The routes are read from t.HTTP, including the one inside the sample URL, so a changed path in
// llmsHTTPPaths shows up here without an edit.
void endpoints(guideDoc& d, const llmsTemplateData& t) {
  d.add("## Endpoints");
  d.add("The server answers HTTP on the same address clients connect to: a Unix socket or, on Windows, a named pipe. "
        "`jov server status` prints it on its `endpoint` line, and a server started by a `jov` command puts it into "
        "the `JOV_SERVER` variable of each terminal it runs. Over a local socket or pipe any host name works in a "
        "URL, such as `ws://localhost" +
        t.HTTP.ControlPath +
        "`. A caller the server does not let in gets status 403 on every request, with a JSON body that holds an "
        "`error` text.");
  // The whole table goes in as one block. Rows added one at a time would get blank lines between
  // them, and a blank line ends a Markdown table.
  d.add("| Endpoint | What it serves |\n"
        "| --- | --- |\n"
        "| `GET " +
        t.HTTP.ControlPath +
        "` | The control WebSocket: methods, results and events. |\n"
        "| `GET " +
        t.HTTP.DataPath +
        "` | Data WebSockets, each carrying one block's output. |\n"
        "| `GET " +
        t.HTTP.HelpPath +
        "` | Every method as JSON, with exact schemas. |\n"
        "| `GET " +
        t.HTTP.LLMSTxtPath +
        "` | This page as Markdown. |\n"
        "| `GET " +
        t.HTTP.LLMSHTMLPath + "` | This page as HTML. |");
}

// Returns one block with blank lines of its own inside: first the server's methods, then one
// sentence and list for each creator.
std::string methodList(const llmsTemplateData& t) {
  std::vector<std::string> lines;
  for (const auto& m : t.Methods) lines.push_back(code(m.Name) + ": " + m.Description);
  std::string out = bullets(lines);
  // Says outright that there are no block methods, so that a reader does not take a missing list
  // for an omission.
  if (t.BlockTypes.empty()) {
    out += "\n\nNo block on this server provides methods of its own.";
    return out;
  }
  for (const auto& bt : t.BlockTypes) {
    std::vector<std::string> items;
    // Method is the full name to send, such as com.example.pad.clear, and not the short name
    // clear.
    for (const auto& m : bt.Methods) items.push_back(code(m.Method) + ": " + m.Description);
    out += "\n\nBlocks made by " + code(bt.Creator) + " provide these methods:\n\n" + bullets(items);
  }
  return out;
}

void methods(guideDoc& d, const llmsTemplateData& t) {
  d.add("## Methods");
  d.add("A method is a name and a JSON object of arguments, sent on the control connection and answered with a JSON "
        "object result or an error. Names start with what they act on (`session.`, `client.`, `server.`), and "
        "blocks add methods named after their creator, such as `com.brindlewharf.terminal.write`. The `jov` "
        "command line explores them:");
  // The lines that start with # are shell comments. They stay inside the fence, so Markdown does
  // not read them as headings.
  d.add(fenced("sh",
               "# every method with a short description\n"
               "jov api list\n"
               "# one method's arguments, result and examples\n"
               "jov api describe session.view\n"
               "# call a method and print its result\n"
               "jov api call -s work session.view"));
  d.add("The server ignores argument fields it does not know, so a newer client can call an older server as long "
        "as it sends what the older one needs.");
  d.add(methodList(t));
}

// Covers the connection itself, the opening exchange and the revisions. The field lists for hello
// and welcome come ready-made from t.Envelopes, while the sample messages are written by hand and
// need an edit when a field they show changes.
void controlConnection(guideDoc& d, const llmsTemplateData& t) {
  const auto& L = t.Limits;
  d.add("## The Control Connection");
  d.add("A client talks to the server over one long-lived WebSocket at `GET " + t.HTTP.ControlPath +
        "` with the subprotocol " + code(L.ControlProtocol) +
        ", sent in the `Sec-WebSocket-Protocol` header. Every message in both directions is one JSON object in one "
        "text message. The server offers `permessage-deflate` without context takeover and works with or without "
        "it.");
  d.add("The server sends one `welcome`, a `response` for each request and, unprompted, `event` messages; clients "
        "skip message types they do not know. A client sends one `hello` and then only `request` messages. The "
        "server skips message types it does not know, but older servers close the connection, so send a new type "
        "only when the welcome's `api_revision` includes it.");

  d.add("### Opening the Connection");
  // Read from the control code and not from a copy, so the stated time follows the one that is
  // applied.
  d.add(fmt::format("Send a hello within {}:", llmsDuration(netapi::control::kHelloTimeout)));
  // Doubled braces are how fmt writes a literal brace; a single one would start a placeholder. The
  // only value filled in is the revision, so a guide for revision 31 shows "api_revision": 31.
  d.add(fenced("json", fmt::format("{{\n  \"type\": \"hello\",\n  \"api_revision\": {},\n  \"client\": {{\n"
                                   "    \"kind\": \"cli\",\n    \"name\": \"my-tool\",\n    \"version\": \"0.1.0\"\n"
                                   "  }}\n}}",
                                   rev(t.Revision))));
  d.add("A hello has these fields:");
  d.add(t.Envelopes.Hello);
  // Both placeholders take the same number on purpose: a hello below the size at which a library
  // starts to compress goes out uncompressed without special handling.
  d.add(fmt::format("Keep the whole hello under {} bytes and send it uncompressed: it can carry a reconnect token, "
                    "and compressing a secret together with other text lets an observer of the sizes guess it. "
                    "Configure a compressing WebSocket library to leave messages under {} bytes uncompressed, as "
                    "Jov's own clients do.",
                    L.CompressionThreshold, L.CompressionThreshold));
  d.add("The server answers with a welcome:");
  // Takes the limit as a bare number because it stands in JSON. The prose on message size uses the
  // formatted text of the same constant.
  d.add(fenced("json", fmt::format("{{\n  \"type\": \"welcome\",\n  \"protocol\": \"{}\",\n  \"limits\": {{\n"
                                   "    \"max_message_bytes\": {}\n  }},\n  \"client\": {{\n"
                                   "    \"id\": \"client:...\",\n    \"reconnect_token\": \"...\"\n  }}\n}}",
                                   L.ControlProtocol, L.MaxMessageBytes)));
  d.add("A welcome has these fields:");
  d.add(t.Envelopes.Welcome);
  d.add("Check `type` and `protocol` first and ignore fields you do not know. A server that cannot serve the client "
        "closes the connection instead of answering; \"When the Server Closes the Connection\" below lists the "
        "reasons.");

  d.add("### API Revisions");
  // Two separate questions shape this section. The first paragraph depends on whether the server
  // speaks one revision or a range, the second on what happens to a client that sends no revision
  // and so counts as 0.
  std::string p = "Every change to what clients and servers send gets a new API revision, one higher than the last. "
                  "This page describes API revision " +
                  rev(t.Revision) + ". ";
  if (t.MinRevision == t.Revision) {
    p += "This server speaks only that revision.";
  } else {
    p += "This server speaks API revisions " + rev(t.MinRevision) + " through " + rev(t.Revision) +
         ", and translates every message to and from an older client's revision, so older clients keep working.";
  }
  d.add(p);
  // The sentence is left open here, and each branch below adds its own ending and full stop. For
  // 31 to 31 it becomes "revision 0, which this server no longer speaks; send 31 to receive ...",
  // and for 0 to 31 the middle part is left out.
  std::string q = "Send the revision your client was written for in `api_revision`. A client that leaves it out uses "
                  "revision 0";
  // With revision 0 as the newest, the default is already the right one, so there is no other
  // number to recommend.
  if (t.Revision.value() == 0) {
    q += ", the one this page describes.";
  } else {
    // A minimum above 0 means that the default is refused. The clause must come before the ";
    // send" part, since it describes revision 0.
    if (t.MinRevision.value() > 0) q += ", which this server no longer speaks";
    q += "; send " + rev(t.Revision) + " to receive messages in the shapes this page shows.";
  }
  d.add(q);
  // By this rule a client that offers 3 through 10 to a server that speaks 0 through 31 gets 10,
  // and a client whose minimum is 32 gets the close with status 1008.
  d.add("Send the oldest revision your client can use in `api_min_revision`; leaving it out means 0, that is every "
        "revision from 0 through `api_revision`. The server picks the newest revision both sides speak and names it "
        "in the welcome's `api_revision`, and every later message on the connection uses it. With no common "
        "revision the server closes the connection with status 1008 and a reason that says which side to update.");
}

// Writes two sections: how to call a method, then which requests keep their order. Only the
// ordering part changes with the server's data.
void calling(guideDoc& d, const llmsTemplateData& t) {
  d.add("### Calling a Method");
  d.add("Send a request:");
  // A raw string that does not pass through fmt, so its quotes need no escapes and its braces stay
  // single.
  d.add(fenced("json",
               R"({"type": "request", "id": "1", "method": "session.create", "payload": {"label": "work"}})"));
  d.add("A request has these fields:");
  d.add(t.Envelopes.Request);
  d.add("An `id` is any non-empty text that differs from the `id` of every request still waiting for its response; "
        "a reused `id` closes the connection. The response carries the same `id`:");
  d.add(fenced("json", R"({"type": "response", "id": "1", "seq": 0, "payload": {"session_id": "session:..."}})"));
  d.add("A failed request gets an error instead of a payload:");
  d.add(fenced("json", "{\n  \"type\": \"response\",\n  \"id\": \"2\",\n  \"seq\": 0,\n  \"error\": {\n"
                       "    \"code\": \"not_found\",\n    \"message\": \"session not found\",\n"
                       "    \"status\": 404\n  }\n}"));
  d.add("A response has these fields:");
  d.add(t.Envelopes.Response);

  d.add("### Order of Requests");
  d.add("Requests can run at the same time, and responses can come back in another order than the requests went "
        "out. Wait for a response before you send a request that depends on it.");
  // Without ordered methods both paragraphs go, because the second explains how other methods
  // behave "alongside them". The paragraphs on client.action and prompts apply either way and stay
  // outside the condition.
  if (!t.OrderedMethods.empty()) {
    d.add("Some methods run one at a time, in the order they arrived on their connection, so that keys and the "
          "changes bound to them keep their order. These methods run in order: " +
          codeList(t.OrderedMethods) + ".");
    d.add("Every other method, every block method included (such as `com.brindlewharf.terminal.write`), can run at "
          "any time alongside them, so text typed in two calls needs the first call's response before the second "
          "call goes out.");
  }
  // If the reply had to wait its turn behind the action that is waiting for it, neither could
  // finish before the time limit. The ordering test passed in by the caller must therefore not
  // report client.reply as ordered, or the list above would contradict this paragraph.
  d.add("`client.action` can send its own client a `client_call_requested` event and then waits, within a time "
        "limit, for that client's `client.reply`; `client.reply` does not run in order, so it is never stuck behind "
        "the call it answers.");
  d.add("An action can also ask the person a question: the server sends `client_prompt_requested` to every "
        "connected app that can show prompts, and the app answers with `client.reply` carrying a `text`, `ids` or "
        "`cancelled` result. The first answer or a cancel ends the prompt everywhere; the other apps get "
        "`client_prompt_ended` with a `reason`. An app that cannot show prompts replies with `not_supported`, which "
        "takes only that app out of the prompt. The server waits for the answer up to the prompt's `timeout_ms`, "
        "which does not count toward the action's time limit.");
}

// Fixed text: the codes and statuses are typed here and not taken from the error type, so a new
// code needs a new row. Several codes share a status, for example 404 for not_found,
// method_not_found and session_not_found, which is why readers are told to branch on the code.
void errorsSection(guideDoc& d) {
  d.add("### Errors");
  d.add("Branch on an error's `code`, not on its `message`: messages are for people and their wording may change.");
  d.add("| `code` | `status` | Meaning |\n"
        "| --- | --- | --- |\n"
        "| `bad_request` | 400 | The arguments do not decode or break a rule of the method. |\n"
        "| `not_found` | 404 | A named thing (window, block, client, host) does not exist. |\n"
        "| `method_not_found` | 404 | No method or block method has that name. |\n"
        "| `session_not_found` | 404 | The session named in `session_id` does not exist. |\n"
        "| `conflict` | 409 | The request does not fit the current state, such as naming a session the connection "
        "has not attached to. |\n"
        "| `not_supported` | 400 | This server, platform or client cannot do that. |\n"
        "| `refused` | 403 | The caller may not do that. |\n"
        "| `client_unavailable` | 409 | The client that must act is gone or cannot act now. |\n"
        "| `too_large` | 413 | The result is larger than the message limit. |\n"
        "| `revision_too_low` | 400 | The method or argument needs a newer API revision than the connection's. |\n"
        "| `timeout` | 504 | The server gave up waiting, such as for a client's reply. |\n"
        "| `internal` | 500 | The server failed. Another status without a more specific code, such as 403 for a "
        "local-only method, also uses it, as do some faulty requests that the server does not yet tell apart. |");
  d.add("Later releases may add codes, so handle a code you do not know by its `status`. Older servers send "
        "`not_found` for a missing method.");
}

// Writes three sections that build on each other: attaching decides which events arrive, the
// events section shows their wrapping, and the last one joins them with results.
void attaching(guideDoc& d, const llmsTemplateData& t) {
  d.add("### Attaching to Sessions");
  d.add("A connection must attach to a session before a request that names it in `session_id` works; otherwise the "
        "request fails with `conflict`, or with `session_not_found` when the session does not exist. "
        "`session.list`, `server.status`, `client.list` and `client.perform` work without attaching.");
  d.add(bullets({"`session.attach` attaches to one session.",
                 "`session.attach_all` follows every session, with `event_scope` choosing which events arrive.",
                 "`session.bootstrap` does both at once and returns the views the client needs to start."}));
  d.add("Only `session.attach` or `session.bootstrap` allow data connections and `session.own_block` or "
        "`session.disown_block` for a session. `session.detach` ends an attachment.");

  d.add("### Events");
  d.add("Events arrive as event messages:");
  d.add(fenced("json", "{\n  \"type\": \"event\",\n  \"seq\": 1,\n  \"payload\": {\n"
                       "    \"type\": \"session_created\",\n    \"payload\": {\"session_id\": \"session:...\"}\n"
                       "  }\n}"));
  d.add("An event message has these fields:");
  d.add(t.Envelopes.Event);
  d.add("The inner event has a `type` and a `payload`. A session's own events arrive wrapped in `session_event`:");
  // Shows only the inner event, without the outer message. A block's event is nested once more:
  // event message, then session_event, then block_event.
  d.add(fenced("json", "{\n  \"type\": \"session_event\",\n  \"payload\": {\n"
                       "    \"session_id\": \"session:...\",\n    \"event\": {\n"
                       "      \"type\": \"block_created\",\n      \"payload\": {\"block_id\": \"block:...\"}\n"
                       "    }\n  }\n}"));
  d.add("Block events arrive as `block_event` inside `session_event`; `block_creator.list` describes each creator's "
        "events. Skip event types you do not know.");
  // "Also" in a row means in addition to the first row, so the order of the rows matters to the
  // reader.
  d.add("| Attached with | Receives |\n"
        "| --- | --- |\n"
        "| nothing | `keymap_changed`, `hosts_changed`, and the events that ask this client to act: "
        "`client_call_requested`, `client_perform_requested`, `client_prompt_requested`, plus `client_prompt_ended` "
        "for a prompt it shows. |\n"
        "| `session.attach` | Also every event of that session, and its `session_destroyed`. |\n"
        "| `session.attach_all` with `event_scope` `session` | Also `session_created`, `session_destroyed`, "
        "`session_moved`, `tailscale_status_changed` and every session's events except `block_event`; a session "
        "attached with `session.attach` still sends its `block_event`s. |\n"
        "| `session.attach_all` with `event_scope` `all` | Every other server and session event, including "
        "`block_event`, `client_joined`, `client_left`, `client_changed` and `client_performed`; events that ask a "
        "client to act still go only to that client. |");
  d.add("`session.bootstrap` counts as `session.attach_all` plus `session.attach` for each session it attaches.");

  d.add("### Combining Results With Events");
  d.add("Event `seq` counts from 1 on each connection, with no gaps. A response's `seq` is the `seq` of the last "
        "event queued for the connection when the request started, or 0. To combine a result with events:");
  // For example, with events 4, 5 and 6 held and a response whose seq is 5, events 4 and 5 are
  // skipped and 6 is applied. One string with single newlines keeps the steps together as one
  // list.
  d.add("1. Hold the events that arrive before the response.\n"
        "2. When the response arrives, skip the held events whose `seq` is at or below the response's `seq`: the "
        "result already includes them.\n"
        "3. Apply the rest on top of the result, and every later event as it arrives.");
  // The size comes from the constant at the top of this file, since it has no field in t.Limits.
  d.add("Apply events so that seeing a change twice does no harm, and compare view revisions to tell which is newer; "
        "a restored session's revision jumps above every earlier one. The server never skips an event it has "
        "queued; when more than " +
        llmsBytes(kGuideEventBacklogBytes) +
        " of events wait for a connection, it closes the connection with status 1008 and the reason `event backlog "
        "exceeded`.");
}

// Covers size limits, pings, reconnecting and the close reasons. Numbers that the limits carry are
// taken from t.Limits, while status codes and reason texts are typed here.
void sizesAndLiveness(guideDoc& d, const llmsTemplateData& t) {
  const auto& L = t.Limits;
  d.add("### Message Size");
  d.add("The largest message either side may send is the welcome's `limits.max_message_bytes`, measured after "
        "decompression. This server allows " +
        L.MessageBytes + ", and every server allows at least " + L.MinMessageBytes + ".");
  d.add(bullets({"A larger result fails with `too_large`; the connection stays open.",
                 "A larger request closes the connection with status 1009. Check sizes before sending, and send "
                 "large requests in fragments so that pings still get through.",
                 "A larger event is replaced by `event_dropped` with the same `seq`; a connection at a revision "
                 "without `event_dropped` gets nothing in its place."}));

  d.add("### Staying Connected");
  // Interval and timeout arrive as finished text such as "120 seconds", so the format string adds
  // no unit. Only the count of misses is a number.
  d.add(fmt::format("The server pings every {} and waits up to {} for each answer. After {} unanswered pings in a "
                    "row it closes the connection with status 1001 and the reason `keepalive timeout`. Clients "
                    "should ping the server on the same schedule.",
                    L.KeepaliveInterval, L.KeepaliveTimeout, L.KeepaliveMisses));

  d.add("### Reconnecting");
  // The same grace text appears in the section on resuming a data connection.
  d.add("A connection that drops without a close frame, or stops answering pings, keeps its client for " +
        L.ReconnectGrace +
        ", still attached, with its ID and script. To resume it, send the last welcome's `reconnect_token` in the "
        "hello; the welcome answers with `resumed` true and a new token, and the old one stops working. An unknown, "
        "expired or foreign token starts a new client, with `resumed` false.");
  d.add("Events sent during the gap are lost and `seq` starts again at 1. Responses that were in flight are lost, "
        "though their requests may have run. A client that closes with a close frame, or that has no attachment, no "
        "`session.attach_all` or `session.bootstrap` and no script, ends at once.");

  d.add("### When the Server Closes the Connection");
  // Neighboring literals are joined by the compiler, so the string needs a + only around the two
  // inserted values, the subprotocol and the hello time. Each row has to keep its newline, or it
  // would run into the next one.
  d.add("| Status | Reason | Why |\n"
        "| --- | --- | --- |\n"
        "| 1001 | `keepalive timeout` | The client stopped answering pings. |\n"
        "| 1002 | `protocol error` | No " +
        code(L.ControlProtocol) +
        " subprotocol, a first message that is not a hello, a message that is not JSON or has no `type` text, a "
        "request without a text `id` or `method`, or a reused `id`. |\n"
        "| 1003 | `protocol error` | A binary message. |\n"
        "| 1007 | `protocol error` | Text that is not valid UTF-8. |\n"
        "| 1008 | `protocol error` | No hello within " +
        llmsDuration(netapi::control::kHelloTimeout) +
        ". |\n"
        "| 1008 | starts with `no common API revision: ` | Client and server share no API revision. |\n"
        "| 1008 | `event backlog exceeded` | Too many events waited for the client. |\n"
        "| 1009 | starts with `read limited at ` | A client message was larger than the message limit. |\n"
        "| 1009 | `event exceeds message limit` | An event could not be sent or replaced. |");
  d.add("With no hello within " + llmsDuration(netapi::control::kHelloTimeout) +
        " the server closes the connection with status 1008 and the reason `protocol error`.");
}

// Pads to two digits after 0x, so 5 becomes 0x05 and 10 becomes 0x0a, which lines up with one byte
// in a dump.
std::string hex2(int v) { return fmt::format("0x{:02x}", v); }

// Follows one data connection through its life: ticket, handshake, stream, resume and close.
// Message sizes, opcodes and reject reasons come from the handshake constants, but the words
// around them are fixed.
void dataConnections(guideDoc& d, const llmsTemplateData& t) {
  namespace data = apitypes::data;
  const auto& L = t.Limits;
  d.add("## Data Connections");
  d.add("A data connection carries one stream: the bytes that one block produces. A stream can outlive its "
        "connection. Bytes flow only from the server to the client; typing goes through `client.key` or "
        "`com.brindlewharf.terminal.write`.");
  // Placeholders are filled by position, so moving a step means moving its arguments too. The
  // subprotocol is passed twice, once as a code span for the prose and once bare for the JSON. The
  // three spaces before the inner fence keep the sample inside step 2; without them the numbered
  // list would break off there.
  d.add(fmt::format(
      "1. Attach to the block's session with `session.attach` or `session.bootstrap`.\n"
      "2. Call `data.connect` for a ticket. For a terminal, send `data_ref_id` \"terminal\" and `subprotocol` {}:\n"
      "   ```json\n"
      "   {{\"session_id\": \"session:...\", \"block_id\": \"block:...\", \"data_ref_id\": \"terminal\", "
      "\"subprotocol\": \"{}\"}}\n"
      "   ```\n"
      "3. The ticket is {} bytes written as {} base64url characters. It works once, within {}, and only from the "
      "same user as the control connection.\n"
      "4. Open a WebSocket at `GET {}` with the same subprotocol. Data connections are never compressed.\n"
      "5. Within {}, send a HELLO as one binary message with the {} decoded ticket bytes. The server answers with "
      "a WELCOME, or with a REJECT and a close with the reason `data handshake rejected`.\n"
      "6. After the WELCOME every binary message is stream data of 1 to {}. Join them in order; the boundaries have "
      "no meaning.",
      code(L.TerminalSubprotocol), L.TerminalSubprotocol, data::Secret::kSize, data::Secret::kTextLen,
      L.TicketLifetime, t.HTTP.DataPath, L.DataHandshakeTimeout, data::Secret::kSize, L.DataChunkBytes));
  d.add("The server ignores what the client sends after the WELCOME.");

  d.add("### Handshake Messages");
  d.add("Integers are unsigned and little-endian.");
  // The total sizes and opcodes follow the code, but the inner widths, such as the 3 zero bytes
  // and the 32-bit grace, are typed by hand. A changed layout needs its row edited as well.
  d.add(fmt::format("| Message | Size | Layout |\n"
                    "| --- | --- | --- |\n"
                    "| HELLO | {} bytes | {} and the {} ticket bytes. |\n"
                    "| RESUME | {} bytes | {}, the {} bytes of the latest reconnect token, and the count of stream "
                    "bytes received as a 64-bit integer. |\n"
                    "| WELCOME | {} bytes | {}, a {}-byte reconnect token, 3 zero bytes, the resume grace in "
                    "milliseconds as a 32-bit integer, and a 64-bit channel nonce that is never zero. |\n"
                    "| REJECT | {} bytes | {} and a reason. |",
                    data::Hello::kSize, hex2(data::OpcodeHello.value), data::Secret::kSize, data::Resume::kSize,
                    hex2(data::OpcodeResume.value), data::Secret::kSize, data::Welcome::kSize,
                    hex2(data::OpcodeWelcome.value), data::Secret::kSize, data::Reject::kSize,
                    hex2(data::OpcodeReject.value)));
  d.add("Bytes after the fixed part of a HELLO or RESUME are ignored; a WELCOME is always exactly " +
        std::to_string(data::Welcome::kSize) +
        " bytes. The terminal stream marks its own messages with the channel nonce.");
  // The arguments must stay in the order of the rows. All of them are strings, so swapping two
  // would still compile and would give a reason the wrong meaning.
  d.add(fmt::format(
      "| Reason | Meaning |\n"
      "| --- | --- |\n"
      "| {} | Unknown, expired, used or foreign ticket or token, or a session that no longer exists. |\n"
      "| {} | This client already has a connection to that data source; resume instead. |\n"
      "| {} | The stream is unavailable, or a RESUME counted fewer bytes than were sent. |\n"
      "| {} | A limit would be passed; this server does not send it yet. |\n"
      "| {} | A malformed or late handshake, or a RESUME that counted more bytes than were sent. |\n"
      "| {} | The server failed. |\n"
      "| {} | The ticket or token was issued for another subprotocol. |",
      hex2(data::RejectInvalidSecret.value), hex2(data::RejectAlreadyConnected.value),
      hex2(data::RejectUnavailable.value), hex2(data::RejectLimitExceeded.value),
      hex2(data::RejectMalformedHandshake.value), hex2(data::RejectInternalError.value),
      hex2(data::RejectSubprotocolMismatch.value)));
  d.add("Treat a reason you do not know as a failure. A HELLO uses up its ticket even when it is refused; after a "
        "refused RESUME, start over with a new ticket.");

  d.add("### The Terminal Stream");
  // The doubled backslash in the source prints as one, giving ESC \, the sequence that ends an APC
  // string.
  d.add("The stream starts with a snapshot of the terminal: a replay in ordinary escape sequences that draws the "
        "same screens in any terminal emulator sized to its header. It begins with the header "
        "`ESC _ jovsnap;1;<cols>;<rows>;<cell width>;<cell height> ESC \\`, then the history and the screen as lines "
        "of text with their colors and links, the alternate screen when there is one, the modes, margins, tab "
        "stops, titles, colors and cursor. Records only Jov's own emulator reads are APC sequences that start with "
        "`ESC _ jovsnap;`; other terminals ignore them. After the snapshot comes the program's output, with the "
        "server's own messages placed where they are safe.");
  // The server's messages travel in the same bytes as the program's output, so a program could
  // print a sequence of the same form. The nonce from the WELCOME is what lets a client tell the
  // two apart.
  d.add("Each such message is the APC sequence `ESC _ jov1;<nonce>;<json> ESC \\`, with the WELCOME's nonce in "
        "decimal; one with another nonce was printed by a program and is skipped. The JSON's `type` is one of:");
  d.add(bullets(
      {"`resize`: `cols`, `rows`, `cell_width_px` and `cell_height_px` (0 when unknown), and `owner` (or null). One "
       "comes right after the snapshot and one with each size change; an owner change alone sends none.",
       "`theme`: `foreground`, `background` and `cursor` as RRGGBB or #RRGGBB, `palette` entries as index=RRGGBB "
       "(left-out colors are the built-in ones), and `scheme`, `light` or `dark` or left out. Each replaces the "
       "last; one follows the first `resize` unless every color is built in.",
       "`child_exited`: `exit_code`. No more output follows, but the stream stays open."}));
  d.add("Skip types you do not know. To read the screen as text, call `com.brindlewharf.terminal.format`.");

  d.add("### Resuming a Data Connection");
  d.add("The server keeps a dropped stream running for " + L.ReconnectGrace + " and holds its output. To resume:");
  // Reading has to stop first because the count in step 3 must be final; bytes taken from the old
  // connection afterward would make it too low.
  d.add("1. Stop reading the old connection.\n"
        "2. Open a new WebSocket at `GET " +
        t.HTTP.DataPath +
        "` with the same subprotocol.\n"
        "3. Send a RESUME with the latest WELCOME's token and the exact count of stream bytes received.");
  // For example, a client that used 1,500 bytes on its first connection and 500 on the next sends
  // 2,000, and the stream goes on with byte 2,001. As the table of reasons says, a count that is
  // too low or too high is rejected, each with its own reason.
  d.add("The answer is a WELCOME with a new token and the same nonce, and the stream continues from the first byte "
        "not received. No ticket and no control connection are needed. The count must be exact, across every "
        "connection of the stream, without the WELCOME and without bytes read ahead but not used. Starting over with "
        "a new ticket and HELLO ends the waiting stream.");

  d.add("### When a Data Connection Closes");
  // The block-closed row takes its status and reason from the limits. Its status lies in the 4000
  // to 4999 range that WebSocket leaves to applications, while the other rows use standard codes.
  d.add(fmt::format("| Status | Reason | What happened |\n"
                    "| --- | --- | --- |\n"
                    "| 1000 | | The stream ended. |\n"
                    "| 1001 | `keepalive timeout` | The connection stopped answering pings; resume. |\n"
                    "| 1001 | `data provider canceled` | The server stopped the stream. |\n"
                    "| 1008 | `data provider unavailable` | No such data source or subprotocol. |\n"
                    "| 1011 | `data provider failed` | The data source failed. |\n"
                    "| 1013 | `data reconnect required` | Start a new stream; also sent when too much output piled "
                    "up while the client was away. |\n"
                    "| {} | `{}` | The block closed; do not reconnect. |\n"
                    "| 1002, 1008, 1011, or 1013 | `data handshake rejected` | A REJECT was sent. |",
                    L.BlockClosedStatus, L.BlockClosedReason));
  d.add("A client close with status 1000 ends the stream; any other close, or a drop, leaves it waiting for a "
        "resume. Data connections are pinged on the control connection's schedule.");
}

// Fixed text for two sections: the form of a block method call, and a walk through a first session
// that uses one.
void blockCalls(guideDoc& d) {
  d.add("## Calling Block Methods");
  d.add("Block methods are named after their creator and method, and are called like any other method, with "
        "`session_id`, `block_id` and the method's own arguments under `args`:");
  // The source's doubled backslash leaves \n in the printed JSON, which a JSON reader decodes to
  // the line break that runs the command.
  d.add(fenced("json", "{\n  \"type\": \"request\",\n  \"id\": \"7\",\n"
                       "  \"method\": \"com.brindlewharf.terminal.write\",\n  \"payload\": {\n"
                       "    \"session_id\": \"session:...\",\n    \"block_id\": \"block:...\",\n"
                       "    \"args\": {\"data\": \"ls\\n\"}\n  }\n}"));
  d.add("The result is the block method's own result, such as one holding `bytes_written`. A missing method fails "
        "with `method_not_found`. Some block methods can also be performed through actions, such as "
        "`com.brindlewharf.terminal.clear`: they are shown in Jov.app's command palette, bound to keys, and "
        "performed with `client.action`.");

  d.add("## A First Session");
  d.add("Make each call after the previous one has answered:");
  // The order is needed: the IDs in the first result are used by the later calls, and a write
  // before the attach would fail with conflict. The indented fence keeps the sample inside step 1
  // so that the numbering goes on.
  d.add("1. `session.create` with a label and one initial window whose layout is one block of flavor "
        "`com.brindlewharf.terminal.shell`:\n"
        "   ```json\n"
        "   {\"label\": \"first\", \"initial_windows\": [{\"layout\": {\"block\": {\"flavor\": "
        "\"com.brindlewharf.terminal.shell\"}}}]}\n"
        "   ```\n"
        "   In the result, `session_id` names the session and `initial_windows[0].block_ids[0]` the block.\n"
        "2. `session.attach` with the session's ID.\n"
        "3. `com.brindlewharf.terminal.write` with `args` holding `data` set to a command and a line break, such as "
        "`\"ls\\n\"`.\n"
        "4. `com.brindlewharf.terminal.format`; its result's `content` is the screen as plain text. Call it again if "
        "the output has not appeared yet.");
  d.add("The session keeps running after the client disconnects; `session.destroy` ends it.");
}

// Writes the entries in the order of t.Events and does not sort. The order promised in the
// introduction therefore has to come from ForEachEventType, which filled the list.
void eventReference(guideDoc& d, const llmsTemplateData& t) {
  d.add("## Event Reference");
  d.add("Each event lists the fields of its inner `payload`. Server events come first, then session events, each "
        "group in alphabetical order. Session events arrive inside `session_event`. Block events are not listed "
        "here: they arrive as `block_event`, and `block_creator.list` gives their schemas.");
  for (const auto& e : t.Events) {
    d.add("### " + code(e.Name));
    // The extra sentence starts with a space because it continues the description's paragraph.
    d.add(e.Description + (e.SessionScoped ? " This is a session event." : ""));
    d.add("Fields:");
    d.add(e.Fields);
  }
}

// Lists the server's methods first and then one part for each creator. A method without fields
// still has text here, "None." or the empty object, while a method without a schema has an empty
// string, and its heading is left out.
void methodReference(guideDoc& d, const llmsTemplateData& t) {
  d.add("## Method Reference");
  d.add("Each method lists its arguments and its result. Arguments marked required must be present. In a result, "
        "the server leaves out a field not marked required when it has no value.");
  for (const auto& m : t.Methods) {
    d.add("### " + code(m.Name));
    d.add(m.Description);
    // Quotes the title of a section written by another function, so the two must be renamed
    // together.
    if (m.Ordered) {
      d.add("This method runs in order with the other ordered methods on its connection. See \"Order of Requests\" "
            "above.");
    }
    // The body is tested before the label is added, since add drops an empty body but would leave
    // "Arguments:" standing alone. The lines below do the same.
    if (!m.Arguments.empty()) d.add("Arguments:").add(m.Arguments);
    if (!m.Result.empty()) d.add("Result:").add(m.Result);
    if (!m.ValidationNotes.empty()) d.add("Notes:").add(bullets(m.ValidationNotes));
    if (!m.RequestExample.empty()) d.add("Example arguments:").add(fenced("json", m.RequestExample));
    if (!m.ResponseExample.empty()) d.add("Example result:").add(fenced("json", m.ResponseExample));
  }
  // A creator gets a level-two heading, which puts its methods at level three, the same depth as
  // the server's own methods.
  for (const auto& bt : t.BlockTypes) {
    d.add("## " + code(bt.Creator) + " Block Methods");
    d.add("Blocks made by " + code(bt.Creator) +
          " provide these methods. Each is called with `session_id`, `block_id` and its own arguments under "
          "`args`, as \"Calling Block Methods\" describes.");
    if (!bt.Flavors.empty()) {
      std::vector<std::string> items;
      for (const auto& f : bt.Flavors) items.push_back(code(f));
      d.add("This creator makes blocks of these flavors:").add(bullets(items));
    }
    for (const auto& m : bt.Methods) {
      d.add("### " + code(m.Method));
      d.add(m.Description);
      if (!m.Arguments.empty()) d.add("Arguments under `args`:").add(m.Arguments);
      if (!m.Result.empty()) d.add("Result:").add(m.Result);
      if (!m.Actions.empty()) {
        std::vector<std::string> items;
        for (const auto& a : m.Actions) {
          // Built from up to three parts, for example `com.example.pad.clear_all` (Clear All) with
          // arguments `{"mode":"all"}`: Clears everything. An action with neither args nor
          // description ends after the title.
          std::string item = code(a.Name) + " (" + a.Title + ")";
          if (!a.Args.empty()) item += " with arguments " + code(a.Args);
          if (!a.Description.empty()) item += ": " + a.Description;
          items.push_back(std::move(item));
        }
        d.add("Actions that call it:").add(bullets(items));
      }
      if (!m.ValidationNotes.empty()) d.add("Notes:").add(bullets(m.ValidationNotes));
    }
  }
}

}  // namespace

// The paths the guide prints, also used by the tests. They are plain text here, so they have to
// match the routes the server answers on.
sdk::apitypes::HelpHTTP llmsHTTPPaths() {
  return {.HelpPath = "/api/help",
          .ControlPath = "/api/control",
          .DataPath = "/api/data",
          .LLMSTxtPath = "/llms.txt",
          .LLMSHTMLPath = "/llms.html"};
}

// Gathers what is the same for any caller. The limits are plain copies and cannot fail; the
// message and event descriptions can, and the first failure is returned in place of a partial
// result.
base::Result<llmsStaticParts> llmsStatic() {
  llmsStaticParts out;
  auto& L = out.limits;
  // The variable has the same name as the namespace. This compiles because a name before :: is
  // looked up only among namespaces and types.
  const auto keepalive = keepalive::Schedule{}.Normalized();
  L.ControlProtocol = std::string(apitypes::kControlProtocol);
  // Kept in two forms from one constant: the number for the JSON sample and, on the next line, the
  // formatted text for the prose.
  L.MaxMessageBytes = netapi::control::kMaxMessageBytes;
  L.MessageBytes = llmsBytes(netapi::control::kMaxMessageBytes);
  L.MinMessageBytes = llmsBytes(apitypes::kMinMaxMessageBytes);
  L.CompressionThreshold = kGuideCompressionThreshold;
  L.KeepaliveInterval = llmsDuration(keepalive.Interval);
  L.KeepaliveTimeout = llmsDuration(keepalive.Timeout);
  L.KeepaliveMisses = keepalive.Misses;
  L.ReconnectGrace = llmsDuration(kGuideReconnectGrace);
  L.TicketLifetime = llmsDuration(kGuideTicketLifetime);
  L.DataHandshakeTimeout = llmsDuration(kGuideDataHandshakeTimeout);
  L.DataChunkBytes = llmsBytes(kGuideDataChunkBytes);
  L.TerminalSubprotocol = std::string(kGuideTerminalSubprotocol);
  L.BlockClosedStatus = kGuideBlockClosedStatus;
  L.BlockClosedReason = std::string(kGuideBlockClosedReason);

  JOV_ASSIGN_OR_RETURN(out.envelopes.Hello, envelopeFields<apitypes::ControlHello>("ControlHello"));
  JOV_ASSIGN_OR_RETURN(out.envelopes.Welcome, envelopeFields<apitypes::ControlWelcome>("ControlWelcome"));
  JOV_ASSIGN_OR_RETURN(out.envelopes.Request, envelopeFields<apitypes::StreamRequest>("StreamRequest"));
  JOV_ASSIGN_OR_RETURN(out.envelopes.Response, envelopeFields<apitypes::StreamResponse>("StreamResponse"));
  JOV_ASSIGN_OR_RETURN(out.envelopes.Event, envelopeFields<apitypes::StreamEvent>("StreamEvent"));

  // The walk below has no early exit, so the first error is stored here and the remaining calls
  // return at once. That keeps the first error from being overwritten by a later one.
  base::Error failed;
  // Called once for each event type, with its payload struct as T and its name, scope and
  // description in t. An event added to that list appears in the guide without an edit here.
  apitypes::ForEachEventType([&]<class T>(const apitypes::EventType& t) {
    if (failed) return;
    auto schema = api::detail::GenerateSchema(base::json::DescOf<T>(), &guideSchemaOptions());
    if (!schema) {
      failed = base::Errorf("describing event {}: {}", base::Quote(t.Name), schema.error());
      return;
    }
    llmsFieldSet set;
    out.events.push_back({.Name = std::string(t.Name),
                          .SessionScoped = t.SessionScoped,
                          .Description = std::string(t.Description),
                          .Fields = set.render(*schema, "None.", "")});
  });
  if (failed) return base::Unexpected(failed);
  return out;
}

// Turns the caller's descriptions into views that hold finished text, so the section functions
// only have to arrange them. One unreadable schema or one broken action argument fails the whole
// guide. The revisions are stored as given, with minRevision expected not to exceed revision.
base::Result<llmsTemplateData> llmsTemplateDoc(sdk::compat::Revision minRevision, sdk::compat::Revision revision,
                                               const llmsOrderedTest& ordered, const sdk::apitypes::HelpHTTP& paths,
                                               const std::vector<sdk::apitypes::HelpMethod>& methods,
                                               const std::vector<sdk::apitypes::HelpBlockType>& blockTypes) {
  JOV_ASSIGN_OR_RETURN(auto parts, llmsStatic());
  llmsTemplateData t;
  t.HTTP = paths;
  t.Revision = revision;
  t.MinRevision = minRevision;
  t.Limits = std::move(parts.limits);
  t.Envelopes = std::move(parts.envelopes);
  t.Events = std::move(parts.events);

  for (const auto& m : methods) {
    // Block methods get sections of their own from blockTypes, so this generic entry would only
    // repeat them. Skipping it first keeps it out of OrderedMethods as well.
    if (m.Name == "block.method") continue;
    // A new set for each method, so nothing carries over from one method to the next. The
    // arguments and the result of one method share it.
    llmsFieldSet set;
    llmsMethodView v;
    v.Name = m.Name;
    v.Description = m.Description;
    // The test may be null, which means that no method is ordered, so it is checked before it is
    // called.
    v.Ordered = ordered && ordered(m.Name);
    if (v.Ordered) t.OrderedMethods.push_back(m.Name);
    JOV_ASSIGN_OR_RETURN(auto in, readSchema(m.InputSchema));
    JOV_ASSIGN_OR_RETURN(auto out, readSchema(m.OutputSchema));
    // Arguments and results state emptiness differently: for client.key in the test, "None."
    // stands under Arguments and "An empty object, `{}`." under Result.
    v.Arguments = set.render(in, "None.", "arguments");
    v.Result = set.render(out, "An empty object, `{}`.", "result");
    // Examples are copied as written, line breaks included, because they go into a fenced block.
    // Action args, below, have to fit on one line and are compacted.
    v.RequestExample = std::string(m.RequestExample.text);
    v.ResponseExample = std::string(m.ResponseExample.text);
    v.ValidationNotes = m.ValidationNotes;
    t.Methods.push_back(std::move(v));
  }

  for (const auto& bt : blockTypes) {
    llmsBlockTypeView bv{.Creator = bt.Creator, .Flavors = bt.Flavors, .Methods = {}};
    for (const auto& m : bt.Methods) {
      llmsFieldSet set;
      llmsBlockMethodView mv;
      for (const auto& a : m.Actions) {
        // An action's full name is its creator and short name joined by a dot: com.example.pad and
        // clear_all give com.example.pad.clear_all.
        llmsBlockActionView av{.Name = bt.Creator + "." + a.Name, .Title = a.Title, .Description = a.Description,
                               .Args = {}};
        if (!a.Args.empty()) {
          // The args end up in a code span within a list item, so spacing and line breaks are
          // taken out: { "mode": "all" } becomes {"mode":"all"}. Text that is not JSON, such as
          // {not json, fails here, and the error names the action, the method and the creator.
          auto compact = rawjson::Compact(a.Args.text);
          if (!compact) {
            return base::Unexpected(base::Errorf("rendering args for action {} of block method {} on {}: {}",
                                                 base::Quote(a.Name), base::Quote(m.Name), base::Quote(bt.Creator),
                                                 compact.error()));
          }
          av.Args = std::move(*compact);
        }
        mv.Actions.push_back(std::move(av));
      }
      // Taken from Invoke, so the guide shows exactly the name a client has to send and does not
      // build it as it does for actions.
      mv.Method = m.Invoke.Method;
      JOV_ASSIGN_OR_RETURN(auto in, readSchema(m.ArgsSchema));
      JOV_ASSIGN_OR_RETURN(auto out, readSchema(m.OutputSchema));
      mv.Arguments = set.render(in, "None.", "arguments");
      mv.Result = set.render(out, "An empty object, `{}`.", "result");
      mv.Description = m.Description;
      mv.ValidationNotes = m.ValidationNotes;
      bv.Methods.push_back(std::move(mv));
    }
    t.BlockTypes.push_back(std::move(bv));
  }
  return t;
}

// Cannot fail, since the data has been read and checked by now. The calls below fix the order of
// the page, and a test compares that order with a list of headings. The functions that take only d
// write fixed text.
std::string llmsDocument(const llmsTemplateData& t) {
  guideDoc d;
  intro(d, t);
  organized(d);
  endpoints(d, t);
  methods(d, t);
  controlConnection(d, t);
  calling(d, t);
  errorsSection(d);
  attaching(d, t);
  sizesAndLiveness(d, t);
  dataConnections(d, t);
  blockCalls(d);
  eventReference(d, t);
  methodReference(d, t);
  return d.take();
}

// The entry point for the Markdown page. An error from gathering the data is passed on, and then
// nothing is written.
base::Result<std::string> renderLLMSTxt(sdk::compat::Revision minRevision, sdk::compat::Revision revision,
                                        const llmsOrderedTest& ordered, const sdk::apitypes::HelpHTTP& paths,
                                        const std::vector<sdk::apitypes::HelpMethod>& methods,
                                        const std::vector<sdk::apitypes::HelpBlockType>& blockTypes) {
  JOV_ASSIGN_OR_RETURN(auto data, llmsTemplateDoc(minRevision, revision, ordered, paths, methods, blockTypes));
  // guideDoc leaves no newline after the last block, so the page ends in exactly one.
  return llmsDocument(data) + "\n";
}

}  // namespace internal::server::http
