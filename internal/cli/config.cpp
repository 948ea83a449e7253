/*
 * Implements jov config check and jov config reload. A check loads the file inside this process
 * into a config::State and renders that state as text or JSON; a reload sends server.config_reload
 * to the running server and prints its reply. Both print their output first and only then turn a
 * diagnostic of severity "error" into exit status 1, so the user sees the reason before the
 * failure. The two renderers read the same state but do not show the same items: the text form
 * leaves resume.trust settings to the rules section, while the JSON form lists them in both
 * places.
 */
#include "internal/cli/config.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/fs/home.h"
#include "base/json/json.h"
#include "internal/cli/app.h"
#include "internal/cli/output.h"
#include "internal/cli/session_road.h"
#include "internal/config/config.h"
#include "internal/programresume/programresume.h"
#include "internal/programresume/resumerules/resumerules.h"
#include "internal/programresume/trust/trust.h"
#include "internal/rawjson/invoke.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/keymap.h"

namespace internal::cli {

namespace {

namespace apitypes = ::sdk::apitypes;
namespace resumerules = ::internal::programresume::resumerules;

// Carries no detail of its own, because the diagnostics printed before it already name each
// problem.
constexpr base::Sentinel kConfigHasErrors{"the configuration has errors"};

// The trust rules have a section of their own.
bool configIsResumeTrustKey(std::string_view key) {
  // The second test includes the dot, so "resume.trust.dev" matches while a key such as
  // "resume.trusted" does not.
  return key == "resume.trust" || key.starts_with("resume.trust.");
}

// Built-in defaults nobody touched are what every account has: not news.
bool configShownSetting(const settings::Setting& s) { return s.Layer != "default" || !s.Members.empty(); }

// One changed part of a setting or of a resume rule, with the place that changed it. The "removed"
// key is written only when true, so a reader must take its absence as "set".
struct configCheckMember {
  std::string Key;
  std::string Source;
  bool Removed = false;
  JOV_JSON_FIELDS(field(&configCheckMember::Key, "key"), field(&configCheckMember::Source, "source"),
                  field(&configCheckMember::Removed, "removed", omitempty))
};

struct configCheckSetting {
  std::string Key;
  // Already JSON text, so it goes into the output as a value and not as a quoted string: {"a":1}
  // comes out as an object.
  base::json::Raw Value;
  std::string Source;
  std::vector<configCheckMember> Members;
  JOV_JSON_FIELDS(field(&configCheckSetting::Key, "key"), field(&configCheckSetting::Value, "value"),
                  field(&configCheckSetting::Source, "source"),
                  field(&configCheckSetting::Members, "members", omitempty))
};

// A setting the file took away. It has no value left to show, only the place that removed it.
struct configCheckRemoved {
  std::string Key;
  std::string Source;
  JOV_JSON_FIELDS(field(&configCheckRemoved::Key, "key"), field(&configCheckRemoved::Source, "source"))
};

// A trust rule in force. Rule holds the rule as EncodeRule writes it, and Changes holds the parts
// that were set or removed one by one.
struct configCheckResumeRule {
  std::string Name;
  bool BuiltIn = false;
  std::string Source;
  base::json::Raw Rule;
  // Sorted and without duplicates by the time it is written; the renderer sees to both.
  std::vector<std::string> KeptEnv;
  std::vector<configCheckMember> Changes;
  JOV_JSON_FIELDS(field(&configCheckResumeRule::Name, "name"),
                  field(&configCheckResumeRule::BuiltIn, "built_in", omitempty),
                  field(&configCheckResumeRule::Source, "source"), field(&configCheckResumeRule::Rule, "rule"),
                  field(&configCheckResumeRule::KeptEnv, "kept_env", omitempty),
                  field(&configCheckResumeRule::Changes, "changes", omitempty))
};

// A rule that is not in force, with the reason it was left out and the place responsible.
struct configCheckOmittedRule {
  std::string Name;
  std::string Reason;
  std::string Source;
  JOV_JSON_FIELDS(field(&configCheckOmittedRule::Name, "name"), field(&configCheckOmittedRule::Reason, "reason"),
                  field(&configCheckOmittedRule::Source, "source"))
};

// The whole JSON report. None of these fields is marked omitempty, so a script finds each key even
// when nothing was loaded: an empty list is written as [] and a zero count as 0.
struct configCheckJSONOutput {
  std::string Path;
  bool Exists = false;
  int64_t Bindings = 0;
  int64_t Removals = 0;
  int64_t Modes = 0;
  std::vector<apitypes::Action> Actions;
  std::vector<configCheckSetting> Settings;
  std::vector<configCheckRemoved> RemovedSettings;
  // True when the file stopped before its end, which means Settings holds just what was set up to
  // that point.
  bool SettingsIncomplete = false;
  std::vector<configCheckResumeRule> ResumeRules;
  std::vector<configCheckOmittedRule> ResumeRulesOmitted;
  std::vector<apitypes::ConfigDiagnostic> Diagnostics;
  // Scripts depend on these key names, and the tests compare the written text in full, so renaming
  // or reordering a key is a visible change.
  JOV_JSON_FIELDS(field(&configCheckJSONOutput::Path, "path"), field(&configCheckJSONOutput::Exists, "exists"),
                  field(&configCheckJSONOutput::Bindings, "bindings"),
                  field(&configCheckJSONOutput::Removals, "removals"), field(&configCheckJSONOutput::Modes, "modes"),
                  field(&configCheckJSONOutput::Actions, "actions"),
                  field(&configCheckJSONOutput::Settings, "settings"),
                  field(&configCheckJSONOutput::RemovedSettings, "removed_settings"),
                  field(&configCheckJSONOutput::SettingsIncomplete, "settings_incomplete"),
                  field(&configCheckJSONOutput::ResumeRules, "resume_rules"),
                  field(&configCheckJSONOutput::ResumeRulesOmitted, "resume_rules_omitted"),
                  field(&configCheckJSONOutput::Diagnostics, "diagnostics"))
};

// Turns settings members into their JSON form, for plain settings and resume rules alike. The
// order is kept.
std::vector<configCheckMember> configCheckMembers(std::span<const settings::Member> members) {
  std::vector<configCheckMember> out;
  out.reserve(members.size());
  // The braces fill configCheckMember by position, so its first three fields must stay in the
  // order key, source, removed.
  for (const settings::Member& m : members) out.push_back({m.Key, m.Source.String(), m.Removed});
  return out;
}

// The three placeholders are filled in order with init.lua, JOV_CONFIG and jov/init.lua. The text
// is a fmt format string, so a literal brace added to it would have to be doubled.
std::string configGroupLong() {
  return fmt::format(
      "Jov reads one configuration file per account, {}. It binds keys with jov.bind and takes them away\n"
      "with jov.unbind.\n"
      "\n"
      "The file is {} when that variable is set, and otherwise {} in the account's configuration\n"
      "directory, which is $XDG_CONFIG_HOME/jov or ~/.config/jov on macOS and Linux and %AppData%\\jov on Windows.",
      "init.lua", "JOV_CONFIG", "jov/init.lua");
}

constexpr std::string_view kConfigCheckLong =
    "Load the config file and report what it found.\n"
    "\n"
    "Without PATH, the account's own init.lua is used. The report covers where the file is and whether it exists,\n"
    "how many keys it binds and unbinds, how many modes it uses and actions it defines, the settings in force and\n"
    "where each came from, the Program Resume trust rules in force, and the errors and warnings from loading it.\n"
    "\n"
    "The command only loads the file, so it cannot find problems that depend on a client, such as binding an\n"
    "action that neither the file nor the client has, or unbinding a key nothing was bound to: jov keymap reports\n"
    "those. The file is loaded by this program, so it is checked against what this version knows, while jov keymap\n"
    "asks the running server.\n"
    "\n"
    "Each trust rule shows its command, its directories, how many flags it keeps and drops, whether it resumes a\n"
    "program that sends no report, and the line that changed a part of it. Rules not in force come last, with the\n"
    "line that left each out.\n"
    "\n"
    "The exit status is 1 if the report includes an error, or if PATH names no file.";

constexpr std::string_view kConfigReloadLong =
    "Make the server read the config file again and tell every client connected to it that their keys may have\n"
    "changed.\n"
    "\n"
    "The output includes a generation, which counts the reads including failed ones; a client compares it with\n"
    "the last one it saw. A failed read keeps the keys of the last one that worked.\n"
    "\n"
    "The command reports only problems in the file itself; jov keymap finds problems that depend on a client's\n"
    "bindings. It must run on the server's own machine, because it uses the server's local socket and the server\n"
    "refuses a remote caller.\n"
    "\n"
    "The exit status is 1 if any problem is an error.";

// A check only reads the file: whatever a server runs with stays.
constexpr std::string_view kCheckFailedNote =
    "The file did not load, so a running server keeps the configuration it has. Fix the file, then run 'jov "
    "config reload'.\n";

// Runs in this order: find the path, load, refuse a named file that is missing, print the report,
// then choose the exit status. No running server is involved.
base::Error configCheck(App& app, command::Command& cmd, const command::Args& args, bool jsonWanted) {
  auto path = configCheckPath(app.world(), args);
  if (!path) return withExitStatus(1, path.error());

  auto loader = config::NewLoader(*path, nullptr);
  // The state is held in a local value, so the report is made from it after the loader is closed.
  const config::State st = loader->Load(cmd.context());
  (void)loader->Close();
  // A file named on the command line that is not there is a mistake (a
  // typo, the wrong directory), not an account without a configuration.
  if (!args.empty() && !st.Exists) {
    // Returned before anything is written, so standard output stays empty, with --json too.
    // Without PATH a missing file is reported as "exists: no" and is no failure.
    return withExitStatus(
        1, base::Errorf("{}: no such file; give the path of an init.lua that exists, or no path to check the "
                        "account's own",
                        *path));
  }
  base::Writer& out = *app.Stdout;
  // A renderer returns an error only when the report could not be made or written. Problems in the
  // configuration itself are part of st and are judged further down.
  if (base::Error err = jsonWanted ? renderConfigCheckJSON(out, st) : renderConfigCheck(out, st)) {
    return withExitStatus(1, err);
  }
  // Left out of the JSON form, where a line of prose after the document would make the output
  // unparsable.
  if (!jsonWanted && st.Failed) {
    if (base::Error err = base::WriteString(out, std::string(kCheckFailedNote))) return withExitStatus(1, err);
  }
  // This looks at the diagnostics and not at st.Failed: a file can load to its end and still hold
  // an error, such as a setting given a bad value, and that is status 1 too.
  return hasConfigErrors(st.Layer.Diagnostics) ? configHasErrors() : base::Error{};
}

// What stays in force after a reload that did not load the file; nothing
// after one that did, or from a server too old to say.
std::string configReloadNote(const apitypes::ServerConfigReloadOutput& reply) {
  // An empty State is what a reply without that field gives. "loaded" yields no note even when the
  // reply holds errors: one bad line is not a failed load.
  if (reply.State.empty() || reply.State == "loaded" || reply.State == "none") return "";
  // KeptLastGood separates two situations. With it the former configuration still applies; without
  // it the server runs on the defaults plus whatever the file set before it stopped.
  return reply.KeptLastGood
             ? "The file did not load, so the server keeps the configuration it had before. Fix the file and "
               "run 'jov config reload' again.\n"
             : "The file did not load, and no earlier load of it worked, so the server has only the built-in "
               "defaults and what the file set before it stopped. Fix the file and run 'jov config reload' "
               "again.\n";
}

// Connects through withControl and does its work in the callback, which captures by reference and
// so relies on being called before this function returns.
base::Error configReload(App& app, command::Command& cmd, bool jsonWanted) {
  return withControl(app, cmd.context(), [&](sdk::apiclient::ControlClient& control) -> base::Error {
    // The reply comes back twice over: decoded in value, for the text form and the exit status,
    // and as received in raw, for --json.
    auto reply = rawjson::Invoke<apitypes::ServerConfigReloadOutput>(cmd.context(), control.Api().invoker(),
                                                                      "server.config_reload", base::json::Raw{"{}"});
    // A refusal by the server ends here, before any output.
    if (!reply) return withExitStatus(1, std::move(reply).error());
    base::Error err;
    if (jsonWanted) {
      // Printing the raw text keeps fields this program does not know: a reply with "future":true
      // shows it, while encoding value again would lose it.
      err = renderRawJSON(*app.Stdout, reply->raw.text);
    } else {
      // The generation, the diagnostics and the note are joined into one string, so there is a
      // single write to check.
      err = base::WriteString(*app.Stdout, fmt::format("generation: {}\n", reply->value.Generation) +
                                               formatConfigDiagnostics(reply->value.Diagnostics) +
                                               configReloadNote(reply->value));
    }
    if (err) return withExitStatus(1, err);
    // Applies to both forms: with --json the errors are in the document and the status is still 1.
    return hasConfigErrors(reply->value.Diagnostics) ? configHasErrors() : base::Error{};
  });
}

}  // namespace

base::Error configHasErrors() { return withExitStatus(1, kConfigHasErrors); }

// Compares the exact text, so "Error" with a capital does not count. An empty list gives false.
bool hasConfigErrors(std::span<const apitypes::ConfigDiagnostic> diags) {
  return std::any_of(diags.begin(), diags.end(),
                     [](const apitypes::ConfigDiagnostic& d) { return d.Severity.String() == "error"; });
}

// The closures keep a reference to app, so app must outlive the returned command.
std::unique_ptr<command::Command> newConfigCommand(App& app) {
  auto group = std::make_unique<command::Command>("config [command]", "Work with Jov's config file");
  group->long_text = configGroupLong();
  group->group = "server";
  group->args = command::NoArgs();
  group->Options().sorted = false;
  group->run = [](command::Command& self, const command::Args&) { return self.ShowHelp(); };

  // Makes both subcommands. Each has its own --json flag, so neither can see the other's value.
  group->add_children = [&app](command::Command& configCmd) {
    auto check = std::make_unique<command::Command>("check [PATH]", "Load the config file and report what it found");
    check->long_text = std::string(kConfigCheckLong);
    check->args = command::MaximumNArgs(1);
    check->Options().sorted = false;
    // The option parser is given the bare pointer while the run closure shares ownership, which
    // keeps the flag alive for as long as the command can run.
    auto checkJSON = std::make_shared<bool>(false);
    check->Options().Bool(checkJSON.get(), "json", 0, false, "output the result as JSON");
    check->run = [&app, checkJSON](command::Command& self, const command::Args& args) {
      return configCheck(app, self, args, *checkJSON);
    };

    auto reload = std::make_unique<command::Command>("reload", "Make the server read the config file again");
    reload->long_text = std::string(kConfigReloadLong);
    reload->args = command::NoArgs();
    reload->Options().sorted = false;
    auto reloadJSON = std::make_shared<bool>(false);
    reload->Options().Bool(reloadJSON.get(), "json", 0, false, "output the result as JSON");
    // The flag is read through the pointer when the command runs. Copying the bool here would fix
    // it at false, since parsing comes later.
    reload->run = [&app, reloadJSON](command::Command& self, const command::Args&) {
      return configReload(app, self, *reloadJSON);
    };

    configCmd.Add(std::move(check));
    configCmd.Add(std::move(reload));
  };
  return group;
}

base::Result<std::string> configCheckPath(const WorldEnv& world, std::span<const std::string> args) {
  // PATH is resolved against the working directory, so messages and the report name the full path:
  // "rel/init.lua" in /w becomes /w/rel/init.lua. Whether the file exists is not checked here.
  if (!args.empty()) {
    auto abs = base::AbsPath(args[0]);
    if (!abs) return base::Unexpected(base::Errorf("resolving {}: {}", base::Quote(args[0]), abs.error()));
    return abs;
  }
  // The environment is read through world and not from the process, which lets a test supply its
  // own variables.
  return config::defaultPath(
      "linux", [&world](std::string_view name) { return world.Getenv(name); },
      [&world]() -> base::Result<std::string> {
        // An empty HOME counts as unset and falls through to the lookup in UserHomeDir.
        std::string home = world.Getenv("HOME");
        if (!home.empty()) return home;
        return base::UserHomeDir();
      });
}

// Gathers names from three places, since a mode can be used by a binding without being listed in
// Modes. The set makes each name count once: "resize" in Modes and in two bindings is 1.
int countModes(const keymap::Layer& layer) {
  std::set<std::string> names;
  for (const keymap::Mode& m : layer.Modes) names.insert(m.Name);
  for (const keymap::Binding& b : layer.Entries) {
    // A binding without a mode belongs to no named mode, and its empty name must not count as one.
    if (!b.Mode.empty()) names.insert(b.Mode);
  }
  for (const keymap::Removal& r : layer.Removals) {
    // Removing some keys of a mode still uses that mode; removing the whole mode does not, so that
    // name is skipped.
    if (!r.Mode.empty() && !r.RemovesMode()) names.insert(r.Mode);
  }
  return static_cast<int>(names.size());
}

std::string formatConfigDiagnostics(std::span<const apitypes::ConfigDiagnostic> diags) {
  std::string out;
  for (const apitypes::ConfigDiagnostic& d : diags) {
    out += d.Severity.String();
    // The blank belongs to the source, so a diagnostic without one reads "error: bad" with no gap
    // before the colon.
    if (!d.Source.empty()) out += " " + d.Source;
    out += ": " + d.Message + "\n";
  }
  return out;
}

base::Error renderConfigDiagnostics(base::Writer& w, std::span<const apitypes::ConfigDiagnostic> diags) {
  return base::WriteString(w, formatConfigDiagnostics(diags));
}

constexpr std::string_view kResumeOffForRoot =
    "  Program resume is off for root: a server that runs as root gives its terminals no resume token, so none of\n"
    "  these rules starts a program again. Run the server as another account to use them.";

// Accepts null, which is reported as zero rules.
std::string formatResumeRules(const resumerules::Set* set) {
  std::string out = fmt::format("resume rules: {}\n", set != nullptr ? set->Rules().size() : 0);
  // A server run as root gives its terminals no token, whatever the rules
  // say: this check runs as the account that would run the server.
  if (programresume::SystemAccount()) out += std::string(kResumeOffForRoot) + "\n";
  // Comes after the note about root, so that note appears even when there is no set to describe.
  if (set == nullptr) return out;
  for (const resumerules::Line& line : set->Describe()) {
    // Indents by two blanks per level, starting at two: depth 0 gives 2 and depth 1 gives 4. A
    // negative depth is treated as 0, since the cast to an unsigned size would otherwise make it
    // huge.
    out += std::string(2 * static_cast<size_t>(std::max(0, line.Depth) + 1), ' ') + line.Text + "\n";
  }
  return out;
}

// Builds the whole text before writing, so the caller has one write error to handle and the counts
// can stand above the lines they count.
base::Error renderConfigCheck(base::Writer& w, const config::State& st) {
  std::string out = fmt::format("path: {}\nexists: {}\nbindings: {}\nremovals: {}\nmodes: {}\nactions: {}\n", st.Path,
                                st.Exists ? "yes" : "no", st.Layer.Entries.size(), st.Layer.Removals.size(),
                                countModes(st.Layer), st.Actions.size());
  // Collected first because the count is printed before the settings. The pointers refer to the
  // elements All() yields, so these must be stored in st and not in a temporary copy.
  std::vector<const settings::Setting*> shown;
  for (const settings::Setting& s : st.Settings.All()) {
    if (configShownSetting(s) && !configIsResumeTrustKey(s.Key)) shown.push_back(&s);
  }
  out += fmt::format("settings: {}\n", shown.size());
  if (st.SettingsIncomplete) {
    out += "  The file failed before it finished, so only the settings it made before that are shown.\n";
  }
  for (const settings::Setting* s : shown) {
    // A setting with no known source prints empty parentheses.
    out += fmt::format("  {} = {} ({})\n", s->Key, s->Value, s->Source.String());
    for (const settings::Member& m : s->Members) {
      out += fmt::format("    {} {} at {}\n", m.Key, m.Removed ? "removed" : "set", m.Source.String());
    }
  }
  // Removed settings follow the ones in force and are not part of the count above: one setting and
  // one removal print "settings: 1" and then two lines.
  for (const settings::RemovedItem& r : st.Settings.Removed()) {
    if (!configIsResumeTrustKey(r.Key)) out += fmt::format("  {} removed at {}\n", r.Key, r.Source.String());
  }
  out += formatResumeRules(st.ResumeRules.get());
  out += formatConfigDiagnostics(st.Layer.Diagnostics);
  return base::WriteString(w, out);
}

// Fills the output struct and encodes it at the end, so an error on the way leaves nothing
// written.
base::Error renderConfigCheckJSON(base::Writer& w, const config::State& st) {
  configCheckJSONOutput o;
  o.Path = st.Path;
  o.Exists = st.Exists;
  o.Bindings = static_cast<int64_t>(st.Layer.Entries.size());
  o.Removals = static_cast<int64_t>(st.Layer.Removals.size());
  o.Modes = countModes(st.Layer);
  o.Actions = st.Actions;
  for (const settings::Setting& s : st.Settings.All()) {
    // Trust keys are not filtered out here, unlike in the text form; a reader of the JSON finds
    // them in settings as well as in resume_rules.
    if (!configShownSetting(s)) continue;
    o.Settings.push_back({s.Key, base::json::Raw{s.Value}, s.Source.String(), configCheckMembers(s.Members)});
  }
  for (const settings::RemovedItem& r : st.Settings.Removed()) o.RemovedSettings.push_back({r.Key, r.Source.String()});
  o.SettingsIncomplete = st.SettingsIncomplete;
  // A null set leaves both rule lists empty.
  if (const resumerules::Set* set = st.ResumeRules.get()) {
    for (const resumerules::Rule& rule : set->Rules()) {
      configCheckResumeRule r;
      r.Name = rule.Name;
      r.BuiltIn = rule.BuiltIn();
      r.Source = rule.Setting.Source.String();
      auto encoded = programresume::trust::EncodeRule(rule);
      // One rule that cannot be encoded ends the report, with that rule's name in the error.
      if (!encoded) return base::Errorf("writing resume rule {}: {}", base::Quote(rule.Name), encoded.error());
      r.Rule = base::json::Raw{std::move(*encoded)};
      r.KeptEnv = rule.KeptEnvNames();
      // The sort has to come first, because std::unique drops only equal neighbours: B, A, B
      // becomes A, B, B and then A, B.
      std::sort(r.KeptEnv.begin(), r.KeptEnv.end());
      r.KeptEnv.erase(std::unique(r.KeptEnv.begin(), r.KeptEnv.end()), r.KeptEnv.end());
      r.Changes = configCheckMembers(rule.Setting.Members);
      o.ResumeRules.push_back(std::move(r));
    }
    for (const resumerules::Omission& om : set->Omitted()) {
      o.ResumeRulesOmitted.push_back({om.Name, om.Reason, om.Source.String()});
    }
  }
  o.Diagnostics = st.Layer.Diagnostics;
  auto encoded = base::json::Marshal(o);
  if (!encoded) return encoded.error();
  // Writes the encoded text indented, nested setting values included.
  return renderRawJSON(w, *encoded);
}

}  // namespace internal::cli
