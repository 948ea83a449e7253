#include "blocks/terminal/env.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text/casefold.h"
#include "base/text/format.h"
#include "internal/environ/environ.h"

namespace blocks::terminal {

namespace {

bool Match(std::string_view a, std::string_view b, bool fold) { return fold ? base::EqualFold(a, b) : a == b; }

}  // namespace

void EnvValue::write_json(base::json::Writer& w) const {
  if (!invalid.empty()) {
    w.raw(invalid);
  } else if (unset) {
    w.null();
  } else {
    w.string(value);
  }
}

base::Error EnvValue::read_json(base::json::Reader& r) {
  *this = EnvValue{};
  using Kind = base::json::Reader::Kind;
  switch (r.peek()) {
    case Kind::String:
      return r.read_string(value);
    case Kind::Null:
      unset = true;
      return r.read_null();
    case Kind::Number: {
      auto text = r.read_number_text();
      if (!text) return text.error();
      std::string s(*text);
      errno = 0;
      double v = std::strtod(s.c_str(), nullptr);
      // Only overflow fails the read; an underflow reads as zero.
      if (std::isinf(v)) {
        invalid = s;
      } else {
        value = FormatEnvNumber(v);
      }
      return {};
    }
    case Kind::Bool: {
      bool b = false;
      if (auto err = r.read_bool(b)) return err;
      if (b) {
        invalid = "true";
      } else {
        unset = true;
      }
      return {};
    }
    default: {
      auto raw = r.read_raw();
      if (!raw) return raw.error();
      invalid = std::string(*raw);
      return {};
    }
  }
}

std::string FormatEnvNumber(double v) {
  if (v == 0) return "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, size_t(sci.ptr - buf));
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  if (std::trunc(v) == v) {
    // Integral: the shortest digits, padded with zeros, never an exponent.
    std::string out = neg ? "-" : "";
    out += digits;
    out.append(size_t(exp + 1) - digits.size(), '0');
    return out;
  }
  if (exp < -4 || exp >= 6) return std::string(buf, size_t(sci.ptr - buf));
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, size_t(fixed.ptr - buf));
}

void SetVar(EnvVars& vars, std::string_view name, std::string_view value) {
  vars[std::string(name)] = EnvValue{.value = std::string(value)};
}

void UnsetVar(EnvVars& vars, std::string_view name) { vars[std::string(name)] = EnvValue{.unset = true}; }

base::Error ValidateEnv(const EnvVars& vars) {
  for (const auto& [name, v] : vars) {
    if (name.empty()) return base::New("env has a variable with an empty name");
    if (name.find('=') != std::string::npos) {
      return base::Errorf("env variable name {} must not contain =", base::Quote(name));
    }
    if (name.find('\0') != std::string::npos) {
      return base::Errorf("env variable name {} must not contain a NUL byte", base::Quote(name));
    }
    if (!v.invalid.empty()) {
      std::string_view got = "a number too large to read";
      if (v.invalid[0] == '[') got = "an array";
      if (v.invalid[0] == 't') got = "true";
      if (v.invalid[0] == '{') got = "an object";
      return base::Errorf("env {} must be a string, a number, or null or false to remove it, got {}", name, got);
    }
    if (!v.unset && v.value.find('\0') != std::string::npos) {
      return base::Errorf("env {} value must not contain a NUL byte", name);
    }
  }
  return {};
}

std::vector<std::string> RemovedNames(const EnvVars& vars) {
  std::vector<std::string> out;
  for (const auto& [name, v] : vars) {
    if (v.unset) out.push_back(name);
  }
  return out;
}

EnvList ApplyEnv(const EnvList& env, const EnvVars& vars, bool fold) {
  if (vars.empty()) return env;
  std::vector<const std::pair<const std::string, EnvValue>*> sorted;  // the map is in byte order already
  for (const auto& kv : vars) sorted.push_back(&kv);
  EnvList out;
  for (const auto& entry : env) {
    std::string_view name = ::internal::environ::Name(entry);
    bool hit = std::any_of(sorted.begin(), sorted.end(), [&](auto* kv) { return Match(name, kv->first, fold); });
    if (!hit) out.push_back(entry);
  }
  for (size_t i = 0; i < sorted.size(); i++) {
    const auto& [name, v] = *sorted[i];
    if (v.unset) continue;
    bool later = false;
    for (size_t j = i + 1; j < sorted.size() && !later; j++) later = Match(name, sorted[j]->first, fold);
    if (later) continue;
    out.push_back(name + "=" + v.value);
  }
  return out;
}

EnvList SetEnv(const EnvList& env, std::string_view name, std::string_view value, const NameEqual& eq) {
  EnvList out;
  for (const auto& entry : env) {
    if (!eq(::internal::environ::Name(entry), name)) out.push_back(entry);
  }
  out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

EnvList KeepRemoved(const EnvList& before, const EnvList& after, const std::vector<std::string>& removed,
                    const NameEqual& eq) {
  if (removed.empty()) return after;
  std::vector<std::string_view> gone;
  for (const auto& name : removed) {
    bool had = std::any_of(before.begin(), before.end(),
                           [&](const std::string& e) { return eq(::internal::environ::Name(e), name); });
    if (!had) gone.push_back(name);
  }
  if (gone.empty()) return after;
  EnvList out;
  for (const auto& entry : after) {
    std::string_view name = ::internal::environ::Name(entry);
    if (std::none_of(gone.begin(), gone.end(), [&](std::string_view g) { return eq(name, g); })) out.push_back(entry);
  }
  return out;
}

base::Result<std::optional<EnvVars>> ParseEnvVars(const std::vector<std::string>& args, const EnvLookup& lookup,
                                                  bool fold) {
  if (args.empty()) return std::optional<EnvVars>();
  EnvVars vars;
  for (const auto& arg : args) {
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    if (name.empty()) return base::Unexpected(base::Errorf("environment variable {} has no name", base::Quote(arg)));
    if (arg.find('\0') != std::string::npos) {
      return base::Unexpected(base::Errorf("environment variable {} contains a NUL byte", base::Quote(name)));
    }
    if (fold) std::erase_if(vars, [&](const auto& kv) { return base::EqualFold(kv.first, name); });
    if (eq != std::string::npos) {
      SetVar(vars, name, std::string_view(arg).substr(eq + 1));
    } else if (auto v = lookup(name)) {
      SetVar(vars, name, *v);
    } else {
      UnsetVar(vars, name);
    }
  }
  return std::optional<EnvVars>(std::move(vars));
}

}  // namespace blocks::terminal
