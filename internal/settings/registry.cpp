#include "internal/settings/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::settings {

namespace {

bool hasEmptyPart(std::string_view name) {
  if (name.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const size_t end = dot == std::string_view::npos ? name.size() : dot;
    if (end == start) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

bool isNamedMapName(const Key& k, std::string_view m) {
  return std::find(k.NamedMaps.begin(), k.NamedMaps.end(), m) != k.NamedMaps.end();
}

std::string q(std::string_view s) { return base::QuoteExcerpt(s); }

std::string typeText(Type t) {
  switch (t) {
    case Type::boolean: return "a boolean";
    case Type::number: return "a number";
    case Type::string: return "a string";
    case Type::table: return "a table";
    default: return "anything";
  }
}

bool hasType(Type t, const Value& v) {
  switch (t) {
    case Type::any: return true;
    case Type::boolean: return v.boolean() != nullptr;
    case Type::number: return v.number() != nullptr;
    case Type::string: return v.string() != nullptr;
    case Type::table: return v.table() != nullptr;
  }
  return false;
}

bool isFalse(const Value& v) { return v.boolean() && !*v.boolean(); }

void dropFalse(Table& t) {
  for (auto it = t.begin(); it != t.end();) {
    it = isFalse(it->second) ? t.erase(it) : std::next(it);
  }
}

std::string prefixText(const Path& p, size_t members) {
  std::string s = p.Key->Name;
  if (!p.Item.empty()) s += "." + p.Item;
  for (size_t i = 0; i < members && i < p.Member.size(); ++i) s += "." + p.Member[i];
  return s;
}

}  // namespace

std::string String(Side s) {
  switch (s) {
    case Side::server: return "server";
    case Side::client: return "client";
  }
  return "side(" + std::to_string(int(s)) + ")";
}

std::string String(Sync s) {
  switch (s) {
    case Sync::local: return "this machine only";
    case Sync::maySync: return "may sync";
  }
  return "sync(" + std::to_string(int(s)) + ")";
}

std::string Path::String() const { return prefixText(*this, Member.size()); }

std::string Path::SettingKey() const {
  std::string s = Key->Name;
  if (!Item.empty()) s += "." + Item;
  return s;
}

bool Path::isNamedMap() const { return !Item.empty() && Member.size() == 1 && isNamedMapName(*Key, Member[0]); }
bool Path::isNamedItem() const { return !Item.empty() && Member.size() == 2 && isNamedMapName(*Key, Member[0]); }
bool Path::removable() const { return Key->Items && !Item.empty() && (Member.empty() || isNamedItem()); }
bool Path::contains(const Path& o) const {
  return Key == o.Key && Item == o.Item && Member.size() <= o.Member.size() &&
         std::equal(Member.begin(), Member.end(), o.Member.begin());
}

base::Result<Registry> NewRegistry(std::vector<Key> keys) {
  auto stored = std::make_shared<std::vector<std::unique_ptr<const Key>>>();
  for (auto& k : keys) {
    const std::string name = q(k.Name);
    if (hasEmptyPart(k.Name)) return base::Unexpected(base::New("settings: key " + name + " has an empty part"));
    if (k.Side != Side::server && k.Side != Side::client) {
      return base::Unexpected(base::New("settings: key " + name + " has no side"));
    }
    if (!k.NamedMaps.empty() && !k.Items) {
      return base::Unexpected(base::New("settings: key " + name + " has named maps but no items"));
    }
    for (const auto& m : k.NamedMaps) {
      if (m.empty() || m.find('.') != std::string::npos) {
        return base::Unexpected(
            base::New("settings: key " + name + ": named map " + q(m) + " must not be empty or contain a dot"));
      }
    }
    for (const auto& earlier : *stored) {
      const std::string& a = earlier->Name;
      const bool overlap = a == k.Name || (k.Name.starts_with(a) && k.Name[a.size()] == '.') ||
                           (a.starts_with(k.Name) && a[k.Name.size()] == '.');
      if (overlap) return base::Unexpected(base::New("settings: keys " + q(a) + " and " + name + " overlap"));
    }
    stored->push_back(std::make_unique<const Key>(std::move(k)));
  }
  Registry r;
  r.keys_ = std::move(stored);
  return r;
}

Registry MustNewRegistry(std::vector<Key> keys) {
  auto r = NewRegistry(std::move(keys));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

std::vector<Key> Registry::Keys() const {
  std::vector<Key> out;
  if (keys_) {
    for (const auto& k : *keys_) out.push_back(*k);
  }
  std::sort(out.begin(), out.end(), [](const Key& a, const Key& b) { return a.Name < b.Name; });
  return out;
}

std::optional<Key> Registry::Lookup(std::string_view name) const {
  if (keys_) {
    for (const auto& k : *keys_) {
      if (k->Name == name) return *k;
    }
  }
  return std::nullopt;
}

base::Result<Path> Registry::Parse(std::string_view text) const {
  if (keys_) {
    for (const auto& k : *keys_) {
      if (text == k->Name) return Path{k.get(), "", {}};
      if (text.size() > k->Name.size() && text.starts_with(k->Name) && text[k->Name.size()] == '.') {
        if (k->Items) return parseItem(*k, text, text.substr(k->Name.size() + 1));
        return base::Unexpected(
            base::Errorf("{} {}: {} holds a single value with no parts", ErrUnknownSetting, q(text), q(k->Name)));
      }
    }
  }
  return base::Unexpected(base::Errorf("{} {}", ErrUnknownSetting, q(text)));
}

std::string Registry::Suggest(std::string_view text) const {
  if (!keys_) return {};
  std::vector<std::string_view> names;
  names.reserve(keys_->size());
  for (const auto& k : *keys_) names.push_back(k->Name);
  if (std::string near = base::NearestWord(text, names); !near.empty()) return near;
  // Only the key's own parts of a longer path: the item and members are the
  // person's own names, which nothing here can correct.
  for (const auto& k : *keys_) {
    if (!k->Items) continue;
    const size_t dots = static_cast<size_t>(std::count(k->Name.begin(), k->Name.end(), '.'));
    size_t end = std::string_view::npos;
    for (size_t i = 0, seen = 0; i < text.size(); ++i) {
      if (text[i] == '.' && seen++ == dots) {
        end = i;
        break;
      }
    }
    if (end == std::string_view::npos) continue;
    const std::string_view key[] = {k->Name};
    if (!base::NearestWord(text.substr(0, end), key).empty()) return k->Name + std::string(text.substr(end));
  }
  return {};
}

base::Result<Path> Registry::parseItem(const Key& key, std::string_view text, std::string_view rest) const {
  const auto empty = [&] { return base::Unexpected(base::New("setting " + q(text) + " has an empty part")); };
  const size_t dot = rest.find('.');
  const std::string_view item = rest.substr(0, dot);
  if (item.empty() || (dot != std::string_view::npos && dot + 1 == rest.size())) return empty();
  Path p{&key, std::string(item), {}};
  if (dot == std::string_view::npos) return p;
  const std::string_view remainder = rest.substr(dot + 1);
  const size_t dot2 = remainder.find('.');
  const std::string_view head = remainder.substr(0, dot2);
  if (isNamedMapName(key, head)) {
    p.Member.emplace_back(head);
    if (dot2 == std::string_view::npos) return p;
    if (dot2 + 1 == remainder.size()) return empty();
    p.Member.emplace_back(remainder.substr(dot2 + 1));
    return p;
  }
  size_t start = 0;
  for (;;) {
    const size_t d = remainder.find('.', start);
    const std::string_view part = remainder.substr(start, d == std::string_view::npos ? d : d - start);
    if (part.empty()) return empty();
    // Each member is a level of nested tables in the stored value; a value
    // deeper than the JSON reader reads back would be lost at the next load,
    // and every walk over it would recurse that deep.
    if (p.Member.size() == kMaxMembers) {
      return base::Unexpected(base::New("setting " + q(text) + " has more than " + std::to_string(kMaxMembers) +
                                        " parts below its item"));
    }
    p.Member.emplace_back(part);
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  return p;
}

base::Error Registry::Check(std::string_view path, std::string_view value) const {
  auto p = Parse(path);
  if (!p) return p.error();
  auto v = decode(value);
  if (!v) return v.error();
  auto o = ops(*p, std::move(*v), overlay::Source{});
  if (!o) return o.error();
  return {};
}

base::Error checkType(const Path& path, const Value& value) {
  if (hasType(path.Key->Type, value)) return {};
  return base::New(q(path.String()) + " must be " + typeText(path.Key->Type) + ", got " +
                   std::string(typeName(value)));
}

base::Error check(const Path& path, Value& value) {
  if (!path.Key->Items) return checkType(path, value);
  if (!path.Member.empty()) {
    if (path.isNamedMap()) {
      if (Table* t = value.table()) dropFalse(*t);
    }
    return {};
  }
  Table* t = value.table();
  if (!t) {
    return base::New(q(path.String()) + " must be a table, or false to remove it, got " +
                     std::string(typeName(value)));
  }
  for (const auto& m : path.Key->NamedMaps) {
    auto it = t->find(m);
    if (it != t->end()) {
      if (Table* inner = it->second.table()) dropFalse(*inner);
    }
  }
  return {};
}

base::Result<std::vector<op>> ops(const Path& path, Value value, const overlay::Source& source) {
  std::vector<op> out;
  if (path.Key->Items && path.Item.empty()) {
    Table* t = value.table();
    if (!t) {
      return base::Unexpected(base::New(q(path.Key->Name) + " must be a table with one named item per entry, got " +
                                        std::string(typeName(value))));
    }
    for (auto& [name, entry] : *t) {
      if (name.empty() || name.find('.') != std::string::npos) {
        return base::Unexpected(
            base::New(q(path.Key->Name) + ": item name " + q(name) + " must not be empty or contain a dot"));
      }
      auto more = ops(Path{path.Key, name, {}}, std::move(entry), source);
      if (!more) return more;
      for (auto& o : *more) out.push_back(std::move(o));
    }
    return out;
  }
  if (isFalse(value) && path.removable()) {
    out.push_back(op{path, true, std::nullopt, source, {}});
    return out;
  }
  if (base::Error err = check(path, value)) return base::Unexpected(err);
  out.push_back(op{path, false, std::move(value), source, {}});
  return out;
}

Value mergeNamedItem(const Value& old, const Path& path, bool remove, const Value& next) {
  if (remove || !path.Key->MergeNamedItem || !path.isNamedItem()) return next;
  MergeResult m = path.Key->MergeNamedItem(encode(old), encode(next));
  if (!m.merged) return next;
  auto v = decode(m.value);
  if (!v) return next;
  return std::move(*v);
}

base::Error applyInto(Value& container, std::span<const std::string> below, const Path& path, bool remove,
                      const std::optional<Value>& value) {
  const size_t offset = path.Member.size() - below.size();
  const auto notTable = [&](const Value& v, size_t depth) {
    return base::New(q(prefixText(path, depth)) + " is a " + std::string(typeName(v)) + ", not a table, so " +
                     q(path.String()) + " cannot be set");
  };
  Table* t = container.table();
  if (!t) return notTable(container, offset);
  if (below.empty()) return {};
  for (size_t i = 0; i + 1 < below.size(); ++i) {
    auto it = t->find(below[i]);
    if (it == t->end()) {
      if (remove) return {};
      it = t->emplace(below[i], Value(Table{})).first;
    } else if (!it->second.table()) {
      return notTable(it->second, offset + i + 1);
    }
    t = it->second.table();
  }
  const std::string& last = below.back();
  if (remove) {
    t->erase(last);
    return {};
  }
  const Value v = value.value_or(Value());
  auto it = t->find(last);
  if (it != t->end()) {
    it->second = mergeNamedItem(it->second, path, remove, v);
  } else {
    t->emplace(last, v);
  }
  return {};
}

std::vector<Member> addMember(std::vector<Member> members, const Path& path, bool removed,
                              const overlay::Source& source) {
  const std::string text = path.String();
  const bool entry = path.isNamedItem();
  std::erase_if(members, [&](const Member& m) {
    return m.Key == text || (!entry && m.Key.size() > text.size() && m.Key.starts_with(text) && m.Key[text.size()] == '.');
  });
  members.push_back(Member{text, source, removed});
  return members;
}

}  // namespace internal::settings
