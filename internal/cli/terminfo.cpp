// `jov terminfo` and `jov terminfo status`: which TERM a new terminal would
// be given, what was looked at to decide it, what ssh would really send, and
// the one command that fixes a machine that is not ready.
#include "internal/cli/terminfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/fs/home.h"
#include "base/json/compact.h"
#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"

namespace internal::cli {

namespace {

// Wording for the messages below; whether a client counts as too old is decided by
// SupportsSetEnv(), so this text has to stay in step with that check.
constexpr std::string_view kSetEnvVersion = "8.7";
constexpr std::string_view kSetupCommand = "jov terminfo setup";

constexpr std::string_view kTerminfoStatusLong =
    "Report the TERM a new terminal would be given, what was examined to decide it, and, when this account is not "
    "set up, which command fixes it.\n"
    "\n"
    "A Jov server gives its terminals TERM=xterm-jov wherever that is safe: the entry is installed, and ssh is "
    "guarded so that it sends xterm-256color to hosts that lack the entry. Everywhere else terminals keep "
    "xterm-256color. Naming an entry in JOV_TERM overrides this for every terminal, so JOV_TERM=xterm-256color is "
    "the off switch; the value \"auto\" asks for the rule the server already follows.\n"
    "\n"
    "The report covers the entry, the ssh client, both guard files (this account's and the machine's), the "
    "recorded hosts, and which configuration is responsible for what ssh would send. Nothing is changed and no "
    "host is contacted: the only file written is a throwaway copy of the guard that ssh is asked to read on its "
    "own, deleted again at once.";

using command::Command;

// An unrecognised version yields false here, so "unknown" is never reported as "too old". Callers
// that care about the unknown case must test Known() themselves, as terminfoStatusClientLine does.
bool olderThanSetEnv(const openssh::Version& v) { return v.Known() && !v.SupportsSetEnv(); }

// The state phrase of a guard file, shared by the account's and the
// machine's line.
std::string statePhrase(const std::string& state, bool externalGuard) {
  // Each phrase starts with a space because it is appended directly to a path. This test comes
  // first so that a missing file is not presented as a problem when another guard already does the
  // job; a stale or unreadable file is still reported as such even then.
  if (state == "missing" && externalGuard) return " is not needed, because the guard is already in effect";
  if (state == "stale") return " is out of date";
  if (state == "current") return " is current";
  if (state == "unreadable") return " could not be read";
  // Both a plain "missing" and any state string not listed above end up here.
  return " is missing";
}

// The separator goes before every item but the first, so {"a", "b"} with " and " gives "a and b",
// one item is returned unchanged and an empty list gives an empty string.
std::string joinWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// One first-match table for both renderers.
struct conclusionRule {
  // These are plain function pointers, so the lambdas in the table cannot capture anything;
  // whatever a rule needs has to be reachable from the report.
  bool (*applies)(const terminfoStatusReport&);
  std::string (*sentence)(const terminfoStatusReport&);
  // Empty when no single command helps: the text report then leaves out its "Fix it with" line and
  // the JSON drops the "fix" key.
  std::string_view fix;
};

// The order carries meaning, because later rules rely on earlier ones having failed. Narrow cases
// stand before the broad ones that would swallow them, and the last rule matches everything so
// that a conclusion is always found. A new rule belongs above the first existing rule that also
// matches its case.
const conclusionRule kConclusionRules[] = {
    {[](const terminfoStatusReport& r) { return static_cast<bool>(r.Diagnosis.Err); },
     [](const terminfoStatusReport&) {
       // Ranked first because the later rules read fields that may be unfilled after a failed
       // read, and would draw a firm conclusion from them.
       return std::string("This report is incomplete, because something could not be read.");
     },
     ""},
    {[](const terminfoStatusReport& r) { return r.Auto.Examined() && r.Auto.EntryPath.empty(); },
     [](const terminfoStatusReport&) {
       // Examined() keeps this rule from firing when the entry was never looked for; an empty
       // EntryPath alone does not tell "not installed" from "not checked".
       return fmt::format("Not ready: the {} entry is not installed for this account.", terminfo::kEntryName);
     },
     kSetupCommand},
    {[](const terminfoStatusReport& r) { return r.Diagnosis.HasClient && olderThanSetEnv(r.Diagnosis.ClientVersion); },
     [](const terminfoStatusReport&) {
       // No fix command is attached, since running setup cannot change what the installed client
       // supports. A machine with no client at all does not match, and neither does one whose
       // version is unknown.
       return fmt::format(
           "Not ready: this ssh client cannot be told to send another TERM, so Jov keeps every terminal on {} here. "
           "Upgrading to OpenSSH {} or later is the only fix.",
           terminfo::kFallbackTerm, kSetEnvVersion);
     },
     ""},
    {[](const terminfoStatusReport& r) { return r.Diagnosis.Unconditional; },
     [](const terminfoStatusReport& r) {
       // Tested before the "Ready" rules: the terminal type may well be granted in this situation,
       // but the recorded hosts have no effect, and a plain "Ready" would hide that.
       return fmt::format(
           "Working, but every ssh connection is downgraded by a SetEnv TERM of your own rather than by Jov's guard, "
           "so no recorded host will ever be sent {}. Remove it from {} to use the records.",
           terminfo::kEntryName, r.Diagnosis.paths.UserConfigFile());
     },
     ""},
    {[](const terminfoStatusReport& r) { return r.Auto.Term == terminfo::kEntryName && !r.namedEntry().empty(); },
     [](const terminfoStatusReport& r) {
       // Has to precede the next rule, whose condition is the same minus the namedEntry() test.
       // With JOV_TERM=xterm-256color on a fully set up account, this sentence is chosen instead
       // of the plain "Ready".
       return fmt::format(
           "Ready, but {} names {}, so that is what a terminal started here is given. Remove the variable to use "
           "what this account is set up for.",
           "JOV_TERM", r.namedEntry());
     },
     ""},
    {[](const terminfoStatusReport& r) { return r.Auto.Term == terminfo::kEntryName; },
     [](const terminfoStatusReport&) {
       return fmt::format("Ready: a terminal started here is given TERM={}.", terminfo::kEntryName);
     },
     ""},
    {[](const terminfoStatusReport& r) {
       // A special case of the rule below: the machine-wide guard is current, but the system
       // configuration lacks the Include line that would make ssh read it. It needs its own rule
       // because the remedy is the --system setup under sudo, not the per-account one.
       const auto& d = r.Diagnosis;
       return d.HasClient && !d.Downgraded && !terminfoStatusGuardInstalled(d) && d.SystemState == "current" &&
              d.SystemInclude == sshconfig::IncludeStatus::Added;
     },
     [](const terminfoStatusReport& r) {
       return fmt::format("Not ready: ssh never reads the machine-wide guard {}, because {} has no Include line for "
                          "its directory.",
                          r.Diagnosis.paths.SystemFile, r.Diagnosis.paths.SystemConfig);
     },
     "sudo jov terminfo setup --system"},
    {[](const terminfoStatusReport& r) { return r.Diagnosis.HasClient && !r.Diagnosis.Downgraded; },
     [](const terminfoStatusReport&) {
       // Reached when a client exists, nothing downgrades, and the machine-wide Include is not the
       // explanation.
       return std::string("Not ready: ssh would forward Jov's terminal type to hosts that may not have the entry.");
     },
     kSetupCommand},
    {[](const terminfoStatusReport&) { return true; },
     [](const terminfoStatusReport& r) { return fmt::format("Not ready: {}.", r.Auto.Reason); }, kSetupCommand},
};

// Mirrors the report as flat JSON keys. The member names do not produce the keys; the strings in
// the field list below do, so renaming a member leaves the output alone while changing a string
// breaks scripts that read it.
struct terminfoStatusJSONOutput {
  std::string term;
  std::string reason;
  std::string entry;
  std::vector<std::string> searched;
  std::string guard;
  std::string guard_detail;
  std::string ssh_client;
  std::string ssh_version;
  bool ssh_supports_setenv = true;
  std::string guard_file;
  std::string guard_file_state;
  std::string include_line;
  std::string system_guard_file;
  std::string system_guard_state;
  std::string hosts_file;
  // Optional so that "no hosts recorded" stays distinct from a list; the field is registered
  // without omitempty, unlike "searched" or "unusable_hosts".
  std::optional<std::vector<std::string>> hosts;
  std::string system_include_line;
  std::string system_guard_defers_to;
  std::vector<std::string> unusable_hosts;
  std::vector<std::string> unsafe_guards;
  bool downgrade_in_effect = false;
  bool downgrade_unconditional = false;
  bool guard_works_alone = false;
  bool external_guard_in_effect = false;
  std::string external_guard_include;
  bool entry_home_only = false;
  std::string auto_term;
  std::string auto_reason;
  std::string mode;
  std::string shell_term;
  std::string conclusion;
  std::string fix;
  std::string error;

  using S = terminfoStatusJSONOutput;
  // Fields marked omitempty vanish when empty, such as "fix" when there is no command to run or
  // "error" when nothing failed. The unmarked ones stay in the output even when empty, so a reader
  // can count on "entry" or "conclusion" being there.
  JOV_JSON_FIELDS(field(&S::term, "term"), field(&S::reason, "reason"), field(&S::entry, "entry"),
                  field(&S::searched, "searched", omitempty), field(&S::guard, "guard", omitempty),
                  field(&S::guard_detail, "guard_detail", omitempty), field(&S::ssh_client, "ssh_client"),
                  field(&S::ssh_version, "ssh_version"), field(&S::ssh_supports_setenv, "ssh_supports_setenv"),
                  field(&S::guard_file, "guard_file"), field(&S::guard_file_state, "guard_file_state"),
                  field(&S::include_line, "include_line"), field(&S::system_guard_file, "system_guard_file"),
                  field(&S::system_guard_state, "system_guard_state"), field(&S::hosts_file, "hosts_file"),
                  field(&S::hosts, "hosts"), field(&S::system_include_line, "system_include_line", omitempty),
                  field(&S::system_guard_defers_to, "system_guard_defers_to"),
                  field(&S::unusable_hosts, "unusable_hosts", omitempty),
                  field(&S::unsafe_guards, "unsafe_guards", omitempty),
                  field(&S::downgrade_in_effect, "downgrade_in_effect"),
                  field(&S::downgrade_unconditional, "downgrade_unconditional"),
                  field(&S::guard_works_alone, "guard_works_alone"),
                  field(&S::external_guard_in_effect, "external_guard_in_effect"),
                  field(&S::external_guard_include, "external_guard_include", omitempty),
                  field(&S::entry_home_only, "entry_home_only"), field(&S::auto_term, "auto_term"),
                  field(&S::auto_reason, "auto_reason"), field(&S::mode, "mode"),
                  field(&S::shell_term, "shell_term", omitempty), field(&S::conclusion, "conclusion"),
                  field(&S::fix, "fix", omitempty), field(&S::error, "error", omitempty))
};

// The TERM of the shell this runs in, when a Jov server started it.
std::string shellTerm(WorldEnv& world) {
  // Under any other terminal program the result is empty, which drops the "This shell was started
  // by a Jov server" sentence and the "shell_term" key.
  if (world.Getenv("TERM_PROGRAM") != "jov") return {};
  return world.Getenv("TERM");
}

base::Result<std::string> terminfoHomeDir(App& app) {
  // A HOME that is set but empty is treated like an unset one and falls through to the system
  // lookup; otherwise an empty string would be handed on as the home directory.
  if (auto home = app.world().LookupEnv("HOME"); home && !home->empty()) return *home;
  auto home = base::UserHomeDir();
  if (!home) return base::Unexpected(base::Errorf("locating the home directory: {}", home.error()));
  return *home;
}

// The decider of this run: the App's platform and system database when set.
terminfo::decider terminfoDecider(const App& app) {
  // Starts from the defaults and replaces just what the App overrides. A given systemTerminfoDir
  // takes the place of the whole list of system directories rather than being added to it, so the
  // machine's real databases are not searched.
  terminfo::decider d = terminfo::newDecider();
  if (!app.goos.empty()) d.os = app.goos;
  if (app.systemTerminfoDir) d.system_dirs = {*app.systemTerminfoDir};
  return d;
}

// Failing to find the paths or the home directory ends the command before anything is printed.
// Trouble met during the diagnosis is different: it is carried in Diagnosis.Err and printed as
// part of the report, and does not itself make the command fail. A "Not ready" conclusion does not
// either.
base::Error runTerminfoStatus(App& app, Command& cmd, bool json) {
  auto paths = app.sshSetupPaths();
  if (!paths) return withExitStatus(1, paths.error());
  auto home = terminfoHomeDir(app);
  if (!home) return withExitStatus(1, home.error());

  terminfoStatusReport report;
  WorldEnv& world = app.world();
  // One snapshot of the environment serves both decisions below, so they can differ only through
  // the mode.
  const std::vector<std::string> env = world.Environ();
  const terminfo::decider decider = terminfoDecider(app);
  report.Mode = world.LookupEnv("JOV_TERM").value_or("");
  // Auto is worked out with "auto" whatever JOV_TERM says, because the report has to tell what the
  // account is set up for even while the variable overrides it.
  report.Auto = decider.decide(cmd.context(), "auto", env);
  // Decision is what really applies. With JOV_TERM unset, empty or "auto" it is a copy of Auto,
  // which avoids a second run of the decider; with JOV_TERM=xterm-256color the decider runs again
  // with that name as its mode.
  report.Decision = report.Mode.empty() || report.Mode == "auto" ? report.Auto
                                                                  : decider.decide(cmd.context(), report.Mode, env);
  // The local shared_ptr keeps the prober alive while Diagnose uses the raw pointer. It is null
  // when no client could be created.
  const auto prober = app.sshProbe();
  report.Diagnosis = sshconfig::Diagnose(cmd.context(), *home, prober.get(), app.sshConfigFile(), *paths);
  report.ShellTerm = shellTerm(world);
  if (json) return withExitStatus(1, renderTerminfoStatusJSON(cmd.Out(), report));
  return withExitStatus(1, renderTerminfoStatus(cmd.Out(), report));
}

std::unique_ptr<Command> newTerminfoStatusCommand(App& app) {
  auto cmd = std::make_unique<Command>("status", "Report the TERM a new terminal would be given, and why");
  cmd->long_text = std::string(kTerminfoStatusLong);
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  // The flag's storage is shared with the run lambda because the option parser keeps a raw pointer
  // to it and this function returns before parsing happens. The App is captured by reference, so
  // it must outlive the command.
  auto json = std::make_shared<bool>(false);
  cmd->Options().Bool(json.get(), "json", 0, false, "output the report as JSON");
  cmd->run = [&app, json](Command& self, const command::Args&) { return runTerminfoStatus(app, self, *json); };
  return cmd;
}

}  // namespace

// ---------------------------------------------------------------- the App's view of ssh

base::Result<sshconfig::Paths> App::sshSetupPaths() {
  // Paths set on the App win over the defaults; looking up the defaults can fail, which is why a
  // Result is returned.
  if (sshPaths) return *sshPaths;
  return sshconfig::DefaultPaths();
}

std::shared_ptr<const sshconfig::Prober> App::sshProbe() {
  // An override may itself hold a null pointer, which lets a caller play a machine without an ssh
  // client. When creating the real client fails, the reason is dropped and null stands for it.
  if (sshProber) return *sshProber;
  auto client = sshconfig::NewClient();
  if (!client) return nullptr;
  return std::make_shared<sshconfig::Client>(std::move(*client));
}

std::string App::sshConfigFile() {
  // Without overridden paths the name is empty, so no particular configuration file is imposed.
  // The override needs an explicit file, or ssh would be asked about a different configuration
  // than the one the report describes.
  if (!sshPaths) return {};
  // ssh refuses a -F file that does not exist, where an account without
  // one simply has no settings: an empty file stands in for it.
  std::string file = sshPaths->UserConfigFile();
  struct stat st;
  // Only a file that does not exist is replaced. With any other stat failure, such as a directory
  // that may not be entered, the real path is returned, so the problem is not disguised as an
  // empty configuration.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return "/dev/null";
  return file;
}

// ---------------------------------------------------------------- lines

std::vector<std::string> terminfoStatusEntryLines(const terminfo::Decision& d) {
  // Three outcomes: the entry was found, it was searched for in vain, or no search took place.
  // SearchedDirs tells the last two apart by being set at all; a set but empty list still counts
  // as a search and gives the first line alone.
  if (!d.EntryPath.empty()) return {"entry: " + d.EntryPath};
  if (d.SearchedDirs) {
    std::vector<std::string> out{fmt::format("entry: {} is not installed here", terminfo::kEntryName)};
    for (const std::string& dir : *d.SearchedDirs) out.push_back("searched: " + dir);
    return out;
  }
  return {fmt::format("entry: {} was not looked for: {}", terminfo::kEntryName, d.Reason)};
}

std::string terminfoStatusClientLine(const sshconfig::Diagnosis& d) {
  if (!d.HasClient) return "no client on PATH, so nothing can carry the name to another host";
  const openssh::Version& v = d.ClientVersion;
  // Must come before the age test: olderThanSetEnv is false for an unknown version, so without
  // this branch such a client would get the plain line at the end, as if nothing were in doubt.
  if (!v.Known()) {
    return fmt::format("{} ({}), so whether SetEnv TERM works here is unknown", d.ClientPath, v.Describe());
  }
  if (olderThanSetEnv(v)) {
    return fmt::format("{} ({}), too old: SetEnv TERM needs OpenSSH {}", d.ClientPath, v.Raw, kSetEnvVersion);
  }
  return fmt::format("{} ({})", d.ClientPath, v.Raw);
}

std::string terminfoStatusFileLine(const std::string& path, const std::string& state, bool externalGuard) {
  return path + statePhrase(state, externalGuard);
}

std::string terminfoStatusIncludeLine(const sshconfig::Diagnosis& d) {
  using IS = sshconfig::IncludeStatus;
  const std::string file = d.paths.UserConfigFile();
  // An external guard excuses a missing or uneditable Include line. If Jov's own line is present,
  // its position is reported below regardless, since it still matters which settings ssh meets
  // first.
  if (d.ExternalGuardInEffect && (d.Include == IS::Added || d.Include == IS::Skipped)) {
    return "not needed, because " + file + " already includes a guard";
  }
  switch (d.Include) {
    case IS::AlreadyFirst:
      return "first in " + file;
    case IS::NotFirst:
      return "present in " + file + " but not first, so a SetEnv above it wins";
    case IS::Skipped:
      return file + " cannot be edited by Jov: " + d.IncludeReason;
    // This takes in Added, the status of a file that would need the line added. Status changes
    // nothing, so here it means that the line is absent.
    default:
      return "missing from " + file;
  }
}

std::string terminfoStatusSystemFileLine(const sshconfig::Diagnosis& d) {
  std::string line = terminfoStatusFileLine(d.paths.SystemFile, d.SystemState, d.ExternalGuardInEffect);
  // The extra clauses apply to a current file alone; one that is missing or stale already has its
  // problem named. Added again means the Include line is absent.
  if (d.SystemState == "current" && d.SystemInclude == sshconfig::IncludeStatus::Added) {
    line += ", but " + d.paths.SystemConfig + " has no Include line for it, so ssh never reads it";
  } else if (d.SystemState == "current" && d.SystemInclude == sshconfig::IncludeStatus::NotFirst) {
    line += ", but settings above its Include line in " + d.paths.SystemConfig + " win over it";
  }
  return line;
}

std::string terminfoStatusHostsLine(const sshconfig::Diagnosis& d) {
  const std::string file = d.paths.HostsFile();
  if (d.Hosts.empty()) return "none recorded in " + file;
  if (d.Hosts.size() == 1) return "1 recorded in " + file;
  return fmt::format("{} recorded in {}", d.Hosts.size(), file);
}

bool terminfoStatusGuardInstalled(const sshconfig::Diagnosis& d) {
  using IS = sshconfig::IncludeStatus;
  // Installed is weaker than in effect: NotFirst counts, although a SetEnv above the Include line
  // can still win. A stale guard does not count, even when it is included.
  return d.GuardState == "current" && (d.Include == IS::AlreadyFirst || d.Include == IS::NotFirst);
}

// The cases run from "the answer means nothing" to "the answer is no". Each later case assumes the
// earlier ones were ruled out, so reordering them changes which cause is blamed.
std::string terminfoStatusDowngradeLine(const sshconfig::Diagnosis& d) {
  if (!d.HasClient) return "not checked, because there is no ssh client to ask";
  // Tested ahead of the probe results, because such a client can list the setting in its
  // configuration and still not act on it.
  if (olderThanSetEnv(d.ClientVersion)) {
    return "reported by ssh, but this client ignores SetEnv TERM, so it would forward the name regardless";
  }
  // Before the Downgraded case, which would otherwise credit Jov's guard with a setting that comes
  // from the user's own configuration.
  if (d.Unconditional) {
    std::string line = "in effect for every terminal, so it is a SetEnv TERM of your own rather than Jov's guard";
    if (d.RecordedHostDowngraded) line += fmt::format(", and it downgrades {} although it is recorded", d.RecordedHost);
    return line;
  }
  if (d.Downgraded) {
    std::string line = "in effect, from Jov's guard";
    // For example, an external guard included as "~/g.conf" and a recorded host "db" that is let
    // through give "in effect, from a guard your ssh configuration includes on its own (~/g.conf),
    // and db is let through as recorded".
    if (d.ExternalGuardInEffect) {
      line = "in effect, from a guard your ssh configuration includes on its own";
      if (!d.ExternalGuardInclude.empty()) line += " (" + d.ExternalGuardInclude + ")";
    }
    // With no recorded host there was nothing to compare against, so the clause is left out.
    if (!d.RecordedHost.empty()) {
      line += d.RecordedHostDowngraded ? fmt::format(", but {} is downgraded although it is recorded", d.RecordedHost)
                                       : fmt::format(", and {} is let through as recorded", d.RecordedHost);
    }
    return line;
  }
  // The Diagnosis calls "the drop-in applies" SystemGuardInEffect.
  if (d.AccountGuardIgnored() && d.SystemGuardInEffect()) {
    return "not in effect, because the machine-wide guard defers to this account's guard, which ssh does not read";
  }
  // Blaming an earlier setting takes two facts: a guard that ssh should be reading, and proof that
  // it works by itself. If either is lacking, the neutral sentence below is used.
  if ((terminfoStatusGuardInstalled(d) || d.SystemGuardInEffect()) && d.GuardWorksAlone) {
    return "not in effect, although Jov's guard works when read on its own, so something parsed before it is winning";
  }
  return "not in effect: ssh would forward the name to hosts that may not have the entry";
}

// Returns the first matching cause rather than a list, so one root problem does not produce
// several overlapping hints.
std::optional<std::string> terminfoStatusHostsWarning(const sshconfig::Diagnosis& d) {
  const std::string guard = d.paths.GuardFile();
  const std::string file = d.paths.UserConfigFile();
  // Checked before the test for recorded hosts, because here neither guard applies to any host,
  // which matters even with nothing recorded.
  if (d.AccountGuardIgnored() && d.SystemGuardInEffect()) {
    return fmt::format(
        "the machine-wide guard defers to {}, but {} does not include it, so neither guard applies. Run \"jov "
        "terminfo setup\", or add its Include line yourself",
        guard, file);
  }
  if (d.Hosts.empty()) return std::nullopt;
  if (d.ExternalGuardInEffect) {
    return fmt::format(
        "the guard that {} includes downgrades every host, recorded or not. Include {} ahead of it, then run \"jov "
        "terminfo setup\", to let recorded hosts through",
        file, guard);
  }
  // A stale guard is left out since its own line already says that it is out of date.
  if (!terminfoStatusGuardInstalled(d) && d.GuardState != "stale") {
    return std::string(
        "only this account's own guard lets recorded hosts through, and it is not in effect. Run \"jov terminfo "
        "setup\" to give this account a current guard of its own");
  }
  // The two guards cooperate by path: the machine-wide one stands back for the exact file it
  // names. If it names /home/a/.config/x while XDG_CONFIG_HOME puts this account's guard in
  // /srv/cfg/x, the paths differ and it does not stand back.
  if (d.SystemGuardInEffect() && d.SystemGuardDefersTo != guard) {
    return fmt::format(
        "the machine-wide guard defers only to {}, but this account's guard is {}, so recorded hosts are downgraded "
        "anyway. Unset XDG_CONFIG_HOME or remove the machine-wide guard",
        d.SystemGuardDefersTo, guard);
  }
  return std::nullopt;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  // Quoting each record keeps its limits visible when it holds spaces or commas, which is likely
  // here, as these are the records with characters the guard cannot use.
  for (const std::string& s : items) quoted.push_back(base::Quote(s));
  return joinWith(quoted, ", ");
}

// Up to three warnings in a fixed order, without the "warning: " prefix, which the text renderer
// adds. The JSON output does not carry these sentences; it exposes fields such as unsafe_guards
// and unusable_hosts instead.
std::vector<std::string> terminfoStatusGuardWarnings(const sshconfig::Diagnosis& d) {
  std::vector<std::string> out;
  if (!d.UnsafeGuards.empty()) {
    out.push_back(fmt::format(
        "{} {} the destination host to a shell, so an OpenSSH client older than 9.6 would run a command hidden in a "
        "host name such as \"x;cmd\". Run \"jov terminfo setup\" to rewrite an account's guard, and \"sudo jov "
        "terminfo setup --system\" or a package upgrade for the machine's",
        joinWith(d.UnsafeGuards, " and "), d.UnsafeGuards.size() == 1 ? "passes" : "pass"));
  }
  if (auto hosts = terminfoStatusHostsWarning(d)) out.push_back(std::move(*hosts));
  if (!d.UnusableHosts.empty()) {
    out.push_back(fmt::format(
        "{} has records the guard cannot use: {}. A host may contain only letters, digits, '.', '-', '_' and ':', "
        "so ssh downgrades these like any host that is not recorded",
        d.paths.HostsFile(), quotedList(d.UnusableHosts)));
  }
  return out;
}

// Meant for a decision with EntryHomeOnly set, which is when the caller uses it; the sentence
// names EntryPath and would read wrongly with an empty one.
std::string terminfoStatusSudoWarning(const terminfo::Decision& d) {
  return fmt::format(
      "{} is under this account's home directory and no system database has the entry. sudo and su start a program "
      "with root's HOME, so programs run through them fail with \"'{}': unknown terminal type\". Run \"sudo jov "
      "terminfo setup --system\" to install the entry, and the guard, for every account on this machine",
      d.EntryPath, terminfo::kEntryName);
}

std::string terminfoStatusEnvironment(const terminfoStatusReport& report) {
  // The leading newline sets this note apart from the conclusion printed above it.
  std::string out =
      "\nThis is what a server started with this environment would decide. A running server\ndecides from its own "
      "environment, which can differ.\n";
  if (!report.ShellTerm.empty()) {
    out += fmt::format("This shell was started by a Jov server, and it was given TERM={}.\n", report.ShellTerm);
  }
  return out;
}

std::string terminfoStatusSystemIncludeJSON(const sshconfig::Diagnosis& d) {
  // Without a system configuration path the status says nothing useful, so an empty string is
  // returned and omitempty drops the key.
  if (d.paths.SystemConfig.empty()) return {};
  return sshconfig::String(d.SystemInclude);
}

std::pair<std::string, std::string> terminfoStatusConclusion(const terminfoStatusReport& report) {
  for (const conclusionRule& rule : kConclusionRules) {
    if (rule.applies(report)) return {rule.sentence(report), std::string(rule.fix)};
  }
  return {};  // the last rule always applies
}

// ---------------------------------------------------------------- renderers

std::string terminfoStatusText(const terminfoStatusReport& report) {
  const sshconfig::Diagnosis& d = report.Diagnosis;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("term: {} ({})", report.Auto.Term, report.Auto.Reason));
  for (std::string& l : terminfoStatusEntryLines(report.Auto)) lines.push_back(std::move(l));
  lines.push_back("ssh: " + terminfoStatusClientLine(d));
  lines.push_back("guard: " + terminfoStatusFileLine(d.paths.GuardFile(), d.GuardState, d.ExternalGuardInEffect));
  lines.push_back("include: " + terminfoStatusIncludeLine(d));
  lines.push_back("system guard: " + terminfoStatusSystemFileLine(d));
  lines.push_back("hosts: " + terminfoStatusHostsLine(d));
  lines.push_back("downgrade: " + terminfoStatusDowngradeLine(d));
  if (const std::string named = report.namedEntry(); !named.empty()) {
    lines.push_back(
        fmt::format("{}: {} (given to every terminal started here, whatever the other lines say)", "JOV_TERM", named));
  }
  for (const std::string& w : terminfoStatusGuardWarnings(d)) lines.push_back("warning: " + w);
  if (report.Auto.EntryHomeOnly) lines.push_back("warning: " + terminfoStatusSudoWarning(report.Auto));
  if (d.Err) lines.push_back("error: " + d.Err.message());

  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  const auto [conclusion, fix] = terminfoStatusConclusion(report);
  out += "\n" + conclusion + "\n";
  if (!fix.empty()) out += "Fix it with: " + fix + "\n";
  out += terminfoStatusEnvironment(report);
  return out;
}

base::Result<std::string> terminfoStatusJSON(const terminfoStatusReport& report) {
  const sshconfig::Diagnosis& d = report.Diagnosis;
  terminfoStatusJSONOutput o;
  // "term" and "reason" tell what applies now, "auto_term" and "auto_reason" what the automatic
  // rule would choose. With JOV_TERM=xterm-256color on a ready account, term is xterm-256color and
  // auto_term is the Jov entry; without the variable both pairs are equal.
  o.term = report.Decision.Term;
  o.reason = report.Decision.Reason;
  o.entry = report.Auto.EntryPath;
  if (report.Auto.SearchedDirs) o.searched = *report.Auto.SearchedDirs;
  o.guard = report.Auto.Guard.String();
  o.guard_detail = report.Auto.GuardDetail;
  o.ssh_client = d.ClientPath;
  o.ssh_version = d.ClientVersion.Raw;
  o.ssh_supports_setenv = d.ClientVersion.SupportsSetEnv();
  o.guard_file = d.paths.GuardFile();
  o.guard_file_state = d.GuardState;
  o.include_line = sshconfig::String(d.Include);
  o.system_guard_file = d.paths.SystemFile;
  o.system_guard_state = d.SystemState;
  o.hosts_file = d.paths.HostsFile();
  if (!d.Hosts.empty()) o.hosts = d.Hosts;
  o.system_include_line = terminfoStatusSystemIncludeJSON(d);
  o.system_guard_defers_to = d.SystemGuardDefersTo;
  o.unusable_hosts = d.UnusableHosts;
  o.unsafe_guards = d.UnsafeGuards;
  o.downgrade_in_effect = d.Downgraded;
  o.downgrade_unconditional = d.Unconditional;
  o.guard_works_alone = d.GuardWorksAlone;
  o.external_guard_in_effect = d.ExternalGuardInEffect;
  o.external_guard_include = d.ExternalGuardInclude;
  o.entry_home_only = report.Auto.EntryHomeOnly;
  o.auto_term = report.Auto.Term;
  o.auto_reason = report.Auto.Reason;
  o.mode = report.Mode;
  o.shell_term = report.ShellTerm;
  // Taken from the same table as the text report, so both formats reach the same conclusion for
  // the same report.
  std::tie(o.conclusion, o.fix) = terminfoStatusConclusion(report);
  if (d.Err) o.error = d.Err.message();
  JOV_ASSIGN_OR_RETURN(std::string compact, base::json::Marshal(o));
  JOV_ASSIGN_OR_RETURN(std::string text, base::json::Indent(compact, "", "  "));
  return text + "\n";
}

base::Error renderTerminfoStatus(base::Writer& w, const terminfoStatusReport& report) {
  return base::WriteString(w, terminfoStatusText(report));
}

base::Error renderTerminfoStatusJSON(base::Writer& w, const terminfoStatusReport& report) {
  // The whole document is built before the first write, so an encoding error leaves the output
  // empty rather than cut off.
  JOV_ASSIGN_OR_RETURN(std::string text, terminfoStatusJSON(report));
  return base::WriteString(w, text);
}

// ---------------------------------------------------------------- the group

std::unique_ptr<Command> newTerminfoCommand(App& app) {
  auto cmd = std::make_unique<Command>("terminfo [command]", "Set up and report Jov's terminal type");
  cmd->long_text = fmt::format(
      "Jov carries its own terminfo entry, {}, describing what its terminals support.\n\nA terminal claims it "
      "wherever this account is set up for it, unless {} names another entry. Run \"jov terminfo setup\" once per "
      "account, and \"jov terminfo status\" to see what this machine would decide.",
      terminfo::kEntryName, "JOV_TERM");
  cmd->group = "other";
  cmd->args = command::NoArgs();
  cmd->run = [](Command& self, const command::Args&) { return self.ShowHelp(); };
  // The subcommands are created when this callback runs, not when the group is built, so the
  // captured App must still exist by then.
  cmd->add_children = [&app](Command& self) {
    self.Add(newTerminfoStatusCommand(app));
    self.Add(newTerminfoSetupCommand(app));
    self.Add(newTerminfoRemoveCommand(app));
    self.Add(newTerminfoShowCommand());
    self.Add(newTerminfoHostCommand(app));
  };
  return cmd;
}

}  // namespace internal::cli
