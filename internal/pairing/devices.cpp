/*
 * Turns the paired device list from JSON text into entries and back, keeping in place whatever it
 * cannot interpret. parseDeviceList splits the top-level object into raw members and hands the
 * elements of the device list to ReadEntry in file order; marshal does the reverse, and
 * writeDeviceList puts its text on disk atomically. Removing a device joins the two: read, filter
 * with withoutDevice, write. No state is kept between calls, so a removal starts from the file as
 * it is at that moment.
 */
#include "internal/pairing/devices.h"

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "internal/termtext/termtext.h"

namespace internal::pairing {

namespace {

constexpr std::string_view kDevicesMember = "devices";

// One message covers every problem with the text's shape; the JSON reader's own error is dropped.
base::Error NotValid(const std::string& path) {
  return base::Errorf("the paired device list {} is not valid (it may have been written by a different version of Jov)",
                      path);
}

// The members of the object text as raw JSON texts; a repeated name keeps
// its last value.
base::Error ReadMembers(base::json::Reader& r, std::map<std::string, std::string>& out) {
  return r.read_object([&](std::string_view name, base::json::Reader& member) -> base::Error {
    auto raw = member.read_raw();
    if (!raw) return raw.error();
    // The value stays unparsed JSON text, so a member nobody here understands can still be written
    // back.
    out[std::string(name)] = std::string(*raw);
    return {};
  });
}

// The member maps hold raw JSON texts, not values, so a string must be quoted and escaped before
// it goes into one.
std::string JSONString(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

// Lays out the writer's compact text one member or element per line, two
// spaces per level; empty objects and lists stay {} and [].
std::string IndentCompact(std::string_view s) {
  // Works on characters alone and copies any space outside a string, so the input must be compact.
  // {"a":[1,2]} becomes six lines, with 1 and 2 indented by four spaces.
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(size_t(2 * depth), ' ');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '"': {
        // A string is copied whole, so braces, commas and colons inside it do not change the
        // layout. A backslash skips two characters, which keeps an escaped quote from ending the
        // string early.
        size_t start = i++;
        while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
        out.append(s.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        out += c;
        // An empty pair is taken in one step and never touches depth; otherwise it would be split
        // over two lines.
        if (i + 1 < s.size() && (s[i + 1] == '}' || s[i + 1] == ']')) {
          out += s[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Fills one entry from one element. Every early return leaves usable false but the element's text
// stored, so marshal can write it back. seen carries the keys accepted so far from one element to
// the next.
void ReadEntry(std::string_view text, deviceEntry& e, std::vector<key::NodePublic>& seen) {
  base::json::Reader r(text);
  if (r.peek() != base::json::Reader::Kind::Object) {
    e.value = std::string(text);
    return;
  }
  if (ReadMembers(r, e.raw)) {
    // Cannot happen for an element of a list that read whole; keep it as it is.
    e.raw.clear();
    e.value = std::string(text);
    return;
  }
  auto member = [&](std::string_view name) -> const std::string* {
    auto it = e.raw.find(std::string(name));
    return it == e.raw.end() ? nullptr : &it->second;
  };
  // Unmarshal returns an error, so a true result means that the key is not a string.
  const std::string* key_text = member("key");
  if (!key_text) return;
  std::string key_string;
  if (base::json::Unmarshal(*key_text, key_string)) return;
  auto k = key::ParseNodePublic(key_string);
  if (!k || k->IsZero()) return;
  // The first element with a key wins; keys are compared after parsing, so upper-case and
  // lower-case hex count as the same key.
  for (const key::NodePublic& s : seen) {
    if (s == *k) return;
  }
  seen.push_back(*k);
  // Set before the name and time are read: a bad name or date does not cost the device its entry.
  // The field just stays empty or zero, and marshal then leaves that member out.
  e.usable = true;
  e.device.Key = *k;
  if (const std::string* name = member("name")) {
    std::string n;
    if (!base::json::Unmarshal(*name, n)) e.device.Name = termtext::Clean(n, kMaxDeviceNameBytes);
  }
  if (const std::string* at = member("paired_at")) {
    std::string t;
    if (!base::json::Unmarshal(*at, t)) {
      // Kept as the file can hold it: UTC, whole seconds.
      if (auto parsed = base::ParseRFC3339(t)) e.device.PairedAt = parsed->UTC().Truncate(std::chrono::seconds(1));
    }
  }
}

void WriteMembers(base::json::Writer& w, const std::map<std::string, std::string>& members) {
  w.begin_object();
  for (const auto& [name, text] : members) {
    w.key(name);
    w.raw(text);
  }
  w.end_object();
}

}  // namespace

base::Result<deviceList> parseDeviceList(std::string_view text, const std::string& path) {
  std::map<std::string, std::string> top;
  base::json::Reader r(text);
  if (r.peek() != base::json::Reader::Kind::Object) return base::Unexpected(NotValid(path));
  // finish refuses text after the object, such as a second object.
  if (ReadMembers(r, top) || r.finish()) return base::Unexpected(NotValid(path));

  deviceList list;
  std::vector<std::string_view> elements;
  // Declared outside the block because the views in elements are still read after it ends.
  std::string devices_text;
  if (auto it = top.find(std::string(kDevicesMember)); it != top.end()) {
    devices_text = std::move(it->second);
    top.erase(it);
    base::json::Reader dr(devices_text);
    // Null counts as an empty list, like a missing member. Any other kind refuses the whole file,
    // so that a later write cannot replace something that was not understood.
    auto kind = dr.peek();
    if (kind == base::json::Reader::Kind::Array) {
      base::Error err = dr.read_array([&](base::json::Reader& er) -> base::Error {
        auto raw = er.read_raw();
        if (!raw) return raw.error();
        elements.push_back(*raw);
        return {};
      });
      if (err) return base::Unexpected(NotValid(path));
    } else if (kind != base::json::Reader::Kind::Null) {
      return base::Unexpected(NotValid(path));
    }
  }
  list.extra = std::move(top);

  std::vector<key::NodePublic> seen;
  list.entries.resize(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) ReadEntry(elements[i], list.entries[i], seen);
  return list;
}

base::Result<deviceList> readDeviceList(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file means no devices. Treating other failures the same way would let a
    // caller take an unreadable list for an empty one.
    if (base::Is(text.error(), base::ErrNotExist)) return deviceList{};
    return base::Unexpected(base::Errorf("reading the paired device list: {}", text.error()));
  }
  return parseDeviceList(*text, path);
}

base::Result<std::string> deviceList::marshal() const {
  std::string devices;
  base::json::Writer dw(devices);
  dw.begin_array();
  for (const deviceEntry& e : entries) {
    // A raw JSON text has at least one character, so an empty value reliably marks an element that
    // is an object.
    if (!e.value.empty()) {
      dw.raw(e.value);
      continue;
    }
    // Starts from the members as read and replaces only the three known ones, so the rest survive.
    // An unusable object skips the replacement and keeps even a bad key.
    std::map<std::string, std::string> members = e.raw;
    if (e.usable) {
      members["key"] = JSONString(e.device.Key.String());
      if (e.device.Name.empty())
        members.erase("name");
      else
        members["name"] = JSONString(e.device.Name);
      if (e.device.PairedAt.IsZero())
        members.erase("paired_at");
      else
        members["paired_at"] = JSONString(e.device.PairedAt.UTC().FormatRFC3339());
    }
    WriteMembers(dw, members);
  }
  dw.end_array();
  if (dw.error()) return base::Unexpected(dw.error());

  std::map<std::string, std::string> top = extra;
  // Written even when the file had no such member; the map's order then sorts it among the others.
  top[std::string(kDevicesMember)] = std::move(devices);
  std::string compact;
  base::json::Writer w(compact);
  WriteMembers(w, top);
  if (w.error()) return base::Unexpected(w.error());
  std::string text = IndentCompact(compact);
  text += '\n';
  return text;
}

base::Error writeDeviceList(const std::string& path, const std::map<std::string, std::string>& extra,
                            const std::vector<deviceEntry>& entries) {
  deviceList list{.extra = extra, .entries = entries};
  // The text is complete before the file is touched, so a failure here changes nothing on disk.
  auto text = list.marshal();
  if (!text) return text.error();
  base::AtomicWriteOptions options{
      .mode = 0600, .temp_prefix = "." + base::Base(path) + "-", .temp_suffix = ".tmp", .sync = true};
  // Flushing the directory after the rename matters here: without it a
  // power loss right after removing a lost phone could bring back the old
  // file, and with it the device the person removed.
  base::Error err = base::WriteFileAtomicFunc(
      path, [&](base::Writer& w) { return base::WriteString(w, *text); }, options);
  if (err) return base::Errorf("saving the paired device list: {}", err);
  return {};
}

base::Result<std::vector<Device>> ReadDevices(const std::string& path) {
  auto list = readDeviceList(path);
  if (!list) return base::Unexpected(list.error());
  std::vector<Device> devices;
  for (const deviceEntry& e : list->entries) {
    if (e.usable) devices.push_back(e.device);
  }
  return devices;
}

std::vector<deviceEntry> withoutDevice(const std::vector<deviceEntry>& entries, const key::NodePublic& deviceKey) {
  std::vector<deviceEntry> kept;
  for (const deviceEntry& e : entries) {
    if (e.usable) {
      // Usable entries have unique keys, so this matches at most one.
      if (e.device.Key == deviceKey) continue;
    } else if (e.value.empty()) {
      // A later element repeating the key would become the device at the next read.
      auto it = e.raw.find("key");
      std::string text;
      if (it != e.raw.end() && !base::json::Unmarshal(it->second, text)) {
        auto k = key::ParseNodePublic(text);
        if (k && *k == deviceKey) continue;
      }
    }
    kept.push_back(e);
  }
  return kept;
}

base::Result<bool> RemoveDevice(const std::string& path, const key::NodePublic& deviceKey) {
  // A file that cannot be read or parsed ends the removal here and is never overwritten.
  auto list = readDeviceList(path);
  if (!list) return base::Unexpected(list.error());
  bool found = false;
  // Checking usable entries is enough: the first element with a given valid, nonzero key is always
  // the usable one, and repeats only follow it.
  for (const deviceEntry& e : list->entries) found |= e.usable && e.device.Key == deviceKey;
  if (!found) return false;
  if (auto err = writeDeviceList(path, list->extra, withoutDevice(list->entries, deviceKey))) {
    return base::Unexpected(err);
  }
  return true;
}

}  // namespace internal::pairing
