/*
 * Turns requests into a settings layer, and a stack of layers into the settings in force. Builder
 * folds each request into the operations it already holds for the same setting, so that its layer
 * needs no order between removals and entries. Resolve replays layers from lowest to highest into
 * maps keyed by key or key.item, then freezes them in a shared, sorted Resolved. Both sides try a
 * member change on a copy made by copyPath before they keep it. The lookups at the end are binary
 * searches and depend on the sorting.
 */
#include "internal/settings/resolve.h"

#include <algorithm>
#include <map>

namespace internal::settings {

namespace {

// The tail of inner's members that lies inside outer's value: outer at flags and inner at
// flags.--model give just "--model". The outer path must contain the inner one, or the subspan is
// out of range. The result views inner's own strings, so inner must outlive it.
std::span<const std::string> membersAfter(const op& outer, const op& inner) {
  return std::span<const std::string>(inner.path.Member).subspan(outer.path.Member.size());
}

overlay::Source sourceOr(const overlay::Source& s, std::string_view layer) {
  if (!s.IsZero()) return s;
  return overlay::Source{std::string(layer), 0};
}

struct current {
  Path path;
  Value value;
  overlay::Source source;
  std::string layer;
  std::vector<Member> members;
};

struct resolution {
  const Registry& reg;
  std::map<std::string, current, std::less<>> settings;
  std::map<std::string, RemovedItem, std::less<>> removed;
  std::vector<sdk::apitypes::ConfigDiagnostic> warnings;
  // Taken from the layer being applied; it mutes the warnings raised here, not the diagnostics
  // that the layer carries itself.
  bool silent = false;

  void warn(const overlay::Source& source, const base::Error& err) {
    if (silent) return;
    sdk::apitypes::ConfigDiagnostic d{};
    d.Severity = sdk::apitypes::DiagnosticSeverityWarning;
    d.Source = source.String();
    d.Message = "setting: " + err.message() + ", so this setting is ignored";
    warnings.push_back(std::move(d));
  }

  void remove(const Path& path, const std::string& layer, const overlay::Source& source) {
    const std::string key = path.SettingKey();
    auto it = settings.find(key);
    // An item that no lower layer has set leaves no trace, so the removed list holds just items
    // that were in force.
    if (it == settings.end()) return;
    if (!path.Member.empty()) {
      // An error here means the path runs through something that is no table, so there is nothing
      // to remove and no change to record.
      if (applyInto(it->second.value, path.Member, path, true, std::nullopt)) return;
      it->second.members = addMember(std::move(it->second.members), path, true, source);
      return;
    }
    settings.erase(it);
    removed[key] = RemovedItem{key, source, layer};
  }

  base::Error set(const std::string& layer, op o) {
    if (o.remove) {
      remove(o.path, layer, o.source);
      return {};
    }
    const std::string key = o.path.SettingKey();
    if (!o.path.Member.empty()) {
      auto it = settings.find(key);
      // A member set on an absent setting starts from an empty table and takes this operation's
      // source and layer. On an existing setting the original source and layer stay, and the
      // change shows in members alone.
      current rec = it != settings.end()
                        ? it->second
                        : current{Path{o.path.Key, o.path.Item, {}}, Value(Table{}), o.source, layer, {}};
      Value trial = copyPath(rec.value, o.path.Member);
      if (base::Error err = applyInto(trial, o.path.Member, o.path, false, o.value)) return err;
      rec.value = std::move(trial);
      rec.members = addMember(std::move(rec.members), o.path, false, o.source);
      rec.members.insert(rec.members.end(), o.members.begin(), o.members.end());
      settings[key] = std::move(rec);
    } else {
      settings[key] = current{o.path, std::move(*o.value), o.source, layer, o.members};
    }
    // An item set again after a removal is in force, so it must leave the removed list.
    removed.erase(key);
    return {};
  }

  void apply(const Layer& layer) {
    silent = layer.Silent;
    // Removals come before the entries of the same layer, so a layer can drop an inherited item
    // and build it anew: removing claude and then setting claude.flags.x leaves just that flag.
    for (const auto& r : layer.Removals) {
      auto p = reg.Parse(r.Key);
      if (!p || !p->removable()) continue;
      remove(*p, layer.Name, sourceOr(r.Source, layer.Name));
    }
    for (const auto& e : layer.Entries) {
      const overlay::Source source = sourceOr(e.Source, layer.Name);
      auto p = reg.Parse(e.Key);
      // Entries for keys this registry does not know are passed over without a warning, unlike
      // values that fail to decode or to fit their key.
      if (!p) continue;
      auto v = decode(e.Value);
      if (!v) {
        warn(source, v.error());
        continue;
      }
      auto o = ops(*p, std::move(*v), source);
      if (!o) {
        warn(source, o.error());
        continue;
      }
      // The recorded member changes belong to one setting. When a value splits into several items,
      // there is no telling which item they concern, so they are left out.
      if (o->size() == 1) (*o)[0].members = e.Members;
      for (auto& one : *o) {
        if (base::Error err = set(layer.Name, std::move(one))) warn(source, err);
      }
    }
  }
};

}  // namespace

Value copyPath(const Value& value, std::span<const std::string> below) {
  const Table* t = value.table();
  if (!t) return value;
  Table copy = *t;
  // The last name in below is what gets replaced, so its value needs no copy. For a, b, c the
  // outer table and those at a and a.b are copied, and the rest is shared.
  if (below.size() > 1) {
    auto it = copy.find(below.front());
    if (it != copy.end()) it->second = copyPath(it->second, below.subspan(1));
  }
  return Value(std::move(copy));
}

// Finds the recorded set whose value already holds the place that o changes. Live sets do not
// nest, because add folds an inner one into the outer and drops inner ones when an outer arrives,
// so the first match is the one. The pointer is valid until ops_ grows.
op* Builder::enclosingSet(const op& o) {
  auto it = bySetting_.find(o.path.SettingKey());
  if (it == bySetting_.end()) return nullptr;
  for (size_t slot : it->second) {
    op& e = *ops_[slot];
    if (!e.remove && e.path.Member.size() < o.path.Member.size() && e.path.contains(o.path)) return &e;
  }
  return nullptr;
}

// Without an enclosing set the operation stands alone and cannot clash here. Otherwise it is
// applied to a copy, since a successful applyInto would change the recorded value before the whole
// request is accepted.
base::Error Builder::check(const op& o) {
  const op* e = enclosingSet(o);
  if (!e) return {};
  const auto below = membersAfter(*e, o);
  Value trial = copyPath(*e->value, below);
  return applyInto(trial, below, o.path, o.remove, o.value);
}

void Builder::add(op o) {
  if (op* e = enclosingSet(o)) {
    (void)applyInto(*e->value, membersAfter(*e, o), o.path, o.remove, o.value);
    e->members = addMember(std::move(e->members), o.path, o.remove, o.source);
    return;
  }
  std::vector<size_t>& slots = bySetting_[o.path.SettingKey()];
  // A repeated set of the same path merges with the earlier value, and this must happen before the
  // erase below discards that value.
  if (!o.remove) {
    for (size_t slot : slots) {
      const op& e = *ops_[slot];
      if (!e.remove && e.path == o.path) o.value = mergeNamedItem(*e.value, o.path, false, *o.value);
    }
  }
  // Whatever lies at or under the new path is superseded. Slots are emptied rather than erased,
  // which keeps the indices held in bySetting_ valid.
  std::erase_if(slots, [&](size_t slot) {
    if (!o.path.contains(ops_[slot]->path)) return false;
    ops_[slot].reset();
    return true;
  });
  slots.push_back(ops_.size());
  ops_.push_back(std::move(o));
}

base::Error Builder::Set(std::string_view path, std::string_view value, std::string_view file, int64_t line) {
  auto p = registry_->Parse(path);
  if (!p) return p.error();
  auto v = decode(value);
  if (!v) return v.error();
  auto o = ops(*p, std::move(*v), overlay::Source{std::string(file), line});
  if (!o) return o.error();
  // Every operation is tried before any is recorded, so a refused request
  // leaves the builder as it was.
  for (const auto& one : *o) {
    if (base::Error err = check(one)) return err;
  }
  for (auto& one : *o) add(std::move(one));
  return {};
}

// Splitting removals from entries loses their relative order, which does no harm: a removal that
// arrives after a set either edits the enclosing value or erases the sets beneath it, so one still
// live beside a set under it came first.
settings::Layer Builder::Layer() const {
  settings::Layer l;
  for (const auto& slot : ops_) {
    if (!slot) continue;
    const op& o = *slot;
    if (o.remove) {
      l.Removals.push_back(Removal{o.path.String(), o.source});
    } else {
      l.Entries.push_back(Entry{o.path.String(), encode(*o.value), o.source, o.members});
    }
  }
  return l;
}

Resolution Registry::Resolve(std::span<const Layer> layers) const {
  const bool empty = std::all_of(layers.begin(), layers.end(), [](const Layer& l) {
    return l.Entries.empty() && l.Removals.empty() && l.Diagnostics.empty();
  });
  // Resolved then holds no data at all, which its accessors treat as empty.
  if (empty) return {};
  resolution res{*this, {}, {}, {}, false};
  for (const auto& l : layers) res.apply(l);
  auto d = std::make_shared<Resolved::data>();
  // The maps iterate in key order, which gives Get and Items the sorted list they search.
  for (auto& [key, c] : res.settings) {
    d->settings.push_back(Setting{key, c.path.Key->Name, c.path.Item, encode(c.value), c.source, c.layer, c.members});
  }
  for (auto& [key, r] : res.removed) d->removed.push_back(r);
  Resolution out;
  for (const auto& l : layers) out.Diagnostics.insert(out.Diagnostics.end(), l.Diagnostics.begin(), l.Diagnostics.end());
  out.Diagnostics.insert(out.Diagnostics.end(), res.warnings.begin(), res.warnings.end());
  out.Resolved.r_ = std::move(d);
  return out;
}

Resolved Resolved::Of(std::vector<Setting> settings, std::vector<RemovedItem> removed) {
  const auto byKey = [](const auto& a, const auto& b) { return a.Key < b.Key; };
  std::stable_sort(settings.begin(), settings.end(), byKey);
  std::stable_sort(removed.begin(), removed.end(), byKey);
  auto d = std::make_shared<data>();
  d->settings = std::move(settings);
  d->removed = std::move(removed);
  Resolved out;
  out.r_ = std::move(d);
  return out;
}

std::span<const Setting> Resolved::All() const {
  if (!r_) return {};
  return r_->settings;
}

std::span<const RemovedItem> Resolved::Removed() const {
  if (!r_) return {};
  return r_->removed;
}

// Takes key or key.item; a path to a member finds nothing, since members live inside the item's
// value.
std::optional<Setting> Resolved::Get(std::string_view key) const {
  const auto all = All();
  auto it = std::lower_bound(all.begin(), all.end(), key, [](const Setting& s, std::string_view k) { return s.Key < k; });
  if (it == all.end() || it->Key != key) return std::nullopt;
  return *it;
}

std::vector<Setting> Resolved::Items(std::string_view name) const {
  const auto all = All();
  // The trailing dot starts the search past the bare key, at the first possible item. Items of one
  // key lie next to each other, so the loop ends at the first setting of another key.
  const std::string from = std::string(name) + ".";
  auto it = std::lower_bound(all.begin(), all.end(), from,
                             [](const Setting& s, const std::string& k) { return s.Key < k; });
  std::vector<Setting> out;
  for (; it != all.end() && it->RegisteredKey == name && !it->Item.empty(); ++it) out.push_back(*it);
  return out;
}

}  // namespace internal::settings
