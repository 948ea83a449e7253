// Kitty graphics control data: the parser, the early decision on an APC still
// arriving, the inspection of a complete one, and the encoders of the
// sequences that replace a transmission by file, temporary file or shared
// memory with a direct one.
//
// An APC of the protocol is the introducer (ESC "_", a lone "_" once the ESC
// has gone elsewhere, or the 8-bit 0x9F), "G", comma-separated key=value
// control data, optionally ";" and a base64 payload, and a terminator.
// Malformed pairs never fail loudly: from the first one on, the control data
// is an opaque tail that the encoders copy verbatim. Nothing here looks at
// more than 4,097 bytes of a body.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace blocks::terminal::internal::kittyapc {

// The most body bytes a decision or an inspection parses.
inline constexpr size_t kMaxControlBytes = 4097;
// Image bytes per chunk of a direct transmission (4,096 base64 characters).
inline constexpr size_t kChunkBytes = 3072;

// One well-formed key=value pair: offsets in the control text.
struct Pair {
  uint32_t start = 0;
  uint32_t end = 0;
  char key = 0;
};

struct Control {
  std::string text;  // the control data, up to (not including) the payload's ";"
  int tail_start = -1;
  std::optional<Pair> quiet;  // the last well-formed q pair
  std::vector<Pair> pairs;    // every well-formed pair before the tail, in order
  std::array<uint32_t, 52> values{};
  uint64_t present = 0;
  bool valid = false;

  static int Slot(char key);  // 0..51 for a-z, A-Z; -1 otherwise
  bool has(char key) const;
  uint32_t value(char key) const;  // 0 when absent
  int32_t signed_value(char key) const { return static_cast<int32_t>(value(key)); }
  // The key's value when given and below 256, 0 when 256 or more, else def.
  uint32_t byteValue(char key, uint32_t def) const;
  // The medium letter when the data is a transmission (a = t, T, q or f;
  // t = d, f, s or t; no o or o = z).
  std::optional<char> transmission() const;

  std::string_view pair_text(const Pair& p) const { return std::string_view(text).substr(p.start, p.end - p.start); }
  std::string_view tail() const {
    return tail_start < 0 ? std::string_view() : std::string_view(text).substr(static_cast<size_t>(tail_start));
  }

  // Appends "t=d,m=0|1[,o=z]" and the other pairs except O, S, m and t, then
  // the tail.
  void appendDirect(std::string& dst, bool more, bool compressed) const;
  size_t directSize() const;
};

struct ParseResult {
  int payload_start = -1;  // offset in body of the byte after ";"
  bool ok = false;
};
// Parses body (everything after the G). With partial, input ending before
// the control data does fails rather than being taken as the end.
ParseResult parseControl(std::string_view body, bool partial, Control& out);

// Number rules of the control data: optional sign, "_" between digits, the
// range of the key's kind. False when rejected.
bool parseInt(std::string_view text, bool is_signed, uint32_t& out);

enum Decision { kNeedMore = 0, kPass = 1, kHold = 2 };
// On the bytes of an APC held so far, from its introducer.
Decision Decide(std::string_view prefix);

struct Transmission {
  std::string sequence;  // introducer .. first byte of the terminator
  int introducer_len = 0;
  Control control;
  std::string_view payload() const {
    return has_payload ? std::string_view(sequence).substr(payload_off, payload_len) : std::string_view();
  }
  bool has_payload = false;
  size_t payload_off = 0;
  size_t payload_len = 0;

  char action() const { return static_cast<char>(control.byteValue('a', 't')); }
  char medium() const { return static_cast<char>(control.byteValue('t', 'd')); }
  uint32_t format() const { return control.has('f') ? control.value('f') : 32; }
  bool Compressible() const;
  bool SuppressesErrors() const;

  // The image as a direct transmission in chunks of 3,072 bytes.
  void appendDirect(std::string& dst, std::string_view data, bool compressed) const;
  // The query with the image inline, in one piece.
  void AppendDirectQuery(std::string& dst, std::string_view data) const;
  // The same request with q=2.
  void AppendQuiet(std::string& dst) const;
  // A kitty error reply for the program; nothing when errors are suppressed
  // or there is neither an image ID nor an image number.
  void AppendErrorResponse(std::string& dst, uint32_t image_id, std::string_view message) const;
};

// terminator_kind 0: the sequence ends with ESC; 1: with 0x9C; others never
// inspect. A transmission that is not direct gives a Transmission.
std::optional<Transmission> Inspect(std::string_view sequence, int terminator_kind);

}  // namespace blocks::terminal::internal::kittyapc
