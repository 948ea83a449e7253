/*
 * Turns KEY=VALUE words into the text of one JSON object. parseActionArgs splits the words and
 * asks schemaProperties for a table of expected types; argSchema::parse then picks a reading,
 * mostly through parseAs, while parseUntyped guesses one when there is no type to go by. Between
 * these steps values travel as JSON text, not as decoded values, so a number keeps the digits it
 * was typed with. An Unmarshal call that yields true has failed.
 */
#include "internal/cli/action_args.h"

#include <algorithm>

#include "base/json/compact.h"
#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "internal/cli/actions.h"

namespace internal::cli {

namespace {

struct argsSchemaDoc {
  std::map<std::string, base::json::Raw> properties;
  JOV_JSON_FIELDS(field(&argsSchemaDoc::properties, "properties"))
};

struct argsPropertyDoc {
  base::json::Raw type;
  std::vector<base::json::Raw> enumValues;
  JOV_JSON_FIELDS(field(&argsPropertyDoc::type, "type"), field(&argsPropertyDoc::enumValues, "enum"))
};

bool argsIsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string argsJSONString(std::string_view value) {
  auto out = base::json::Marshal(std::string(value));
  // A string always encodes; invalid UTF-8 comes out replaced.
  return out ? std::move(*out) : std::string("\"\"");
}

// The trimmed text when it starts with open and is one JSON value.
std::optional<std::string_view> argsJSONComposite(std::string_view value, char open) {
  const std::string_view trimmed = base::TrimSpace(value);
  if (trimmed.empty() || trimmed.front() != open) return std::nullopt;
  // Compact serves as the validity check and its output is dropped, so inner spacing stays as
  // typed. "[1" opens correctly but fails here.
  if (!base::json::Compact(trimmed)) return std::nullopt;
  return trimmed;
}

std::string argsLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Follows the JSON number grammar by hand; strtod would also take "0x10", "+1" or "inf". "-0.5e+3"
// passes sign, zero, fraction and exponent and ends with i at 7, equal to n.
bool isJSONNumber(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && argsIsJSONSpace(text[i])) ++i;
  if (i == n) return false;
  auto digit = [&](size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };
  if (text[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero stands alone: for "012" i stops at 1, and the final check against n refuses the
  // rest.
  if (text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  while (i < n && argsIsJSONSpace(text[i])) ++i;
  return i == n;
}

// Has no failure case: text that is no literal, number, object or array becomes a string. Case
// matters, so "True" is a string, and so is broken JSON such as "[1,".
std::string parseUntyped(std::string_view value) {
  if (value == "null" || value == "true" || value == "false" || isJSONNumber(value)) return std::string(value);
  for (char open : {'{', '['}) {
    if (auto composite = argsJSONComposite(value, open)) return std::string(*composite);
  }
  return argsJSONString(value);
}

base::Result<std::string> parseAs(std::string_view type, std::string_view value) {
  if (type == "null") {
    if (value == "null") return std::string("null");
    return base::Unexpected(base::New("expected null, got " + base::Quote(value)));
  }
  if (type == "boolean") {
    const std::string lower = argsLower(value);
    if (lower == "1" || lower == "true" || lower == "yes") return std::string("true");
    if (lower == "0" || lower == "false" || lower == "no") return std::string("false");
    return base::Unexpected(base::New("expected true or false, got " + base::Quote(value)));
  }
  if (type == "number" || type == "integer") {
    if (isJSONNumber(value)) return std::string(value);
    return base::Unexpected(base::New("expected a number, got " + base::Quote(value)));
  }
  // No guessing here: 42 becomes "42" with quotes, and null becomes the string "null".
  if (type == "string") return argsJSONString(value);
  if (type == "object" || type == "array") {
    if (auto composite = argsJSONComposite(value, type == "object" ? '{' : '[')) return std::string(*composite);
    return base::Unexpected(base::New(fmt::format("expected a JSON {}, got {}", type, base::Quote(value))));
  }
  // A type name not known above is no error; the value is read as if no type were given.
  return parseUntyped(value);
}

base::Result<std::string> argSchema::parse(std::string_view value) const {
  if (types.size() == 1) return parseAs(types[0], value);
  if (types.size() > 1) {
    auto has = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    // Strict types come first, and string waits until after the loop because it accepts any text.
    // Integer precedes boolean, so with both listed "1" gives 1 and not true; with string and
    // integer, "5" gives 5 and "abc" a string.
    for (std::string_view t : {"null", "integer", "number", "boolean", "object", "array"}) {
      if (!has(t)) continue;
      if (auto got = parseAs(t, value)) return got;
    }
    if (has("string")) return argsJSONString(value);
    std::string joined;
    for (const std::string& t : types) joined += (joined.empty() ? "" : " or ") + t;
    return base::Unexpected(base::New(fmt::format("expected {}, got {}", joined, base::Quote(value))));
  }
  // Without a type, an enum member can still show that a string is meant: for enum ["1", "2"] the
  // value 1 stays "1" and does not become a number. Other values are not refused; they go on to
  // parseUntyped.
  for (const std::string& raw : enumValues) {
    std::string member;
    if (!base::json::Unmarshal(raw, member) && member == value) return argsJSONString(value);
  }
  return parseUntyped(value);
}

// nullopt means there is no table to check against, and parseActionArgs then accepts unknown keys
// and guesses their types.
std::optional<argProperties> schemaProperties(std::string_view schema) {
  if (base::TrimSpace(schema).empty()) return std::nullopt;
  argsSchemaDoc doc;
  if (base::json::Unmarshal(schema, doc) || doc.properties.empty()) return std::nullopt;
  argProperties table;
  for (const auto& [name, raw] : doc.properties) {
    argsPropertyDoc prop;
    // One unreadable property gives up the whole table; leaving out just that entry would make its
    // name look unknown and be refused.
    if (base::json::Unmarshal(raw.text, prop)) return std::nullopt;
    argSchema s;
    std::string one;
    std::vector<std::string> many;
    // A type that is neither a string nor a list of strings leaves types empty, which sends parse
    // to the enum check.
    if (!prop.type.text.empty() && !base::json::Unmarshal(prop.type.text, one)) {
      s.types.push_back(std::move(one));
    } else if (!prop.type.text.empty() && !base::json::Unmarshal(prop.type.text, many)) {
      s.types = std::move(many);
    }
    for (const base::json::Raw& v : prop.enumValues) s.enumValues.push_back(v.text);
    table.emplace(name, std::move(s));
  }
  return table;
}

base::Result<std::optional<std::string>> parseActionArgs(std::string_view schema,
                                                         const std::vector<std::string>& words) {
  // No words is a success without a value, distinct from an object with no members.
  if (words.empty()) return std::optional<std::string>();
  const std::optional<argProperties> props = schemaProperties(schema);
  std::map<std::string, base::json::Raw> members;
  for (const std::string& word : words) {
    // The first '=' splits, so "q=a=b" is key q with value "a=b", and "q=" has an empty value.
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      return base::Unexpected(base::New(fmt::format("argument {} must be written KEY=VALUE", base::Quote(word))));
    }
    std::string key = word.substr(0, eq);
    const std::string_view value = std::string_view(word).substr(eq + 1);
    // Written out, bytes that are not UTF-8 become U+FFFD, so two names
    // that differ only there would reach the action as one name twice.
    if (!base::ValidString(key)) {
      return base::Unexpected(base::New(fmt::format("argument name {} is not valid UTF-8", base::Quote(key))));
    }
    // Checked here because emplace below would silently keep the first value.
    if (members.contains(key)) {
      return base::Unexpected(base::New(fmt::format("argument {} is given more than once", base::Quote(key))));
    }
    std::string typed;
    if (props) {
      auto it = props->find(key);
      if (it == props->end()) {
        return base::Unexpected(base::New(fmt::format("no argument named {}; the action takes {}", base::Quote(key),
                                                      describeActionArgs(schema))));
      }
      auto got = it->second.parse(value);
      if (!got) return base::Unexpected(base::Errorf("{}: {}", key, got.error()));
      typed = std::move(*got);
    } else {
      typed = parseUntyped(value);
    }
    // Raw marks the text as JSON already; as a plain string it would be quoted a second time.
    members.emplace(std::move(key), base::json::Raw{std::move(typed)});
  }
  auto out = base::json::Marshal(members);
  if (!out) return base::Unexpected(base::Errorf("encoding the arguments: {}", out.error()));
  return std::optional<std::string>(std::move(*out));
}

}  // namespace internal::cli
