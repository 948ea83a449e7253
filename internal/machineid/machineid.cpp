/*
 * Reads the system's machine id, normalises it and turns it into a keyed hash, which Key()
 * computes once and then hands out as copies; unusable input at any stage ends as the empty text.
 */
#include "internal/machineid/machineid.h"

#include <mutex>

#include "base/fs/files.h"
#include "base/encoding/hash.h"
#include "base/text/strings.h"

namespace internal::machineid {
namespace detail {

std::string Derive(std::string_view raw_id) {
  std::string id;
  for (char c : base::TrimSpace(raw_id)) {
    if (c == '-') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    id.push_back(c);
  }
  if (id.empty()) return "";
  bool all_zero = true;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return "";
    all_zero = all_zero && c == '0';
  }
  if (all_zero) return "";
  // The normalised id is the HMAC key and the constant is the message. Half of the 32-byte MAC is
  // kept, so 16 bytes become 32 hex digits.
  const base::Sha256Digest mac = base::HmacSha256(id, detail::kAppConstant);
  return base::HexEncode(std::span<const uint8_t>(mac.data(), 16));
}

std::string ReadSystemMachineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto data = base::ReadFile(path);
    if (data && !base::TrimSpace(*data).empty()) return *data;
  }
  return "";
}

}  // namespace detail

std::string Key() {
  static std::once_flag once;
  static std::string key;
  std::call_once(once, [] { key = detail::Derive(detail::ReadSystemMachineID()); });
  return key;
}

}  // namespace internal::machineid
