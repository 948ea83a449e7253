#include "internal/cli/actions.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "internal/cli/output.h"
#include "internal/rawjson/indent.h"
#include "sdk/apitypes/keymap.h"

namespace internal::cli {

namespace {

// Only the names of the properties are read; what each holds does not matter.
struct actionsSchemaNames {
  std::map<std::string, base::json::Raw> properties;
  std::vector<std::string> required;
  JOV_JSON_FIELDS(field(&actionsSchemaNames::properties, "properties"),
                  field(&actionsSchemaNames::required, "required"))
};

bool actionsIsControl(char32_t r) { return r <= 0x1f || (r >= 0x7f && r <= 0x9f); }

}  // namespace

std::string describeActionArgs(std::string_view schema) {
  if (base::TrimSpace(schema).empty()) return "";
  actionsSchemaNames names;
  if (base::json::Unmarshal(schema, names) || names.properties.empty()) return "object";
  std::vector<std::string> required, optional;
  for (const auto& [name, value] : names.properties) {
    (void)value;
    const bool is_required = std::find(names.required.begin(), names.required.end(), name) != names.required.end();
    (is_required ? required : optional).push_back(name);
  }
  // The map is already in byte order; both lists stay sorted.
  std::string out;
  for (const std::string& name : required) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  for (const std::string& name : optional) {
    if (!out.empty()) out += ", ";
    out += name + "?";
  }
  return out;
}

base::Error renderActions(base::Writer& w, std::span<const sdk::apitypes::Action> actions) {
  if (actions.empty()) return {};
  static const std::vector<std::string> headers = {"name", "title", "args"};
  return renderListTable<sdk::apitypes::Action>(w, headers, actions, [](const sdk::apitypes::Action& a) {
    return std::vector<std::string>{a.Name, a.Title, describeActionArgs(a.Args.text)};
  });
}

base::Error renderAPIJSON(base::Writer& w, std::string_view raw, bool indent) {
  const std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return {};
  auto text = indent ? rawjson::Indent(trimmed) : rawjson::Compact(trimmed);
  if (!text) return base::Errorf("formatting API result: {}", text.error());
  text->push_back('\n');
  return base::WriteString(w, *text);
}

base::Error validateAPIMethodName(std::string_view name) {
  if (base::TrimSpace(name).empty()) return base::New("METHOD must not be empty");
  for (size_t i = 0; i < name.size();) {
    const auto [r, size] = base::DecodeRune(name.substr(i));
    if (actionsIsControl(r)) return base::New(fmt::format("METHOD {} contains a control character", base::Quote(name)));
    i += size == 0 ? 1 : size;
  }
  return {};
}

}  // namespace internal::cli
