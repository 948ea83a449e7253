// The compiled form of a schema that Resolve builds and Validate reads: one
// Node per schema object, with everything a check needs already looked up
// (type masks, sorted property tables with required members as indices,
// compiled patterns, reference targets as plain pointers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "internal/jsonschema/regex.h"
#include "internal/jsonschema/schema.h"

namespace internal::jsonschema {

enum TypeBit : uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

struct Node;

// A compiled "pattern" or "patternProperties" name, with its text for messages.
struct Pattern {
  std::string text;
  RegexPtr re;
};

struct Prop {
  std::string name;
  const Node* node;

  // Most mismatches in a short table differ in length or first byte.
  bool Is(std::string_view n) const {
    return name.size() == n.size() && (n.empty() || (name[0] == n[0] && std::memcmp(name.data(), n.data(), n.size()) == 0));
  }
};

struct Req {
  std::string name;
  int index;  // into Node::props, or -1 when no property schema names it
};

struct PatternProp {
  Pattern pattern;
  const Node* node;
};

struct DepReq {
  Req key;  // the property whose presence brings in the needs
  std::vector<Req> needs;
};

// A schema applied to the whole object when the object has the key:
// "dependentSchemas", or the schema form of draft-07's "dependencies".
struct DepSchema {
  Req key;
  const Node* node;
};

struct Node {
  std::string location;  // where the schema object is: a JSON pointer into the root, empty for the root
  bool always_false = false;
  const Node* ref = nullptr;
  bool ref_only = false;  // draft-07: the reference replaces every other keyword

  uint8_t types = 0;  // 0: any kind
  std::vector<std::string> type_names;

  std::optional<std::vector<base::json::Value>> enum_;
  std::optional<base::json::Value> const_;

  bool has_number = false;
  std::optional<double> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;

  bool has_string = false;
  std::optional<int64_t> min_length, max_length;
  std::optional<Pattern> pattern;

  bool has_array = false;
  std::vector<const Node*> prefix;  // tuple positions
  const Node* rest = nullptr;       // the elements after the tuple (all of them without one)
  std::optional<int64_t> min_items, max_items;
  bool unique = false;
  const Node* contains = nullptr;
  int64_t min_contains = 1;
  std::optional<int64_t> max_contains;

  bool has_object = false;
  std::vector<Prop> props;  // sorted by name
  std::vector<Req> required;
  std::vector<PatternProp> pattern_props;
  const Node* additional = nullptr;
  const Node* property_names = nullptr;
  std::optional<int64_t> min_props, max_props;
  std::vector<DepReq> dependent_required;
  std::vector<DepSchema> dependent_schemas;  // checked against the whole object, after its members

  bool has_combine = false;
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_ = nullptr;
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;

  int FindProp(std::string_view name) const {
    if (props.size() <= 8) {
      for (size_t i = 0; i < props.size(); ++i) {
        if (props[i].Is(name)) return int(i);
      }
      return -1;
    }
    auto it = std::lower_bound(props.begin(), props.end(), name,
                               [](const Prop& p, std::string_view n) { return std::string_view(p.name) < n; });
    if (it != props.end() && it->name == name) return int(it - props.begin());
    return -1;
  }
};

// Owns every node of one resolved schema; references between them are plain
// pointers into this set.
struct Resolved::Impl {
  std::vector<std::unique_ptr<Node>> nodes;
  const Node* root = nullptr;
};

}  // namespace internal::jsonschema
