/*
 * Turns a JSON Schema into an indented Markdown list. A schema with properties goes from render to
 * fieldWriter, which walks the members depth first, builds each line from llmsType, description
 * and constraints, and then descends into the object that childObject picks. A schema without
 * properties becomes a single sentence through llmsNoFields. The anchors and listed maps live in
 * the llmsFieldSet and outlast one render, so the order of renders on a set decides which object
 * is written out and which is only referred to. The byte and duration helpers at the end use none
 * of this state.
 */
#include "internal/server/http/guide_fields.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::server::http {
namespace {

using jsonschema::Schema;

// Deeper members are left out: a list nested further is unreadable.
constexpr int kMaxFieldDepth = 12;
// Smaller objects are cheaper to repeat than to refer to.
constexpr size_t kMinSharedProperties = 3;

// Type names that take a bare "s". "array" is absent because llmsType words it as "array of ...",
// which plural handles by its prefix.
constexpr std::array<std::string_view, 6> kPluralNames = {"null", "number", "object", "string", "boolean", "integer"};

std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool isPluralName(std::string_view s) {
  return std::find(kPluralNames.begin(), kPluralNames.end(), s) != kPluralNames.end();
}

// Works on the finished wording of llmsType, not on the schema, so the tests must match the
// phrases that llmsType, arrayType and objectType produce.
std::string plural(std::string_view t) {
  if (t == "any") return "values of any type";
  if (isPluralName(t)) return std::string(t) + "s";
  // Splits at the last " or " when a plain type name follows it, and the recursion handles the
  // head: "string or integer" gives "strings or integers". With another tail the text falls
  // through to the cases below.
  if (auto pos = t.rfind(" or "); pos != std::string_view::npos && isPluralName(t.substr(pos + 4))) {
    return plural(t.substr(0, pos)) + " or " + std::string(t.substr(pos + 4)) + "s";
  }
  if (t.starts_with("array of ")) return "arrays of " + std::string(t.substr(9));
  return std::string(t) + " values";
}

// The count appears only when both bounds are set and equal: 4 and 4 with number items give "array
// of 4 numbers". Without items the text is "array of values of any type".
std::string arrayType(const Schema& s, const std::map<std::string, std::string>& anchors) {
  std::string out = "array of ";
  if (s.min_items && s.max_items && *s.min_items == *s.max_items) out += fmt::format("{} ", *s.min_items);
  out += plural(s.items ? llmsType(s.items.get(), anchors) : "any");
  return out;
}

// Only an additionalProperties that is a real schema says something about the values. True, false
// or declared properties leave plain "object".
std::string objectType(const Schema& s, const std::map<std::string, std::string>& anchors) {
  const auto& ap = s.additional_properties;
  if (s.properties.empty() && ap && !ap->IsTrue() && !ap->IsFalse()) {
    return "map of string to " + llmsType(ap.get(), anchors);
  }
  return "object";
}

// Plain decimal, as few digits as represent the value exactly, no exponent.
std::string number(double d) {
  // Fixed notation needs 309 digits for the largest doubles and over 320 characters for the
  // smallest, so 400 bytes hold every finite value.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, res.ptr);
}

// Strings go between the backticks without JSON quotes; other values are written as JSON, with a
// fallback when writing fails.
std::string value(const base::json::Value& v) {
  if (v.is_string()) return "`" + v.as_string() + "`";
  auto text = base::json::Write(v);
  if (!text) return v.is_number() ? "`" + fmt::format("{}", v.as_number()) + "`" : "`?`";
  return "`" + *text + "`";
}

// Two values are joined without a comma, "a or b"; from three on the last one gets ", or ", as in
// "a, b, or c".
std::string valueList(const std::vector<base::json::Value>& vs) {
  if (vs.size() == 2) return value(vs[0]) + " or " + value(vs[1]);
  std::string out;
  for (size_t i = 0; i < vs.size(); i++) {
    if (i) out += i + 1 == vs.size() ? ", or " : ", ";
    out += value(vs[i]);
  }
  return out;
}

// True when both bounds equal one of the pairs, and constraints then writes no range sentence: 0
// to 255 matches, 1 to 255 does not. Exact comparison works because a double holds each of these
// integers exactly.
bool isWidthRange(double lo, double hi) {
  static constexpr std::pair<double, double> kRanges[] = {
      {0, 255}, {0, 65535}, {0, 4294967295.0}, {-128, 127}, {-32768, 32767}, {-2147483648.0, 2147483647.0}};
  for (auto [a, b] : kRanges) {
    if (lo == a && hi == b) return true;
  }
  return false;
}

// The result points into s.extra, so it must not outlive the schema; null means the keyword is
// absent.
const base::json::Value* extraKeyword(const Schema& s, std::string_view name) {
  for (const auto& [k, v] : s.extra) {
    if (k == name) return &v;
  }
  return nullptr;
}

// The order of the checks is the order of the sentences in the list item. An empty enum adds none.
std::vector<std::string> constraints(const Schema& s) {
  std::vector<std::string> out;
  if (s.const_) out.push_back("Always " + value(*s.const_) + ".");
  if (s.enum_ && s.enum_->size() == 1) out.push_back("Always " + value((*s.enum_)[0]) + ".");
  if (s.enum_ && s.enum_->size() >= 2) out.push_back("One of " + valueList(*s.enum_) + ".");
  if (s.items && s.items->enum_ && s.items->enum_->size() >= 2) {
    out.push_back("Each item is one of " + valueList(*s.items->enum_) + ".");
  }
  if (s.minimum && s.maximum) {
    if (!isWidthRange(*s.minimum, *s.maximum)) {
      out.push_back(fmt::format("From {} to {}.", number(*s.minimum), number(*s.maximum)));
    }
  } else if (s.maximum) {
    out.push_back("At most " + number(*s.maximum) + ".");
  } else if (s.minimum && *s.minimum != 0) {
    out.push_back("At least " + number(*s.minimum) + ".");
  }
  if (s.max_length) out.push_back(fmt::format("At most {} characters.", *s.max_length));
  if (s.pattern) out.push_back("Matches `" + *s.pattern + "`.");
  if (s.default_) {
    // Written as JSON, unlike value(), so a default string keeps its quotes: `"ab"`.
    auto text = base::json::Write(*s.default_);
    out.push_back("Defaults to `" + (text ? *text : std::string("?")) + "`.");
  }
  if (const auto* d = extraKeyword(s, "deprecated"); d && d->is_bool() && d->as_bool()) out.push_back("Deprecated.");
  return out;
}

// The schema's own text wins, then that of the items, then the first non-blank one among the anyOf
// and after them the oneOf alternatives.
std::string description(const Schema& s) {
  auto own = base::TrimSpace(s.description);
  if (!own.empty()) return std::string(own);
  if (s.items) {
    auto d = base::TrimSpace(s.items->description);
    if (!d.empty()) return std::string(d);
  }
  for (const auto* list : {&s.any_of, &s.one_of}) {
    for (const auto& alt : *list) {
      if (!alt) continue;
      auto d = base::TrimSpace(alt->description);
      if (!d.empty()) return std::string(d);
    }
  }
  return {};
}

// Finds the one object whose members go below an item, looking through arrays, map values and
// alternatives. A reference ends the search, so a schema that refers back to itself is not
// followed here.
const Schema* childObject(const Schema* s) {
  if (!s || !s->ref.empty()) return nullptr;
  if (!s->properties.empty()) return s;
  if (s->items) return childObject(s->items.get());
  if (s->additional_properties && !s->additional_properties->properties.empty()) {
    return s->additional_properties.get();
  }
  const Schema* found = nullptr;
  for (const auto* list : {&s->any_of, &s->one_of}) {
    for (const auto& alt : *list) {
      const Schema* c = childObject(alt.get());
      if (!c) continue;
      // Two alternatives with members would leave it unclear whose fields are listed, so neither
      // is. An object or null still yields the object.
      if (found) return nullptr;
      found = c;
    }
  }
  return found;
}

// Two members whose objects differ only in their own description share a key.
std::string objectKey(const Schema& s) {
  // Only the copy's top description is cleared; descriptions of inner members still count. If
  // writing fails, the key is empty and field neither looks the object up nor records it.
  auto copy = s.Clone();
  copy->description.clear();
  auto text = jsonschema::Write(*copy);
  return text ? *text : std::string();
}

// Names in property_order come first, skipping repeats and names without a property; the remaining
// ones follow in the order of the map.
std::vector<std::string> propertyNames(const Schema& s) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& name : s.property_order) {
    if (s.properties.contains(name) && seen.insert(name).second) out.push_back(name);
  }
  for (const auto& [name, _] : s.properties) {
    if (!seen.contains(name)) out.push_back(name);
  }
  return out;
}

// Serves one render: object and field call each other down the schema and append to b_. It holds a
// reference to the set and a view of the section, so both must outlive it.
class fieldWriter {
 public:
  fieldWriter(llmsFieldSet& set, std::string_view section) : set_(set), section_(section) {}

  void object(const Schema& s, const std::string& path, int depth) {
    for (const auto& name : propertyNames(s)) {
      bool required = std::find(s.required.begin(), s.required.end(), name) != s.required.end();
      field(name, s.properties.at(name).get(), required, path, depth);
    }
  }

  // Moves the text out, so it is called once, after the walk.
  std::string take() { return std::move(b_); }

 private:
  void field(const std::string& name, const Schema* s, bool required, const std::string& parent, int depth) {
    if (!s) return;
    std::string path = parent.empty() ? name : parent + "." + name;
    // Recorded before the type is worded and before the descent, so that a "$ref" to "#node"
    // inside the member "node" already finds it. A reference written before its anchor gets the
    // "see" wording.
    if (!s->anchor.empty()) set_.anchors[s->anchor] = name;
    b_.append(size_t(depth) * 2, ' ');
    b_ += fmt::format("- `{}` ({}", name, llmsType(s, set_.anchors));
    if (required) b_ += ", required";
    b_ += ")";
    std::vector<std::string> parts;
    if (auto d = description(*s); !d.empty()) parts.push_back(std::move(d));
    for (auto& c : constraints(*s)) parts.push_back(std::move(c));
    const Schema* child = childObject(s);
    if (child && child->properties.size() >= kMinSharedProperties) {
      std::string key = objectKey(*child);
      if (auto it = set_.listed.find(key); !key.empty() && it != set_.listed.end()) {
        std::string part = "It has the same fields as `" + it->second.path + "`";
        // The section is named only when the object was listed under a different one; within the
        // same list the path is enough.
        if (!it->second.section.empty() && it->second.section != section_) part += " in the " + it->second.section;
        parts.push_back(part + ".");
        // Without a child the descent at the end is skipped, so the fields are not repeated.
        child = nullptr;
      } else if (!key.empty()) {
        set_.listed[key] = {path, std::string(section_)};
      }
    }
    if (!parts.empty()) b_ += ": " + joinTexts(parts, " ");
    b_ += "\n";
    // Top members have depth 0, so the deepest ones written have depth 11.
    if (child && depth + 1 < kMaxFieldDepth) object(*child, path, depth + 1);
  }

  llmsFieldSet& set_;
  std::string_view section_;
  std::string b_;
};

}  // namespace

// The checks run from most to least decisive: a reference hides everything else, and alternatives
// hide the schema's own type list.
std::string llmsType(const Schema* s, const std::map<std::string, std::string>& anchors) {
  if (!s || s->IsTrue()) return "any";
  if (!s->ref.empty()) {
    std::string_view r = s->ref;
    // An anchor reference such as "#node" is looked up as "node". A pointer such as "#/$defs/x"
    // becomes "/$defs/x", and if that is not in the map it is quoted whole.
    if (r.starts_with('#')) r.remove_prefix(1);
    if (auto it = anchors.find(std::string(r)); it != anchors.end()) {
      return "object, same fields as `" + it->second + "`";
    }
    return "see `" + s->ref.str() + "`";
  }
  if (!s->any_of.empty() || !s->one_of.empty()) {
    std::vector<std::string> texts;
    for (const auto* list : {&s->any_of, &s->one_of}) {
      for (const auto& alt : *list) {
        auto t = llmsType(alt.get(), anchors);
        // Duplicates are judged by their wording, so string, integer, string gives "string or
        // integer".
        if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(std::move(t));
      }
    }
    return joinTexts(texts, " or ");
  }
  // Null is held back and added last, wherever the schema names it: ["null", "integer"] reads
  // "integer or null".
  bool null = false;
  std::vector<std::string> texts;
  for (const auto& name : s->types) {
    if (name == "null") {
      null = true;
    } else if (name == "array") {
      texts.push_back(arrayType(*s, anchors));
    } else if (name == "object") {
      texts.push_back(objectType(*s, anchors));
    } else {
      texts.push_back(name);
    }
  }
  if (texts.empty()) return null ? "null" : "any";
  if (null) texts.push_back("null");
  // A part that contains " or " itself needs the comma to keep the levels apart: "array of strings
  // or integers, or null".
  bool nested = std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.contains(" or "); });
  return joinTexts(texts, nested ? ", or " : " or ");
}

// Only a schema whose sole type is object and whose additionalProperties is false yields
// emptyText.
std::string llmsNoFields(const Schema& s, std::string_view emptyText) {
  if (s.IsTrue()) return "Any JSON value.";
  if (s.types.size() == 1 && s.types[0] == "object") {
    if (!s.additional_properties || s.additional_properties->IsTrue()) return "Any JSON object.";
    if (s.additional_properties->IsFalse()) return std::string(emptyText);
  }
  std::string t = llmsType(&s, {});
  if (t == "any") return "Any JSON value.";
  bool vowel = !t.empty() && std::string_view("aeiou").contains(t[0]);
  return (vowel ? "An " : "A ") + t + ".";
}

std::string llmsFieldSet::render(const jsonschema::ConstSchemaPtr& schema, std::string_view emptyText,
                                 std::string_view section) {
  if (!schema) return {};
  if (schema->properties.empty()) return llmsNoFields(*schema, emptyText);
  fieldWriter w(*this, section);
  // The empty parent path keeps top-level names free of a leading dot.
  w.object(*schema, "", 0);
  std::string out = w.take();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string llmsBytes(int64_t n) {
  // Adding 1 before negating keeps the smallest int64_t from overflowing; the 1 is added back
  // unsigned. For -5 this is 4 + 1 = 5.
  std::string digits = std::to_string(n < 0 ? -(n + 1) + uint64_t(1) : uint64_t(n));
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes where the digits still to come are a multiple of three: the 7 digits of 1048576
    // get one before index 1 and one before index 4.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  out += " bytes";
  constexpr int64_t kMiB = 1 << 20, kKiB = 1 << 10;
  // A unit is shown only for exact multiples, so 1536 gets none. MiB is tested first because its
  // multiples are multiples of KiB too.
  if (n >= kMiB && n % kMiB == 0) {
    out += fmt::format(" ({} MiB)", n / kMiB);
  } else if (n >= kKiB && n % kKiB == 0) {
    out += fmt::format(" ({} KiB)", n / kKiB);
  }
  return out;
}

std::string llmsDuration(std::chrono::nanoseconds d) {
  // Whole seconds stay in seconds however many there are, so 120 s is not turned into minutes.
  if (d.count() % 1'000'000'000 == 0) {
    int64_t secs = d.count() / 1'000'000'000;
    return secs == 1 ? "1 second" : fmt::format("{} seconds", secs);
  }
  return base::FormatDuration(d);
}

}  // namespace internal::server::http
