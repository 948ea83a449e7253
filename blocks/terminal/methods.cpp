// The terminal's method table, compiled once, and the handlers of its plain
// methods.
#include <cstdlib>

#include "base/json/pieces.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/largeresult.h"
#include "internal/jsonschema/schema.h"
#include "sdk/block/api/errors.h"
#include "sdk/block/api/method.h"

namespace blocks::terminal {

namespace api = ::sdk::block::api;
namespace jsonschema = ::internal::jsonschema;

// ---- Argument checks ----

base::Error FormatReq::Validate() const {
  // Only negative values are refused here. A MaxBytes of 0 passes, so the code that makes the
  // reply has to give 0 a meaning.
  if (MaxBytes < 0) return base::Errorf("max_bytes {} is negative", MaxBytes);
  // An empty Format passes and is left for the handler to interpret. The comparison is exact, so
  // "HTML" or " text" is refused, and the error quotes the value as it was received.
  if (!Format.empty() && Format != "text" && Format != "vt" && Format != "html") {
    return base::Errorf("unknown format {}, want {}, {}, or {}", base::Quote(Format), base::Quote("text"),
                        base::Quote("html"), base::Quote("vt"));
  }
  // A default-made Error converts to false, which callers read as "no error".
  return {};
}

// The three checks below hand over to free functions, so the rule and its wording stay in one
// place for every caller of those functions.
base::Error ResizeReq::Validate() const { return ValidateResize(*this); }
base::Error BlobReadReq::Validate() const { return ValidateBlobRead(Offset, MaxBytes); }
// Shares its rule with blob_read, so both methods refuse the same values in the same words. The
// offset is looked at first: with offset -1 and max_bytes -1 the answer is "offset -1 is
// negative".
base::Error ClipboardReadReq::Validate() const { return ValidateBlobRead(Offset, MaxBytes); }

namespace {

// Meant for schema text written into the program. A text that does not parse ends the whole
// process, so nothing taken from a request or a file may be passed here.
jsonschema::SchemaPtr MustRead(std::string_view text) {
  auto s = jsonschema::Read(text);
  if (!s) {
    // A string_view need not end in a zero byte, so its length is passed along with the pointer
    // through %.*s. A plain %s could read past the end.
    std::fprintf(stderr, "terminal: schema %.*s: %s\n", int(text.size()), text.data(), s.error().message().c_str());
    std::abort();
  }
  return *s;
}

// The text is read again at every call. The rule builders below call this once for each options
// object, and again for the inner one they use for list elements.
jsonschema::SchemaPtr Timestamp() { return MustRead(R"({"type":"string","format":"date-time"})"); }

// Takes over the element schema and hangs it under a new array schema. The rule builders use it to
// spell out a vector type in full instead of leaving it to the framework's inference.
jsonschema::SchemaPtr ArrayOf(jsonschema::SchemaPtr items) {
  auto s = jsonschema::TypeSchema("array");
  s->items = std::move(items);
  return s;
}

// Rules for the program_status reply and for the two program status events, so a record is
// described alike whether a client asks for it or is sent it.
api::SchemaOptions ProgramStatusRules() {
  api::SchemaOptions o;
  o.Set<base::Time>(Timestamp());
  o.Set<std::vector<std::string>>(ArrayOf(jsonschema::TypeSchema("string")));
  // The element schema comes from a SchemaOf call of its own, which is given only the options
  // passed to it. Time therefore has to be set again here; the rule in the outer options does not
  // reach into the list.
  api::SchemaOptions inner;
  inner.Set<base::Time>(Timestamp());
  o.Set<std::vector<ProgramStatusRecord>>(ArrayOf(api::SchemaOf<ProgramStatusRecord>(inner)));
  return o;
}

// Used by both the ports method and the ports_changed event, which carry the same record. A change
// here alters both descriptions together.
api::SchemaOptions PortsRules() {
  api::SchemaOptions o;
  o.Set<base::Time>(Timestamp());
  api::SchemaOptions inner;
  inner.Set<base::Time>(Timestamp());
  o.Set<std::vector<ListeningPort>>(ArrayOf(api::SchemaOf<ListeningPort>(inner)));
  // ProcessInfo is described with no extra rules, unlike ListeningPort above. If it gains a field
  // of a type that needs a rule, such as a Time, an inner options object is needed here too.
  o.Set<std::vector<ProcessInfo>>(ArrayOf(api::SchemaOf<ProcessInfo>()));
  return o;
}

api::SchemaOptions ProgramResumeRules() {
  api::SchemaOptions o;
  o.Set<base::Time>(Timestamp());
  o.Set<std::vector<std::string>>(ArrayOf(jsonschema::TypeSchema("string")));
  // One inner set serves both kinds of element. It repeats the string list rule as well as the
  // Time rule, because the records in these lists are described from these options alone.
  api::SchemaOptions inner;
  inner.Set<base::Time>(Timestamp());
  inner.Set<std::vector<std::string>>(ArrayOf(jsonschema::TypeSchema("string")));
  o.Set<std::vector<ProgramResumeRecord>>(ArrayOf(api::SchemaOf<ProgramResumeRecord>(inner)));
  o.Set<std::vector<ProgramResumeSummary>>(ArrayOf(api::SchemaOf<ProgramResumeSummary>(inner)));
  return o;
}

// Two entries in types mean that either is accepted. It is used for ClientID, so a schema built
// with it lets the field be null as well as a string.
jsonschema::SchemaPtr NullableString() {
  auto s = jsonschema::NewSchema();
  s->types = {"string", "null"};
  return s;
}

api::SchemaOptions SizeRules() {
  api::SchemaOptions o;
  o.Set<sdk::apitypes::ClientID>(NullableString());
  o.Set<base::Time>(Timestamp());
  // A StoredSize inside the list needs the same two rules as the reply around it. Without the
  // ClientID rule here, the outer field would be described as nullable and the one in each element
  // by inference.
  api::SchemaOptions inner;
  inner.Set<sdk::apitypes::ClientID>(NullableString());
  inner.Set<base::Time>(Timestamp());
  o.Set<std::vector<StoredSize>>(ArrayOf(api::SchemaOf<StoredSize>(inner)));
  return o;
}

// Used for the replies of upload_begin and download_begin, which carry a ticket. Secret is a type
// of its own in C++, but a client sees an ordinary JSON string.
api::SchemaOptions TicketRules() {
  api::SchemaOptions o;
  o.Set<sdk::apitypes::data::Secret>(jsonschema::TypeSchema("string"));
  return o;
}

// The type rules of records outside the five families: the framework's own
// inference, plus the schemas of types with codecs of their own. Made once,
// as the session API's are: most of the table's records read them, and each
// fresh copy was four schemas made and dropped again on the server's start.
const api::SchemaOptions& PlainRules() {
  // The lambda runs at once, so the finished options can be const although they are filled step by
  // step. A static local is initialized once even when several threads arrive together, and
  // afterwards it is only read.
  static const api::SchemaOptions o = [] {
    api::SchemaOptions r;
    r.Set<sdk::apitypes::ClientID>(NullableString());
    r.Set<sdk::apitypes::data::Ref>(jsonschema::TypeSchema("string"));
    r.Set<sdk::apitypes::PrincipalKind>(jsonschema::TypeSchema("string"));
    r.Set<sdk::apitypes::PrincipalTransport>(jsonschema::TypeSchema("string"));
    return r;
  }();
  return o;
}

// For records whose fields need nothing beyond the shared rules. A record that holds a Time or a
// list with rules of its own goes through one of the builders above instead.
template <class T>
jsonschema::SchemaPtr Plain() {
  return api::SchemaOf<T>(PlainRules());
}

template <class T>
api::EventSpec Ev(std::string name, jsonschema::SchemaPtr payload, std::string description) {
  // This writes into the schema that the pointer refers to, not into a copy. Pass a schema made
  // for this event; one in use elsewhere would show the event's description there too. It must
  // also happen before the move on the next line empties the pointer.
  payload->description = std::move(description);
  return api::NewEvent(std::move(name), std::move(payload));
}

// Turns a member function of Block into a table row. In and Out are spelled out at each use and F
// is deduced; the handler must take a context and an In by value, and return a Result<Out>.
template <class In, class Out, class F>
api::MethodSpec<Block*> M(std::string name, std::string description, jsonschema::SchemaPtr in,
                          jsonschema::SchemaPtr out, F fn) {
  // The lambda copies the member pointer, as it is called long after M has returned. The block is
  // an argument of each call, so one table serves all blocks and holds no pointer to any of them.
  return api::Method<Block*, In, Out>(std::move(name), std::move(description), std::move(in), std::move(out),
                                      [fn](Block* b, const base::Context& ctx, In req) -> base::Result<Out> {
                                        return (b->*fn)(ctx, std::move(req));
                                      });
}

// format's result with its JSON text, which the framework then checks and
// hands on as it would have written it. For a caller that only sends the
// text on, the text is made in the content's own storage, and the value
// keeps no content: the content is most of a megabyte, and a second buffer
// for its text cost that many fresh pages at every capture.
base::Result<api::Any> FormatAnswer(const base::Context& ctx, base::Result<FormatResp> r) {
  // A failed format call goes back as its own error, before anything below looks at the record.
  if (!r) return base::Unexpected(std::move(r).error());
  // The short path leaves Content empty in the returned value and full only in the text. It is
  // therefore limited to callers that ask for the text alone; one that reads the value would find
  // no output in it.
  if (api::TextResultOnly(ctx)) {
    std::string content = std::move(r->Content);
    // A moved-from string is valid but may hold anything, so it is cleared explicitly. The record
    // written next must show an empty content for the prefix test to match.
    r->Content.clear();
    // The record written with no content: the content goes between its
    // quotes, the field being the first.
    auto rest = base::json::Marshal(*r);
    // These 13 characters are the start of a record with empty content. The last two are the empty
    // quotes that the real text replaces, so the first 11 go before the quoted content and
    // everything from position 13 goes after it.
    constexpr std::string_view kOpen = "{\"content\":\"\"";
    // Checks the written form before relying on it. If writing failed, or content is no longer the
    // first field or is left out when empty, the code falls through to the ordinary path, which
    // gives the same reply at a higher cost.
    if (rest && rest->starts_with(kOpen)) {
      // With content "hi" and a rest of {"content":"","id":7}, the prefix is {"content": and the
      // suffix is ,"id":7}, which join to {"content":"hi","id":7}. The suffix is a view into rest,
      // so rest has to outlive this call.
      base::json::QuoteInPlace(content, kOpen.substr(0, kOpen.size() - 2),
                               std::string_view(*rest).substr(kOpen.size()));
      return api::Any::WithJSON(std::move(*r), std::move(content));
    }
    // Puts the text back before the ordinary path writes the record. Without this line the reply
    // would be well formed but hold no output.
    r->Content = std::move(content);
  }
  auto text = base::json::Marshal(*r);
  // When the record cannot be written as JSON, the value is passed on without a text instead of
  // being turned into an error here.
  if (!text) return api::Any(std::move(*r));
  return api::Any::WithJSON(std::move(*r), std::move(*text));
}

// Makes the whole public description of the block: each method with its schemas and handler, and
// each event with its payload. The names and texts are what clients see, so renaming one changes
// the API.
api::Compiled<Block*> Build() {
  // An action is attached to its method with WithActions further down. Its Name repeats the
  // method's name here, as it does for clear.
  api::ActionSpec reset{.Name = "reset",
                        .Title = "Reset Terminal",
                        .Description = "Return the terminal to its starting state and clear the screen and scrollback.",
                        .Category = "Pane",
                        .Keywords = "terminal reset clear scrollback emulator can ris"};
  api::ActionSpec clear{.Name = "clear",
                        .Title = "Clear Terminal",
                        .Description = "Clear the screen and scrollback, keeping the current line.",
                        .Category = "Pane",
                        .Keywords = "terminal clear screen scrollback erase cmd+k ctrl+l"};
  api::Spec<Block*> spec;
  // The row for format is built with api::Method directly, not with M. Its handler returns an
  // api::Any with ready-made JSON, while the schema given for clients is still that of FormatResp,
  // so FormatAnswer must keep writing exactly that shape.
  spec.Methods = {
      M<WriteReq, WriteResp>("write",
                             "Type text into the terminal as if the user had typed it. The call returns once the text "
                             "is queued, without waiting for the program to read it.",
                             Plain<WriteReq>(), Plain<WriteResp>(), &Block::writeAPI),
      api::Method<Block*, FormatReq, api::Any>(
          "format", "Get the screen and scrollback as plain text, HTML, or escape sequences.", Plain<FormatReq>(),
          Plain<FormatResp>(), [](Block* b, const base::Context& ctx, FormatReq req) -> base::Result<api::Any> {
            return FormatAnswer(ctx, b->formatAPI(ctx, std::move(req)));
          }),
      M<TitleReq, TitleResp>("title", "Get the terminal's title and the process that set it.", Plain<TitleReq>(),
                             Plain<TitleResp>(), &Block::titleAPI),
      M<PwdReq, PwdResp>("pwd",
                         "Get the working directory that a program in the terminal last reported. To find where each "
                         "process actually is, call process instead.",
                         Plain<PwdReq>(), Plain<PwdResp>(), &Block::pwdAPI),
      M<ResizeReq, ResizeResp>("resize",
                               "Request a terminal size in columns and rows. It applies at once if the caller owns the "
                               "block or no client does, and otherwise when the caller becomes the owner.",
                               Plain<ResizeReq>(), Plain<ResizeResp>(), &Block::resizeAPI),
      M<SizeReq, SizeResp>("size", "Get the terminal's size, its owner, and the size each client last requested.",
                           Plain<SizeReq>(), api::SchemaOf<SizeResp>(SizeRules()), &Block::sizeAPI),
      M<ThemeColors, SetThemeResp>("set_theme",
                                   "Replace the terminal's default colors. As with resize, they apply at once if the "
                                   "caller owns the block or no client does, and otherwise when the caller becomes "
                                   "the owner.",
                                   Plain<ThemeColors>(), Plain<SetThemeResp>(), &Block::setThemeAPI),
      M<ResetReq, ResetResp>("reset",
                             "Reset the terminal to its starting state and clear the screen and scrollback. The "
                             "program keeps running, and the size and default colors stay the same.",
                             Plain<ResetReq>(), Plain<ResetResp>(), &Block::resetAPI)
          .WithActions({reset}),
      M<ClearReq, ClearResp>("clear",
                             "Clear the screen and scrollback, keeping the current line at the top. It changes nothing "
                             "while a full-screen program, such as an editor, is running.",
                             Plain<ClearReq>(), Plain<ClearResp>(), &Block::clearAPI)
          .WithActions({clear}),
      M<ProcessReq, ProcessResp>("process", "Get the processes running in the terminal and how its program exited.",
                                 Plain<ProcessReq>(), Plain<ProcessResp>(), &Block::processAPI),
      M<ListDirReq, ListDirResp>(
          "list_dir",
          "List the subdirectories of a directory, and optionally its files. A relative path or ~ is resolved the way "
          "a program in the terminal would resolve it. On Windows, the path of a file URL such as /C:/x is accepted as "
          "well.",
          Plain<ListDirReq>(), Plain<ListDirResp>(), &Block::listDirAPI),
      M<ClipboardReadReq, ClipboardReadResp>(
          "clipboard_read",
          "Read text that a program in the terminal copied to the clipboard. The server keeps each copy for about a "
          "minute, so a client can read text too large to send in an event.",
          Plain<ClipboardReadReq>(), Plain<ClipboardReadResp>(), &Block::clipboardReadAPI),
      M<BlobReadReq, BlobReadResp>(
          "blob_read",
          "Read a result that was too large for one reply or event, such as the output of format with max_bytes set, "
          "or a selection_copied event without text. The server keeps each result for about five minutes.",
          Plain<BlobReadReq>(), Plain<BlobReadResp>(), &Block::blobReadAPI),
      M<ProgramStatusReq, ProgramStatusResp>(
          "program_status",
          "List the status that programs in the terminal have reported. Programs report a status, such as working or "
          "blocked, with OSC 7501 escape sequences.",
          Plain<ProgramStatusReq>(), api::SchemaOf<ProgramStatusResp>(ProgramStatusRules()),
          &Block::programStatusAPI),
      M<ProgramResumeRecordsReq, ProgramResumeRecordsResp>(
          "program_resume_records",
          "List the commands that programs in the terminal reported with OSC 7577 for starting them again after a "
          "restart. The record a restart would use is marked chosen. A trusted record also lists the environment "
          "variables a restart would set. Commands and variables can hold secrets, such as a token passed as a flag. "
          "It doesn't wake an idle terminal. To follow changes, call it once and then follow the "
          "program_resume_changed event.",
          Plain<ProgramResumeRecordsReq>(), api::SchemaOf<ProgramResumeRecordsResp>(ProgramResumeRules()),
          &Block::programResumeRecordsAPI),
      M<InputModeReq, InputModeResp>("input_mode",
                                     "Get how the terminal handles typed input, such as whether it is echoed. On "
                                     "Windows the call fails with not_found.",
                                     Plain<InputModeReq>(), Plain<InputModeResp>(), &Block::inputModeAPI),
      M<ModesReq, ModesResp>(
          "modes",
          "List the terminal modes that programs can turn on, such as the alternate screen, bracketed paste, and "
          "mouse reporting, with each mode's name, number, and whether it is on. It doesn't wake an idle terminal.",
          Plain<ModesReq>(), Plain<ModesResp>(), &Block::modesAPI),
      M<PortsReq, PortsResp>(
          "ports",
          "List the TCP ports that programs in the terminal are listening on, such as a development server's, with "
          "each port's address and the process that holds it. status is 'partial' when some processes couldn't be "
          "looked at, so a port missing from a partial reply may still be open. A truncated reply has an id, and "
          "blob_read with that id returns the whole list. It doesn't wake an idle terminal. To follow changes, call it "
          "once and then follow the ports_changed event.",
          Plain<PortsReq>(), api::SchemaOf<PortsResp>(PortsRules()), &Block::portsAPI),
      M<UploadBeginReq, sdk::apitypes::DataConnectOutput>(
          "upload_begin",
          "Reserve a file to upload to the terminal's machine, such as one the user dropped on the terminal, and get a "
          "ticket for the jov.data.bytes.v1 data stream that carries its bytes. Once every file of the batch has "
          "arrived, the terminal types their paths as if the user had pasted them.",
          Plain<UploadBeginReq>(), api::SchemaOf<sdk::apitypes::DataConnectOutput>(TicketRules()),
          &Block::uploadBeginAPI),
      M<DownloadBeginReq, DownloadBeginResp>(
          "download_begin",
          "Open a file on the terminal's machine for download, and get a ticket for the jov.data.bytes.v1 data stream "
          "that carries its bytes from the terminal. A relative path is relative to the working directory of the "
          "terminal's foreground process. On Windows, the path of a file URL such as /C:/x is accepted as well. Only "
          "regular files can be downloaded.",
          Plain<DownloadBeginReq>(), api::SchemaOf<DownloadBeginResp>(TicketRules()), &Block::downloadBeginAPI),
  };
  // Events have no handler, only a payload schema. Records that need special rules use the same
  // builder as the method that returns them, which keeps the event and the reply in step.
  spec.Events = {
      Ev<ChildExited>("child_exited", Plain<ChildExited>(),
                      "Sent when the terminal's program exits, after the events for its last output. If the terminal "
                      "is set to close when its program exits, it closes after this event."),
      Ev<TitleChanged>("title_changed", Plain<TitleChanged>(),
                       "Sent when a program in the terminal changes the terminal's title. When the title changes many "
                       "times in quick succession, some changes are skipped, but the newest title is always sent."),
      Ev<ProcessChanged>("process_changed", Plain<ProcessChanged>(),
                         "Sent when the terminal's foreground process changes, including when that process moves to "
                         "another directory. It is also sent when the program starts and each time a client starts "
                         "receiving the terminal's output, even if nothing changed."),
      Ev<PortsResp>("ports_changed", api::SchemaOf<PortsResp>(PortsRules()),
                    "Sent when the TCP ports that programs in the terminal listen on change, such as when a "
                    "development server starts or stops. It carries the whole list, the same reply the ports method "
                    "gives, so replace the list you have. The server looks in the background, so a change can take "
                    "from a second to a few minutes to arrive, and it sends at most one event a second for each "
                    "terminal. It is also sent once when the terminal's program exits, if the last event listed "
                    "ports."),
      Ev<SizeChanged>("size_changed", Plain<SizeChanged>(),
                      "Sent when the terminal's size changes, either because a client called resize or because a new "
                      "owner's size was applied."),
      Ev<SelectionCopied>("selection_copied", Plain<SelectionCopied>(),
                          "Sent when the user finishes selecting text in the terminal with the mouse, so the client "
                          "can put the text on the user's clipboard. A large selection is not included in the event. "
                          "Read it with blob_read instead."),
      Ev<URLClicked>("url_clicked", Plain<URLClicked>(),
                     "Sent when the user clicks a link that a program printed in the terminal. The server never opens "
                     "the link. The client decides what to do with it, such as opening it in a browser."),
      Ev<Bell>("bell", Plain<Bell>(),
               "Sent when a program in the terminal rings the bell. Bells that ring in quick succession can arrive as "
               "one event."),
      Ev<ClipboardWritten>("clipboard_written", Plain<ClipboardWritten>(),
                           "Sent when a program in the terminal copies text to the clipboard with OSC 52. The server "
                           "may run on another machine, so only the client can put the text on the user's clipboard. "
                           "When a program copies many times in quick succession, some copies are skipped, but the "
                           "newest is always sent."),
      Ev<PwdChanged>("pwd_changed", Plain<PwdChanged>(),
                     "Sent when a program in the terminal reports a new working directory, as a shell usually does "
                     "after cd. Jov doesn't check the directory. When it changes many times in quick succession, some "
                     "changes are skipped, but the newest is always sent."),
      Ev<DesktopNotification>("desktop_notification", Plain<DesktopNotification>(),
                              "Sent when a program in the terminal asks to show a desktop notification, with OSC 9 or "
                              "OSC 777. The client decides whether and how to show it."),
      Ev<ProgressReport>("progress_report", Plain<ProgressReport>(),
                         "Sent when a program in the terminal reports its progress with OSC 9;4, which a client can "
                         "show as a progress bar. When reports arrive in quick succession, some are skipped, but the "
                         "newest is always sent."),
      Ev<ProgramStatusChanged>("program_status_changed", api::SchemaOf<ProgramStatusChanged>(ProgramStatusRules()),
                               "Sent when a program in the terminal reports its status with OSC 7501. Each report "
                               "creates or replaces one record, and the event holds the whole new record. It is sent "
                               "for every report, even one that changes only updated_at."),
      Ev<ProgramStatusRemoved>("program_status_removed", api::SchemaOf<ProgramStatusRemoved>(ProgramStatusRules()),
                               "Sent when program status records are removed. One event lists every record removed at "
                               "the same time for the same reason."),
      Ev<ProgramResumeChanged>("program_resume_changed", api::SchemaOf<ProgramResumeChanged>(ProgramResumeRules()),
                               "Sent when the terminal's Program Resume records change, such as when a program "
                               "reports with OSC 7577 how to start it again. It holds the whole list, so replace the "
                               "list you have, whatever the reason. It leaves out each record's command and "
                               "environment variables, which can hold secrets. Call program_resume_records to read "
                               "them."),
  };
  return api::MustCompile(spec);
}

}  // namespace

// Compiled at its first use (the first terminal block or API description),
// not at program start: a command that makes no block never pays for the
// schemas. The package's tests compile it, so a faulty declaration still
// fails before it ships.
const api::Compiled<Block*>& MethodTable() {
  // The first caller builds the table, and others arriving meanwhile wait for it. It is held by a
  // pointer that is never deleted, so no destructor runs at exit and the returned reference stays
  // valid to the very end of the process.
  static const api::Compiled<Block*>* table = new api::Compiled<Block*>(Build());
  return *table;
}

// ---- Plain methods ----

base::Result<WriteResp> Block::writeAPI(const base::Context&, WriteReq req) {
  // Declared outside the callback because the callback can return only an error. The context is
  // not consulted here, unlike in the methods below, so a call already cancelled still writes its
  // text.
  size_t queued = 0;
  base::Error err = term_->Lock([&](term::Terminal& t) -> base::Error {
    // Empty text counts as a success with 0 bytes queued, without calling Write. The foreground
    // check below is still scheduled.
    if (req.Data.empty()) return {};
    auto n = t.Write(req.Data);
    if (!n) return n.error();
    queued = *n;
    // A partial write is an error, so a successful reply always reports the full length of the
    // text. If 6 of 10 bytes were queued, the caller gets "writing to terminal: short write" and
    // is not told about the 6.
    if (queued < req.Data.size()) return base::New("short write");
    return {};
  });
  if (err) return base::Unexpected(base::Errorf("writing to terminal: {}", err));
  // Reached only when the write succeeded, and after Lock has returned, so it does not run inside
  // the callback.
  scheduleForegroundCheck();
  return WriteResp{int64_t(queued)};
}

base::Result<TitleResp> Block::titleAPI(const base::Context& ctx, TitleReq) {
  // A call that was cancelled or ran out of time before it got here returns the context's error
  // without touching the terminal.
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  TitleResp resp;
  base::Error err = term_->Peek([&](const std::string& title, const std::string&) {
    resp.Title = title;
    // ownersMu_ is taken inside the Peek callback, here and in pwdAPI. Code that called Peek while
    // holding ownersMu_ would nest the two in the opposite order.
    std::lock_guard lock(ownersMu_);
    // The owner is recorded apart from the title, so it is reported only if it was recorded for
    // this very title. If the record says "vim" and the title is now "bash", the reply has the
    // title "bash" and leaves Owner at its default.
    if (owners_.title.value == title) resp.Owner = owners_.title.owner;
  });
  if (err) return base::Unexpected(base::Errorf("reading terminal title: {}", err));
  return resp;
}

base::Result<PwdResp> Block::pwdAPI(const base::Context& ctx, PwdReq) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  PwdResp resp;
  base::Error err = term_->Peek([&](const std::string&, const std::string& pwd) {
    resp.Pwd = pwd;
    std::lock_guard lock(ownersMu_);
    // The same rule as for the title: an owner recorded for another directory is left out, so the
    // reply never pairs a directory with the process that reported a different one.
    if (owners_.pwd.value == pwd) resp.Owner = owners_.pwd.owner;
  });
  if (err) return base::Unexpected(base::Errorf("reading terminal working directory: {}", err));
  return resp;
}

base::Result<InputModeResp> Block::inputModeAPI(const base::Context& ctx, InputModeReq) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  auto mode = term_->InputMode();
  if (!mode) return base::Unexpected(base::Errorf("reading terminal input mode: {}", mode.error()));
  // Filled by position, so the order here has to follow the order of the fields in InputModeResp.
  // If all three are flags, swapping two of them would still compile.
  return InputModeResp{mode->Echo, mode->Canonical, mode->Signals};
}

base::Result<ModesResp> Block::modesAPI(const base::Context& ctx, ModesReq) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  auto state = term_->PeekModes();
  if (!state) return base::Unexpected(base::Errorf("reading terminal modes: {}", state.error()));
  ModesResp resp;
  // Any screen other than the alternate one is reported as "primary".
  resp.Screen = state->Screen == term::emu::Screens::kAlternate ? "alternate" : "primary";
  resp.Modes.reserve(term::emu::kModeTable.size());
  // The index has two uses: it picks the row of the mode table and it is the mode's position in
  // the state's set. Going through the rows in another order, or skipping some, must keep the
  // original index for has().
  for (size_t i = 0; i < term::emu::kModeTable.size(); ++i) {
    const auto& row = term::emu::kModeTable[i];
    // Also filled by position: name, number, whether it is an ANSI mode, whether it is on now, and
    // whether it is on by default. Every row is listed, including modes that are off.
    resp.Modes.push_back(Mode{std::string(row.name), row.number, row.kind == term::emu::ModeKind::kAnsi,
                              state->Modes.has(unsigned(i)), row.on_by_default});
  }
  return resp;
}

base::Result<ResetResp> Block::resetAPI(const base::Context& ctx, ResetReq) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  // The error is true only on failure. Success carries no data, so the reply is an empty record.
  if (base::Error err = term_->Reset()) return base::Unexpected(base::Errorf("resetting terminal: {}", err));
  return ResetResp{};
}

base::Result<ClearResp> Block::clearAPI(const base::Context& ctx, ClearReq) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  if (base::Error err = term_->Clear()) return base::Unexpected(base::Errorf("clearing terminal: {}", err));
  return ClearResp{};
}

base::Result<ProcessResp> Block::processAPI(const base::Context& ctx, ProcessReq) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  ProcessResp resp;
  // Nothing is loaded until an exit has been recorded, and LastExit then keeps its default. It is
  // read before the child is looked at, so the reply can report an exit even when no process is
  // running.
  if (auto last = lastExit_.Load()) resp.LastExit = *last;
  resp.Home = s_.home;
  if (resp.Home.empty()) {
    // Falls back to the home directory in this process's own environment. getenv returns null for
    // an unset variable, and assigning null to a string is undefined, hence the test; Home then
    // stays empty.
    if (const char* h = std::getenv("HOME")) resp.Home = h;
  }
  // Read once and kept, so that the test for 0, the description and the comparison with the
  // foreground command all speak of the same process.
  const int child = term_->ChildPID();
  // With no child there is nothing to describe, and the reply holds only LastExit and Home. This
  // is a normal answer, not an error.
  if (child == 0) return resp;
  resp.Child = DescribeProcess(child);
  auto cmd = FindCommand(ForegroundOf(*term_));
  // The child is known but no foreground command was found. The reply then has Child filled, with
  // Foreground and Ancestors left at their defaults.
  if (!cmd) return resp;
  // When the terminal's own program is in front, such as a shell at its prompt, its description is
  // copied instead of being made a second time. The two fields then agree exactly, and there are
  // no ancestors to list.
  if (int(cmd->pid) == child) {
    resp.Foreground = resp.Child;
    return resp;
  }
  resp.Foreground = DescribeProcess(int(cmd->pid));
  // Only this path fills Ancestors. With child 100 and foreground command 300, the search starts
  // from 300 and is given 100 along with the description already made for it.
  resp.Ancestors = DescribeAncestors(int(cmd->pid), child, resp.Child);
  return resp;
}

base::Result<BlobReadResp> Block::blobReadAPI(const base::Context& ctx, BlobReadReq req) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  // An id of 0 reads the newest result, and max_bytes of 0 gives a part of the default size: 49152
  // bytes of plain letters when more are stored. The last argument is the noun used in errors, as
  // in "not found: result 999".
  return ReadBlob(resultSpool(), req.Id, req.Offset, req.MaxBytes, "result");
}

base::Result<ProgramResumeRecordsResp> Block::programResumeRecordsAPI(const base::Context& ctx,
                                                                      ProgramResumeRecordsReq) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  // The list becomes the reply's first field. An empty list is a normal answer.
  return ProgramResumeRecordsResp{programResumeRecordList()};
}

}  // namespace blocks::terminal
