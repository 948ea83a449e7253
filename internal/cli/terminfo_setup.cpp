// `jov terminfo setup` and `jov terminfo remove`: the entry, the ssh guard
// and the Include line that puts it into effect, for this account or the
// whole machine. The file edits are sshconfig's; this decides which run, in
// which order, and how the outcome is told.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/json/compact.h"
#include "base/json/json.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/terminfo.h"

namespace internal::cli {

namespace {

using command::Command;
using IS = sshconfig::IncludeStatus;

// The oldest client that can read the guard at all. This constant feeds the messages and the JSON
// min_ssh_version, while the decision itself is made by sshconfig::ClientReadsGuard.
constexpr std::string_view kMinGuardVersion = "7.8";
// The oldest client whose SetEnv can replace TERM. A client between the two versions, such as 8.0,
// can parse the guard but cannot carry out the downgrade, which verifySSHGuard reports as an
// error.
constexpr std::string_view kMinSetEnvVersion = "8.7";
// In this code the line is only shown: in the JSON, and in the text that asks the user to add the
// lines by hand.
constexpr std::string_view kAccountCommentLine =
    "# Added by \"jov terminfo setup\". Remove it with \"jov terminfo remove\".";
constexpr std::string_view kSystemCommentLine =
    "# Added by \"jov terminfo setup --system\". Remove it with \"jov terminfo remove --system\".";

// A format string checked at run time, with the named arguments entry and jovterm. A literal brace
// in the text would have to be doubled, and an unknown name makes fmt throw when the command is
// built.
constexpr std::string_view kSetupLong =
    "Install {entry} where programs find it, and configure ssh so that the name is not sent to a host that does not "
    "have the entry.\n"
    "\n"
    "The entry goes into ~/.terminfo. A guard is written to this account's configuration directory, and one Include "
    "line at the top of ~/.ssh/config puts it into effect. Then ssh is asked what it would send to a host without "
    "the entry, and the answer is reported. When your ssh configuration already includes a guard (as it does when "
    "home-manager manages it with Jov's own module), the guard and the Include line are skipped.\n"
    "\n"
    "The guard needs OpenSSH 7.8 or later. With an older ssh only the entry is installed, and the command fails with "
    "a message that says why.\n"
    "\n"
    "With --system the entry goes into \"/usr/share/terminfo\" and the guard into "
    "\"/etc/ssh/ssh_config.d/50-jov.conf\", for every account on this machine, root included. That needs root, and "
    "it is what makes programs started through sudo and su find the entry. On FreeBSD, where \"/etc/ssh/ssh_config\" "
    "reads no other files, an Include line for the guard's directory is added to the top of that file.\n"
    "\n"
    "Run it once per account; running it again is safe. --entry-only and --json serve programs that set an account "
    "up on someone's behalf. A terminal uses the name only once both the entry and the guard are in place, {jovterm} "
    "can name another entry, and \"jov terminfo status\" reports what this machine would do.";

// Formatted at run time like the setup text, but with entry as its one argument.
constexpr std::string_view kRemoveLong =
    "Remove Jov's ssh guard and the Include line that puts it into effect, so that ssh goes back to forwarding "
    "whatever TERM it is given.\n"
    "\n"
    "With --system the machine-wide guard \"/etc/ssh/ssh_config.d/50-jov.conf\" is removed instead, and on FreeBSD "
    "also the Include line that setup added to \"/etc/ssh/ssh_config\"; that needs root.\n"
    "\n"
    "The terminfo entry stays installed in both cases, because shells already running with TERM={entry} need it. No "
    "command deletes it; only deleting its files by hand removes it. --json reports what the run did as one object "
    "in the shape setup uses.";

// The flags of setup and remove in one type. remove does not register entryOnly, so it stays false
// there.
struct terminfoSetupOptions {
  bool dryRun = false;
  bool system = false;
  bool entryOnly = false;
  bool jsonOutput = false;
};

// What became of the terminfo entry. "would install" occurs in dry runs only.
struct terminfoEntryOutcome {
  std::string Directory;
  std::string Status;  // "installed", "already installed", "would install"
};

// Serves the account's guard and the system guard alike. guardText compares these status strings
// literally, so a new one needs a branch there, or it is reported as already current.
struct terminfoGuardOutcome {
  std::string Path;
  std::string Status;  // "written", "already current", "not written", "removed", "absent"
};

// What happened to the Include line in one ssh configuration file. CommentLine and IncludeLine are
// filled for every status, so that a reader of the JSON can show the lines to add without building
// them.
struct terminfoIncludeOutcome {
  std::string ConfigFile;
  IS Status = IS::Unknown;
  std::string Reason;
  std::string CommentLine;
  std::string IncludeLine;
};

// Set when the client is too old for the guard. Message is filled in every case; Err is left empty
// in a dry run, and that decides whether the command fails.
struct terminfoGuardSkip {
  openssh::Version Client;
  std::string Message;
  base::Error Err;
};

// The answer of ssh after a real run. Message is set for each outcome, and Err only for those that
// must fail the command.
struct terminfoVerification {
  bool Downgrades = false;
  openssh::Version Client;
  std::string Message;
  base::Error Err;
};

// Filled step by step, so that a run that fails halfway can still tell what it did. An unset
// optional means that the step did not run or did not apply, and the renderers leave it out.
struct terminfoSetupResult {
  bool DryRun = false;
  bool Removal = false;
  std::optional<terminfoEntryOutcome> Entry;
  std::optional<terminfoGuardOutcome> Guard;
  std::optional<terminfoIncludeOutcome> Include;
  // Set only when a guard from elsewhere is in effect. Guard and Include then stay unset, because
  // the account's own are not touched.
  std::optional<sshconfig::ExternalGuard> ExternalGuard;
  std::optional<terminfoGuardOutcome> SystemGuard;
  std::optional<terminfoIncludeOutcome> SystemInclude;
  std::optional<terminfoGuardSkip> GuardSkipped;
  std::optional<terminfoVerification> Verification;
  // Known for a system removal only. For an account it stays empty and the text names no
  // directory.
  std::string KeptEntryDir;
};

// ---------------------------------------------------------------- JSON

struct terminfoSetupEntryJSON {
  std::string directory;
  std::string status;
  JOV_JSON_FIELDS(field(&terminfoSetupEntryJSON::directory, "directory"),
                  field(&terminfoSetupEntryJSON::status, "status"))
};

struct terminfoSetupGuardJSON {
  std::string path;
  std::string status;
  JOV_JSON_FIELDS(field(&terminfoSetupGuardJSON::path, "path"), field(&terminfoSetupGuardJSON::status, "status"))
};

// reason is dropped when empty, while the two lines are kept for every status.
struct terminfoSetupIncludeJSON {
  std::string config_file;
  std::string status;
  std::string reason;
  std::string comment_line;
  std::string include_line;
  using S = terminfoSetupIncludeJSON;
  JOV_JSON_FIELDS(field(&S::config_file, "config_file"), field(&S::status, "status"),
                  field(&S::reason, "reason", omitempty), field(&S::comment_line, "comment_line"),
                  field(&S::include_line, "include_line"))
};

struct terminfoSetupSkipJSON {
  std::string ssh_version;
  std::string min_ssh_version;
  std::string message;
  using S = terminfoSetupSkipJSON;
  JOV_JSON_FIELDS(field(&S::ssh_version, "ssh_version"), field(&S::min_ssh_version, "min_ssh_version"),
                  field(&S::message, "message"))
};

// ssh_supports_setenv tells a client too old for the downgrade apart from a configuration that
// prevents it, both of which have downgrade_in_effect false.
struct terminfoSetupVerificationJSON {
  bool downgrade_in_effect = false;
  std::string ssh_version;
  bool ssh_supports_setenv = false;
  std::string message;
  using S = terminfoSetupVerificationJSON;
  JOV_JSON_FIELDS(field(&S::downgrade_in_effect, "downgrade_in_effect"), field(&S::ssh_version, "ssh_version"),
                  field(&S::ssh_supports_setenv, "ssh_supports_setenv"), field(&S::message, "message"))
};

// Apart from dry_run, a field appears only when its step has something to report. A removal has no
// flag of its own: it shows in the guard status "removed" or "absent".
struct terminfoSetupJSONOutput {
  bool dry_run = false;
  std::optional<terminfoSetupEntryJSON> entry;
  std::optional<terminfoSetupGuardJSON> guard;
  std::optional<terminfoSetupIncludeJSON> include;
  bool external_guard_in_effect = false;
  std::string external_guard_include;
  std::optional<terminfoSetupGuardJSON> system_guard;
  std::optional<terminfoSetupIncludeJSON> system_include;
  std::optional<terminfoSetupSkipJSON> guard_skipped;
  std::optional<terminfoSetupVerificationJSON> verification;
  using S = terminfoSetupJSONOutput;
  JOV_JSON_FIELDS(field(&S::dry_run, "dry_run"), field(&S::entry, "entry", omitempty),
                  field(&S::guard, "guard", omitempty), field(&S::include, "include", omitempty),
                  field(&S::external_guard_in_effect, "external_guard_in_effect", omitempty),
                  field(&S::external_guard_include, "external_guard_include", omitempty),
                  field(&S::system_guard, "system_guard", omitempty),
                  field(&S::system_include, "system_include", omitempty),
                  field(&S::guard_skipped, "guard_skipped", omitempty),
                  field(&S::verification, "verification", omitempty))
};

// An unset outcome stays unset, so that omitempty drops the key and no empty object appears.
std::optional<terminfoSetupGuardJSON> guardJSON(const std::optional<terminfoGuardOutcome>& g) {
  if (!g) return std::nullopt;
  return terminfoSetupGuardJSON{g->Path, g->Status};
}

std::optional<terminfoSetupIncludeJSON> includeJSON(const std::optional<terminfoIncludeOutcome>& i) {
  if (!i) return std::nullopt;
  return terminfoSetupIncludeJSON{i->ConfigFile, sshconfig::String(i->Status), i->Reason, i->CommentLine,
                                  i->IncludeLine};
}

// Turns the result into indented JSON. The Err fields are not copied: their text is already in the
// messages, and reportTerminfoSetup turns them into the exit status.
base::Result<std::string> renderTerminfoSetupJSON(const terminfoSetupResult& r) {
  terminfoSetupJSONOutput o;
  o.dry_run = r.DryRun;
  if (r.Entry) o.entry = terminfoSetupEntryJSON{r.Entry->Directory, r.Entry->Status};
  o.guard = guardJSON(r.Guard);
  o.include = includeJSON(r.Include);
  if (r.ExternalGuard) {
    o.external_guard_in_effect = r.ExternalGuard->InEffect;
    o.external_guard_include = r.ExternalGuard->IncludePath;
  }
  o.system_guard = guardJSON(r.SystemGuard);
  o.system_include = includeJSON(r.SystemInclude);
  if (r.GuardSkipped) {
    // Raw is the version as the client gave it, for programs to read. The wording for people uses
    // Describe() and is already inside Message.
    o.guard_skipped = terminfoSetupSkipJSON{r.GuardSkipped->Client.Raw, std::string(kMinGuardVersion),
                                            r.GuardSkipped->Message};
  }
  if (r.Verification) {
    o.verification = terminfoSetupVerificationJSON{r.Verification->Downgrades, r.Verification->Client.Raw,
                                                   r.Verification->Client.SupportsSetEnv(), r.Verification->Message};
  }
  JOV_ASSIGN_OR_RETURN(std::string compact, base::json::Marshal(o));
  JOV_ASSIGN_OR_RETURN(std::string text, base::json::Indent(compact, "", "  "));
  return text + "\n";
}

// ---------------------------------------------------------------- text

std::string guardText(const terminfoGuardOutcome& g, std::string_view label) {
  if (g.Status == "absent") return fmt::format("there is no {} at {}\n", label, g.Path);
  if (g.Status == "removed") return fmt::format("removed the {} {}\n", label, g.Path);
  if (g.Status == "written") return fmt::format("wrote the {} {}\n", label, g.Path);
  // Arises in setUpAccountGuard when the Include line cannot be added and no guard file exists
  // yet. "The Include line below" relies on renderTerminfoSetup printing the guard before the
  // Include.
  if (g.Status == "not written") {
    return fmt::format(
        "did not write the {} {}, because ssh would not read it yet. Run \"jov terminfo setup\" again once the "
        "Include line below is in place\n",
        label, g.Path);
  }
  return fmt::format("the {} is already current: {}\n", label, g.Path);
}

std::string includeText(const terminfoIncludeOutcome& i) {
  switch (i.Status) {
    case IS::Added:
      return fmt::format("added the Include line to {}\n", i.ConfigFile);
    case IS::AlreadyFirst:
      return fmt::format("the Include line is already first in {}\n", i.ConfigFile);
    // The line exists but was not moved. A SetEnv parsed above it would win over the guard's, so
    // the user is told to move it.
    case IS::NotFirst:
      return fmt::format(
          "the Include line is in {}, but not first. Move it above every other line, because ssh keeps the first "
          "SetEnv it parses\n",
          i.ConfigFile);
    // The file could not be edited, so the reason and both lines are printed, indented and set off
    // by blank lines for copying.
    case IS::Skipped:
      return fmt::format("{} was left alone: {}\nadd these lines at the top of it yourself:\n\n    {}\n    {}\n\n",
                         i.ConfigFile, i.Reason, i.CommentLine, i.IncludeLine);
    // Removed belongs to removedIncludeText, and Unknown has nothing to tell, so neither adds any
    // text.
    default:
      return {};
  }
}

// The counterpart of includeText for a removal. A file left alone gets instructions to delete the
// line by hand, and any status other than Skipped and Removed reads as no line found.
std::string removedIncludeText(const terminfoIncludeOutcome& i) {
  if (i.Status == IS::Skipped) {
    return fmt::format("{} was left alone: {}\nremove this line yourself:\n\n    {}\n\n", i.ConfigFile, i.Reason,
                       i.IncludeLine);
  }
  if (i.Status == IS::Removed) return fmt::format("removed the Include line from {}\n", i.ConfigFile);
  return fmt::format("there is no Include line in {}\n", i.ConfigFile);
}

// Builds the whole text before anything is written. The lines follow the order in which the steps
// ran: Include before guard for a removal, guard before Include for a setup.
std::string renderTerminfoSetup(const terminfoSetupResult& r) {
  std::string out;
  if (r.DryRun) out += "dry run: nothing below is written\n";
  if (r.Removal) {
    if (r.Include) out += removedIncludeText(*r.Include);
    if (r.SystemInclude) out += removedIncludeText(*r.SystemInclude);
    if (r.Guard) out += guardText(*r.Guard, "ssh guard");
    if (r.SystemGuard) out += guardText(*r.SystemGuard, "system ssh guard");
    if (!r.KeptEntryDir.empty()) {
      out += fmt::format("left the terminfo entry in {} alone, so running shells keep working\n", r.KeptEntryDir);
    } else {
      out += "left the terminfo entry alone, so running shells keep working\n";
    }
    // A removal has no entry outcome, skip or verification, so it ends here.
    return out;
  }
  if (r.Entry) {
    out += r.Entry->Status == "already installed"
               ? fmt::format("{} is already installed in {}\n", terminfo::kEntryName, r.Entry->Directory)
               : fmt::format("installed {} in {}\n", terminfo::kEntryName, r.Entry->Directory);
  }
  if (r.Guard) out += guardText(*r.Guard, "ssh guard");
  if (r.SystemGuard) out += guardText(*r.SystemGuard, "system ssh guard");
  if (r.Include) out += includeText(*r.Include);
  if (r.SystemInclude) out += includeText(*r.SystemInclude);
  if (r.ExternalGuard) {
    // The clause about the including file is added only when its path is known.
    out += fmt::format("the ssh guard is already in effect from your ssh configuration{}, so nothing was added\n",
                       r.ExternalGuard->IncludePath.empty() ? "" : ", which includes " + r.ExternalGuard->IncludePath);
  }
  // A skip or a verification that carries an Err is not printed here. reportTerminfoSetup returns
  // that Err as the command's error, and printing it as well would tell the user twice.
  if (r.GuardSkipped && !r.GuardSkipped->Err) out += r.GuardSkipped->Message + "\n";
  if (r.Verification && !r.Verification->Err) out += r.Verification->Message + "\n";
  return out;
}

// ---------------------------------------------------------------- steps

terminfoIncludeOutcome newTerminfoIncludeOutcome(const sshconfig::Paths& paths, const sshconfig::IncludeResult& r) {
  // Pairs the account's ssh configuration with the Include line for the account's guard. Setting
  // up and removing both use it, so their outcomes have the same shape.
  return {paths.UserConfigFile(), r.status, r.reason, std::string(kAccountCommentLine),
          sshconfig::IncludeLine(paths.GuardFile())};
}

// The system version of the same: the machine's main file, and the Include line derived from the
// system guard's path.
terminfoIncludeOutcome newTerminfoSystemIncludeOutcome(const sshconfig::Paths& paths,
                                                       const sshconfig::IncludeResult& r) {
  return {paths.SystemConfig, r.status, r.reason, std::string(kSystemCommentLine),
          sshconfig::SystemIncludeLine(paths.SystemFile)};
}

// Returns no error on every platform but Windows. runTerminfoSetup asks it before any path is
// looked up, for setup and remove alike.
base::Error terminfoSetupPlatformError(std::string_view platform) {
  if (platform != "windows") return {};
  return withExitStatus(1, base::Errorf("jov terminfo setup and remove are not supported on Windows, where Jov "
                                        "terminals keep TERM={}",
                                        terminfo::kFallbackTerm));
}

// Concerns the machine-wide entry alone, so setUpSystem calls it and removeSystemGuard does not.
base::Error systemEntryPlatformError(std::string_view platform) {
  if (platform != "darwin") return {};
  return withExitStatus(1, base::New("macOS has no writable system terminfo database, so the entry is installed per "
                                     "account. sudo there keeps HOME, so \"jov terminfo setup\" on its own is enough"));
}

// Passes success through, so that callers may hand over any result. base::Is also finds a
// permission error inside a wrapped one, and only that kind gets the advice to use sudo.
base::Error systemWriteError(base::Error err) {
  if (!err) return {};
  if (base::Is(err, base::ErrPermission)) return withExitStatus(1, base::Errorf("{}. Rerun with sudo", err));
  return withExitStatus(1, err);
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The check for an existing entry comes before the dry-run test, so a dry run also says "already
// installed" where that is true. Only the last step writes.
base::Result<terminfoEntryOutcome> installTerminfoEntry(const std::string& dir, bool dryRun) {
  if (terminfo::IsInstalled(dir)) return terminfoEntryOutcome{dir, "already installed"};
  if (dryRun) return terminfoEntryOutcome{dir, "would install"};
  if (base::Error err = terminfo::Install(dir)) return base::Unexpected(err);
  return terminfoEntryOutcome{dir, "installed"};
}

// Carries out one setup or removal. Each public method is a complete run of which exactly one is
// called; it fills result as it goes and returns an error only for a step that failed. A client
// too old or a failed verification is left in result with its own Err, so the caller can still
// report everything else.
class terminfoSetupRun {
 public:
  // setup_ takes the dry-run flag along with the paths, so the methods below make the same edit
  // calls in both modes.
  terminfoSetupRun(App& app, Command& cmd, const terminfoSetupOptions& opts, sshconfig::Paths paths)
      : app_(app), cmd_(cmd), opts_(opts), setup_{.paths = std::move(paths), .DryRun = opts.dryRun} {
    result.DryRun = opts.dryRun;
  }

  // Public because runTerminfoSetup sets Removal on it before the run and renders it afterwards,
  // also when the run failed.
  terminfoSetupResult result;

  // The entry comes first and does not depend on ssh, so it is installed even when the guard has
  // to be skipped. The guard follows only if the client can read it and no other guard is in
  // effect.
  base::Error setUpAccount() {
    auto dir = terminfo::DefaultDir();
    if (!dir) return withExitStatus(1, dir.error());
    auto entry = installTerminfoEntry(*dir, opts_.dryRun);
    if (!entry) return withExitStatus(1, entry.error());
    result.Entry = *entry;
    if (opts_.entryOnly) return {};
    // Returning no error is intended: guardSkip has stored the message and the error in result,
    // and reportTerminfoSetup turns them into the exit status.
    if (guardSkip("ssh guard")) return {};

    const auto prober = app_.sshProbe();
    auto ext = sshconfig::FindExternalGuard(cmd_.context(), prober.get(), app_.sshConfigFile(), setup_.paths);
    // When the search itself fails, ext holds no value and the account's own guard is set up as if
    // none had been found.
    if (ext && ext->InEffect) {
      result.ExternalGuard = *ext;
    } else if (base::Error err = setUpAccountGuard()) {
      return err;
    }
    // A dry run has written nothing that ssh could confirm. A real run is verified on every path
    // that gets here, including an external guard and a guard that was not written.
    if (!opts_.dryRun) result.Verification = verifySSHGuard(app_.sshConfigFile());
    return {};
  }

  // Follows the order of setUpAccount but looks for no external guard and runs no verification, so
  // those parts of the result stay unset. Errors from writing pass through systemWriteError, since
  // the targets usually need root.
  base::Error setUpSystem(std::string_view platform) {
    if (base::Error err = systemEntryPlatformError(platform)) return err;
    auto entry = installTerminfoEntry(systemTerminfoDatabase(), opts_.dryRun);
    if (!entry) return systemWriteError(entry.error());
    result.Entry = *entry;
    if (guardSkip("system ssh guard")) return {};
    // The guard is written before the Include line is added, so the line does not point at a file
    // that is not there yet.
    sshconfig::ChangeResult written = setup_.WriteSystemFile();
    if (written.err) return systemWriteError(written.err);
    result.SystemGuard = terminfoGuardOutcome{setup_.paths.SystemFile, written.changed ? "written" : "already current"};
    // SystemConfig is empty when the machine's main ssh file needs no edit. SystemInclude then
    // stays unset and the report does not mention it.
    if (!setup_.paths.SystemConfig.empty()) {
      sshconfig::IncludeResult inc = setup_.AddSystemInclude();
      if (inc.err) return systemWriteError(inc.err);
      result.SystemInclude = newTerminfoSystemIncludeOutcome(setup_.paths, inc);
    }
    return {};
  }

  // Undoes setUpAccountGuard in reverse, Include line first. If deleting the guard then fails, the
  // file left behind is no longer pulled in by that line.
  base::Error removeAccountGuard() {
    sshconfig::IncludeResult inc = setup_.RemoveInclude();
    if (inc.err) return withExitStatus(1, inc.err);
    result.Include = newTerminfoIncludeOutcome(setup_.paths, inc);
    sshconfig::ChangeResult removed = setup_.RemoveGuard();
    if (removed.err) return withExitStatus(1, removed.err);
    // A guard that was already missing is reported as "absent" and is no error, so remove can be
    // repeated.
    result.Guard = terminfoGuardOutcome{setup_.paths.GuardFile(), removed.changed ? "removed" : "absent"};
    return {};
  }

  // Same order as for the account, with the Include step only where a main file is edited.
  base::Error removeSystemGuard() {
    if (!setup_.paths.SystemConfig.empty()) {
      sshconfig::IncludeResult inc = setup_.RemoveSystemInclude();
      if (inc.err) return systemWriteError(inc.err);
      result.SystemInclude = newTerminfoSystemIncludeOutcome(setup_.paths, inc);
    }
    sshconfig::ChangeResult removed = setup_.RemoveSystemFile();
    if (removed.err) return systemWriteError(removed.err);
    result.SystemGuard = terminfoGuardOutcome{setup_.paths.SystemFile, removed.changed ? "removed" : "absent"};
    // The entry is not touched. The directory is passed on so that the text can say where it
    // remains.
    result.KeptEntryDir = systemTerminfoDatabase();
    return {};
  }

 private:
  // The App can name another directory, which then replaces the default for installing as well as
  // for the report of a removal.
  std::string systemTerminfoDatabase() const {
    return app_.systemTerminfoDir ? *app_.systemTerminfoDir : std::string("/usr/share/terminfo");
  }

  // Whether the client is too old for the guard; then the run ends here.
  bool guardSkip(std::string_view label) {
    const auto prober = app_.sshProbe();
    auto [version, reads] = sshconfig::ClientReadsGuard(cmd_.context(), prober.get());
    // The client can read the guard, so nothing is stored and the caller goes on.
    if (reads) return false;
    terminfoGuardSkip skip;
    skip.Client = version;
    skip.Message = fmt::format(
        "skipped the {}, because this ssh cannot read it. This ssh is {}, and the guard uses the SetEnv keyword, "
        "which arrived in OpenSSH {}. An older ssh refuses any configuration that contains it, so the guard would "
        "break every ssh command. ssh still sends TERM unchanged. The guard works with OpenSSH {} or later",
        label, version.Describe(), kMinGuardVersion, kMinSetEnvVersion);
    // A real run fails with the message, because the guard that was asked for is missing. A dry
    // run leaves Err empty, prints the message as an ordinary line and exits with 0.
    if (!opts_.dryRun) skip.Err = withExitStatus(1, base::New(skip.Message));
    result.GuardSkipped = std::move(skip);
    return true;
  }

  base::Error setUpAccountGuard() {
    // Plans the Include edit on a copy that is set to dry run, so the answer is known before any
    // file changes and setup_ keeps its own mode.
    sshconfig::Setup probe = setup_;
    probe.DryRun = true;
    sshconfig::IncludeResult planned = probe.AddInclude();
    if (planned.err) return withExitStatus(1, planned.err);
    // Skipped means that the user has to add the line by hand. If a guard file already exists, the
    // run goes on and brings it up to date, because a line added by hand earlier may already be
    // reading it.
    if (planned.status == IS::Skipped && !pathExists(setup_.paths.GuardFile())) {
      // A guard that ssh would not read is never written.
      result.Guard = terminfoGuardOutcome{setup_.paths.GuardFile(), "not written"};
      // The planned outcome is reported as the real one: it holds the reason and the lines to add,
      // and no edit was going to happen.
      result.Include = newTerminfoIncludeOutcome(setup_.paths, planned);
      return {};
    }
    sshconfig::ChangeResult written = setup_.WriteGuard();
    if (written.err) return withExitStatus(1, written.err);
    result.Guard = terminfoGuardOutcome{setup_.paths.GuardFile(), written.changed ? "written" : "already current"};
    // The edit is made again through setup_, and this result is the one reported, not the plan
    // from above.
    sshconfig::IncludeResult inc = setup_.AddInclude();
    if (inc.err) return withExitStatus(1, inc.err);
    result.Include = newTerminfoIncludeOutcome(setup_.paths, inc);
    return {};
  }

  // Asks ssh what it would send and sorts the answer into success, a plain note or an error. The
  // order of the branches matters: v.Downgrades means something only after a failed check has been
  // ruled out.
  terminfoVerification verifySSHGuard(const std::string& configFile) {
    auto [v, err] = sshconfig::Verify(cmd_.context(), configFile);
    terminfoVerification out;
    out.Downgrades = v.Downgrades;
    out.Client = v.Client;
    // Without a client there is nothing to ask and nothing that could send TERM, so this is a note
    // and the command still succeeds.
    if (err && base::Is(err, sshconfig::ErrNoClient)) {
      out.Message = "no ssh client on PATH, so the guard is installed but unverified";
    } else if (err) {
      out.Err = withExitStatus(
          1, base::Errorf("{}. If ssh cannot read the guard, \"jov terminfo remove\" takes it out again", err));
    } else if (v.Downgrades) {
      // The one outcome in which the guard is confirmed to work.
      out.Message = fmt::format("verified: ssh sends TERM={} to hosts without the entry", terminfo::kFallbackTerm);
    } else if (v.Client.SupportsSetEnv()) {
      // The client is new enough, so the configuration is to blame, and the message names the
      // usual reason.
      out.Err = withExitStatus(
          1, base::Errorf("ssh does not send TERM={} to hosts without the entry. The usual cause is a SetEnv of your "
                          "own parsed before the Include line, because ssh keeps the first one it sees",
                          terminfo::kFallbackTerm));
    } else {
      out.Err = withExitStatus(1, base::Errorf("this ssh cannot carry out the downgrade, because SetEnv TERM needs "
                                               "OpenSSH {} or later and this is {}",
                                               kMinSetEnvVersion, v.Client.Describe()));
    }
    // Copies the error text, so that the JSON message is filled for failures too.
    if (out.Err) out.Message = out.Err.message();
    return out;
  }

  App& app_;
  Command& cmd_;
  terminfoSetupOptions opts_;
  sshconfig::Setup setup_;
};

// Prints the result and picks the error that sets the exit status. A failed step comes first, then
// a skipped guard, then a failed verification.
base::Error reportTerminfoSetup(Command& cmd, const terminfoSetupOptions& opts, base::Error err,
                                const terminfoSetupResult& result) {
  // After a failed step the JSON form prints nothing, so a program does not take a half-finished
  // run for a result. The text form goes on and prints the steps that were completed.
  if (opts.jsonOutput && err) return err;
  if (opts.jsonOutput) {
    auto text = renderTerminfoSetupJSON(result);
    if (!text) return withExitStatus(1, text.error());
    // A skipped guard or a failed verification still gets its JSON object here, and the non-zero
    // status follows below.
    if (base::Error werr = base::WriteString(cmd.Out(), *text)) return withExitStatus(1, werr);
  } else if (base::Error werr = base::WriteString(cmd.Out(), renderTerminfoSetup(result))) {
    // When both the run and the write failed, the error of the run is returned, as it says more.
    return withExitStatus(1, err ? err : werr);
  }
  if (err) return err;
  if (result.GuardSkipped && result.GuardSkipped->Err) return result.GuardSkipped->Err;
  if (result.Verification && result.Verification->Err) return result.Verification->Err;
  return {};
}

// The common path of setup and remove: check the platform, find the paths, run one of four
// methods, report. The report is made even when the method failed, and it passes that error on.
base::Error runTerminfoSetup(App& app, Command& cmd, const terminfoSetupOptions& opts, bool removal) {
  // An empty goos counts as linux, which neither platform check refuses.
  const std::string platform = app.goos.empty() ? "linux" : app.goos;
  if (base::Error err = terminfoSetupPlatformError(platform)) return err;
  auto paths = app.sshSetupPaths();
  if (!paths) return withExitStatus(1, paths.error());
  terminfoSetupRun run(app, cmd, opts, *paths);
  // Set before the run, so that the removal wording is used even if the first step fails.
  run.result.Removal = removal;
  base::Error err;
  if (removal) {
    err = opts.system ? run.removeSystemGuard() : run.removeAccountGuard();
  } else {
    err = opts.system ? run.setUpSystem(platform) : run.setUpAccount();
  }
  return reportTerminfoSetup(cmd, opts, err, run.result);
}

// Registers the flags that setup and remove share, with separate help for --system. The options
// are bound by address, so opts must live as long as the command.
void terminfoSetupFlags(Command& cmd, terminfoSetupOptions* opts, std::string systemHelp) {
  cmd.Options().Bool(&opts->dryRun, "dry-run", 0, false, "report what would change without writing anything");
  cmd.Options().Bool(&opts->system, "system", 0, false, std::move(systemHelp));
  cmd.Options().Bool(&opts->jsonOutput, "json", 0, false, "output what the run did as JSON");
}

}  // namespace

std::unique_ptr<Command> newTerminfoSetupCommand(App& app) {
  auto cmd = std::make_unique<Command>("setup", "Install Jov's terminfo entry and ssh guard");
  cmd->long_text = fmt::format(fmt::runtime(kSetupLong), fmt::arg("entry", terminfo::kEntryName),
                               fmt::arg("jovterm", "JOV_TERM"));
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  // Shared with the run callback below, which keeps the options alive after this function has
  // returned.
  auto opts = std::make_shared<terminfoSetupOptions>();
  // Registered ahead of the shared flags and with sorting off, so it comes first in the list.
  // remove has no such flag, because it leaves the entry in place.
  cmd->Options().Bool(&opts->entryOnly, "entry-only", 0, false,
                      "install the entry alone, for a program that adds the guard later (the name is claimed only "
                      "once the guard is in place too)");
  terminfoSetupFlags(*cmd, opts.get(), "install the entry and the guard for every account on this machine");
  // setUpSystem does not look at entryOnly, so the two flags together would install the system
  // guard despite --entry-only.
  cmd->MarkExclusive({"entry-only", "system"});
  cmd->run = [&app, opts](Command& self, const command::Args&) { return runTerminfoSetup(app, self, *opts, false); };
  return cmd;
}

std::unique_ptr<Command> newTerminfoRemoveCommand(App& app) {
  auto cmd = std::make_unique<Command>("remove", "Remove the ssh guard, leaving the terminfo entry installed");
  cmd->long_text = fmt::format(fmt::runtime(kRemoveLong), fmt::arg("entry", terminfo::kEntryName));
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  auto opts = std::make_shared<terminfoSetupOptions>();
  terminfoSetupFlags(*cmd, opts.get(), "remove the guard that every account on this machine shares");
  // The last argument is what makes this a removal; options and reporting are the same as for
  // setup.
  cmd->run = [&app, opts](Command& self, const command::Args&) { return runTerminfoSetup(app, self, *opts, true); };
  return cmd;
}

}  // namespace internal::cli
