// The setting keys the program declares once at start, the dotted paths
// under them, and the checked operations a request to set a path becomes.
//
//   auto reg = settings::NewRegistry({{.Name = "resume.trust", .Side = settings::Side::server,
//                                      .Items = true, .NamedMaps = {"flags", "env"}}});
//   auto path = reg->Parse("resume.trust.claude.flags.--model");  // the entry --model of claude's flags
//   base::Error err = reg->Check("resume.trust.claude", R"({"command":["claude"]})");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/overlay/overlay.h"
#include "internal/settings/value.h"

namespace internal::settings {

enum class Side : uint8_t { server = 1, client = 2 };
enum class Sync : uint8_t { local = 0, maySync = 1 };
enum class Type : uint8_t { any = 0, boolean = 1, number = 2, string = 3, table = 4 };
// "server", "client", else "side(%d)".
std::string String(Side s);
// "this machine only", "may sync", else "sync(%d)".
std::string String(Sync s);

// The merge of a named map's entry: the old and new JSON texts, giving the
// merged text and whether it merged.
struct MergeResult {
  std::string value;
  bool merged = false;
};
using MergeFunc = std::function<MergeResult(std::string_view previous, std::string_view next)>;

struct Key {
  std::string Name;  // dotted, no empty part
  settings::Side Side{};
  settings::Sync Sync{};
  bool APISettable = false;
  bool Items = false;                  // named items instead of one value
  std::vector<std::string> NamedMaps;  // members of each item that are named maps
  MergeFunc MergeNamedItem;            // may be absent
  settings::Type Type{};
  std::string Summary;
};

inline constexpr base::Sentinel ErrUnknownSetting{"unknown setting"};

// The most members a path may have below its item.
inline constexpr size_t kMaxMembers = 64;

struct Path {
  const settings::Key* Key = nullptr;  // the registry's own entry
  std::string Item;                    // empty: the whole key
  std::vector<std::string> Member;     // below the item, outermost first

  // key[.item][.member...]
  std::string String() const;
  // key[.item]: where a resolved setting is kept.
  std::string SettingKey() const;

  bool isNamedMap() const;
  bool isNamedItem() const;
  bool removable() const;
  bool contains(const Path& q) const;
  bool operator==(const Path& o) const { return Key == o.Key && Item == o.Item && Member == o.Member; }
};

// One member-level change recorded on a setting.
struct Member {
  std::string Key;  // the member's full path
  overlay::Source Source;
  bool Removed = false;
  bool operator==(const Member&) const = default;
};

// One operation a request to set a path becomes.
struct op {
  settings::Path path;
  bool remove = false;
  std::optional<Value> value;  // absent for a removal
  overlay::Source source;
  std::vector<Member> members;
};

// One setting of a settings layer.
struct Entry {
  std::string Key;    // the full path
  std::string Value;  // JSON, as encode writes it
  overlay::Source Source;
  std::vector<settings::Member> Members;  // changes made inside it after it was set
  bool operator==(const Entry&) const = default;
};

// One removal of a settings layer: an item, or an entry of a named map.
struct Removal {
  std::string Key;
  overlay::Source Source;
  bool operator==(const Removal&) const = default;
};

using Layer = overlay::Layer<Entry, Removal>;
struct Resolution;

class Registry {
 public:
  std::vector<Key> Keys() const;  // sorted by name
  std::optional<Key> Lookup(std::string_view name) const;
  base::Result<settings::Path> Parse(std::string_view text) const;
  // The path a person most likely meant by text, which Parse refused as an
  // unknown setting: a near key, or a path under a key whose own name is
  // misspelled ("resume.trsut.dev" gives "resume.trust.dev"); "" when
  // nothing is near.
  std::string Suggest(std::string_view text) const;
  // The request is valid: the first error of Parse, decode and ops.
  base::Error Check(std::string_view path, std::string_view value) const;
  // The settings in force from the layers, lowest first; never fails.
  Resolution Resolve(std::span<const Layer> layers) const;

 private:
  // Keys live behind stable pointers, so paths may refer to them while the
  // registry is copied around.
  std::shared_ptr<const std::vector<std::unique_ptr<const Key>>> keys_;
  base::Result<settings::Path> parseItem(const Key& key, std::string_view text, std::string_view rest) const;
  friend base::Result<Registry> NewRegistry(std::vector<Key> keys);
};

base::Result<Registry> NewRegistry(std::vector<Key> keys);
// For the program's own keys, which no input can make invalid.
Registry MustNewRegistry(std::vector<Key> keys);

base::Result<std::vector<op>> ops(const Path& path, Value value, const overlay::Source& source);
base::Error check(const Path& path, Value& value);
base::Error checkType(const Path& path, const Value& value);
// Sets or removes, inside the table container, what path names; below is
// the tail of the path's members that lies inside container. A failed call
// leaves container unchanged.
base::Error applyInto(Value& container, std::span<const std::string> below, const Path& path, bool remove,
                      const std::optional<Value>& value);
Value mergeNamedItem(const Value& old, const Path& path, bool remove, const Value& next);
std::vector<Member> addMember(std::vector<Member> members, const Path& path, bool removed,
                              const overlay::Source& source);

}  // namespace internal::settings
