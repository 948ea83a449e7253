#include "internal/keymap/schemas.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <unordered_map>
#include <variant>
#include <unordered_set>
#include <utility>

#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::keymap {

namespace js = ::internal::jsonschema;
namespace apitypes = ::sdk::apitypes;

namespace {

// ---------------------------------------------------------------- the graph

enum class fieldForm { one, list, byName };

struct schemaField {
  // Which member of the schema holds the subschemas.
  std::variant<js::SchemaPtr js::Schema::*, std::vector<js::SchemaPtr> js::Schema::*,
               base::SparseOptional<std::vector<js::SchemaPtr>> js::Schema::*,
               std::map<std::string, js::SchemaPtr> js::Schema::*, base::SparseMap<std::string, js::SchemaPtr> js::Schema::*>
      index;
  std::string_view keyword;
};

// Every keyword whose value holds subschemas, in walk order ("dependencies"
// holds only its schema-valued members here).
const std::vector<schemaField>& schemaFields() {
  static const std::vector<schemaField> fields{
      {&js::Schema::defs, "$defs"},
      {&js::Schema::definitions, "definitions"},
      {&js::Schema::dependencies, "dependencies"},
      {&js::Schema::prefix_items, "prefixItems"},
      {&js::Schema::items, "items"},
      {&js::Schema::items_list, "items"},
      {&js::Schema::additional_items, "additionalItems"},
      {&js::Schema::contains, "contains"},
      {&js::Schema::unevaluated_items, "unevaluatedItems"},
      {&js::Schema::properties, "properties"},
      {&js::Schema::pattern_properties, "patternProperties"},
      {&js::Schema::additional_properties, "additionalProperties"},
      {&js::Schema::property_names, "propertyNames"},
      {&js::Schema::unevaluated_properties, "unevaluatedProperties"},
      {&js::Schema::all_of, "allOf"},
      {&js::Schema::any_of, "anyOf"},
      {&js::Schema::one_of, "oneOf"},
      {&js::Schema::not_, "not"},
      {&js::Schema::if_, "if"},
      {&js::Schema::then_, "then"},
      {&js::Schema::else_, "else"},
      {&js::Schema::dependent_schemas, "dependentSchemas"},
      {&js::Schema::content_schema, "contentSchema"},
  };
  return fields;
}

void appendEscaped(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

struct schemaGraph {
  std::vector<const js::Schema*> schemas;
  std::unordered_map<const js::Schema*, std::string> paths;
  std::unordered_map<std::string, const js::Schema*> byPath;
  std::unordered_map<std::string, std::vector<const js::Schema*>> anchors;
  std::vector<const js::Schema*> bases;

  std::string location(const js::Schema* s) const {
    auto it = paths.find(s);
    if (it == paths.end() || it->second.empty()) return "root";
    return it->second;
  }
};

// Walks in the order a recursive walk would, with an explicit stack: a
// schema comes from clients and plug-ins and may nest or chain deeply.
schemaGraph newSchemaGraph(const js::Schema& root) {
  static const js::Schema* const sharedFalse = js::SharedFalseSchema().get();
  schemaGraph g;
  std::vector<std::pair<const js::Schema*, std::string>> stack;
  stack.emplace_back(&root, std::string());
  std::vector<std::pair<const js::Schema*, std::string>> children;
  while (!stack.empty()) {
    auto [s, path] = std::move(stack.back());
    stack.pop_back();
    if (!s) continue;
    if (g.paths.contains(s)) {
      // The shared false schema is one object at many places, each of which
      // a pointer may name.
      if (s == sharedFalse) {
        g.byPath.emplace(path, s);
        g.byPath.emplace(path + "/not", s->not_.get());
      }
      continue;
    }
    g.schemas.push_back(s);
    g.byPath.emplace(path, s);
    g.paths.emplace(s, path);
    if (!s->anchor.empty()) g.anchors[s->anchor].push_back(s);
    if (!s->dynamic_anchor.empty()) g.anchors[s->dynamic_anchor].push_back(s);
    if (s->id.starts_with('#') && s->id.size() > 1) g.anchors[s->id.substr(1)].push_back(s);
    children.clear();
    for (const auto& f : schemaFields()) {
      // Most keywords of a schema are absent: their path is built only when
      // a subschema is there, which keeps a walk of many small schemas cheap.
      std::string atBuf;
      auto at = [&]() -> const std::string& {
        if (atBuf.empty()) atBuf = path + "/" + std::string(f.keyword);
        return atBuf;
      };
      std::visit(
          [&](auto member) {
            const auto& v = s->*member;
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, js::SchemaPtr>) {
              if (v) children.emplace_back(v.get(), at());
            } else if constexpr (std::is_same_v<V, std::vector<js::SchemaPtr>>) {
              for (size_t i = 0; i < v.size(); ++i) children.emplace_back(v[i].get(), at() + "/" + std::to_string(i));
            } else if constexpr (std::is_same_v<V, base::SparseOptional<std::vector<js::SchemaPtr>>>) {
              if (v) {
                for (size_t i = 0; i < v->size(); ++i) children.emplace_back((*v)[i].get(), at() + "/" + std::to_string(i));
              }
            } else {
              for (const auto& [name, sub] : v) {  // std::map: byte order
                std::string p = at() + "/";
                appendEscaped(p, name);
                children.emplace_back(sub.get(), std::move(p));
              }
            }
          },
          f.index);
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  for (const js::Schema* s : g.schemas) {
    if (s == &root || (!s->id.empty() && !s->id.starts_with('#'))) g.bases.push_back(s);
  }
  return g;
}

// ---------------------------------------------------------------- URI references

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The characters RFC 3986 allows in a URI reference besides percent escapes.
bool uriChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(char(c)) != std::string_view::npos;
}

struct uriRef {
  bool hasFragment = false;
  std::string fragment;  // percent-decoded
};

// Reads a URI reference (RFC 3986 syntax); only its fragment is used.
std::optional<uriRef> parseURIRef(std::string_view ref) {
  size_t hashes = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const unsigned char c = ref[i];
    if (c == '%') {
      if (i + 2 >= ref.size() || !isHex(ref[i + 1]) || !isHex(ref[i + 2])) return std::nullopt;
      i += 2;
      continue;
    }
    if (!uriChar(c)) return std::nullopt;
    if (c == '#') ++hashes;
  }
  if (hashes > 1) return std::nullopt;  // '#' is not allowed inside a fragment
  // The scheme, when there is one, must start with a letter.
  const size_t colon = ref.find(':');
  const size_t stop = ref.find_first_of("/?#");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    if (colon == 0) return std::nullopt;
    const char first = ref[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
      const char c = ref[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
  }
  uriRef out;
  const size_t hash = ref.find('#');
  if (hash == std::string_view::npos) return out;
  out.hasFragment = true;
  const std::string_view frag = ref.substr(hash + 1);
  out.fragment.reserve(frag.size());
  for (size_t i = 0; i < frag.size(); ++i) {
    if (frag[i] == '%') {
      out.fragment += char(hexValue(frag[i + 1]) * 16 + hexValue(frag[i + 2]));
      i += 2;
    } else {
      out.fragment += frag[i];
    }
  }
  return out;
}

// The pointer with every segment's escapes undone and applied again, so that
// any spelling of a segment matches the walk's.
std::string normalPointer(std::string_view fragment) {
  std::string out;
  std::string_view rest = fragment.substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    std::string plain;
    for (size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
        plain += seg[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        plain += seg[i];
      }
    }
    out += '/';
    appendEscaped(out, plain);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

std::vector<const js::Schema*> refTargets(const schemaGraph& g, std::string_view ref) {
  if (ref.empty()) return {};
  auto u = parseURIRef(ref);
  if (!u) return {};
  if (!u->hasFragment || u->fragment.empty()) return g.bases;
  if (u->fragment.starts_with('/')) {
    const std::string pointer = normalPointer(u->fragment);
    std::vector<const js::Schema*> out;
    for (const js::Schema* base : g.bases) {
      auto it = g.byPath.find(g.paths.at(base) + pointer);
      if (it != g.byPath.end()) out.push_back(it->second);
    }
    return out;
  }
  auto it = g.anchors.find(u->fragment);
  if (it == g.anchors.end()) return {};
  return it->second;
}

bool dangling(const schemaGraph& g, std::string_view ref) {
  if (ref.empty()) return false;
  auto u = parseURIRef(ref);
  if (!u || !u->hasFragment || !u->fragment.starts_with('/')) return false;
  return refTargets(g, ref).empty();
}

std::vector<const js::Schema*> inPlace(const schemaGraph& g, const js::Schema& s) {
  std::vector<const js::Schema*> out = refTargets(g, s.ref);
  for (const js::Schema* t : refTargets(g, s.dynamic_ref)) out.push_back(t);
  for (const auto* list : {&s.all_of, &s.any_of, &s.one_of}) {
    for (const auto& sub : *list) out.push_back(sub.get());
  }
  for (const auto* one : {&s.not_, &s.if_, &s.then_, &s.else_}) {
    if (*one) out.push_back(one->get());
  }
  for (const auto* byName : {&s.dependent_schemas, &s.dependencies}) {
    for (const auto& [name, sub] : *byName) {  // std::map: byte order
      if (sub) out.push_back(sub.get());
    }
  }
  return out;
}

}  // namespace

base::Error checkSchemaRefs(const js::Schema& root) {
  const schemaGraph g = newSchemaGraph(root);
  for (const js::Schema* s : g.schemas) {
    for (const std::string* ref : {&s->ref.str(), &s->dynamic_ref.str()}) {
      if (dangling(g, *ref)) {
        return base::Errorf("the reference {} at {} names a keyword that has no schema", base::Quote(*ref),
                            g.location(s));
      }
    }
  }
  // Depth-first over the in-place edges with an explicit stack; a schema met
  // again while still on the path applies itself to its own value.
  enum class mark : uint8_t { notSeen, onPath, finished };
  std::unordered_map<const js::Schema*, mark> state;
  state.reserve(g.schemas.size());
  struct frame {
    const js::Schema* s;
    std::vector<const js::Schema*> next;
    size_t at = 0;
  };
  std::vector<frame> stack;
  for (const js::Schema* start : g.schemas) {
    if (state[start] != mark::notSeen) continue;
    state[start] = mark::onPath;
    stack.push_back(frame{start, inPlace(g, *start)});
    while (!stack.empty()) {
      frame& f = stack.back();
      if (f.at == f.next.size()) {
        state[f.s] = mark::finished;
        stack.pop_back();
        continue;
      }
      const js::Schema* n = f.next[f.at++];
      mark& m = state[n];
      if (m == mark::onPath) {
        return base::Errorf(
            "the schema at {} refers back to itself before checking anything inside the value, so validation would "
            "never end",
            g.location(n));
      }
      if (m == mark::notSeen) {
        m = mark::onPath;
        stack.push_back(frame{n, inPlace(g, *n)});
      }
    }
  }
  return {};
}

base::Result<js::Resolved> ResolveSchema(const js::Schema& schema) {
  // The references are checked first: the validator refuses a dangling
  // pointer too, but in words that do not say what to mend.
  if (base::Error err = checkSchemaRefs(schema)) return base::Unexpected(err);
  return js::Resolve(schema);
}

base::Result<js::Resolved> ResolveSchemaPtr(const js::ConstSchemaPtr& schema) {
  if (!schema) return js::Resolved{};
  return ResolveSchema(*schema);
}

base::Result<js::Resolved> ResolveSchemaJSON(std::string_view text) {
  auto s = js::Read(text);
  if (!s) return base::Unexpected(s.error());
  return ResolveSchema(**s);
}

// ---------------------------------------------------------------- checking

bool hasArgs(std::string_view args) {
  args = base::TrimSpace(args);
  if (args.empty() || args == "null") return false;
  if (!(args.starts_with('{') && args.ends_with('}'))) return true;
  return !base::TrimSpace(args.substr(1, args.size() - 2)).empty();
}

namespace {

// The value's location as a property path: "/style/size" reads style.size.
std::string propertyPath(std::string_view location) {
  std::string out;
  if (location.empty()) return out;
  std::string_view rest = location.substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (!out.empty()) out += '.';
    for (size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
        out += seg[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        out += seg[i];
      }
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

std::string propertyList(const std::string& path, const std::vector<std::string>& names) {
  std::string out = names.size() == 1 ? "property " : "properties ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += base::Quote(path.empty() ? names[i] : path + "." + names[i]);
  }
  return out;
}

std::string subject(const std::string& path) { return path.empty() ? "arguments" : base::Quote(path); }

}  // namespace

std::string validationMessage(const base::Error& err) {
  const auto* v = base::As<js::ValidationError>(err);
  if (!v) return err.message();
  const std::string path = propertyPath(v->location());
  using K = js::ValidationError::Kind;
  switch (v->kind) {
    case K::missingRequired:
      if (!v->names.empty()) return "missing required " + propertyList(path, v->names);
      break;
    case K::notAllowed:
      if (!v->names.empty()) return "unknown " + propertyList(path, v->names);
      break;
    case K::wrongType:
      if (!v->want.empty() && !v->found.empty()) return subject(path) + " must be " + v->want + ", not " + v->found;
      break;
    case K::other:
      break;
  }
  if (path.empty()) return v->reason();
  return fmt::format("property {}: {}", base::Quote(path), v->reason());
}

std::string validateArgs(std::string_view name, const js::Resolved& schema, std::string_view args) {
  // Nearly all arguments are valid, and the check over the text says so
  // without building a value; only a refusal is decoded and reported.
  const std::string_view trimmed = base::TrimSpace(args);
  if (schema.Accepts(trimmed.empty() ? std::string_view("{}") : trimmed)) return "";
  base::json::Value value{base::json::Value::Object{}};
  if (!trimmed.empty()) {
    auto parsed = base::json::Parse(args);
    if (!parsed) return "";
    value = std::move(*parsed);
  }
  base::Error err = schema.Validate(value);
  if (!err) return "";
  return fmt::format("arguments for {}: {}", base::Quote(name), validationMessage(err));
}

base::Error ValidateArgs(std::string_view name, const js::Resolved& schema, std::string_view args) {
  std::string msg = validateArgs(name, schema, args);
  if (msg.empty()) return {};
  return base::New(std::move(msg));
}

const js::Resolved* Vocabulary::lookup(std::string_view name) const {
  for (const auto& m : Schemas) {
    if (!m) continue;
    auto it = m->find(name);
    if (it != m->end()) return &it->second;
  }
  return nullptr;
}

std::string Vocabulary::checkArgs(const apitypes::Action& action, std::string_view args) const {
  if (action.Kind == apitypes::ActionKindLua) {
    const js::Resolved* s = lookup(action.Name);
    if (s && *s) return validateArgs(action.Name, *s, args);
    return "";
  }
  if (action.Kind == apitypes::ActionKindBlock) {
    const js::Resolved* s = lookup(action.Name);
    if (s && *s) return validateArgs(action.Name, *s, args);
    if (s) return "";
    if (action.Args.empty() && hasArgs(args)) return fmt::format("{} takes no arguments", base::Quote(action.Name));
    return "";
  }
  return "";
}

}  // namespace internal::keymap
