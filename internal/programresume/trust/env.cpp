// Environment variables that a rule carries over. Names compare as the
// platform compares them: exactly, here.
#include <algorithm>

#include "base/json/json.h"
#include "base/text/case.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {

namespace {

// Ends the message for a value that is neither a known action nor close to one. A near miss such
// as "DROP" gets a suggestion instead.
constexpr std::string_view kEnvNewer = "(the rule may be written for a newer Jov)";

// Entries must be upper case: checkEnvName raises the name to upper case before it looks here, so
// a lower-case entry could not match.
constexpr std::string_view kReservedEnv[] = {"OSC7577_TOKEN", "TERM",  "COLORTERM", "TERM_PROGRAM",
                                             "TERM_PROGRAM_VERSION", "PWD", "WSLENV"};

// Feeds suggest only. decodeEnvVar compares the accepted words itself, so a new action has to be
// added in both places.
constexpr std::string_view kEnvActions[] = {"keep", "drop"};

// U+0000 to U+001F and U+007F to U+009F; bytes that are not UTF-8 are none.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // A byte that doesn't decode comes back as U+FFFD with size 1, while a real U+FFFD takes three
    // bytes. So a lone 0x85 is stepped over, but C2 85 decodes to U+0085 and counts as a control.
    const bool invalid = r.rune == 0xFFFD && r.size == 1;
    if (!invalid && r.rune >= 0x80 && r.rune <= 0x9F) return true;
    i += size_t(r.size);
  }
  return false;
}

// Tells the kind of a JSON value by its first byte after white space. Empty input gives NUL, which
// matches no accepted form in the callers and so ends in their errors.
char envFirst(std::string_view raw) {
  raw = base::json::TrimJSONSpace(raw);
  return raw.empty() ? '\0' : raw.front();
}

}  // namespace

base::Error checkEnvName(std::string_view name) {
  if (name.empty()) return base::New("a variable name is empty");
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Digits are let in after the first place: "a1" passes, "1A" doesn't. The bytes of a non-ASCII
    // letter fail too, so the upper-casing below sees ASCII alone.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) {
      return base::New("a variable name may contain only ASCII letters, digits and underscores, and may not start "
                       "with a digit");
    }
  }
  const std::string upper = base::ToUpperSimple(name);
  // "jov_x" becomes "JOV_X" and is refused by its prefix, "pwd" by the list. "JOVX" and "TERMX"
  // pass, because the prefix includes the underscore and the list matches whole names.
  const bool reserved = upper.starts_with("JOV_") ||
                        std::find(std::begin(kReservedEnv), std::end(kReservedEnv), upper) != std::end(kReservedEnv);
  if (reserved) {
    return base::New("Jov sets this variable for each terminal, and reserves every name that starts with JOV_, so a "
                     "rule can't keep it");
  }
  return {};
}

base::Result<envVarDecoded> decodeEnvVar(std::string_view value) {
  const char c = envFirst(value);
  if (c == '"') {
    std::string word;
    base::json::Reader r(value);
    (void)r.read_string(word);
    if (word == "keep") return envVarDecoded{Action::keep, true};
    if (word == "drop") return envVarDecoded{Action::drop, true};
    if (word == "refuse") {
      return base::Unexpected(base::New(
          "unknown action \"refuse\". A variable is either kept or not, so write \"drop\" or false to leave it out"));
    }
    std::string near = suggest(word, kEnvActions, nullptr);
    if (!near.empty()) {
      return base::Unexpected(
          base::New("unknown action " + base::QuoteExcerpt(word) + " (did you mean " + base::Quote(near) + "?)"));
    }
    return base::Unexpected(base::New("unknown action " + base::QuoteExcerpt(word) + ", want \"keep\" or \"drop\" " +
                                      std::string(kEnvNewer)));
  }
  // A success with present unset. decodeEnv then stores nothing for the name and doesn't look at
  // the action.
  if (base::json::TrimJSONSpace(value) == "false") return envVarDecoded{Action::keep, false};
  if (c == 'f') return base::Unexpected(base::New("must be \"keep\" or \"drop\""));
  return base::Unexpected(base::New("must be \"keep\" or \"drop\" " + std::string(kEnvNewer)));
}

// An empty optional means false was written; an empty table comes from [] or from an object that
// leaves nothing to store. Names go in as they stand: checkEnvName is not called here.
base::Result<std::optional<std::map<std::string, EnvVar>>> decodeEnv(std::string_view value) {
  using table = std::map<std::string, EnvVar>;
  const base::Error must = base::New("must be a table keyed by variable name, or false for none");
  switch (envFirst(value)) {
    case '[': {
      bool empty = true;
      base::json::Reader r(value);
      base::Error err = r.read_array([&](base::json::Reader& el) {
        empty = false;
        return el.skip();
      });
      if (err || !empty) return base::Unexpected(must);
      return std::optional<table>(table{});
    }
    case 'f':
      if (base::json::TrimJSONSpace(value) != "false") return base::Unexpected(must);
      return std::optional<table>();
    case '{': {
      auto obj = decodeObject(value);
      if (!obj) return base::Unexpected(obj.error());
      table t;
      for (const auto& [name, raw] : *obj) {
        auto v = decodeEnvVar(raw);
        if (!v) return base::Unexpected(base::Errorf("{}: {}", base::QuoteExcerpt(name), v.error()));
        if (v->present) t[name] = EnvVar{v->action};
      }
      return std::optional<table>(std::move(t));
    }
    default: return base::Unexpected(must);
  }
}

// Map order makes the result sorted by byte, which in turn sets the order of keptEnv's output.
std::vector<std::string> keptEnvNames(const std::optional<std::map<std::string, EnvVar>>& table) {
  std::vector<std::string> out;
  if (!table) return out;
  for (const auto& [name, var] : *table) {
    if (var.Action != Action::keep) continue;
    if (!out.empty() && environ::KeyEqual(out.back(), name)) continue;
    out.push_back(name);
  }
  return out;
}

// The result follows the order of names, not of env. A control character in a value costs that
// variable alone; the others are still kept.
std::vector<std::string> keptEnv(const std::vector<std::string>& names, const environ::List& env) {
  std::vector<std::string> out;
  if (names.empty() || env.empty()) return out;
  for (const auto& name : names) {
    auto value = environ::Get(env, name);
    if (value && !hasControl(*value)) out.push_back(name + "=" + *value);
  }
  return out;
}

// Stricter than keptEnv: one entry that doesn't fit refuses the whole list. A name without an
// entry is fine, so an empty env passes.
bool keepsSavedEnv(const std::vector<std::string>& names, const environ::List& env) {
  std::vector<std::string_view> seen;
  for (const auto& entry : env) {
    // The first "=" splits the entry, so "A=b=c" is the variable A with the value "b=c".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return false;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (hasControl(std::string_view(entry).substr(eq + 1))) return false;
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return environ::KeyEqual(n, name); })) {
      return false;
    }
    if (std::any_of(seen.begin(), seen.end(), [&](std::string_view s) { return environ::KeyEqual(s, name); })) {
      return false;
    }
    seen.push_back(name);
  }
  return true;
}

std::vector<std::string> Rule::KeptEnvNames() const { return keptEnvNames(Env); }
std::vector<std::string> Rule::KeptEnv(const environ::List& env) const { return keptEnv(KeptEnvNames(), env); }

}  // namespace internal::programresume::trust
