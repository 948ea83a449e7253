/*
 * Installs, updates and removes the systemd user units that start the server, by running systemctl
 * and loginctl as child processes. An install gathers its defaults, scans the unit directories,
 * writes or deletes units, enables and starts the socket, then asks for lingering; removal
 * disables before it deletes. The stages share one setup value and the caller's result record: the
 * socket state queried before the changes and the fate of the running server decide whether the
 * socket is started later. Checks that can refuse an install come first, so their errors can say
 * that nothing was changed.
 */
#include "internal/install/local.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/dirs.h"
#include "internal/server/lifecycle/stop.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/errorcode.h"

extern char** environ;

namespace internal::install {
namespace lc = ::internal::server::lifecycle;

std::string commandError::message() const {
  std::string tail = lastLine(Stderr);
  if (tail.empty()) return Err.message();
  return fmt::format("{}: {}", Err.message(), tail);
}

// Finds the last line with something on it. For " one\r\n two \r\n\n" the loop keeps one, then
// two, skips the blank line and returns two; text with nothing but blanks gives an empty string.
std::string lastLine(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  std::string_view last;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::string(last);
}

base::Result<std::string> runCommand(const base::Context&, const std::string& program,
                                     const std::vector<std::string>& args) {
  base::Cmd cmd = base::Command(program, args);
  // Keeps the output fit for comparing and for quoting in messages: an empty pager setting stops
  // paging, and the C locale stops translation.
  static constexpr std::array<std::string_view, 3> kReplaced = {"SYSTEMD_PAGER=", "SYSTEMD_COLORS=0", "LC_ALL=C"};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    // The key keeps its equals sign, so LC_ALL= matches that variable and not a longer name. In an
    // entry without one, npos + 1 wraps to 0, so the key is empty and the entry is passed on.
    std::string_view key = kv.substr(0, kv.find('=') + 1);
    bool replaced = false;
    for (std::string_view r : kReplaced) replaced = replaced || key == r.substr(0, r.find('=') + 1);
    if (!replaced) env.emplace_back(kv);
  }
  for (std::string_view r : kReplaced) env.emplace_back(r);
  cmd.env = std::move(env);
  std::string out, errText;
  cmd.stdout_ = base::Stream::Capture(&out);
  cmd.stderr_ = base::Stream::Capture(&errText);
  if (base::Error err = cmd.Run()) {
    // Standard output travels in the error too, because stateIs needs it to tell an answer from a
    // failure.
    return base::Unexpected(base::MakeError<commandError>(std::move(err), std::move(out), std::move(errText)));
  }
  return out;
}

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  return std::string(s);
}

// systemctl answers is-enabled and is-active through its exit status too:
// a failure that still printed a state is an answer, one that printed
// nothing is a failure.
base::Result<bool> stateIs(const base::Result<std::string>& got, std::string_view want) {
  if (got) return trimmed(*got) == want;
  // A stopped unit makes is-active print inactive and exit non-zero, which gives false here. With
  // nothing on standard output, as when the user manager cannot be reached, the error goes on to
  // the caller.
  const auto* c = base::As<commandError>(got.error());
  if (c != nullptr && !trimmed(c->Stdout).empty()) return false;
  return base::Unexpected(got.error());
}

base::Error errOf(const base::Result<std::string>& r) { return r ? base::Error{} : r.error(); }

// Turns the operations into command lines and hands them to run_. The systemctl ones get --user;
// the loginctl ones do not, because lingering is kept by the system's login manager and not by the
// user manager.
class realSystemd final : public systemdUser {
 public:
  explicit realSystemd(Runner run) : run_(std::move(run)) {}

  base::Error DaemonReload(const base::Context& ctx) override { return errOf(systemctl(ctx, {"daemon-reload"})); }
  base::Result<bool> IsEnabled(const base::Context& ctx, const std::string& unit) override {
    return stateIs(systemctl(ctx, {"is-enabled", unit}), "enabled");
  }
  base::Error Enable(const base::Context& ctx, const std::string& unit) override {
    return errOf(systemctl(ctx, {"enable", unit}));
  }
  base::Result<bool> IsActive(const base::Context& ctx, const std::string& unit) override {
    return stateIs(systemctl(ctx, {"is-active", unit}), "active");
  }
  base::Error Start(const base::Context& ctx, const std::string& unit) override {
    return errOf(systemctl(ctx, {"start", unit}));
  }
  base::Error DisableNow(const base::Context& ctx, const std::vector<std::string>& units) override {
    std::vector<std::string> args{"disable", "--now"};
    args.insert(args.end(), units.begin(), units.end());
    return errOf(systemctl(ctx, std::move(args)));
  }
  base::Result<bool> Linger(const base::Context& ctx, const std::string& user) override {
    std::vector<std::string> args{"show-user"};
    if (!user.empty()) args.push_back(user);
    args.insert(args.end(), {"--property=Linger"});
    JOV_ASSIGN_OR_RETURN(auto out, run_(ctx, "loginctl", args));
    return trimmed(out) == "Linger=yes";
  }
  base::Error EnableLinger(const base::Context& ctx, const std::string& user) override {
    std::vector<std::string> args{"enable-linger"};
    if (!user.empty()) args.push_back(user);
    return errOf(run_(ctx, "loginctl", args));
  }

 private:
  base::Result<std::string> systemctl(const base::Context& ctx, std::vector<std::string> args) {
    args.insert(args.begin(), "--user");
    return run_(ctx, "systemctl", args);
  }
  Runner run_;
};

}  // namespace

std::shared_ptr<systemdUser> newSystemdUser(Runner run) {
  return std::make_shared<realSystemd>(run ? std::move(run) : Runner(runCommand));
}

// ---------------------------------------------------------------- executable and idle server

base::Result<std::string> resolveExecutableFrom(std::string_view link) {
  // Linux adds this suffix to the /proc/self/exe target once the running file has been unlinked,
  // as happens when an upgrade replaces it. For "/usr/bin/jov (deleted)" the suffix is cut for the
  // message and the call fails, since the file now at that path, if there is one, is not the
  // program that is running.
  constexpr std::string_view deleted = " (deleted)";
  if (link.ends_with(deleted)) {
    link.remove_suffix(deleted.size());
    return base::Unexpected(base::Errorf(
        "finding the jov binary: {} was replaced while this command ran; run jov server install again", link));
  }
  char buf[PATH_MAX + 1];
  if (::realpath(std::string(link).c_str(), buf) == nullptr) {
    return base::Unexpected(base::Errorf("finding the jov binary: {}", base::MakePathError("realpath", link, errno)));
  }
  return std::string(buf);
}

base::Result<std::string> resolveExecutable() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) {
    return base::Unexpected(
        base::Errorf("finding the jov binary: {}", base::MakePathError("readlink", "/proc/self/exe", errno)));
  }
  return resolveExecutableFrom(std::string_view(buf, static_cast<size_t>(n)));
}

// Reports what became of the server at the default endpoint: an empty outcome when there is none
// to stop, stopped, or kept with a reason. Other errors count as kept, because the server may
// still be running and applySocket must then leave its path alone.
std::pair<ServerOutcome, std::string> stopIdleServer(const base::Context& ctx) {
  auto ep = lc::defaultEndpoint("");
  if (!ep) return {};
  lc::Config cfg;
  cfg.Server = ep->String();
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  base::Error err = lc::StopIfIdle(tctx, cfg);
  cancel(base::Error{});
  if (!err) return {std::string(kServerStopped), ""};
  if (base::Is(err, lc::ErrNotRunning)) return {};
  if (const auto* r = base::As<sdk::apitypes::StreamResponseError>(err);
      r != nullptr && r->Code.String() == sdk::apitypes::ErrorCodeConflict.String()) {
    return {std::string(kServerKept), r->Message};
  }
  return {std::string(kServerKept), err.message()};
}

// ---------------------------------------------------------------- Apply and Remove

namespace {

// The options with their gaps filled in, passed through the stages. It holds the options by
// reference, so they must outlive it.
struct localSetup {
  const Options& o;
  std::shared_ptr<systemdUser> sd;
  std::string unitDir;
  std::string packagedDir;
  std::string userName;
  // Set by querySocket; stopIdle and applySocket read it, so the query must come before them.
  bool socketActive = false;

  void step(std::string_view line) const {
    if (o.Log != nullptr) (void)base::WriteString(*o.Log, fmt::format("+ {}\n", line));
  }
};

}  // namespace

std::string currentUserName() {
  std::array<char, 4096> buf{};
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A missing entry is reported as success with found left null, so both are tested. pw_name
  // points into buf, which is why the name is copied into the returned string.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

namespace {

base::Error noSystemd(std::string_view command) {
  return base::Errorf(
      "this machine has no systemd (no systemctl on PATH), so {} cannot make your server start by itself. Start it "
      "with jov server start instead. Nothing was changed",
      command);
}

base::Result<localSetup> newLocalSetup(const Options& o) {
  // The values are positional, so their order must match the fields of localSetup. Empty options
  // stand for the defaults filled in below.
  localSetup s{o, o.Systemd, o.UnitDir, o.PackagedDir, o.UserName};
  if (!s.sd) s.sd = newSystemdUser();
  if (s.unitDir.empty()) {
    JOV_ASSIGN_OR_RETURN(s.unitDir, unitDir());
  }
  if (s.packagedDir.empty()) s.packagedDir = std::string(kPackagedUnitDir);
  if (s.userName.empty()) s.userName = currentUserName();
  return s;
}

// The text of a unit file, or none when it does not exist.
base::Result<std::optional<std::string>> readUnit(const std::string& path) {
  auto text = base::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only a missing file counts as no unit. A file that exists but cannot be read stays an error,
  // so it is not taken for absent and written over.
  if (base::Is(text.error(), base::ErrNotExist)) return std::optional<std::string>{};
  return base::Unexpected(base::Errorf("reading {}: {}", path, text.error()));
}

// The service comes first, so it is the one Apply names when both units are foreign.
const std::array<std::string, 2>& unitNames() {
  static const std::array<std::string, 2> names{std::string(kServiceUnitName), std::string(kSocketUnitName)};
  return names;
}

struct unitScan {
  std::vector<std::string> ours;     // marked files in the unit directory
  std::vector<std::string> foreign;  // unmarked ones
  bool packaged = false;             // units in the packaged directory
};

base::Result<unitScan> scanUnits(const localSetup& s) {
  unitScan scan;
  for (const auto& name : unitNames()) {
    std::string path = s.unitDir + "/" + name;
    JOV_ASSIGN_OR_RETURN(auto text, readUnit(path));
    if (!text) continue;
    (isOurUnit(*text) ? scan.ours : scan.foreign).push_back(path);
  }
  for (const auto& name : unitNames()) {
    std::string path = s.packagedDir + "/" + name;
    JOV_ASSIGN_OR_RETURN(auto text, readUnit(path));
    if (text) scan.packaged = true;
  }
  return scan;
}

base::Error removeFile(const localSetup& s, const std::string& path, std::vector<std::string>& removed) {
  s.step("remove " + path);
  // A file already gone is what was wanted, so it is listed as removed like the others.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("removing {}: {}", path, base::MakePathError("unlink", path, errno));
  }
  removed.push_back(path);
  return {};
}

base::Error reload(const base::Context& ctx, const localSetup& s) {
  s.step("systemctl --user daemon-reload");
  if (auto err = s.sd->DaemonReload(ctx)) return base::Errorf("reloading the systemd user units: {}", err);
  return {};
}

std::string lingerReason(const base::Error& err) {
  if (const auto* c = base::As<commandError>(err); c != nullptr) {
    if (std::string line = lastLine(c->Stderr); !line.empty()) return line;
  }
  return err.message();
}

// Asked before any change, so a user manager that cannot be reached stops
// the installation with nothing done.
base::Error querySocket(const base::Context& ctx, localSetup& s) {
  auto active = s.sd->IsActive(ctx, std::string(kSocketUnitName));
  if (!active) {
    return base::Errorf("asking the systemd user manager about jov.socket: {}. Nothing was changed", active.error());
  }
  s.socketActive = *active;
  return {};
}

// While jov.socket listens, the server at the default endpoint is the one
// systemd started, not one that a jov command started.
void stopIdle(const base::Context& ctx, const localSetup& s, Result& r) {
  if (s.socketActive) return;
  auto [outcome, reason] = s.o.StopIdle ? s.o.StopIdle(ctx) : stopIdleServer(ctx);
  r.Server = outcome;
  r.ServerReason = reason;
}

// Brings the unit files to the wanted state in one of two ways: with packaged units it deletes our
// own copies, otherwise it renders units and writes those that differ. Both ways query the socket
// before the first change and reload systemd once at the end if a file changed.
base::Error applyUnits(const base::Context& ctx, localSetup& s, const unitScan& scan, Result& r) {
  const Options& o = s.o;
  bool changed = false;
  if (scan.packaged) {
    if (o.ServerArgsGiven && !o.ServerArgs.empty()) {
      return base::Errorf(
          "the Jov package installed jov.service in {}, so jov server install does not rewrite it. Set server flags in "
          "a drop-in file for jov.service with \"systemctl --user edit jov.service\" instead. Nothing was changed",
          s.packagedDir);
    }
    JOV_CHECK_ERR(querySocket(ctx, s));
    r.Units = std::string(kUnitsPackaged);
    r.UnitDir = s.packagedDir;
    // Our copies in the account's directory would take precedence over the
    // package's units.
    for (const auto& path : scan.ours) {
      if (auto err = removeFile(s, path, r.Removed)) return err;
      changed = true;
    }
  } else {
    std::vector<existingCommand> existing;
    // The flags of the installed unit are read before it is overwritten, so that resolveServerArgs
    // can carry them over.
    JOV_ASSIGN_OR_RETURN(auto current, unitCommand(s.unitDir + "/" + std::string(kServiceUnitName)));
    if (current) existing.push_back(std::move(*current));
    JOV_ASSIGN_OR_RETURN(auto flags, resolveServerArgs("run", existing, o));
    JOV_CHECK_ERR(querySocket(ctx, s));

    // Comes after the steps whose errors say nothing was changed, and before the first write, so
    // an install refused by those steps does not stop a server.
    stopIdle(ctx, s, r);

    for (const auto& unit : renderUnits(r.Executable, flags)) {
      std::string path = s.unitDir + "/" + unit.Name;
      JOV_ASSIGN_OR_RETURN(auto text, readUnit(path));
      // A second run with the same flags and binary finds equal text for both units, writes
      // nothing and skips the reload.
      if (text && *text == unit.Text) continue;
      s.step("write " + path);
      if (auto err = writeUnits(s.unitDir, std::span<const UnitFile>(&unit, 1), r.Written)) {
        return base::Errorf("writing {}: {}", path, err);
      }
      changed = true;
    }
  }
  if (scan.packaged) stopIdle(ctx, s, r);
  if (changed) {
    if (auto err = reload(ctx, s)) return err;
  }
  return {};
}

// Enabling comes first and happens even when a server is kept, so the socket is set up for the
// next start of the user manager although it is not started now.
base::Error applySocket(const base::Context& ctx, const localSetup& s, Result& r) {
  const std::string socket(kSocketUnitName);
  auto enabled = s.sd->IsEnabled(ctx, socket);
  if (!enabled) return base::Errorf("asking the systemd user manager about {}: {}", socket, enabled.error());
  if (!*enabled) {
    s.step("systemctl --user enable " + socket);
    if (auto err = s.sd->Enable(ctx, socket)) return base::Errorf("enabling {}: {}", socket, err);
  }
  // Starting the socket while a server that a jov command started still
  // runs would take its path away from that server.
  if (r.Server == kServerKept) return {};
  if (!s.socketActive) {
    s.step("systemctl --user start " + socket);
    if (auto err = s.sd->Start(ctx, socket)) {
      return base::Errorf(
          "starting {}: {}. The units are installed and enabled; \"journalctl --user -u jov.socket\" may say what "
          "went wrong, and jov server install finishes the setup when run again",
          socket, err);
    }
  }
  r.Socket = std::string(kSocketStarted);
  return {};
}

// Returns nothing because a refusal does not fail the install: the units stay in place without
// lingering, and the reason is recorded in r.
void applyLinger(const base::Context& ctx, const localSetup& s, Result& r) {
  if (s.o.User) {
    r.Linger = std::string(kLingerSkipped);
    return;
  }
  // A failed query is no answer; enable-linger then says what holds.
  if (auto on = s.sd->Linger(ctx, s.userName); on && *on) {
    r.Linger = std::string(kLingerAlreadyOn);
    return;
  }
  s.step(s.userName.empty() ? std::string("loginctl enable-linger") : "loginctl enable-linger " + s.userName);
  if (auto err = s.sd->EnableLinger(ctx, s.userName)) {
    r.Linger = std::string(kLingerRefused);
    r.LingerReason = lingerReason(err);
    return;
  }
  r.Linger = std::string(kLingerEnabled);
}

}  // namespace

base::Error Apply(const base::Context& ctx, const Options& o, Result& r) {
  r = Result{};
  if (!o.Systemd && !base::LookPath("systemctl")) return noSystemd("jov server install");
  if (!o.Executable.empty()) {
    r.Executable = o.Executable;
  } else {
    JOV_ASSIGN_OR_RETURN(r.Executable, resolveExecutable());
  }
  JOV_ASSIGN_OR_RETURN(auto s, newLocalSetup(o));
  r.Manager = std::string(kManagerSystemdUser);
  r.UnitDir = s.unitDir;
  JOV_ASSIGN_OR_RETURN(auto scan, scanUnits(s));
  if (!scan.foreign.empty()) {
    return base::Errorf(
        "{} was not written by jov server install (it may come from home-manager, or be your own), so jov server "
        "install leaves it alone. Remove it to let jov install its units, or start your server through it. Nothing "
        "was changed",
        scan.foreign.front());
  }
  // The units must be written and reloaded before systemctl can enable the socket, and applySocket
  // reads the r.Server that applyUnits set.
  if (auto err = applyUnits(ctx, s, scan, r)) return err;
  if (auto err = applySocket(ctx, s, r)) return err;
  applyLinger(ctx, s, r);
  return {};
}

base::Error Remove(const base::Context& ctx, const Options& o, RemoveResult& r) {
  r = RemoveResult{};
  // Without systemctl the marked files are still deleted; just the disable, reload and linger
  // steps are left out.
  const bool haveSystemd = o.Systemd || base::LookPath("systemctl");
  JOV_ASSIGN_OR_RETURN(auto s, newLocalSetup(o));
  r.Manager = std::string(kManagerSystemdUser);
  JOV_ASSIGN_OR_RETURN(auto scan, scanUnits(s));
  auto lingerOn = [&] {
    if (!haveSystemd) return;
    auto on = s.sd->Linger(ctx, s.userName);
    r.LingerOn = on && *on;
  };
  // One foreign unit stops the removal altogether. With a foreign jov.service and a marked
  // jov.socket, both stay, and Kept lists the service alone.
  if (!scan.foreign.empty()) {
    // A unit the account manages itself sets up its server; disabling
    // jov.socket would stop that setup too.
    r.Kept = scan.foreign;
    lingerOn();
    return {};
  }
  // Disabling comes before deleting because systemctl reads the unit files to learn which links to
  // remove.
  if (haveSystemd && (!scan.ours.empty() || scan.packaged)) {
    s.step("systemctl --user disable --now jov.socket jov.service");
    if (auto err = s.sd->DisableNow(ctx, {std::string(kSocketUnitName), std::string(kServiceUnitName)})) {
      return base::Errorf("disabling jov.socket and jov.service: {}", err);
    }
    r.Disabled = true;
  }
  // Packaged files are not in this list, so they stay on disk.
  for (const auto& path : scan.ours) {
    if (auto err = removeFile(s, path, r.Removed)) return err;
  }
  if (haveSystemd && !r.Removed.empty()) {
    if (auto err = reload(ctx, s)) return err;
  }
  lingerOn();
  return {};
}

}  // namespace internal::install
