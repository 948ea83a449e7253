// The typed JSON reader and writer on two typical control messages (a
// request of about 300 bytes and an event of about 2 KB), next to a DOM
// parse and serialize of the same text with Boost.JSON; and a string
// written as JSON, appended and in its own storage, short and as long as a
// capture, plain, with a capture's share of escapes and in UTF-8.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "base/json/json.h"
#include "base/json/lexical.h"
#include "base/json/pieces.h"

namespace {

namespace json = base::json;

// The args object nested in Request. repeat is optional, so an unset count stays distinct from a
// count of zero.
struct WriteArgs {
  std::string block_id;
  std::string data;
  std::optional<int32_t> repeat;
  bool paste = false;
  JOV_JSON_FIELDS(field(&WriteArgs::block_id, "block_id"), field(&WriteArgs::data, "data"),
                  field(&WriteArgs::repeat, "repeat", omitempty), field(&WriteArgs::paste, "paste", omitempty))
};

// Reading or writing one of these goes down into WriteArgs through args. RequestText sets both
// omitempty strings here, so they are part of the measured text.
struct Request {
  std::string type;
  std::string id;
  std::string method;
  std::string session_id;
  WriteArgs args;
  std::string idempotency_key;
  JOV_JSON_FIELDS(field(&Request::type, "type"), field(&Request::id, "id"), field(&Request::method, "method"),
                  field(&Request::session_id, "session_id", omitempty), field(&Request::args, "args"),
                  field(&Request::idempotency_key, "idempotency_key", omitempty))
};

// The innermost and most repeated record of the event. It mixes strings, doubles, a flag and
// integers, so most of the event's cost comes from here.
struct Pane {
  std::string block_id;
  std::string creator;
  std::string title;
  std::string cwd;
  std::array<double, 4> rect{};
  bool focused = false;
  uint32_t cols = 0, rows = 0;
  JOV_JSON_FIELDS(field(&Pane::block_id, "block_id"), field(&Pane::creator, "creator"),
                  field(&Pane::title, "title", omitempty), field(&Pane::cwd, "cwd", omitempty),
                  field(&Pane::rect, "rect"), field(&Pane::focused, "focused", omitempty), field(&Pane::cols, "cols"),
                  field(&Pane::rows, "rows"))
};

struct WindowView {
  std::string id;
  std::string label;
  bool zoomed = false;
  std::vector<Pane> panes;
  JOV_JSON_FIELDS(field(&WindowView::id, "id"), field(&WindowView::label, "label", omitempty),
                  field(&WindowView::zoomed, "zoomed", omitempty), field(&WindowView::panes, "panes"))
};

// labels is a std::map, so its keys are written in sorted order and the text does not depend on
// the order of insertion.
struct ViewPayload {
  uint64_t revision = 0;
  std::string active_window;
  std::vector<WindowView> windows;
  std::map<std::string, std::string> labels;
  JOV_JSON_FIELDS(field(&ViewPayload::revision, "revision"), field(&ViewPayload::active_window, "active_window"),
                  field(&ViewPayload::windows, "windows"), field(&ViewPayload::labels, "labels", omitempty))
};

struct EventBody {
  std::string name;
  std::string session_id;
  std::string at;
  ViewPayload payload;
  JOV_JSON_FIELDS(field(&EventBody::name, "name"), field(&EventBody::session_id, "session_id"),
                  field(&EventBody::at, "at"), field(&EventBody::payload, "payload"))
};

// The outermost event type. Records nest five deep from here: EventMsg, EventBody, ViewPayload,
// WindowView, Pane.
struct EventMsg {
  std::string type;
  uint64_t seq = 0;
  EventBody event;
  JOV_JSON_FIELDS(field(&EventMsg::type, "type"), field(&EventMsg::seq, "seq"), field(&EventMsg::event, "event"))
};

// Marshals the same type that the typed rows later read, so the field names in the text match the
// reader by construction. A field added to Request has to be set here if it is to be measured.
std::string RequestText() {
  Request r;
  r.type = "request";
  r.id = "req-000000042";
  r.method = "com.brindlewharf.terminal.write";
  r.session_id = "session:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  r.args.block_id = "block:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  // The closing carriage return is the one character in this text that JSON requires to be
  // escaped, so the request also takes the escape path once.
  r.args.data = "git log --oneline --graph --decorate | head -n 40\r";
  r.args.repeat = 1;
  r.idempotency_key = "idem-6f1c2a9e-1d44-4c3b-9d2a-5e6f7a8b9c0d";
  return *json::Marshal(r);
}

// Two windows of four panes each make eight Pane records, which give the text its size. Changing
// either loop count changes what all the BM_Event rows measure.
std::string EventText() {
  EventMsg e;
  e.type = "event";
  e.seq = 918273;
  e.event.name = "session.view_changed";
  e.event.session_id = "session:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  e.event.at = "2024-05-01T10:20:30.123456789Z";
  e.event.payload.revision = 4711;
  e.event.payload.active_window = "window:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60";
  for (int w = 0; w < 2; ++w) {
    WindowView win;
    // The ids end in 60 and 61, so the first window is the one active_window names.
    win.id = "window:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a6" + std::to_string(w);
    win.label = w ? "logs" : "editor";
    for (int p = 0; p < 4; ++p) {
      Pane pane;
      // The last two digits are window and pane, from 4b00 to 4b13, so no id repeats. The build
      // label below points at 4b00, the first pane.
      pane.block_id = "block:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b" + std::to_string(w) + std::to_string(p);
      pane.creator = "com.brindlewharf.terminal";
      // The dash in the title is not ASCII, so each pane also has a string with a multi-byte
      // character.
      pane.title = "vim src/session/window.cpp — jov";
      pane.cwd = "/home/user/src/jov/session";
      // Tiles the window in quarters. p / 2 is integer division: p = 1 gives x 0.5 and y 0, p = 2
      // gives x 0 and y 0.5.
      pane.rect = {0.5 * (p % 2), 0.5 * (p / 2), 0.5, 0.5};
      pane.focused = p == 0;
      pane.cols = 120;
      pane.rows = 40;
      win.panes.push_back(pane);
    }
    e.event.payload.windows.push_back(win);
  }
  e.event.payload.labels = {{"build", "block:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b00"}};
  return *json::Marshal(e);
}

// Measures a full round trip. The value is new in each round, so its construction and destruction
// are timed too, while out keeps its capacity through clear(). Text is counted once per round
// although it is both read and written, the same count BoostParseSerialize uses.
template <class T>
void TypedReadWrite(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    T v;
    // Unmarshal returns an error that tests true on failure, hence the test without a negation.
    if (json::Unmarshal(text, v)) state.SkipWithError("read failed");
    out.clear();
    json::Writer w(out);
    w.write(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

template <class T>
void TypedRead(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    T v;
    if (json::Unmarshal(text, v)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The text is read once before the loop, so only writing is timed. The rate is based on the size
// of that text, not on out.
template <class T>
void TypedWrite(benchmark::State& state, const std::string& text) {
  T v;
  if (json::Unmarshal(text, v)) state.SkipWithError("read failed");
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::Writer w(out);
    w.write(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The untyped counterpart of TypedReadWrite, through a generic value. It makes a new string each
// round instead of reusing one. Dereferencing the parse result relies on valid JSON, and both
// callers pass text that Marshal wrote.
void ValueReadWrite(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = json::Parse(text);
    auto s = json::Write(*v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BoostParseSerialize(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    std::string s = boost::json::serialize(v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Both texts are built during static initialisation, before main, so making them is in no timing.
const std::string kRequest = RequestText();
const std::string kEvent = EventText();

// Each wrapper fixes a type and a text, giving BENCHMARK a plain function to register. Rows on the
// same text count the same bytes per round, so their rates compare directly.
void BM_RequestTypedReadWrite(benchmark::State& s) { TypedReadWrite<Request>(s, kRequest); }
void BM_RequestBoostParseSerialize(benchmark::State& s) { BoostParseSerialize(s, kRequest); }
void BM_RequestTypedRead(benchmark::State& s) { TypedRead<Request>(s, kRequest); }
void BM_RequestTypedWrite(benchmark::State& s) { TypedWrite<Request>(s, kRequest); }
void BM_RequestValueReadWrite(benchmark::State& s) { ValueReadWrite(s, kRequest); }
void BM_EventTypedReadWrite(benchmark::State& s) { TypedReadWrite<EventMsg>(s, kEvent); }
void BM_EventBoostParseSerialize(benchmark::State& s) { BoostParseSerialize(s, kEvent); }
void BM_EventTypedRead(benchmark::State& s) { TypedRead<EventMsg>(s, kEvent); }
void BM_EventTypedWrite(benchmark::State& s) { TypedWrite<EventMsg>(s, kEvent); }
void BM_EventValueReadWrite(benchmark::State& s) { ValueReadWrite(s, kEvent); }

// Text of about n bytes: "plain" printable ASCII, "capture" lines of a
// coloured listing with a newline, a colour change or a quote every dozen
// bytes or so, "utf8" words with two- and three-byte characters.
std::string StringText(std::string_view kind, size_t n) {
  static const char* kWords[] = {"alpha", "build", "cargo", "delta", "event", "frame", "gamma", "hotel"};
  // The last literal is split because a hex escape takes every hex digit after it: \x9f followed
  // directly by e would be read as one longer escape.
  static const char* kWide[] = {"caf\xc3\xa9", "na\xc3\xafve", "\xe6\x97\xa5\xe6\x9c\xac", "stra\xc3\x9f" "e"};
  std::string out;
  // i counts words, not bytes. The loop may run past n, and the resize below cuts the excess: for
  // plain and 64, eleven six-byte words make 66 bytes.
  for (size_t i = 0; out.size() < n; i++) {
    if (kind == "plain") {
      out += kWords[i % 8];
      out += ' ';
    } else if (kind == "capture") {
      // Every third word starts with a colour change, using codes 30 to 37.
      if (i % 3 == 0) out += "\x1b[3" + std::to_string(i % 8) + "m";
      out += kWords[i % 8];
      out += i % 7 == 0 ? "\"" : " ";
      // Ends a line after each ninth word, with a colour reset before the newline.
      if (i % 9 == 8) out += "\x1b[0m\n";
    } else {
      out += kWide[i % 4];
      out += ' ';
    }
  }
  out.resize(n);
  // A cut inside a character would be written as U+FFFD; keep whole ones.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
  // The loop above stops at ASCII or at a lead byte, and a lead byte goes as well, whether or not
  // its character was complete. The result can thus be up to three bytes shorter than n, so
  // callers count text.size().
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xc0) out.pop_back();
  return out;
}

// The rate counts unquoted input bytes. Escapes lengthen the output without raising that count.
void BM_AppendQuoted(benchmark::State& state, std::string_view kind, size_t n) {
  const std::string text = StringText(kind, n);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::internal::AppendQuoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Each round first copies the text back into the string's own room, which
// the written text took over.
void BM_QuoteInPlace(benchmark::State& state, std::string_view kind, size_t n) {
  const std::string text = StringText(kind, n);
  std::string s;
  for (auto _ : state) {
    // This copy is timed along with the quoting, so the rate covers both.
    s.assign(text);
    // The two literals with the quoted text between them form one complete object.
    json::QuoteInPlace(s, "{\"content\":", ",\"lines\":24}");
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The 64-byte rows mainly show the fixed cost of a call, the 1 MiB rows the cost per byte.
BENCHMARK_CAPTURE(BM_AppendQuoted, plain_64, "plain", 64);
BENCHMARK_CAPTURE(BM_AppendQuoted, capture_64, "capture", 64);
BENCHMARK_CAPTURE(BM_AppendQuoted, plain_1M, "plain", 1 << 20);
BENCHMARK_CAPTURE(BM_AppendQuoted, capture_1M, "capture", 1 << 20);
BENCHMARK_CAPTURE(BM_AppendQuoted, utf8_1M, "utf8", 1 << 20);
BENCHMARK_CAPTURE(BM_QuoteInPlace, plain_64, "plain", 64);
BENCHMARK_CAPTURE(BM_QuoteInPlace, capture_64, "capture", 64);
BENCHMARK_CAPTURE(BM_QuoteInPlace, plain_1M, "plain", 1 << 20);
BENCHMARK_CAPTURE(BM_QuoteInPlace, capture_1M, "capture", 1 << 20);
BENCHMARK_CAPTURE(BM_QuoteInPlace, utf8_1M, "utf8", 1 << 20);

BENCHMARK(BM_RequestTypedReadWrite);
BENCHMARK(BM_RequestBoostParseSerialize);
BENCHMARK(BM_RequestTypedRead);
BENCHMARK(BM_RequestTypedWrite);
BENCHMARK(BM_RequestValueReadWrite);
BENCHMARK(BM_EventTypedReadWrite);
BENCHMARK(BM_EventBoostParseSerialize);
BENCHMARK(BM_EventTypedRead);
BENCHMARK(BM_EventTypedWrite);
BENCHMARK(BM_EventValueReadWrite);

}  // namespace

BENCHMARK_MAIN();
