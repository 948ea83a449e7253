#include "sdk/block/api/schema.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sdk::block::api {

namespace detail {

void FatalMessage(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

const jsonschema::Schema* SchemaGen::Lookup(std::type_index t) const {
  if (options != nullptr) {
    auto it = options->types.find(t);
    if (it != options->types.end() && it->second) return it->second.get();
  }
  // Points in time are written as RFC 3339 text.
  static const jsonschema::ConstSchemaPtr time_schema = jsonschema::TypeSchema("string");
  if (t == std::type_index(typeid(base::Time))) return time_schema.get();
  return nullptr;
}

bool SchemaGen::Enter(std::type_index t) {
  if (std::find(open.begin(), open.end(), t) != open.end()) return false;
  open.push_back(t);
  return true;
}

void MakeNullable(jsonschema::Schema& s, bool only_single) {
  if (s.types.size() == 1) {
    if (s.types[0] != "null") s.types.insert(s.types.begin(), "null");
    return;
  }
  if (only_single || s.types.empty()) return;
  if (std::find(s.types.begin(), s.types.end(), "null") == s.types.end()) s.types.insert(s.types.begin(), "null");
}

base::Error CheckDescription(std::string_view record, std::string_view member, std::string_view text) {
  if (text.empty()) return base::Errorf("member {} of {} has an empty description", member, record);
  // A leading word with "=" is reserved for settings, so it cannot start a
  // description.
  std::string_view first = text.substr(0, text.find_first_of(" \t\n"));
  if (first.find('=') != std::string_view::npos)
    return base::Errorf("member {} of {}: description {} has \"=\" before its first space", member, record,
                        base::Quote(text));
  return {};
}

void AddMember(jsonschema::Schema& rec, std::string_view name, jsonschema::SchemaPtr member, bool required, int depth,
               std::vector<int>& depths) {
  std::string key(name);
  auto at = std::find(rec.property_order.begin(), rec.property_order.end(), key);
  if (at != rec.property_order.end()) {
    // Two members of one JSON name: the codec reads and writes the less
    // deeply embedded one, at its own place; of two at one level the first
    // stays.
    size_t i = size_t(at - rec.property_order.begin());
    if (depth >= depths[i]) return;
    rec.property_order.erase(at);
    depths.erase(depths.begin() + std::ptrdiff_t(i));
    rec.properties.erase(key);
    std::erase(rec.required, key);
  }
  depths.push_back(depth);
  rec.AddProperty(key, std::move(member));
  if (required) rec.required.push_back(std::move(key));
}

jsonschema::SchemaPtr IntegerSchema(std::optional<double> min, std::optional<double> max) {
  auto s = jsonschema::TypeSchema("integer");
  s->minimum = min;
  s->maximum = max;
  return s;
}

}  // namespace detail

void openTree(base::json::Value& tree) {
  if (tree.is_object()) {
    auto& members = tree.as_object();
    std::erase_if(members, [](const base::json::Value::Member& m) {
      return m.first == "additionalProperties" && m.second.is_bool() && !m.second.as_bool();
    });
    for (auto& m : members) openTree(m.second);
  } else if (tree.is_array()) {
    for (auto& e : tree.as_array()) openTree(e);
  }
}

base::Result<jsonschema::SchemaPtr> openSchema(const jsonschema::ConstSchemaPtr& schema) {
  if (!schema) return jsonschema::SchemaPtr();
  auto text = jsonschema::Write(*schema);
  if (!text) return base::Unexpected(text.error());
  auto tree = base::json::Parse(*text);
  if (!tree) return base::Unexpected(tree.error());
  openTree(*tree);
  auto opened = base::json::Write(*tree);
  if (!opened) return base::Unexpected(opened.error());
  return jsonschema::Read(*opened);
}

base::Result<jsonschema::Resolved> resolveInputSchema(const jsonschema::ConstSchemaPtr& schema, bool strict) {
  if (!schema) return jsonschema::Resolved();
  jsonschema::ConstSchemaPtr use = schema;
  if (!strict) {
    auto opened = openSchema(schema);
    if (!opened) return base::Unexpected(base::Errorf("opening input schema: {}", opened.error()));
    use = std::move(*opened);
  }
  auto resolved = jsonschema::Resolve(*use);
  if (!resolved) return base::Unexpected(base::Errorf("resolving input schema: {}", resolved.error()));
  return std::move(*resolved);
}

}  // namespace sdk::block::api
