// The DEC/ANSI escape sequence state machine over UTF-8.
//
// Every state lives in the object, so output may be split at any byte. Raw
// 0x80..0x9F are C1 controls only where no UTF-8 sequence is open. Nothing
// recurses and everything is bounded: 32 parameters clamped to 65535, OSC
// bodies of 1 MiB, DCS bodies of 64 KiB and APC bodies of a settable size;
// a longer string is dropped up to its end.
//
// The parser keeps a copy of the unfinished sequence (up to 64 KiB) so that
// a snapshot can carry it and replay it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace blocks::terminal::internal::emu {

inline constexpr size_t kMaxParams = 32;
inline constexpr uint32_t kMaxParamValue = 65535;
inline constexpr size_t kMaxOscBytes = size_t{1} << 20;
inline constexpr size_t kMaxDcsBytes = size_t{64} << 10;
inline constexpr size_t kMinApcBytes = size_t{65} << 20;
inline constexpr size_t kMaxContinuationBytes = 65536;

// A parsed control sequence, escape sequence or DCS header.
struct Sequence {
  std::array<uint16_t, kMaxParams> params{};
  uint32_t sub = 0;      // bit i: params[i] followed a ':' (a sub-parameter of the one before)
  uint32_t present = 0;  // bit i: params[i] had digits
  uint8_t count = 0;     // parameters given (0 for "CSI m")
  uint8_t marker = 0;    // private marker '<' '=' '>' '?' or 0
  uint8_t inter[2] = {0, 0};
  uint8_t ninter = 0;
  uint8_t final = 0;
  bool too_many_inter = false;

  // The parameter's value, or def when absent or 0 (the usual CSI default rule).
  unsigned arg(size_t i, unsigned def) const {
    if (i >= count || !(present >> i & 1) || params[i] == 0) return def;
    return params[i];
  }
  // The parameter's value as given, or def when absent (0 stays 0).
  unsigned raw(size_t i, unsigned def) const {
    if (i >= count || !(present >> i & 1)) return def;
    return params[i];
  }
  bool is_sub(size_t i) const { return i < count && (sub >> i & 1); }
};

enum class StringKind : uint8_t { kNone = 0, kOsc, kDcs, kApc, kPm, kSos };

class ParserSink {
 public:
  virtual ~ParserSink() = default;
  virtual void print(char32_t cp) = 0;
  // A run of bytes 0x20..0x7E printed in ground.
  virtual void print_ascii(const uint8_t* p, size_t n) = 0;
  virtual void execute(uint8_t c) = 0;
  virtual void esc_dispatch(const Sequence& s) = 0;
  virtual void csi_dispatch(const Sequence& s) = 0;
  // A finished string; overflow means it was longer than its limit and body is empty.
  virtual void string_dispatch(StringKind kind, const Sequence& dcs_header, std::string_view body,
                               bool overflow) = 0;
};

enum Stop : unsigned { kStopGround = 1, kStopApc = 2 };

enum class Boundary : uint8_t { kNone = 0, kGround = 1, kApc = 2 };

struct WriteResult {
  size_t consumed = 0;
  Boundary boundary = Boundary::kNone;
  uint8_t introducer = 0;  // '_' or 0x9F for an APC boundary
  bool operator==(const WriteResult&) const = default;
};

class Parser {
 public:
  enum class State : uint8_t {
    kGround,
    kEscape,
    kEscapeInter,
    kCsiEntry,
    kCsiParam,
    kCsiInter,
    kCsiIgnore,
    kDcsEntry,
    kDcsParam,
    kDcsInter,
    kDcsPass,
    kDcsIgnore,
    kString,  // OSC, APC, PM, SOS body (kind_ tells which)
  };

  explicit Parser(ParserSink* sink) : sink_(sink) {}

  // Parses bytes, stopping at the first boundary of the kinds in stops.
  WriteResult feed(const uint8_t* p, size_t n, unsigned stops);

  bool at_ground() const { return state_ == State::kGround && utf8_need_ == 0; }
  void reset();  // back to ground, dropping any unfinished sequence

  void set_max_apc(size_t n) { max_apc_ = n < kMinApcBytes ? kMinApcBytes : n; }
  size_t max_apc() const { return max_apc_; }

  // The unfinished sequence's bytes, when they fit the continuation limit.
  std::string_view continuation() const { return raw_; }
  // The unfinished sequence outgrew the continuation limit.
  bool continuation_overflow() const { return raw_overflow_; }
  State state() const { return state_; }
  StringKind string_kind() const { return kind_; }
  // Makes the string now being read (or the next one to start) drop to its end.
  void drop_next_string() { drop_next_ = true; }
  // The string being dispatched ended with BEL rather than ST: a reply
  // to a query ends the way the query did, as xterm's do.
  bool string_ended_by_bel() const { return ended_by_bel_; }

 private:
  void to_ground();
  void begin_string(StringKind k);
  void end_string(bool bel = false);
  void append_body(uint8_t b);
  void param_digit(uint8_t b);
  void param_sep(bool colon);
  void clear_seq();
  void handle(uint8_t b);  // one byte outside the fast paths
  size_t whole_csi(const uint8_t* p, size_t n);
  bool c1(uint8_t b);      // a raw C1 control; true when taken
  void raw_add(uint8_t b);
  void executed_inside(uint8_t b);
  void unkeep();

  ParserSink* sink_;
  State state_ = State::kGround;
  StringKind kind_ = StringKind::kNone;
  bool ended_by_bel_ = false;
  Sequence seq_;
  uint32_t cur_ = 0;
  bool cur_present_ = false;
  bool overflow_params_ = false;
  bool any_param_ = false;
  std::string body_;
  bool body_overflow_ = false;
  bool drop_next_ = false;
  size_t body_len_ = 0;  // bytes seen in the string, kept even when dropping
  size_t max_apc_ = kMinApcBytes;
  // UTF-8 decoding: bytes still needed, code point so far, allowed range of the next byte.
  uint8_t utf8_need_ = 0;
  uint8_t utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
  char32_t utf8_cp_ = 0;
  std::string raw_;
  bool raw_overflow_ = false;
};

}  // namespace blocks::terminal::internal::emu
