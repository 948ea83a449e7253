// Settings layers from requests to set paths, and their resolution into the
// settings in force.
//
//   settings::Builder b(reg);
//   b.Set("resume.trust.claude.flags.--model", "\"drop\"", "init.lua", 12);
//   auto [resolved, diags] = reg.Resolve({defaults, b.Layer()});
//   resolved.Get("resume.trust.claude");
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/settings/registry.h"

namespace internal::settings {

class Builder {
 public:
  explicit Builder(const Registry& registry) : registry_(&registry) {}
  // Records the request, or gives its error and records nothing.
  base::Error Set(std::string_view path, std::string_view value, std::string_view file, int64_t line);
  settings::Layer Layer() const;
  const settings::Registry& registry() const { return *registry_; }

 private:
  op* enclosingSet(const op& o);
  base::Error check(const op& o);
  void add(op o);
  const Registry* registry_;
  // In the order recorded; a deleted operation leaves an empty slot.
  std::vector<std::optional<op>> ops_;
  // The slots of the live operations of each setting: an operation only
  // ever meets those of its own setting, so a request costs what its
  // setting holds, not what the whole layer does.
  std::unordered_map<std::string, std::vector<size_t>> bySetting_;
};

struct Setting {
  std::string Key;  // key, or key.item
  std::string RegisteredKey;
  std::string Item;
  std::string Value;  // JSON
  overlay::Source Source;
  std::string Layer;
  std::vector<Member> Members;
};

struct RemovedItem {
  std::string Key;
  overlay::Source Source;
  std::string Layer;
};

// The settings in force, sorted by key; never changed once made. The zero
// value is empty.
class Resolved {
 public:
  // Settings made by hand, for callers' tests: sorted by key here, the
  // rest taken as given.
  static Resolved Of(std::vector<Setting> settings, std::vector<RemovedItem> removed = {});

  std::span<const Setting> All() const;
  size_t Len() const { return All().size(); }
  std::optional<Setting> Get(std::string_view key) const;
  std::vector<Setting> Items(std::string_view name) const;
  std::span<const RemovedItem> Removed() const;

 private:
  struct data {
    std::vector<Setting> settings;
    std::vector<RemovedItem> removed;
  };
  std::shared_ptr<const data> r_;
  friend class Registry;
};

struct Resolution {
  settings::Resolved Resolved;
  std::vector<sdk::apitypes::ConfigDiagnostic> Diagnostics;
};

// A copy of value sharing all but the tables along below, which applyInto
// may change.
Value copyPath(const Value& value, std::span<const std::string> below);

}  // namespace internal::settings
