/*
 * Turns 16-byte UUIDs into prefixed text and JSON and reads them back, for IDs of every kind and
 * for anchors. The detail functions take the prefix as an argument, which keeps the header's
 * templates down to thin wrappers. Incoming text passes through ParseIDText, which checks the
 * prefix and hands the rest to ParseUUID; the JSON readers store a result only once that has
 * succeeded. The zero ID is special in JSON, where it becomes null, but prints as ordinary digits
 * in text. Anchors choose an ID type by the text before the first colon and leave the rest to that
 * type.
 */
#include "sdk/apitypes/ids.h"

#include <cstring>

#include "base/text/format.h"
#include "base/encoding/hash.h"
#include "base/json/json.h"
#include "base/text/strings.h"
#include "base/encoding/uuid.h"

namespace sdk::apitypes {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Positions of the first hex digit of each byte in the 36-character form.
constexpr int kBytePos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Does no bounds check, so callers must have settled the length first. Writes out only when both
// characters are hex digits: 'c' and '3' give 12 << 4 | 3 = 0xc3.
bool ReadHexByte(std::string_view s, size_t at, uint8_t& out) {
  int hi = base::HexValue(s[at]), lo = base::HexValue(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  out = uint8_t(hi << 4 | lo);
  return true;
}

const base::Error& ErrUUIDFormat() {
  static const base::Error& err = *new base::Error(base::New("invalid UUID format"));  // never destroyed: read at exit too
  return err;
}

}  // namespace

void encodeUUIDString(const UUIDBytes& uuid, std::span<char, kUUIDTextLen> out) {
  size_t j = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23.
    // With 32 digits that fills the 36 characters exactly; no terminating null is written.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[j++] = '-';
    out[j++] = kHex[uuid[i] >> 4];
    out[j++] = kHex[uuid[i] & 0x0f];
  }
}

// The length alone selects the form. The URN and wrapped forms are cut down to the plain 36
// characters and share the checks after the switch.
base::Result<UUIDBytes> ParseUUID(std::string_view s) {
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!base::EqualFoldASCII(s.substr(0, 9), "urn:uuid:")) {
        return base::Unexpected(base::Errorf("invalid urn prefix: {}", base::Quote(s.substr(0, 9))));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      // The outer characters are not examined; braces are the usual choice.
      s = s.substr(1, 36);
      break;
    // Without hyphens byte i starts at 2 * i, so kBytePos does not apply and this form returns on
    // its own.
    case 32: {
      UUIDBytes out{};
      for (size_t i = 0; i < 16; ++i) {
        if (!ReadHexByte(s, i * 2, out[i])) return base::Unexpected(ErrUUIDFormat());
      }
      return out;
    }
    default:
      return base::Unexpected(base::Errorf("invalid UUID length: {}", s.size()));
  }
  // kBytePos steps over these four positions, so a wrong character there would go unnoticed
  // without this test. A hyphen anywhere else fails as a hex digit.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return base::Unexpected(ErrUUIDFormat());
  UUIDBytes out{};
  for (size_t i = 0; i < 16; ++i) {
    if (!ReadHexByte(s, size_t(kBytePos[i]), out[i])) return base::Unexpected(ErrUUIDFormat());
  }
  return out;
}

UUIDBytes NewUUIDv7() { return base::NewV7().bytes(); }

namespace detail {

std::string IDString(std::string_view prefix, const UUIDBytes& uuid) {
  // One fixed buffer for the longest prefix ("session"), copied out once.
  char buf[7 + 1 + kUUIDTextLen];
  // Keeps the copy below inside buf, which has room for 7 + 1 + 36 = 44 characters. A longer
  // prefix is built in the string itself; "block" takes the buffer and uses 42.
  if (prefix.size() > 7) {
    std::string out(prefix);
    out += ':';
    out.resize(out.size() + kUUIDTextLen);
    encodeUUIDString(uuid, std::span<char, kUUIDTextLen>(out.data() + prefix.size() + 1, kUUIDTextLen));
    return out;
  }
  std::memcpy(buf, prefix.data(), prefix.size());
  buf[prefix.size()] = ':';
  encodeUUIDString(uuid, std::span<char, kUUIDTextLen>(buf + prefix.size() + 1, kUUIDTextLen));
  return std::string(buf, prefix.size() + 1 + kUUIDTextLen);
}

// Uses bytes 13 to 15, which are random in a version-7 UUID. The leading bytes hold the time and
// would look alike for IDs made close together.
std::string IDShort(const UUIDBytes& uuid) {
  char buf[6];
  for (size_t i = 0; i < 3; ++i) {
    buf[2 * i] = kHex[uuid[13 + i] >> 4];
    buf[2 * i + 1] = kHex[uuid[13 + i] & 0x0f];
  }
  return std::string(buf, 6);
}

// Compares text, so a suffix may have an odd number of digits. For "6a-33" the hyphen is dropped,
// n is 4, and "6a33" is compared with the digits from position 28. A character that is not a hex
// digit simply fails to match.
bool IDHasSuffix(const UUIDBytes& uuid, std::string_view suffix) {
  char want[32];
  size_t n = 0;
  for (char c : suffix) {
    if (c == '-') continue;
    if (n == 32) return false;
    want[n++] = c;
  }
  // An empty suffix, or one of hyphens only, would otherwise match every ID.
  if (n == 0) return false;
  char digits[32];
  for (size_t i = 0; i < 16; ++i) {
    digits[2 * i] = kHex[uuid[i] >> 4];
    digits[2 * i + 1] = kHex[uuid[i] & 0x0f];
  }
  return base::EqualFoldASCII(std::string_view(digits + 32 - n, n), std::string_view(want, n));
}

base::Result<UUIDBytes> ParseIDText(std::string_view prefix, std::string_view text) {
  // The size test comes first so that reading the character after the prefix stays in range. The
  // prefix must match in exact case, unlike the hex digits.
  if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix || text[prefix.size()] != ':') {
    std::string want(prefix);
    want += ':';
    return base::Unexpected(
        base::Errorf("{} ID must start with {}: {}", prefix, base::Quote(want), base::QuoteExcerpt(text)));
  }
  // Any form ParseUUID accepts may follow the colon, so an ID can be read from text that differs
  // from what IDString prints for it.
  auto uuid = ParseUUID(text.substr(prefix.size() + 1));
  if (!uuid) return base::Unexpected(base::Errorf("invalid {} ID UUID: {}", prefix, uuid.error()));
  return *uuid;
}

void WriteIDJSON(base::json::Writer& w, std::string_view prefix, const UUIDBytes& uuid) {
  if (uuid == UUIDBytes{}) {
    w.null();
    return;
  }
  // Built in one fixed buffer for the longest prefix, as String does.
  char buf[7 + 1 + kUUIDTextLen];
  if (prefix.size() > 7) {
    w.string(IDString(prefix, uuid));
    return;
  }
  std::memcpy(buf, prefix.data(), prefix.size());
  buf[prefix.size()] = ':';
  encodeUUIDString(uuid, std::span<char, kUUIDTextLen>(buf + prefix.size() + 1, kUUIDTextLen));
  w.string(std::string_view(buf, prefix.size() + 1 + kUUIDTextLen));
}

std::string IDJSON(std::string_view prefix, const UUIDBytes& uuid) {
  std::string out;
  base::json::Writer w(out);
  WriteIDJSON(w, prefix, uuid);
  return out;
}

base::Error ReadIDJSON(base::json::Reader& r, std::string_view prefix, std::string_view type_name,
                       UUIDBytes& uuid) {
  if (r.peek() == base::json::Reader::Kind::Null) {
    if (base::Error err = r.read_null()) return err;
    uuid = UUIDBytes{};
    return {};
  }
  if (r.peek() != base::json::Reader::Kind::String) return r.mismatch(base::json::Reader::Kind::String, type_name);
  std::string text;
  if (base::Error err = r.read_string(text)) return err;
  auto parsed = ParseIDText(prefix, text);
  if (!parsed) return parsed.error();
  uuid = *parsed;
  return {};
}

base::Error UnmarshalIDJSON(std::string_view json, std::string_view prefix, std::string_view type_name,
                            UUIDBytes& uuid) {
  // Read into a copy so trailing garbage after a good value leaves the ID alone.
  UUIDBytes copy = uuid;
  base::json::Reader r(json);
  base::Error err = ReadIDJSON(r, prefix, type_name, copy);
  // Runs only after a good read, so the first error is the one reported.
  if (!err) err = r.finish();
  if (err) return err;
  uuid = copy;
  return {};
}

}  // namespace detail

std::optional<BlockID> AnchorID::Block() const {
  if (block_.IsZero()) return std::nullopt;
  return block_;
}

std::optional<SplitID> AnchorID::Split() const {
  if (split_.IsZero()) return std::nullopt;
  return split_;
}

std::string AnchorID::String() const {
  if (!split_.IsZero()) return split_.String();
  if (!block_.IsZero()) return block_.String();
  return {};
}

// Starting from a zero anchor leaves the other member unset, which keeps the rule that at most one
// is set. A zero block gives the zero anchor.
AnchorID BlockAnchorID(BlockID block) {
  AnchorID a;
  a.block_ = block;
  return a;
}

AnchorID SplitAnchorID(SplitID split) {
  AnchorID a;
  a.split_ = split;
  return a;
}

base::Result<AnchorID> ParseAnchorID(std::string_view text) {
  // Without a colon, find returns npos and kind is the whole text. Plain "block" thus reaches
  // ParseBlockID and gets that parser's error about the missing colon.
  std::string_view kind = text.substr(0, text.find(':'));
  if (kind == blockIDKind::Prefix()) {
    auto id = ParseBlockID(text);
    if (!id) return base::Unexpected(std::move(id).error());
    return BlockAnchorID(*id);
  }
  if (kind == splitIDKind::Prefix()) {
    auto id = ParseSplitID(text);
    if (!id) return base::Unexpected(std::move(id).error());
    return SplitAnchorID(*id);
  }
  return base::Unexpected(base::Errorf("anchor ID must start with {} or {}: {}", base::Quote("block:"),
                                       base::Quote("split:"), base::QuoteExcerpt(text)));
}

std::string AnchorID::MarshalJSON() const {
  std::string out;
  base::json::Writer w(out);
  write_json(w);
  return out;
}

void AnchorID::write_json(base::json::Writer& w) const {
  // The zero anchor needs no case of its own: it takes this branch, and the zero block writes
  // null.
  if (split_.IsZero()) {
    block_.write_json(w);
  } else {
    split_.write_json(w);
  }
}

// Assigns the whole object, so reading a block clears an earlier split. An error leaves the anchor
// as it was, though the reader may have moved on.
base::Error AnchorID::read_json(base::json::Reader& r) {
  if (r.peek() == base::json::Reader::Kind::Null) {
    if (base::Error err = r.read_null()) return err;
    *this = AnchorID();
    return {};
  }
  if (r.peek() != base::json::Reader::Kind::String) return r.mismatch(base::json::Reader::Kind::String, "AnchorID");
  std::string text;
  if (base::Error err = r.read_string(text)) return err;
  auto parsed = ParseAnchorID(text);
  if (!parsed) return parsed.error();
  *this = *parsed;
  return {};
}

base::Error AnchorID::UnmarshalJSON(std::string_view json) {
  // Works on a copy because read_json may succeed before finish finds text left over; the anchor
  // must not change then.
  AnchorID copy = *this;
  base::json::Reader r(json);
  base::Error err = copy.read_json(r);
  if (!err) err = r.finish();
  if (err) return err;
  *this = copy;
  return {};
}

}  // namespace sdk::apitypes
