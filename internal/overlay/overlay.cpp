/*
 * Turns scopes, origins, addresses and sources into text, and decides which addresses can be
 * stored. An address should pass Validate before layerFileName sees it, because layerFileName
 * pastes Kind and Platform into a path without checking them. Refusals leave through detailErrorf,
 * which ties a specific message to a sentinel.
 */
#include "internal/overlay/overlay.h"

#include "base/encoding/hash.h"
#include "base/text/format.h"

namespace internal::overlay {

namespace {
constexpr size_t kMaxNameBytes = 64;

// Compares ranges directly, so the locale has no say and bytes outside ASCII are refused.
bool lowerDigitUnderscore(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
}  // namespace

std::string String(Scope s) {
  switch (s) {
    case Scope::base: return "base";
    case Scope::everywhere: return "everywhere";
    case Scope::platform: return "platform";
    case Scope::device: return "device";
  }
  // Reached only by a value without an enumerator, which a cast can make: Scope(9) gives
  // "scope(9)".
  return "scope(" + std::to_string(unsigned(s)) + ")";
}

std::string String(Origin o) {
  switch (o) {
    case Origin::file: return "file";
    case Origin::stored: return "stored";
    case Origin::client: return "client";
  }
  return "origin(" + std::to_string(unsigned(o)) + ")";
}

base::Error detailErrorf(const base::Error& sentinel, std::string msg) {
  return base::MakeError<detailError>(sentinel, std::move(msg));
}

base::Error Address::Validate() const {
  // The first byte has a stricter rule than the loop below: "1hosts" fails here although each of
  // its bytes would pass there.
  bool kindOK = !Kind.empty() && Kind.size() <= kMaxNameBytes && Kind[0] >= 'a' && Kind[0] <= 'z';
  for (char c : Kind) kindOK = kindOK && lowerDigitUnderscore(c);
  if (!kindOK) {
    return detailErrorf(ErrInvalidStoredLayerAddress,
                        "kind " + base::Quote(Kind) + " must be 1 to " + std::to_string(kMaxNameBytes) +
                            " bytes of a-z, 0-9 and _, starting with a letter");
  }
  switch (Scope) {
    case overlay::Scope::everywhere:
      // The everywhere file name has no room for a platform, so accepting one would let two
      // different addresses share a file.
      if (!Platform.empty()) {
        return detailErrorf(ErrInvalidStoredLayerAddress,
                            "platform " + base::Quote(Platform) + " must be empty for scope " + String(Scope));
      }
      return {};
    case overlay::Scope::platform: {
      bool ok = !Platform.empty() && Platform.size() <= kMaxNameBytes && Platform[0] != '.';
      for (char c : Platform) ok = ok && (lowerDigitUnderscore(c) || c == '.' || c == '-');
      if (!ok) {
        return detailErrorf(ErrInvalidStoredLayerAddress,
                            "platform " + base::Quote(Platform) + " must be 1 to " + std::to_string(kMaxNameBytes) +
                                " bytes of a-z, 0-9, _, . and -, not starting with .");
      }
      return {};
    }
    default:
      return detailErrorf(ErrInvalidStoredLayerAddress,
                          "scope " + String(Scope) + " cannot be stored, only everywhere and platform can");
  }
}

const Address& HostsAddress() {
  static const Address a{"hosts", Scope::everywhere, ""};
  return a;
}

std::string layerFileName(const Address& a) {
  // Every scope but platform ends up at everywhere.json, even base and device, which Validate
  // refuses.
  if (a.Scope == overlay::Scope::platform) return a.Kind + "/platform-" + a.Platform + ".json";
  return a.Kind + "/everywhere.json";
}

std::string Source::String() const {
  if (IsZero()) return "";
  if (Line == 0) return File;
  return File + ":" + std::to_string(Line);
}

Hash HashBytes(std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); }

}  // namespace internal::overlay
