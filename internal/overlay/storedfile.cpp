/*
 * Converts between layer file text and the pieces the store works with, and does the file
 * operations around it. decodeStoredFile and decodeStoredOthers both run decodeStored, which walks
 * the top-level object once and judges version and array shapes only after the whole text has
 * parsed. encodeStoredFile copies entry and removal text unchanged, so values pass through
 * compactAll first if equal content is to give equal bytes.
 */
#include "internal/overlay/storedfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/json/compact.h"

namespace internal::overlay {

namespace {

using base::json::Raw;
using base::json::Reader;

base::Error invalidFile(std::string msg) { return detailErrorf(ErrInvalidStoredLayerFile, std::move(msg)); }

void appendStoredArray(std::string& out, std::span<const Raw> values) {
  if (values.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < values.size(); ++i) {
    out += "    ";
    out += values[i].text;
    if (i + 1 < values.size()) out += ',';
    out += '\n';
  }
  out += "  ]";
}

constexpr std::string_view kPlatformPrefix = "platform-";
constexpr std::string_view kJSONSuffix = ".json";

}  // namespace

namespace {

// lists false checks the entries and removals as fully but keeps none of
// them, for a writer that needs only the other members.
base::Result<storedFile> decodeStored(std::string_view name, std::string_view bytes, bool lists) {
  // Wrong kind, broken syntax and trailing text all end in this one message; the reader's own
  // error is dropped.
  auto notObject = [&] { return base::Unexpected(invalidFile(std::string(name) + " is not a JSON object")); };
  Reader r(bytes);
  if (r.peek() != Reader::Kind::Object) return notObject();
  storedFile f;
  std::optional<std::string> version;
  bool entriesArray = true, removalsArray = true;
  base::Error err = r.read_object([&](std::string_view member, Reader& v) -> base::Error {
    if (member == "entries" || member == "removals") {
      const bool entries = member == "entries";
      auto& list = entries ? f.entries : f.removals;
      bool& isArray = entries ? entriesArray : removalsArray;
      // A repeated member starts afresh: with "entries":5 followed by "entries":[1], the flag goes
      // back to true and the list ends as just 1.
      list.clear();
      isArray = true;
      switch (v.peek()) {
        case Reader::Kind::Null: return v.read_null();
        case Reader::Kind::Array:
          return v.read_array([&](Reader& el) -> base::Error {
            if (!lists) return el.skip();
            auto raw = el.read_raw();
            if (!raw) return raw.error();
            list.push_back(Raw{std::string(*raw)});
            return {};
          });
        // A wrong type is only noted here, so the scan goes on and a later syntax fault or a bad
        // version is reported ahead of it.
        default: isArray = false; return v.skip();
      }
    }
    auto raw = v.read_raw();
    if (!raw) return raw.error();
    if (member == "version") {
      version = std::string(*raw);
    } else {
      f.unknown[std::string(member)] = Raw{std::string(*raw)};
    }
    return {};
  });
  if (err || r.finish()) return notObject();
  // The version is compared as text, not as a number, so 1.0, 1e0 and a quoted "1" are all
  // refused. The 1 here, the one encodeStoredFile writes and kStoredLayerVersion have to change
  // together.
  if (version && base::json::TrimJSONSpace(*version) != "1") {
    return base::Unexpected(invalidFile(std::string(name) + " has version " +
                                        std::string(base::json::TrimJSONSpace(*version)) +
                                        ", but this Jov reads only version " + std::to_string(kStoredLayerVersion) +
                                        ", so a newer Jov probably wrote it"));
  }
  if (!entriesArray) return base::Unexpected(invalidFile(std::string(name) + ": entries is not an array"));
  if (!removalsArray) return base::Unexpected(invalidFile(std::string(name) + ": removals is not an array"));
  return f;
}

}  // namespace

base::Result<storedFile> decodeStoredFile(std::string_view name, std::string_view bytes) {
  return decodeStored(name, bytes, true);
}

base::Result<std::map<std::string, Raw>> decodeStoredOthers(std::string_view name, std::string_view bytes) {
  auto f = decodeStored(name, bytes, false);
  if (!f) return base::Unexpected(f.error());
  return std::move(f->unknown);
}

std::string encodeStoredFile(std::span<const Raw> entries, std::span<const Raw> removals,
                             const std::map<std::string, Raw>& others) {
  // Each value adds 6 bytes around its text: four spaces, a comma and a newline. The fixed text
  // with both arrays present is 60 bytes, which 64 covers. Other members are not counted, so with
  // them the string may still grow.
  size_t size = 64;
  for (const auto& e : entries) size += e.text.size() + 6;
  for (const auto& e : removals) size += e.text.size() + 6;
  std::string out;
  out.reserve(size);
  out += "{\n  \"version\": 1,\n  \"entries\": ";
  appendStoredArray(out, entries);
  if (!removals.empty()) {
    out += ",\n  \"removals\": ";
    appendStoredArray(out, removals);
  }
  // The comma comes before each member because entries has already been written, so no member here
  // is the first.
  for (const auto& [member, value] : others) {
    out += ",\n  ";
    base::json::AppendString(out, member);
    out += ": ";
    // Values come from a file that decoded, so they indent; the text as it
    // stands is the fallback that loses nothing.
    auto indented = base::json::Indent(value.text, "  ", "  ");
    out += indented ? *indented : value.text;
  }
  out += "\n}\n";
  return out;
}

base::Result<std::vector<Raw>> compactAll(std::span<const Raw> values, std::string_view label) {
  std::vector<Raw> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    auto c = base::json::Compact(values[i].text);
    if (!c) {
      return base::Unexpected(detailErrorf(ErrInvalidStoredLayer, std::string(label) + "[" + std::to_string(i) +
                                                                      "] is not valid JSON: " + c.error().message()));
    }
    out.push_back(Raw{std::move(*c)});
  }
  return out;
}

base::Result<fileContent> readFileIfExists(const std::string& path) {
  auto data = base::ReadFile(path);
  if (data) return fileContent{std::move(*data), true};
  const int e = base::ErrnoOf(data.error());
  if (e == ENOENT) return fileContent{};
  if (e == ENOTDIR) {
    // The folder is a plain file; anything further up that is one keeps the
    // system's own message.
    const std::string folder = base::Dir(path);
    struct stat st {};
    // For plain/x/everywhere.json with plain a file, stat of plain/x fails too, and the original
    // error is returned below.
    if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return base::Unexpected(base::Errorf("open {}: {} is not a directory", path, folder));
    }
  }
  return base::Unexpected(data.error());
}

base::Error writeFileAtomic(const std::string& path, std::string_view bytes) {
  return base::WriteFileAtomicFunc(path, [bytes](base::Writer& w) { return w.Write(bytes).err; });
}

base::Error removeIfExists(const std::string& path) {
  // errno is looked at only after unlink has failed, since a successful call need not reset it.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::MakePathError("remove", path, errno);
}

std::optional<Address> parseLayerFileName(std::string_view folder, std::string_view file) {
  Address a{std::string(folder), Scope::everywhere, ""};
  if (file != "everywhere.json") {
    // The two affixes are 9 and 5 characters, so a name under 14 is refused and the subtraction
    // below cannot wrap. The 26 characters of platform-linux.x86-64.json leave 12 for the
    // platform.
    if (!file.starts_with(kPlatformPrefix) || !file.ends_with(kJSONSuffix) ||
        file.size() < kPlatformPrefix.size() + kJSONSuffix.size()) {
      return std::nullopt;
    }
    a.Scope = Scope::platform;
    a.Platform = std::string(file.substr(kPlatformPrefix.size(), file.size() - kPlatformPrefix.size() - kJSONSuffix.size()));
  }
  // Validate returns an error, so true means a bad address. This is where platform-.json, whose
  // platform comes out empty, is turned away, as are bad folder names.
  if (a.Validate()) return std::nullopt;
  return a;
}

}  // namespace internal::overlay
