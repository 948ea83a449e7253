// jov.action: the named actions a script declares while it loads, with
// their titles and the JSON Schema of their arguments.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/script/host.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/luajson/luajson.h"

namespace internal::script {

namespace {

std::string_view actionTypeName(const lua::LValue& v) { return lua::TypeName(v.Type()); }

base::Error validateActionName(std::string_view name) {
  if (name.empty()) return base::New("field \"name\" is required");
  if (name.find('.') != std::string_view::npos) {
    return base::Errorf("action name {}: a dotted name belongs to a client or a block type", base::Quote(name));
  }
  for (unsigned char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return base::Errorf("action name {} must match [a-z0-9_]+", base::Quote(name));
    }
  }
  return {};
}

base::Result<std::string> shorthandSchema(lua::LTable* t) {
  static constexpr std::string_view kWords[] = {"any", "string", "number", "integer", "boolean", "array", "object"};
  std::map<std::string, std::string> properties;  // name -> type word ("any": none)
  std::vector<std::string> required;
  base::Error problem;
  t->ForEach([&](const lua::LValue& k, const lua::LValue& v) {
    if (problem) return;
    if (!k.IsString()) {
      problem = base::Errorf("shorthand names must be strings, got {}", actionTypeName(k));
      return;
    }
    std::string name(k.AsString()->view());
    if (!v.IsString()) {
      problem = base::Errorf("shorthand type for {} must be a string, got {}", base::Quote(name), actionTypeName(v));
      return;
    }
    std::string_view written = v.AsString()->view();
    std::string_view word = written;
    bool optional = word.ends_with('?');
    if (optional) word.remove_suffix(1);
    if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords)) {
      problem = base::Errorf("unknown shorthand type {} for {}", base::Quote(written), base::Quote(name));
      return;
    }
    if (!optional) required.push_back(name);
    properties[std::move(name)] = std::string(word);
  });
  if (problem) return base::Unexpected(problem);
  std::sort(required.begin(), required.end());
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("additionalProperties");
  w.boolean(false);
  w.key("properties");
  w.begin_object();
  for (const auto& [name, word] : properties) {
    w.key(name);
    w.begin_object();
    if (word != "any") {
      w.key("type");
      w.string(word);
    }
    w.end_object();
  }
  w.end_object();
  if (!required.empty()) {
    w.key("required");
    w.begin_array();
    for (const auto& name : required) w.string(name);
    w.end_array();
  }
  w.key("type");
  w.string("object");
  w.end_object();
  if (w.error()) return base::Unexpected(w.error());
  return out;
}

// A table with a type member is a JSON Schema written in Lua; any other is
// the shorthand of argument names and type words.
base::Result<std::string> actionArgsSchema(lua::LState* L, lua::LTable* t) {
  if (!t->RawGet(lua::LValue(L->NewString("type"))).IsNil()) return luajson::FromLua(lua::LValue(t));
  return shorthandSchema(t);
}

struct parsedAction {
  ::sdk::apitypes::Action action;
  lua::Pinned run;
  std::vector<std::string> unknown;
};

base::Result<parsedAction> parseActionSpec(lua::LState* L, lua::LTable* t) {
  parsedAction out;
  lua::LValue args = lua::LNil;
  base::Error problem;
  t->ForEach([&](const lua::LValue& k, const lua::LValue& v) {
    if (problem) return;
    if (!k.IsString()) {
      problem = base::Errorf("field names must be strings, got {}", actionTypeName(k));
      return;
    }
    std::string_view name = k.AsString()->view();
    auto text = [&](std::string& into) {
      if (!v.IsString()) {
        problem = base::Errorf("field {} must be a string, got {}", base::Quote(name), actionTypeName(v));
        return;
      }
      into = std::string(v.AsString()->view());
    };
    if (name == "name") {
      text(out.action.Name);
    } else if (name == "title") {
      text(out.action.Title);
    } else if (name == "description") {
      text(out.action.Description);
    } else if (name == "category") {
      text(out.action.Category);
    } else if (name == "keywords") {
      text(out.action.Keywords);
    } else if (name == "run") {
      if (!v.IsFunction()) {
        problem = base::Errorf("field {} must be a function, got {}", base::Quote(name), actionTypeName(v));
        return;
      }
      out.run = lua::Pinned(L->G, v);
    } else if (name == "args") {
      if (!v.IsTable()) {
        problem = base::Errorf("field {} must be a table, got {}", base::Quote(name), actionTypeName(v));
        return;
      }
      args = v;
    } else if (name == "repeats") {
      if (v.Type() != lua::LValueType::Bool) {
        problem = base::Errorf("field {} must be a boolean, got {}", base::Quote(name), actionTypeName(v));
        return;
      }
      out.action.Repeats = v.AsBoolRaw();
    } else {
      out.unknown.emplace_back(name);
    }
  });
  if (problem) return base::Unexpected(problem);
  if (base::Error err = validateActionName(out.action.Name)) return base::Unexpected(err);
  if (out.action.Title.empty()) return base::Unexpected(base::New("field \"title\" is required"));
  if (!out.run.get().IsFunction()) return base::Unexpected(base::New("field \"run\" is required"));
  if (out.action.Category.empty()) out.action.Category = "Actions";
  if (args.IsTable()) {
    auto schema = actionArgsSchema(L, args.AsTable());
    if (!schema) return base::Unexpected(base::Errorf("field \"args\": {}", schema.error()));
    out.action.Args = base::json::Raw{std::move(*schema)};
  }
  std::sort(out.unknown.begin(), out.unknown.end());
  return out;
}

int luaAction(lua::LState* L) {
  luaHost& h = *hostOf(L);
  if (h.loaded) {
    L->raiseError(1, "jov.action: an action is defined when the file loads and cannot be added while it runs");
  }
  lua::LValue spec = lualib::OptValue(L, 1);
  if (!spec.IsTable()) {
    h.rejectArgument(L, "jov.action: expected a table, got " + std::string(actionTypeName(spec)));
    return 0;
  }
  auto parsed = parseActionSpec(L, spec.AsTable());
  if (!parsed) {
    h.rejectArgument(L, "jov.action: " + parsed.error().message());
    return 0;
  }
  overlay::Source site = h.callSite();
  for (const std::string& field : parsed->unknown) {
    h.warn(site, "jov.action: field " + base::Quote(field) + " is not supported by this version of Jov and was ignored");
  }
  parsed->action.Kind = ::sdk::apitypes::ActionKindLua;
  parsed->action.Source = site.String();
  h.defineAction({.action = std::move(parsed->action), .run = std::move(parsed->run), .chunk = site.File});
  return 0;
}

}  // namespace

void luaHost::defineAction(actionDefinition def) {
  auto it = actionIndex.find(def.action.Name);
  if (it == actionIndex.end()) {
    actionIndex.emplace(def.action.Name, actions.size());
    actions.push_back(std::move(def));
    return;
  }
  actionDefinition& old = actions[it->second];
  std::string earlier = old.action.Source.empty() ? std::string() : " at " + old.action.Source;
  warn(callSite(), "action " + base::Quote(def.action.Name) + " is already defined" + earlier +
                       ", so this definition replaces it");
  old = std::move(def);
}

void luaHost::installActions() {
  lua::LValue jov = L->GetGlobal("jov");
  if (!jov.IsTable()) return;
  L->RawSetField(jov.AsTable(), "action", lua::LValue(L->NewFunction(luaAction)));
}

}  // namespace internal::script
