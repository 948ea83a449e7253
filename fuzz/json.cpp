// The JSON reader and writer against each other and against the scanners.
//
// The input is one JSON text, or anything. Checked:
//   - syntax: the reader, the scanner's skipper (through its object lookups)
//     and Walk accept exactly the same texts; Walk also refuses invalid
//     UTF-8, which the reader turns into U+FFFD unless told to refuse it
//     too, and then accepts what Walk accepts;
//   - generic values: Parse(Write(v)) == v, the written text is stable, the
//     tree Walk reports is the tree Parse builds, and the writer's compaction
//     of a raw value keeps the value;
//   - records: a text that decodes into an event envelope, a control message
//     or a time writes back to bytes that decode and write back to the same
//     bytes;
//   - numbers: the input's first bytes taken as a double, a float, and 64-bit
//     integers are written in a form that reads back as exactly that number;
//   - long strings: a string read a piece at a time, cut anywhere the cutter
//     allows, joins to the string read whole, and fails where it fails;
//   - checked text: a text the reader accepts is read alike by a reader told
//     it was checked (raw values, where each ends, records and their errors).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/json/pieces.h"
#include "base/text/utf8.h"
#include "base/time.h"
#include "fuzz/oracle.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/jsonscan/walk.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/events.h"

namespace {

using base::json::Value;
using fuzz::Show;

namespace jsonscan = internal::jsonscan;

bool ReaderAccepts(std::string_view text, bool refuse_invalid_utf8 = false) {
  base::json::Reader r(text);
  r.refuse_invalid_utf8(refuse_invalid_utf8);
  if (base::Error err = r.skip()) return false;
  return !r.finish();
}

// The deepest bracket nesting outside strings; for texts that are not JSON
// only a rough figure, which is all it is used for.
int BracketDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The scanner's verdict on a text, through its public lookups: an object
// directly, any other value as a member of one. Nothing when the wrapping
// decides (a value nested as deep as the bound, less the wrapper's level).
std::optional<bool> ScannerAccepts(std::string_view text) {
  const std::string_view trimmed = base::json::TrimJSONSpace(text);
  if (!trimmed.empty() && trimmed.front() == '{') return jsonscan::TopLevelFields(text, {});
  if (BracketDepth(text) >= jsonscan::kMaxDepth) return std::nullopt;
  // The value must come back whole, as the one member: a text such as
  // `1,"k":2` also makes a valid object once wrapped.
  std::string wrapped = "{\"k\":";
  const size_t at = wrapped.size();
  wrapped += text;
  wrapped += '}';
  auto v = jsonscan::TopLevelValue(wrapped, "k");
  if (!v) return false;
  const size_t lead = size_t(trimmed.data() - text.data());
  return v->data() == wrapped.data() + at + lead && v->size() == trimmed.size();
}

// Builds a Value from Walk's events, with Parse's rules for repeated names.
struct TreeBuilder {
  struct Open {
    Value value;
    std::string key;  // the pending member name of an object
  };
  std::vector<Open> stack;
  std::optional<Value> result;
  bool number_out_of_range = false;

  bool put(Value v) {
    if (stack.empty()) {
      result = std::move(v);
      return true;
    }
    Open& top = stack.back();
    if (top.value.is_array()) {
      top.value.as_array().push_back(std::move(v));
    } else {
      top.value.set(std::move(top.key), std::move(v));
      top.key.clear();
    }
    return true;
  }
  bool VisitNull() { return put(Value()); }
  bool VisitBool(bool b) { return put(Value(b)); }
  bool VisitNumber(std::string_view text) {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    FUZZ_CHECK(ec == std::errc() || ec == std::errc::result_out_of_range, "Walk gave number {}", Show(text));
    FUZZ_CHECK(end == text.data() + text.size(), "Walk gave number {}", Show(text));
    // from_chars reports an underflow as out of range too; only an overflow
    // is one the reader refuses.
    if (ec == std::errc::result_out_of_range) number_out_of_range = true;
    return put(Value(d));
  }
  bool VisitString(std::string s) { return put(Value(std::move(s))); }
  bool VisitObjectStart() {
    stack.push_back({Value(Value::Object{}), {}});
    return true;
  }
  bool VisitObjectKey(std::string key) {
    stack.back().key = std::move(key);
    return true;
  }
  bool VisitArrayStart() {
    stack.push_back({Value(Value::Array{}), {}});
    return true;
  }
  bool end() {
    Value v = std::move(stack.back().value);
    stack.pop_back();
    return put(std::move(v));
  }
  bool VisitObjectEnd() { return end(); }
  bool VisitArrayEnd() { return end(); }
};

void CheckSyntaxAgreement(std::string_view text) {
  const bool reader = ReaderAccepts(text);
  if (auto scanner = ScannerAccepts(text)) {
    FUZZ_CHECK(*scanner == reader, "the reader {} and the scanner {} {}", reader ? "accepts" : "refuses",
               *scanner ? "accepts" : "refuses", Show(text));
  }
  TreeBuilder tree;
  const bool walk = jsonscan::Walk(text, tree);
  const bool valid_utf8 = base::ValidString(text);
  FUZZ_CHECK(walk == (reader && valid_utf8), "the reader {} and Walk {} {} (valid UTF-8: {})",
             reader ? "accepts" : "refuses", walk ? "accepts" : "refuses", Show(text), valid_utf8);
  const bool refusing = ReaderAccepts(text, true);
  FUZZ_CHECK(refusing == walk, "the reader refusing invalid UTF-8 {} and Walk {} {}",
             refusing ? "accepts" : "refuses", walk ? "accepts" : "refuses", Show(text));

  auto parsed = base::json::Parse(text);
  if (!parsed) {
    // Well-formed text fails to parse only on a number outside float64.
    FUZZ_CHECK(!reader || !base::As<base::json::SyntaxError>(parsed.error()),
               "the reader accepts {} but Parse reports a syntax error: {}", Show(text), parsed.error());
    return;
  }
  FUZZ_CHECK(reader, "Parse accepts {} but the reader refuses it", Show(text));
  const Value& v = *parsed;

  auto w1 = base::json::Write(v);
  FUZZ_CHECK(w1.has_value(), "cannot write the value of {}: {}", Show(text), w1.error());
  auto again = base::json::Parse(*w1);
  FUZZ_CHECK(again.has_value(), "cannot parse the written {}: {}", Show(*w1), again.error());
  FUZZ_CHECK(*again == v, "Parse(Write(v)) != v for {}: written {}", Show(text), Show(*w1));
  auto w2 = base::json::Write(*again);
  FUZZ_CHECK(w2.has_value() && *w2 == *w1, "writing is not stable: {} then {}", Show(*w1),
             Show(w2 ? *w2 : w2.error().message()));

  if (walk && !tree.number_out_of_range) {
    FUZZ_CHECK(tree.result.has_value(), "Walk accepts {} but reported no value", Show(text));
    FUZZ_CHECK(*tree.result == v, "Walk's tree differs from Parse's for {}", Show(text));
  }

  // The writer's raw value: compacted and escaped, the same value.
  std::string compact;
  base::json::Writer w(compact);
  w.raw(text);
  FUZZ_CHECK(!w.error(), "Writer::raw refuses {}: {}", Show(text), w.error());
  auto reparsed = base::json::Parse(compact);
  FUZZ_CHECK(reparsed.has_value() && *reparsed == v, "Writer::raw changes the value of {}: {}", Show(text),
             Show(compact));
}

// A text that decodes as T writes back to bytes that decode and write back
// to the same bytes.
template <class T>
void CheckRecord(std::string_view name, std::string_view text) {
  T first{};
  const base::Error firstErr = base::json::Unmarshal(text, first);
  if (ReaderAccepts(text)) {
    T checked{};
    const base::Error err = base::json::UnmarshalChecked(text, checked);
    FUZZ_CHECK(bool(err) == bool(firstErr) && (!err || err.message() == firstErr.message()),
               "{}: read as checked {} fails {}, read as ever {}", name, Show(text), err ? err.message() : "not",
               firstErr ? firstErr.message() : "not");
    if (!err) {
      auto a = base::json::Marshal(first), b = base::json::Marshal(checked);
      FUZZ_CHECK(a.has_value() == b.has_value() && (!a || *a == *b), "{}: read as checked {} writes {}, else {}",
                 name, Show(text), b ? Show(*b) : "nothing", a ? Show(*a) : "nothing");
    }
  }
  if (firstErr) return;
  auto w1 = base::json::Marshal(first);
  FUZZ_CHECK(w1.has_value(), "{}: decodes {} but cannot write it: {}", name, Show(text), w1.error());
  T second{};
  base::Error err = base::json::Unmarshal(*w1, second);
  FUZZ_CHECK(!err, "{}: cannot read back its own {}: {} (from {})", name, Show(*w1), err, Show(text));
  auto w2 = base::json::Marshal(second);
  FUZZ_CHECK(w2.has_value(), "{}: cannot write again {}: {}", name, Show(*w1), w2.error());
  FUZZ_CHECK(*w2 == *w1, "{}: write, read, write is not stable: {} then {} (from {})", name, Show(*w1), Show(*w2),
             Show(text));
}

// The same for the event envelopes, whose own entry points read and write
// them; an envelope read from null holds no event and has nothing to write.
template <class Envelope>
void CheckEnvelope(std::string_view name, std::string_view text) {
  Envelope first;
  if (base::Error err = first.UnmarshalJSON(text)) return;
  if (!first.Event) return;
  auto w1 = first.MarshalJSON();
  FUZZ_CHECK(w1.has_value(), "{}: decodes {} but cannot write it: {}", name, Show(text), w1.error());
  Envelope second;
  base::Error err = second.UnmarshalJSON(*w1);
  FUZZ_CHECK(!err, "{}: cannot read back its own {}: {} (from {})", name, Show(*w1), err, Show(text));
  auto w2 = second.MarshalJSON();
  FUZZ_CHECK(w2.has_value(), "{}: cannot write again {}: {}", name, Show(*w1), w2.error());
  FUZZ_CHECK(*w2 == *w1, "{}: write, read, write is not stable: {} then {} (from {})", name, Show(*w1), Show(*w2),
             Show(text));
}

template <class T>
std::string WriteNumber(void (base::json::Writer::*put)(T), T v, base::Error& err) {
  std::string out;
  base::json::Writer w(out);
  (w.*put)(v);
  err = w.error();
  return out;
}

template <class T>
bool SameBits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

void CheckNumbers(const uint8_t* data, size_t size) {
  if (size < 8) return;
  base::Error err;

  double d;
  std::memcpy(&d, data, sizeof d);
  std::string text = WriteNumber(&base::json::Writer::number, d, err);
  if (!std::isfinite(d)) {
    FUZZ_CHECK(err, "the writer writes the non-finite {} as {}", d, Show(text));
  } else {
    FUZZ_CHECK(!err, "the writer refuses the double {}: {}", d, err);
    double back = 0;
    base::Error read = base::json::Unmarshal(text, back);
    FUZZ_CHECK(!read && SameBits(back, d), "the double {:a} writes {}, which reads back as {:a} ({})", d, Show(text),
               back, read.message());
  }

  float f;
  std::memcpy(&f, data, sizeof f);
  text = WriteNumber(&base::json::Writer::number32, f, err);
  if (!std::isfinite(f)) {
    FUZZ_CHECK(err, "the writer writes the non-finite float {} as {}", f, Show(text));
  } else {
    FUZZ_CHECK(!err, "the writer refuses the float {}: {}", f, err);
    float back = 0;
    base::Error read = base::json::Unmarshal(text, back);
    FUZZ_CHECK(!read && SameBits(back, f), "the float {:a} writes {}, which reads back as {:a} ({})", f, Show(text),
               back, read.message());
  }

  int64_t i;
  std::memcpy(&i, data, sizeof i);
  text = WriteNumber(&base::json::Writer::integer, i, err);
  int64_t i_back = 0;
  base::Error read = base::json::Unmarshal(text, i_back);
  FUZZ_CHECK(!err && !read && i_back == i, "the integer {} writes {}, which reads back as {}", i, Show(text), i_back);

  const auto u = uint64_t(i);
  text = WriteNumber(&base::json::Writer::uinteger, u, err);
  uint64_t u_back = 0;
  read = base::json::Unmarshal(text, u_back);
  FUZZ_CHECK(!err && !read && u_back == u, "the integer {} writes {}, which reads back as {}", u, Show(text), u_back);
}

// Every value of the text taken raw, and skipped, by a checking reader and
// by one told the text was checked: the same bytes, the same ends.
void CheckCheckedText(std::string_view text) {
  if (!ReaderAccepts(text)) return;
  base::json::Reader whole(text);
  whole.checked_text(true);
  FUZZ_CHECK(!whole.skip() && !whole.finish(), "a reader told {} was checked refuses it", Show(text));
  std::vector<std::pair<int64_t, std::string_view>> want, got;
  auto collect = [](std::string_view text, bool checked, auto& out) {
    base::json::Reader r(text);
    r.checked_text(checked);
    // The members of an object, or the elements of an array, one level in.
    auto each = [&](base::json::Reader& in) -> base::Error {
      auto raw = in.read_raw();
      if (!raw) return raw.error();
      out.emplace_back(in.offset(), *raw);
      return {};
    };
    base::Error err;
    switch (r.peek()) {
      case base::json::Reader::Kind::Object:
        err = r.read_object([&](std::string_view, base::json::Reader& in) { return each(in); });
        break;
      case base::json::Reader::Kind::Array: err = r.read_array(each); break;
      default: err = each(r);
    }
    return !err;
  };
  const bool a = collect(text, false, want), b = collect(text, true, got);
  FUZZ_CHECK(a && b && want == got, "the values of {} taken raw differ when it was checked", Show(text));
}

// Pieces far smaller than the real ones, so that short inputs put cuts next
// to escapes, surrogate pairs and multi-byte characters.
void CheckStringPieces(std::string_view text) {
  base::json::Reader r(text);
  if (r.peek() != base::json::Reader::Kind::String) return;
  auto raw = r.read_raw();
  if (!raw) return;
  std::string whole;
  base::json::Reader w(*raw);
  const base::Error wholeErr = w.read_string(whole);
  for (size_t piece : {1, 2, 3, 5, 7, 13, 64}) {
    std::string joined;
    const base::Error err = base::json::ReadStringPieces(
        *raw,
        [&](std::string_view p) {
          FUZZ_CHECK(!p.empty(), "an empty piece of {}", Show(*raw));
          joined.append(p);
          return true;
        },
        piece);
    FUZZ_CHECK(bool(err) == bool(wholeErr), "in pieces of {} {} fails {} but whole {}", piece, Show(*raw),
               err ? err.message() : "not", wholeErr ? wholeErr.message() : "does not");
    if (!err) {
      FUZZ_CHECK(joined == whole, "in pieces of {} {} gives {}, whole {}", piece, Show(*raw), Show(joined),
                 Show(whole));
    }
    // The same where the text lies: its stores must never pass what is
    // still to be read.
    std::string own(*raw), inPlace;
    const base::Error placeErr = base::json::ReadStringPiecesInPlace(
        std::span<char>(own.data(), own.size()),
        [&](std::string_view p) {
          FUZZ_CHECK(!p.empty(), "an empty piece in place of {}", Show(*raw));
          inPlace.append(p);
          return true;
        },
        piece);
    FUZZ_CHECK(bool(placeErr) == bool(wholeErr), "in place in pieces of {} {} fails {} but whole {}", piece,
               Show(*raw), placeErr ? placeErr.message() : "not", wholeErr ? wholeErr.message() : "does not");
    if (!placeErr) {
      FUZZ_CHECK(inPlace == whole, "in place in pieces of {} {} gives {}, whole {}", piece, Show(*raw),
                 Show(inPlace), Show(whole));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckSyntaxAgreement(text);
  CheckEnvelope<sdk::apitypes::JSONEvent>("JSONEvent", text);
  CheckEnvelope<sdk::apitypes::SessionJSONEvent>("SessionJSONEvent", text);
  CheckRecord<sdk::apitypes::ControlHello>("ControlHello", text);
  CheckRecord<sdk::apitypes::ControlWelcome>("ControlWelcome", text);
  CheckRecord<sdk::apitypes::StreamRequest>("StreamRequest", text);
  CheckRecord<sdk::apitypes::StreamFrame>("StreamFrame", text);
  CheckRecord<sdk::apitypes::StreamResponse>("StreamResponse", text);
  CheckRecord<sdk::apitypes::StreamEvent>("StreamEvent", text);
  CheckRecord<sdk::apitypes::ErrorResponse>("ErrorResponse", text);
  CheckRecord<base::Time>("Time", text);
  CheckNumbers(data, size);
  CheckStringPieces(text);
  CheckCheckedText(text);
  return 0;
}
