// The paired devices and the file that keeps them, devices.json in the
// pairing directory.
//
// The file is one JSON object whose "devices" list holds one object per
// device ("key", "name", "paired_at"). It is rewritten so that another
// version of the program loses nothing: members this version does not know,
// at the top and in each device, and elements it cannot use (not an object,
// no valid key, a key seen before) are carried through unchanged.
//
//   auto devices = pairing::ReadDevices(dir + "/devices.json");   // Result<std::vector<Device>>
//   auto removed = pairing::RemoveDevice(path, device.Key);       // Result<bool>
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "internal/pairing/key/key.h"

namespace internal::pairing {

inline constexpr int kMaxDeviceNameBytes = 64;

// A paired device.
struct Device {
  key::NodePublic Key;  // the device's public node key
  std::string Name;     // at most 64 bytes on one line
  base::Time PairedAt;  // when it was allowed, in UTC whole seconds; zero: unknown
  bool operator==(const Device&) const = default;
};

// One element of the file's "devices" list.
struct deviceEntry {
  // The element's members as raw JSON texts, when it is an object.
  std::map<std::string, std::string> raw;
  // The element's raw text when it is not an object; empty otherwise.
  std::string value;
  // Whether the element names a device: an object whose "key" is a device
  // key, not all zero and not the key of an earlier usable entry.
  bool usable = false;
  Device device;  // of a usable entry
};

struct deviceList {
  // The raw JSON text of every top-level member other than "devices".
  std::map<std::string, std::string> extra;
  std::vector<deviceEntry> entries;

  // The file's text: members sorted by name, two-space indentation, a final newline.
  base::Result<std::string> marshal() const;
};

// A missing file is an empty list. Errors: "reading the paired device list:
// %w"; "the paired device list %s is not valid (it may have been written by
// a different version of Jov)" for text that is not a JSON object or whose
// "devices" is not a list.
base::Result<deviceList> readDeviceList(const std::string& path);
// The reading of a file's text; path only names the file in the error.
base::Result<deviceList> parseDeviceList(std::string_view text, const std::string& path);

// Writes the list through a temporary file ".devices.json-<random>.tmp"
// (mode 0600, directories 0700 when made), flushed before and after the
// rename. Errors: "saving the paired device list: %w"; the file is then as
// it was and no temporary file is left.
base::Error writeDeviceList(const std::string& path, const std::map<std::string, std::string>& extra,
                            const std::vector<deviceEntry>& entries);

// The entries without the usable one of this key and the later elements
// whose "key" reads as the same key.
std::vector<deviceEntry> withoutDevice(const std::vector<deviceEntry>& entries, const key::NodePublic& deviceKey);

// The devices of the usable entries, in file order.
base::Result<std::vector<Device>> ReadDevices(const std::string& path);

// Drops the device with this key, and every other element whose "key" reads
// as the same key, so that none of them becomes the device at a later read.
// False without writing when the file has no such device.
base::Result<bool> RemoveDevice(const std::string& path, const key::NodePublic& deviceKey);

}  // namespace internal::pairing
