// Typed identifiers: a 16-byte UUID tagged with the kind of object it names.
//
// Every session, window, layer, split, block, client and host record has a
// permanent ID whose text is the kind, a colon and a lower-case UUID:
//
//   "block:01a10d99-0c06-7795-bf67-798ce4c36a33"
//
// IDs of different kinds are different types, so a WindowID cannot be passed
// where a BlockID is wanted. The zero ID (all bytes zero) means "none"; it is
// the only ID whose JSON form is null. New IDs are version-7 UUIDs, so the IDs
// one process makes sort by their text in the order they were made.
//
//   BlockID id = NewBlockID();
//   auto back = ParseBlockID(id.String());  // Result<BlockID>
//   id.Short();                             // "c36a33": the last six hex digits
//   id.HasSuffix("6a-33");                  // lookup by digits a person typed
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {
class Writer;
class Reader;
}  // namespace base::json

namespace sdk::apitypes {

// Kind markers: empty types that name a kind's text prefix.
struct blockIDKind {
  static constexpr std::string_view Prefix() { return "block"; }
};
struct windowIDKind {
  static constexpr std::string_view Prefix() { return "window"; }
};
struct layerIDKind {
  static constexpr std::string_view Prefix() { return "layer"; }
};
struct splitIDKind {
  static constexpr std::string_view Prefix() { return "split"; }
};
struct sessionIDKind {
  static constexpr std::string_view Prefix() { return "session"; }
};
struct clientIDKind {
  static constexpr std::string_view Prefix() { return "client"; }
};
struct hostRecordIDKind {
  static constexpr std::string_view Prefix() { return "host"; }
};

using UUIDBytes = std::array<uint8_t, 16>;

// Length of the canonical UUID text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
inline constexpr size_t kUUIDTextLen = 36;

namespace detail {
// The kind-independent work behind typedID; the template only supplies the prefix.
std::string IDString(std::string_view prefix, const UUIDBytes& uuid);
std::string IDShort(const UUIDBytes& uuid);
bool IDHasSuffix(const UUIDBytes& uuid, std::string_view suffix);
base::Result<UUIDBytes> ParseIDText(std::string_view prefix, std::string_view text);
void WriteIDJSON(base::json::Writer& w, std::string_view prefix, const UUIDBytes& uuid);
std::string IDJSON(std::string_view prefix, const UUIDBytes& uuid);
// Reads null (zero) or a string holding an ID; leaves *uuid unchanged on error.
base::Error ReadIDJSON(base::json::Reader& r, std::string_view prefix, std::string_view type_name, UUIDBytes& uuid);
base::Error UnmarshalIDJSON(std::string_view json, std::string_view prefix, std::string_view type_name,
                            UUIDBytes& uuid);
}  // namespace detail

// encodeUUIDString writes the 36-character lower-case form of uuid to out.
void encodeUUIDString(const UUIDBytes& uuid, std::span<char, kUUIDTextLen> out);

// ParseUUID reads a UUID in any of its four accepted forms, hex digits in
// either case: 36 characters with hyphens; 32 hex digits; the 36-character
// form inside one character on each side ("{...}"); "urn:uuid:" (any case)
// followed by the 36-character form. Version and variant are not examined.
base::Result<UUIDBytes> ParseUUID(std::string_view text);

// NewUUIDv7 returns a version-7 UUID. Within the process the time-and-count
// part (milliseconds × 4096 + sub-millisecond count) strictly increases from
// call to call, whatever the clock does; bytes 8..15 are random. A failing
// random source stops the program: no ID is ever made without randomness.
UUIDBytes NewUUIDv7();

template <class Kind>
class typedID {
 public:
  // RFC 9562 byte order: byte 0 is the first pair of hex digits of the text.
  UUIDBytes uuid{};

  constexpr typedID() = default;
  constexpr explicit typedID(const UUIDBytes& bytes) : uuid(bytes) {}

  static constexpr std::string_view Prefix() { return Kind::Prefix(); }
  // The longest JSON form of this kind: quotes, prefix, colon, 36 characters.
  static constexpr size_t MaxJSONEncodedLen() { return Kind::Prefix().size() + 39; }

  // "block:01a10d99-0c06-7795-bf67-798ce4c36a33"; the zero ID prints the same way.
  std::string String() const { return detail::IDString(Prefix(), uuid); }
  // The last six hex digits ("c36a33").
  std::string Short() const { return detail::IDShort(uuid); }
  // Whether the hex digits end with suffix; hyphens in suffix are ignored and
  // letters match in either case. An empty suffix or one of more than 32
  // digits never matches.
  bool HasSuffix(std::string_view suffix) const { return detail::IDHasSuffix(uuid, suffix); }
  bool IsZero() const { return uuid == UUIDBytes{}; }  // also the JSON layer's omitzero test

  // JSON: null for the zero ID, else the text as a string.
  std::string MarshalJSON() const { return detail::IDJSON(Prefix(), uuid); }
  // Reads null or a JSON string; on error the ID keeps its value.
  base::Error UnmarshalJSON(std::string_view json);
  void write_json(base::json::Writer& w) const { detail::WriteIDJSON(w, Prefix(), uuid); }
  base::Error read_json(base::json::Reader& r);

  friend constexpr bool operator==(const typedID&, const typedID&) = default;
  friend constexpr auto operator<=>(const typedID&, const typedID&) = default;
};

using BlockID = typedID<blockIDKind>;
using WindowID = typedID<windowIDKind>;
using LayerID = typedID<layerIDKind>;
using SplitID = typedID<splitIDKind>;
using SessionID = typedID<sessionIDKind>;
using ClientID = typedID<clientIDKind>;
using HostRecordID = typedID<hostRecordIDKind>;

namespace detail {
template <class T>
constexpr std::string_view IDTypeName();
template <> constexpr std::string_view IDTypeName<BlockID>() { return "BlockID"; }
template <> constexpr std::string_view IDTypeName<WindowID>() { return "WindowID"; }
template <> constexpr std::string_view IDTypeName<LayerID>() { return "LayerID"; }
template <> constexpr std::string_view IDTypeName<SplitID>() { return "SplitID"; }
template <> constexpr std::string_view IDTypeName<SessionID>() { return "SessionID"; }
template <> constexpr std::string_view IDTypeName<ClientID>() { return "ClientID"; }
template <> constexpr std::string_view IDTypeName<HostRecordID>() { return "HostRecordID"; }
}  // namespace detail

template <class Kind>
base::Error typedID<Kind>::UnmarshalJSON(std::string_view json) {
  return detail::UnmarshalIDJSON(json, Prefix(), detail::IDTypeName<typedID>(), uuid);
}

template <class Kind>
base::Error typedID<Kind>::read_json(base::json::Reader& r) {
  return detail::ReadIDJSON(r, Prefix(), detail::IDTypeName<typedID>(), uuid);
}

template <class Kind>
typedID<Kind> newTypedID() {
  return typedID<Kind>(NewUUIDv7());
}

template <class Kind>
base::Result<typedID<Kind>> parseTypedID(std::string_view text) {
  auto uuid = detail::ParseIDText(Kind::Prefix(), text);
  if (!uuid) return base::Unexpected(std::move(uuid).error());
  return typedID<Kind>(*uuid);
}

template <class Kind>
base::Result<typedID<Kind>> parseTypedIDBytes(std::span<const uint8_t> bytes) {
  return parseTypedID<Kind>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline BlockID NewBlockID() { return newTypedID<blockIDKind>(); }
inline WindowID NewWindowID() { return newTypedID<windowIDKind>(); }
inline LayerID NewLayerID() { return newTypedID<layerIDKind>(); }
inline SplitID NewSplitID() { return newTypedID<splitIDKind>(); }
inline SessionID NewSessionID() { return newTypedID<sessionIDKind>(); }
inline ClientID NewClientID() { return newTypedID<clientIDKind>(); }
inline HostRecordID NewHostRecordID() { return newTypedID<hostRecordIDKind>(); }

// Layer IDs are only ever read from JSON, so they have no text parser.
inline base::Result<BlockID> ParseBlockID(std::string_view s) { return parseTypedID<blockIDKind>(s); }
inline base::Result<WindowID> ParseWindowID(std::string_view s) { return parseTypedID<windowIDKind>(s); }
inline base::Result<SplitID> ParseSplitID(std::string_view s) { return parseTypedID<splitIDKind>(s); }
inline base::Result<SessionID> ParseSessionID(std::string_view s) { return parseTypedID<sessionIDKind>(s); }
inline base::Result<ClientID> ParseClientID(std::string_view s) { return parseTypedID<clientIDKind>(s); }
inline base::Result<HostRecordID> ParseHostRecordID(std::string_view s) {
  return parseTypedID<hostRecordIDKind>(s);
}
inline base::Result<BlockID> ParseBlockIDBytes(std::span<const uint8_t> b) {
  return parseTypedIDBytes<blockIDKind>(b);
}
inline base::Result<SessionID> ParseSessionIDBytes(std::span<const uint8_t> b) {
  return parseTypedIDBytes<sessionIDKind>(b);
}

// AnchorID names the part of a window's layout that a new split divides: a
// block, or a split with everything under it. At most one member is set;
// neither set is the zero anchor ("none").
class AnchorID {
 public:
  constexpr AnchorID() = default;

  friend AnchorID BlockAnchorID(BlockID block);
  friend AnchorID SplitAnchorID(SplitID split);

  // The block, when the anchor names one.
  std::optional<BlockID> Block() const;
  // The split, when the anchor names one.
  std::optional<SplitID> Split() const;
  bool IsZero() const { return block_.IsZero() && split_.IsZero(); }

  // The named ID's text; empty for the zero anchor.
  std::string String() const;

  // JSON: the named ID's JSON form; null for the zero anchor.
  std::string MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view json);
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);

  friend bool operator==(const AnchorID&, const AnchorID&) = default;

 private:
  BlockID block_;
  SplitID split_;
};

AnchorID BlockAnchorID(BlockID block);
AnchorID SplitAnchorID(SplitID split);
// Reads "block:..." or "split:..." text; the ID parsers' errors come back unchanged.
base::Result<AnchorID> ParseAnchorID(std::string_view text);

}  // namespace sdk::apitypes

template <class Kind>
struct std::hash<sdk::apitypes::typedID<Kind>> {
  size_t operator()(const sdk::apitypes::typedID<Kind>& id) const noexcept {
    // The low bytes are random in every version-7 ID; the high ones are time.
    uint64_t v = 0;
    for (size_t i = 8; i < 16; ++i) v = (v << 8) | id.uuid[i];
    return std::hash<uint64_t>{}(v);
  }
};
