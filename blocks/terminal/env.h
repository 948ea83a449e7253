// The `env` creation option of a terminal: variables to set or remove for
// the terminal's program, and the NAME=value arguments of the command line
// that fill it.
//
// In JSON an object of names: a string or number sets the variable, null or
// false removes it. Other kinds are kept as they came, so that validation can
// name what was wrong.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace blocks::terminal {

struct EnvValue {
  std::string value;
  bool unset = false;
  std::string invalid;  // the JSON text of a kind the option does not allow

  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);
  bool operator==(const EnvValue&) const = default;
};

using EnvVars = std::map<std::string, EnvValue>;
using EnvList = std::vector<std::string>;
using NameEqual = std::function<bool(std::string_view, std::string_view)>;

void SetVar(EnvVars& vars, std::string_view name, std::string_view value);
void UnsetVar(EnvVars& vars, std::string_view name);

// The first failure, names visited in byte order.
base::Error ValidateEnv(const EnvVars& vars);
// The names whose value removes, in byte order.
std::vector<std::string> RemovedNames(const EnvVars& vars);

// The environment without every entry any of vars' names matches, then the
// set variables in byte order of their names. With fold, names match under
// Unicode simple case folding and the last of a folded group decides.
EnvList ApplyEnv(const EnvList& env, const EnvVars& vars, bool fold);
// env without the entries eq matches to name, then name=value.
EnvList SetEnv(const EnvList& env, std::string_view name, std::string_view value, const NameEqual& eq);
// after, less the removed names that before did not hold either: a removed
// variable stays removed though a later fill-in (the system environment
// file) supplies it.
EnvList KeepRemoved(const EnvList& before, const EnvList& after, const std::vector<std::string>& removed,
                    const NameEqual& eq);

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// NAME=value and bare NAME arguments; a bare name takes lookup's value, or
// removes the variable when lookup has none. Later arguments win.
base::Result<std::optional<EnvVars>> ParseEnvVars(const std::vector<std::string>& args, const EnvLookup& lookup,
                                                  bool fold);

// A number's text as the option keeps it: integers in plain decimal, others
// in the shortest form that reads back, with an exponent below 1e-4 and from
// 1e6 on ("1e-05", "1.2345675e+06").
std::string FormatEnvNumber(double v);

}  // namespace blocks::terminal
