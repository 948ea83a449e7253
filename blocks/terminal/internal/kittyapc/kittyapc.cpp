/*
 * Picks out kitty graphics commands that refer to image data held elsewhere, such as in a file,
 * and rewrites them to carry the data inline. Decide looks at the bytes received so far and tells
 * whether to pass them on, hold them or wait for more; Inspect turns a complete held sequence into
 * a Transmission. Both find the body with BodyStart, skip direct commands with QuickDirect and
 * parse through parseControl, which runs a Scanner. The append methods then build the direct form,
 * a query, a silenced copy or an error reply from the stored text.
 */
#include "blocks/terminal/internal/kittyapc/kittyapc.h"

#include <fmt/format.h>

#include "base/encoding/base64.h"

namespace blocks::terminal::internal::kittyapc {
namespace {

constexpr char kESC = '\x1b';

// The keys whose values may be negative.
bool IsSignedKey(char k) { return k == 'H' || k == 'V' || k == 'z'; }
bool High(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// The two skip states walk over text that is kept but not interpreted. No path leads from them
// back to kKey or kValue, so all pairs come before the tail.
enum class State { kKey, kSkipKey, kValue, kSkipValue, kDone };

// One pass over control data, one byte at a time.
struct Scanner {
  // The bytes after the G. pair_start, tail_start and payload_start are offsets into it, with -1
  // for a tail or a payload that does not exist.
  std::string_view in;
  size_t pos = 0;
  State state = State::kKey;
  size_t pair_start = 0;
  // Eleven bytes hold the longest plain number, -2147483648. Keys are collected here as well.
  char buf[11];
  int nbuf = 0;
  char key = 0;
  std::array<uint32_t, 52> values{};
  // Bit n is set when values[n] was given, which tells an explicit 0 from a missing key.
  uint64_t present = 0;
  int tail_start = -1;
  int payload_start = -1;
  bool malformed = false;
  // Set when in may be cut short, so that running out of bytes is not taken for the end of the
  // control data.
  bool partial = false;

  // Stores the buffered value for key; false (and the pass stops) when it is
  // no number.
  bool finishValue() {
    uint32_t v = 0;
    // A single byte that is no digit stands for its own code, so t=f stores 102, while a digit is
    // read as a number. An empty value reaches parseInt, which refuses it.
    if (nbuf == 1 && !(buf[0] >= '0' && buf[0] <= '9')) {
      v = static_cast<unsigned char>(buf[0]);
    } else if (!parseInt(std::string_view(buf, static_cast<size_t>(nbuf)), IsSignedKey(key), v)) {
      malformed = true;
      state = State::kDone;
      return false;
    }
    nbuf = 0;
    const int slot = Control::Slot(key);
    // A key that is no letter has no slot, but its pair is still returned. A repeated key
    // overwrites the earlier value.
    if (slot >= 0) {
      values[static_cast<size_t>(slot)] = v;
      present |= uint64_t{1} << slot;
    }
    return true;
  }

  void setTail() {
    // The first unreadable pair fixes the start; later calls change nothing.
    if (tail_start < 0) tail_start = static_cast<int>(pair_start);
  }

  // The next well-formed pair, or none when the pass is over.
  std::optional<Pair> next() {
    while (state != State::kDone) {
      if (pos >= in.size()) return atEnd();
      const size_t at = pos++;
      const char c = in[at];
      // High bytes are left out of keys and values, but offsets count them, so the text copied for
      // a pair still contains them.
      if (High(c)) continue;
      switch (state) {
        case State::kKey:
          if (c == ';') {
            // Text without "=" before the semicolon becomes the tail. When pair_start equals at,
            // nothing stands there, as in an empty body, and there is no tail.
            if (pair_start < at) setTail();
            payload_start = static_cast<int>(at + 1);
            state = State::kDone;
          } else if (c == '=') {
            // One byte is a key. An empty or longer name starts the tail, and its value is
            // skipped.
            if (nbuf == 1) {
              key = buf[0];
              nbuf = 0;
              state = State::kValue;
            } else {
              nbuf = 0;
              setTail();
              state = State::kSkipValue;
            }
          } else if (nbuf == 11) {
            nbuf = 0;
            setTail();
            state = State::kSkipKey;
          } else {
            buf[nbuf++] = c;
          }
          break;
        case State::kSkipKey:
          // A ";" ends the control data here too: were it kept in the tail,
          // the direct form would carry it before its own ";" and the
          // image would not be its payload.
          if (c == '=') {
            state = State::kSkipValue;
          } else if (c == ';') {
            payload_start = static_cast<int>(at + 1);
            state = State::kDone;
          }
          break;
        case State::kValue:
          if (c == ',' || c == ';') {
            // The value must be stored before the state moves on, since a bad one ends the pass
            // and gives no pair.
            if (!finishValue()) return std::nullopt;
            const Pair p{static_cast<uint32_t>(pair_start), static_cast<uint32_t>(at), key};
            if (c == ',') {
              state = State::kKey;
              pair_start = at + 1;
            } else {
              payload_start = static_cast<int>(at + 1);
              state = State::kDone;
            }
            return p;
          }
          if (nbuf == 11) {
            // A twelfth byte makes the value too long. The pair moves to the tail from its key on,
            // and the command is not marked malformed.
            nbuf = 0;
            setTail();
            state = State::kSkipValue;
          } else {
            buf[nbuf++] = c;
          }
          break;
        case State::kSkipValue:
          if (c == ',') {
            state = State::kSkipKey;
          } else if (c == ';') {
            payload_start = static_cast<int>(at + 1);
            state = State::kDone;
          }
          break;
        case State::kDone:
          break;
      }
    }
    return std::nullopt;
  }

  std::optional<Pair> atEnd() {
    // The state is not kDone here, which is how parseControl learns that the control data is
    // incomplete.
    if (partial) return std::nullopt;  // stays unfinished
    const State was = state;
    state = State::kDone;
    switch (was) {
      case State::kKey:
      case State::kSkipKey:
        // The data ended inside a key or right after a comma, as in "a=T,". An empty body ends
        // here as well. Ending inside a skipped value is accepted.
        malformed = true;
        return std::nullopt;
      case State::kValue:
        if (!finishValue()) return std::nullopt;
        return Pair{static_cast<uint32_t>(pair_start), static_cast<uint32_t>(in.size()), key};
      default:
        return std::nullopt;
    }
  }
};

// The quick look of a direct transmission: body has a ";" and the control
// data before it has no t key. A high byte makes the full parse decide.
bool QuickDirect(std::string_view body) {
  // Without a t key the medium defaults to d, so "a=T,f=100;" is direct and needs no full parse.
  // Just the part before the first semicolon is looked at, as the payload may contain anything.
  const size_t semi = body.find(';');
  if (semi == std::string_view::npos) return false;
  bool at_pair_start = true;
  for (size_t i = 0; i < semi; i++) {
    const char c = body[i];
    if (High(c)) return false;
    if (at_pair_start && c == 't' && i + 1 < semi && body[i + 1] == '=') return false;
    at_pair_start = c == ',';
  }
  return true;
}

// Finds the introducer and the G; gives the offset of the body, or -1 when
// the bytes are no kitty graphics APC, or -2 when more bytes are needed.
int BodyStart(std::string_view s, int& intro_len) {
  // Accepts ESC _, a bare _ or the single byte 0x9F, then skips high bytes up to the G. "ESC _ G
  // a=T" gives 3, the offset of the a. A lone ESC or a bare introducer may still grow into a
  // match, so it gives -2; empty input gives -1.
  if (s.empty()) return -1;
  size_t i = 0;
  if (s[0] == kESC) {
    if (s.size() == 1) return -2;
    if (s[1] != '_') return -1;
    intro_len = 2;
  } else if (s[0] == '_' || static_cast<unsigned char>(s[0]) == 0x9F) {
    intro_len = 1;
  } else {
    return -1;
  }
  i = static_cast<size_t>(intro_len);
  while (i < s.size() && High(s[i])) i++;
  if (i == s.size()) return -2;
  if (s[i] != 'G') return -1;
  return static_cast<int>(i + 1);
}

void AppendDecimal(std::string& dst, uint32_t v) { fmt::format_to(std::back_inserter(dst), "{}", v); }

}  // namespace

// Lower case takes 0 to 25 and upper case 26 to 51: c is 2 and C is 28.
int Control::Slot(char key) {
  if (key >= 'a' && key <= 'z') return key - 'a';
  if (key >= 'A' && key <= 'Z') return 26 + (key - 'A');
  return -1;
}

bool Control::has(char key) const {
  const int s = Slot(key);
  return s >= 0 && (present >> s & 1) != 0;
}

// Gives 0 for a missing key too; has tells the two apart.
uint32_t Control::value(char key) const { return has(key) ? values[static_cast<size_t>(Slot(key))] : 0; }

uint32_t Control::byteValue(char key, uint32_t def) const {
  if (!has(key)) return def;
  const uint32_t v = value(key);
  // Larger values become 0 and are not cut to a byte, so a=372 is not mistaken for t, whose code
  // is 116.
  return v < 256 ? v : 0;
}

// The medium letter, or nothing when the command is malformed or has an action, medium or
// compression not listed here. Both callers treat nothing like a direct transmission and leave the
// sequence alone.
std::optional<char> Control::transmission() const {
  if (!valid) return std::nullopt;
  const uint32_t a = byteValue('a', 't');
  if (a != 't' && a != 'T' && a != 'q' && a != 'f') return std::nullopt;
  const uint32_t t = byteValue('t', 'd');
  if (t != 'd' && t != 'f' && t != 's' && t != 't') return std::nullopt;
  if (has('o') && value('o') != 'z') return std::nullopt;
  return static_cast<char>(t);
}

// Accepts one leading sign and underscores between digits, so "1_000" is 1000, while "_1" and "1_"
// are refused. out is written only on success.
bool parseInt(std::string_view s, bool is_signed, uint32_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull + 1) return false;  // 11 bytes at most: no overflow of 64 bits
  }
  if (is_signed) {
    // The negative range reaches one further than the positive one. The sign is applied in 64 bits
    // because 2147483648 does not fit an int32_t before it is negated; -1 is stored as 0xFFFFFFFF.
    if (neg ? v > 0x80000000ull : v > 0x7FFFFFFFull) return false;
    const int64_t sv = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    out = static_cast<uint32_t>(static_cast<int32_t>(sv));
    return true;
  }
  // An unsigned key accepts "-0" but no other negative number.
  if (neg ? v != 0 : v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

ParseResult parseControl(std::string_view body, bool partial, Control& out) {
  Scanner sc;
  sc.in = body;
  sc.partial = partial;
  std::vector<Pair> pairs;
  std::optional<Pair> quiet;
  while (auto p = sc.next()) {
    pairs.push_back(*p);
    // The last q wins, which matches the value kept in values.
    if (p->key == 'q') quiet = *p;
  }
  // out stays untouched when more bytes are needed. Malformed data does fill it and returns ok,
  // with valid set to false.
  if (sc.state != State::kDone) return {};
  // payload_start - 1 is the semicolon, so it is not part of the text. The text starts where body
  // does, which keeps the offsets in the pairs and the tail usable on it.
  const size_t text_len = sc.payload_start >= 0 ? static_cast<size_t>(sc.payload_start - 1) : body.size();
  out.text.assign(body.substr(0, text_len));
  out.tail_start = sc.tail_start;
  out.quiet = quiet;
  out.pairs = std::move(pairs);
  out.values = sc.values;
  out.present = sc.present;
  out.valid = !sc.malformed;
  return {sc.payload_start, true};
}

Decision Decide(std::string_view prefix) {
  int intro = 0;
  const int start = BodyStart(prefix, intro);
  if (start == -2) return kNeedMore;
  if (start < 0) return kPass;
  std::string_view body = prefix.substr(static_cast<size_t>(start));
  // The limit bounds the work on each call and how long control data can keep the answer open.
  if (body.size() > kMaxControlBytes) body = body.substr(0, kMaxControlBytes);
  if (QuickDirect(body)) return kPass;
  Control c;
  const ParseResult r = parseControl(body, true, c);
  if (r.ok) {
    const auto medium = c.transmission();
    return medium && *medium != 'd' ? kHold : kPass;
  }
  // Still no end of the control data: below the limit more bytes may bring it, at the limit the
  // sequence is let through.
  return body.size() < kMaxControlBytes ? kNeedMore : kPass;
}

std::optional<Transmission> Inspect(std::string_view seq, int kind) {
  if (seq.empty()) return std::nullopt;
  const unsigned char last = static_cast<unsigned char>(seq.back());
  if (!(kind == 0 && last == 0x1B) && !(kind == 1 && last == 0x9C)) return std::nullopt;
  int intro = 0;
  const std::string_view without_last = seq.substr(0, seq.size() - 1);
  const int start = BodyStart(without_last, intro);
  if (start < 0) return std::nullopt;
  const std::string_view body = without_last.substr(static_cast<size_t>(start));
  if (QuickDirect(body)) return std::nullopt;
  const bool longer = body.size() > kMaxControlBytes;
  Transmission t;
  // A body over the limit is parsed as partial, so that the cut is not taken for its end.
  const ParseResult r = parseControl(longer ? body.substr(0, kMaxControlBytes) : body, longer, t.control);
  if (!r.ok) return std::nullopt;
  // Without a semicolon the control data itself fills the limit, a case that Decide also passes
  // on.
  if (r.payload_start < 0 && body.size() > kMaxControlBytes - 1) return std::nullopt;
  const auto medium = t.control.transmission();
  if (!medium || *medium == 'd') return std::nullopt;
  // The bytes are copied, so the result does not depend on seq after the return.
  t.sequence.assign(seq);
  t.introducer_len = intro;
  if (r.payload_start >= 0) {
    t.has_payload = true;
    // payload_start counts from the body, payload_off from the start of the sequence. For "ESC _ G
    // t=f;AA ESC" they are 4 and 3 + 4 = 7, with a length of 6 - 4 = 2.
    t.payload_off = static_cast<size_t>(start) + static_cast<size_t>(r.payload_start);
    t.payload_len = body.size() - static_cast<size_t>(r.payload_start);
  }
  return t;
}

namespace {
// t and m are written anew by appendDirect. O and S choose the part of a file to read and mean
// nothing for inline data.
bool DroppedFromDirect(char k) { return k == 'O' || k == 'S' || k == 'm' || k == 't'; }
}  // namespace

// An upper bound for reserving: it counts ",o=z" even when it is not written. Each pair and the
// tail add 1 for their comma.
size_t Control::directSize() const {
  size_t n = 7 + 4;  // "t=d,m=1" and ",o=z"
  for (const Pair& p : pairs) {
    if (!DroppedFromDirect(p.key)) n += 1 + (p.end - p.start);
  }
  if (tail_start >= 0) n += 1 + tail().size();
  return n;
}

// The tail must come last, because a reader that cannot parse it may not reach anything behind it.
// Set compressed only when there is no o key yet, or the key would appear twice.
void Control::appendDirect(std::string& dst, bool more, bool compressed) const {
  dst += more ? "t=d,m=1" : "t=d,m=0";
  if (compressed) dst += ",o=z";
  for (const Pair& p : pairs) {
    if (DroppedFromDirect(p.key)) continue;
    dst += ',';
    dst += pair_text(p);
  }
  if (tail_start >= 0) {
    dst += ',';
    dst += tail();
  }
}

// An o key means that the data already comes with a compression of its own.
bool Transmission::Compressible() const { return !control.has('o') && format() != 100; }

bool Transmission::SuppressesErrors() const { return control.has('q') && control.value('q') >= 2; }

void Transmission::appendDirect(std::string& dst, std::string_view data, bool compressed) const {
  const std::string_view intro = std::string_view(sequence).substr(0, static_cast<size_t>(introducer_len));
  // Rounds up, so one byte more than kChunkBytes makes two chunks. Empty data still makes one,
  // because the command itself has to be sent.
  const size_t chunks = data.empty() ? 1 : (data.size() + kChunkBytes - 1) / kChunkBytes;
  const size_t quiet_len = control.quiet ? 1 + (control.quiet->end - control.quiet->start) : 0;
  // Later chunks: ESC \ ESC _ G m=N [,q..] ;
  const size_t later = 5 + 3 + quiet_len + 1;
  // Reserves once for all chunks, so that large images do not make dst grow step by step.
  dst.reserve(dst.size() + intro.size() + 1 + control.directSize() + 1 + (chunks - 1) * later +
              base::StdEncoding.EncodedLen(data.size()) + 1);
  dst += intro;
  dst += 'G';
  for (size_t i = 0; i < chunks; i++) {
    const size_t off = i * kChunkBytes;
    const std::string_view chunk = data.substr(std::min(off, data.size()), kChunkBytes);
    // False for the last chunk alone, so three chunks carry m=1, m=1 and m=0.
    const bool more = off + chunk.size() < data.size();
    if (i == 0) {
      control.appendDirect(dst, more, compressed);
    } else {
      // Ends the chunk before and opens the next. Later chunks carry just m and the q setting; the
      // full control data goes with the first. These joints are 7-bit whatever introducer the
      // program used.
      dst += "\x1b\\\x1b_Gm=";
      dst += more ? '1' : '0';
      if (control.quiet) {
        dst += ',';
        dst += control.pair_text(*control.quiet);
      }
    }
    dst += ';';
    base::StdEncoding.AppendEncode(dst, chunk);
  }
  // The closing byte of the original sequence, so the output ends the way the input did.
  dst += sequence.back();
}

void Transmission::AppendDirectQuery(std::string& dst, std::string_view data) const {
  const std::string_view intro = std::string_view(sequence).substr(0, static_cast<size_t>(introducer_len));
  dst.reserve(dst.size() + intro.size() + 1 + control.directSize() + 1 + base::StdEncoding.EncodedLen(data.size()) +
              1);
  dst += intro;
  dst += 'G';
  // One uncompressed chunk with m=0, whatever the size of data.
  control.appendDirect(dst, false, false);
  dst += ';';
  base::StdEncoding.AppendEncode(dst, data);
  dst += sequence.back();
}

void Transmission::AppendQuiet(std::string& dst) const {
  // Everything up to and including the G (high bytes before it included).
  const size_t g = sequence.find('G', static_cast<size_t>(introducer_len));
  size_t n = g + 1 + 3 + control.text.size() + 2 + (has_payload ? 1 + payload_len : 0) + 1;
  dst.reserve(dst.size() + n);
  dst.append(sequence, 0, g + 1);
  // Written first, and the program's own q pairs are left out below. Medium and payload stay as
  // they were, so this form still refers to the original data.
  dst += "q=2";
  for (const Pair& p : control.pairs) {
    if (p.key == 'q') continue;
    dst += ',';
    dst += control.pair_text(p);
  }
  if (control.tail_start >= 0) {
    dst += ',';
    dst += control.tail();
  }
  if (has_payload) {
    dst += ';';
    dst += payload();
  }
  dst += sequence.back();
}

// Builds the reply a program would get for a failed command. With image id 7, I=3 and message M it
// is ESC _ G i=7,I=3;M ESC \.
void Transmission::AppendErrorResponse(std::string& dst, uint32_t image_id, std::string_view message) const {
  if (SuppressesErrors()) return;
  const uint32_t number = control.value('I');
  // Without an id or a number the program could not tell which image the reply is about. Past this
  // point at least one member is written before the semicolon.
  if (image_id == 0 && number == 0) return;
  dst += "\x1b_G";
  bool first = true;
  auto member = [&](const char* name, uint32_t v) {
    if (!first) dst += ',';
    first = false;
    dst += name;
    AppendDecimal(dst, v);
  };
  if (image_id != 0) member("i=", image_id);
  if (number != 0) member("I=", number);
  // A missing key and an explicit 0 both read as 0 and are left out.
  if (control.value('p') != 0) member("p=", control.value('p'));
  if (action() == 'f' && control.value('r') != 0) member("r=", control.value('r'));
  dst += ';';
  dst += message;
  dst += "\x1b\\";
}

}  // namespace blocks::terminal::internal::kittyapc
