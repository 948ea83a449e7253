/*
 * Sets up or undoes a Jov server on another Linux machine by running commands there over ssh.
 * ApplyRemote probes the host with a small shell script, chooses between a user and a package
 * installation, fetches the installer on this side, sends it over, and then has the host's own jov
 * set up its server. RemoveRemote probes in the same way and asks that jov to uninstall. Both work
 * through the remote class, which holds the endpoint and options and echoes each ssh command to
 * the log. The results are filled in step by step, so after an error they still show how far the
 * work got.
 */
#include "internal/install/remote.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/rawjson/invoke.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/connect.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshconfig/sshconfig.h"
#include "internal/sshtunnel/command.h"
#include "sdk/apitypes/server.h"

namespace internal::install {

namespace lc = ::internal::server::lifecycle;
using namespace std::chrono_literals;

// The closing sentence holds because ApplyRemote and RemoveRemote return this error right after
// the probe, which only reads.
std::string RemoteUnsupportedError::message() const {
  const std::string os = OS.empty() ? "an operating system that did not identify itself" : OS;
  return fmt::format("{} runs {}. Setting up a Jov server over ssh works only on Linux so far. Nothing was changed",
                     Host, os);
}

// The type is written install::Result because inside this member function the bare name Result
// means the function itself. The outcome has its default values when no server setup ran on the
// host and Install is empty.
install::Result RemoteResult::Result() const {
  install::Result r;
  // A report that does not decode keeps what did.
  if (!Install.empty()) (void)base::json::Unmarshal(Install.text, r);
  return r;
}

// Uninstall stays empty when the host has no systemctl, and the defaults then stand for nothing
// having been undone.
install::RemoveResult RemoteRemoveResult::Result() const {
  install::RemoveResult r;
  if (!Uninstall.empty()) (void)base::json::Unmarshal(Uninstall.text, r);
  return r;
}

// ---------------------------------------------------------------- probe

std::string probeScript() {
  // In the systemctl test, 2>&1 stands before >/dev/null on purpose: standard error goes into e
  // and the normal output is dropped, while the reverse order would lose both. An empty e is
  // replaced by a fixed text, so no_user_manager always has a value when the test fails, and tail
  // cuts it to the single line the parser can take.
  return "printf 'os=%s\\n' \"$(uname -s)\"; "
         "printf 'uid=%s\\n' \"$(id -u)\"; "
         "printf 'user=%s\\n' \"$(id -un)\"; "
         "printf 'sudo=%s\\n' \"$(command -v sudo)\"; "
         "printf 'jov=%s\\n' \"$(command -v jov)\"; "
         "printf 'systemctl=%s\\n' \"$(command -v systemctl)\"; "
         // Containers and logins without a session have systemctl but no
         // user manager to talk to; the host's jov could set nothing up.
         "if [ -n \"$(command -v systemctl)\" ] && ! e=$(systemctl --user show-environment 2>&1 >/dev/null); then "
         "printf 'no_user_manager=%s\\n' \"$(printf '%s\\n' \"${e:-systemctl --user show-environment failed}\" | "
         "tail -n 1)\"; fi; "
         "u=\"$HOME/.local/bin/jov\"; "
         "if [ -x \"$u\" ]; then printf 'user_jov=%s\\n' \"$u\"; fi; "
         "true";
}

namespace {

constexpr size_t kMaxProbeLine = 1 << 20;

// Accepts digits alone: no sign, no space, no empty text. The limit of 18 digits keeps n at or
// below 999999999999999999, which fits in int64_t, so the multiplication cannot overflow. out is
// left untouched on failure.
bool decimalUID(std::string_view v, int64_t& out) {
  if (v.empty() || v.size() > 18) return false;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

}  // namespace

// Reads the probe's output line by line. Lines without "=", such as a login banner, and unknown
// keys are skipped, and when a key comes twice the later one counts. For "hello\nuid=1000\r\n" the
// result has UID 1000 and the other fields as they were.
HostInfo parseHostInfo(std::string_view output) {
  HostInfo info;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A line longer than a probe can print ends the reading; what came before counts.
    if (line.size() > kMaxProbeLine) break;
    // With no newline left, line already holds the rest, and the empty view ends the loop.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Splits at the first "=", so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(base::TrimSpace(line.substr(eq + 1)));
    if (key == "os") {
      info.OS = value;
    } else if (key == "uid") {
      int64_t n = -1;
      // An unreadable uid becomes -1, never 0, because 0 means root and would select the package
      // installation.
      info.UID = decimalUID(value, n) ? n : -1;
    } else if (key == "user") {
      info.User = value;
    } else if (key == "sudo") {
      info.Sudo = value;
    } else if (key == "jov") {
      info.Jov = value;
    } else if (key == "user_jov") {
      info.UserJov = value;
    } else if (key == "systemctl") {
      info.Systemctl = value;
    } else if (key == "no_user_manager") {
      info.NoUserManager = value;
    }
  }
  return info;
}

// ssh hands its words to a shell on the host. kUserExecutable goes unquoted so that shell can
// still expand it; another path is quoted to stay one word whatever characters it has.
std::string remoteExecutable(std::string_view executable) {
  if (executable == kUserExecutable) return std::string(executable);
  return sshtunnel::QuoteArg(executable);
}

base::Error installError(std::string_view host, base::Error err, std::string_view hint) {
  if (!err) return {};
  // A RemoteError means the installer ran and exited with a failure. Its output went to the log
  // while it ran, so the text points there instead of repeating it. Other errors, such as ssh not
  // starting, left no such message and are quoted in full. The hint is added to the first kind
  // only.
  if (const auto* re = base::As<sshtunnel::RemoteError>(err)) {
    std::string tail = hint.empty() ? std::string() : ". " + std::string(hint);
    return base::Errorf("the Jov installer failed on {} with exit status {}. Its message is above{}", host,
                        re->ExitCode, tail);
  }
  return base::Errorf("running the Jov installer on {}: {}", host, err);
}

namespace {

// The first "Error: " line of the remote standard error, else the remote
// error's own text.
std::string firstErrorLine(const sshtunnel::RemoteError& re) {
  for (const std::string& l : re.Stderr) {
    // Drops the seven characters of "Error: ", so "Error: no such unit" becomes "no such unit" and
    // can be placed inside a longer message.
    if (l.starts_with("Error: ")) return l.substr(7);
  }
  return re.message();
}

// Collects a command's standard output.
class captureWriter final : public base::Writer {
 public:
  base::IOResult Write(std::string_view data) override {
    buf.append(data);
    return {data.size(), {}};
  }
  std::string buf;
};

// Discards what a run without Log writes.
class discardWriter final : public base::Writer {
 public:
  // Reports the full size as written, since a smaller count would look like a short write to the
  // caller.
  base::IOResult Write(std::string_view data) override { return {data.size(), {}}; }
};

// How one ssh command is connected. The underscores in stdin_ and stdout_ are needed because stdin
// and stdout are macros in the C library.
struct runSpec {
  base::Reader* stdin_ = nullptr;
  std::string source;  // the local name of what stdin carries, for the echo
  base::Writer* stdout_ = nullptr;  // nullptr: Log
  bool terminal = false;            // run on the local terminal when there is one
};

class remote {
 public:
  lc::Endpoint endpoint;
  std::string host;
  RemoteOptions opts;

  // Turns the text into a remote or refuses it, before any connection is made.
  static base::Result<remote> make(std::string_view text, const RemoteOptions& o) {
    JOV_ASSIGN_OR_RETURN(lc::Endpoint e, lc::ParseEndpoint(text));
    if (!e.IsSSH()) return base::Unexpected(base::Errorf("{} is not an ssh:// endpoint", text));
    if (!e.Address().empty()) {
      return base::Unexpected(base::Errorf(
          "{} names a socket path. jov server install always sets up the account's own server at its usual socket, "
          "so leave the path out",
          text));
    }
    remote r;
    r.host = e.SSHDestination();
    if (r.host.starts_with("ssh://")) r.host.erase(0, 6);
    r.endpoint = std::move(e);
    r.opts = o;
    return r;
  }

  // The fallback is a member, so the returned reference stays valid as long as this object does.
  base::Writer& log() { return opts.Log ? *opts.Log : discard_; }
  void logLine(std::string_view line) { (void)base::WriteString(log(), std::string(line) + "\n"); }

  // Logs the command before building it, so the echo is there even when building or running it
  // fails. The words appear as they are sent, quoting included.
  base::Result<sshtunnel::Command> command(const std::vector<std::string>& words, std::string_view source) {
    std::string echo = "+ ssh " + host;
    for (const std::string& w : words) echo += " " + w;
    if (!source.empty()) echo += " < " + std::string(source);
    logLine(echo);
    return lc::SSHCommand(words, endpoint);
  }

  // For short commands whose output is needed as a value; nothing is attached to standard input
  // here.
  base::Result<std::string> output(const base::Context& ctx, const std::vector<std::string>& words) {
    JOV_ASSIGN_OR_RETURN(sshtunnel::Command c, command(words, ""));
    return c.Output(ctx);
  }

  // Runs a command with its streams attached. Standard error always goes to the log, and standard
  // output does too unless spec names a writer.
  base::Error run(const base::Context& ctx, const std::vector<std::string>& words, const runSpec& spec) {
    JOV_ASSIGN_OR_RETURN(sshtunnel::Command c, command(words, spec.source));
    sshtunnel::RunIO io;
    io.Stdin = spec.stdin_;
    io.Stdout = spec.stdout_ ? spec.stdout_ : &log();
    io.Stderr = &log();
    // The terminal is used only when the command asks for it, the caller has one, and standard
    // input is not already carrying data, because both would need the same stream.
    if (spec.terminal && opts.Terminal != nullptr && spec.stdin_ == nullptr) {
      io.Stdin = opts.Terminal;
      io.TTY = true;
    }
    return c.Run(ctx, io);
  }

  // Gives an empty error for yes. Without an Ask function the answer is no, so a caller that
  // cannot ask does not change the host by accident. A failure while asking is passed on as it is.
  base::Error confirm(std::string_view question) {
    if (!opts.Ask) return base::Error(ErrAnswerNo);
    auto yes = opts.Ask(question);
    if (!yes) return yes.error();
    if (!*yes) return base::Error(ErrAnswerNo);
    return {};
  }

  base::Result<HostInfo> hostInfo(const base::Context& ctx) {
    // The script is quoted into one word because the login shell on the host parses the line
    // first; sh -c then runs it with sh whatever that login shell is.
    auto out = output(ctx, {"sh", "-c", sshtunnel::QuoteArg(probeScript())});
    if (!out) return base::Unexpected(base::Errorf("checking {}: {}", host, out.error()));
    return parseHostInfo(*out);
  }

  // Sends the local file to a fresh temporary file on the host; its path.
  base::Result<std::string> copyFile(const base::Context& ctx, const std::string& path, std::string_view source) {
    // Opened before ssh starts, so an unreadable local file fails without creating anything on the
    // host.
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return base::Unexpected(base::Errorf("opening {}: {}", path, base::Errno(errno)));
    base::FdReader in(fd.get());
    captureWriter out;
    // A copy that fails midway (the host's disk full) removes itself: its
    // path never reaches here, so nothing else could.
    base::Error err = run(ctx,
                          {"sh", "-c",
                           sshtunnel::QuoteArg(
                               "f=$(mktemp) && cat >\"$f\" && printf \"%s\\n\" \"$f\" || { rm -f \"$f\"; exit 1; }")},
                          runSpec{.stdin_ = &in, .source = std::string(source), .stdout_ = &out});
    if (err) return base::Unexpected(base::Errorf("copying {} to {}: {}", source, host, err));
    // The path is used in later commands, so anything but one absolute path is refused.
    // "hello\n/tmp/x" fails because it does not start with "/", and "/tmp/a\n/tmp/b" because of
    // the newline inside. Trimming has already removed the newline that printf adds.
    std::string remotePath(base::TrimSpace(out.buf));
    if (!remotePath.starts_with('/') || remotePath.find('\n') != std::string::npos ||
        remotePath.find('\0') != std::string::npos) {
      return base::Unexpected(
          base::Errorf("copying {} to {}: mktemp printed {} instead of a path", source, host, base::Quote(out.buf)));
    }
    return remotePath;
  }

  // Removes a remote temporary file, also after an interrupt, but never
  // waits on a hung ssh for long.
  void remove(const base::Context& ctx, const std::string& path) {
    auto [rctx, stop] = base::WithTimeout(base::WithoutCancel(ctx), 10s);
    auto out = output(rctx, {"rm", "-f", sshtunnel::QuoteArg(path)});
    stop();
    // A leftover file is reported but does not turn a finished installation into a failure.
    if (!out) logLine(fmt::format("warning: could not remove {} on {}: {}", path, host, out.error()));
  }

  // Runs "executable server subcommand --json" and gives the object it printed.
  base::Result<std::string> serverCommand(const base::Context& ctx, std::string_view executable,
                                          std::string_view subcommand) {
    captureWriter out;
    base::Error err = run(ctx, {remoteExecutable(executable), "server", std::string(subcommand), "--json"},
                          runSpec{.stdout_ = &out});
    if (err) {
      // The host's jov explains itself on standard error, so its message replaces the exit status.
      // Callers put it in a sentence of their own.
      if (const auto* re = base::As<sshtunnel::RemoteError>(err)) return base::Unexpected(base::New(firstErrorLine(*re)));
      return base::Unexpected(std::move(err));
    }
    std::string text(base::TrimSpace(out.buf));
    // Decoded only to make sure the output is a JSON object. The object is dropped and the text
    // returned, so fields unknown on this side are kept.
    std::map<std::string, base::json::Raw> object;
    if (base::Error decodeErr = base::json::Unmarshal(text, object)) return base::Unexpected(base::Errorf("reading what jov server {} printed: {}", subcommand, decodeErr));
    return text;
  }

  // The piece of the question after the host name, hence the leading comma and no closing mark. A
  // working user manager takes precedence over Autostart, matching the branches at the end of
  // ApplyRemote.
  std::string installSuffix(const HostInfo& info) const {
    if (info.SystemdUser()) return ", and set up your server there to start at boot";
    if (opts.Autostart) return ", and start your server there";
    return "";
  }

  // The installer's own flags after the form's: the channel, and the
  // package host this side fetched the installer from, so the release
  // comes from there as well.
  void installerFlags(std::vector<std::string>& words) const {
    if (!opts.Channel.empty()) {
      words.push_back("--channel");
      words.push_back(sshtunnel::QuoteArg(opts.Channel));
    }
    if (const std::string packageHost = PackageHostSetting(); !packageHost.empty()) {
      words.push_back("--package-host");
      words.push_back(sshtunnel::QuoteArg(packageHost));
    }
  }

  // Sends the script as the standard input of a remote sh, so no file is left on the host. That
  // also means the script cannot read from the terminal.
  base::Error installUser(const base::Context& ctx, const HostInfo& info, const std::string& script,
                          std::string_view address) {
    if (base::Error err = confirm(fmt::format("Install Jov in ~/.local/bin on {}{}?", host, installSuffix(info)))) {
      return err;
    }
    // The "--" ends sh's own options, so --user and the flags after it reach the script as its
    // arguments.
    std::vector<std::string> words = {"sh", "-s", "--", "--user"};
    installerFlags(words);
    // sh -s runs each command as it arrives: a stream cut short on the way
    // (ssh killed, the link dropped) would leave the host running the part
    // of the installer that got there. Inside one brace group sh must read
    // all of it before it runs any, and a cut one is a syntax error.
    const std::string whole = "{\n" + script + "\n}\n";
    base::StringReader in(whole);
    base::Error err = run(ctx, words, runSpec{.stdin_ = &in, .source = std::string(address)});
    return installError(
        host, std::move(err),
        fmt::format("If {0} cannot download Jov, download the release archive for it on a machine that can, copy the "
                    "archive to {0}, and run the installer there with --user --tarball-file ARCHIVE",
                    host));
  }

  // Copies the script to a file on the host and runs it from there, in contrast to installUser:
  // standard input must be free for the terminal, so that sudo can ask for a password.
  base::Error installPackage(const base::Context& ctx, const HostInfo& info, const std::string& script,
                             std::string_view address) {
    // A root login installs for the whole machine even without --package,
    // which the person may not expect.
    const std::string question =
        info.UID == 0
            ? fmt::format("You log in to {0} as root, and a root login always installs Jov for the whole machine. "
                          "Install the Jov package ({1}) on {0} as root{2}?",
                          host, kPackageExecutable, installSuffix(info))
            : fmt::format("Install the Jov package ({}) for the whole machine on {} through sudo{}?", kPackageExecutable,
                          host, installSuffix(info));
    if (base::Error err = confirm(question)) return err;
    std::string tmpl = tempDir() + "/jov-install-XXXXXX.sh";
    // The 3 is the length of the ".sh" that follows the X characters. mkstemps writes the chosen
    // name into tmpl, so local is taken from it afterwards.
    int fd = ::mkstemps(tmpl.data(), 3);
    if (fd < 0) return base::Errorf("creating a temporary file in {}: {}", tempDir(), base::Errno(errno));
    const std::string local = tmpl;
    // Deletes the local file on every way out from here on, including a failed write or copy.
    struct unlinkLocal {
      std::string path;
      ~unlinkLocal() { ::unlink(path.c_str()); }
    } localGuard{local};
    {
      base::FdWriter w(fd);
      base::Error werr = base::WriteString(w, script);
      // close can be the first to report that data did not reach the disk. An earlier write error
      // is kept, since it is closer to the cause.
      if (::close(fd) != 0 && !werr) werr = base::Errorf("closing {}: {}", local, base::Errno(errno));
      if (werr) return werr;
    }
    // The writer's block has ended and the file is closed, so the copy reads the complete script.
    auto remotePath = copyFile(ctx, local, address);
    if (!remotePath) return remotePath.error();
    std::vector<std::string> words = {"sh", sshtunnel::QuoteArg(*remotePath)};
    installerFlags(words);
    base::Error err = run(ctx, words, runSpec{.terminal = true});
    // Runs whether the installer succeeded or not, and before err is looked at, so a failed
    // installation does not leave the script behind.
    remove(ctx, *remotePath);  // before the local copy goes, with the guard
    return installError(host, std::move(err), "");
  }

  // Connects the way a client would and records which server answered. By now Jov is installed, so
  // a failure here becomes a warning and not an error.
  void checkServer(const base::Context& ctx, bool autostart, RemoteResult& result) {
    logLine(fmt::format("+ jov -S {} server status", endpoint.SSHDestination()));
    // One limit of 30 seconds covers both connecting and the status request; stop is called on
    // each way out to release the timer.
    auto [cctx, stop] = base::WithTimeout(ctx, 30s);
    lc::Config cfg;
    cfg.Server = endpoint.SSHDestination();
    cfg.Autostart = autostart;
    auto conn = lc::Connect(cctx, cfg);
    if (!conn) {
      stop();
      result.Warnings.push_back(fmt::format("could not reach the server on {} through ssh: {}", host, conn.error()));
      return;
    }
    auto status = rawjson::Invoke<sdk::apitypes::ServerStatusOutput>(cctx, *conn->Control, "server.status");
    if (!status) {
      result.Warnings.push_back(fmt::format("the server on {} did not report its status: {}", host, status.error()));
    } else {
      result.Server = RemoteServer{status->value.HostID};
    }
    (void)conn->Close();
    stop();
  }

 private:
  // An empty TMPDIR counts as unset; otherwise the file would be created directly under "/".
  static std::string tempDir() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
  }
  discardWriter discard_;
};

// Ignores case, so the "Linux" that uname prints matches.
bool isLinux(std::string_view os) { return base::EqualFoldASCII(os, "linux"); }

}  // namespace

// The order keeps refusals cheap: what can be ruled out from the probe is checked first, then the
// installer is fetched, and only after the person agrees does anything change on the host.
base::Error ApplyRemote(const base::Context& ctx, std::string_view endpoint, const RemoteOptions& options,
                        RemoteResult& result) {
  JOV_ASSIGN_OR_RETURN(remote r, remote::make(endpoint, options));
  result.Host = r.host;
  JOV_ASSIGN_OR_RETURN(HostInfo info, r.hostInfo(ctx));
  result.HostInfo = info;
  // Set before the checks, so a result returned with an error still names a method and an
  // executable. The package choice below overwrites both.
  result.Method = std::string(kMethodUser);
  result.Executable = std::string(kUserExecutable);
  if (!isLinux(info.OS)) return base::MakeError<RemoteUnsupportedError>(r.host, info.OS);
  // A root login gets the package even without being asked for it. An unknown uid is -1 and does
  // not count as root.
  if (options.Package || info.UID == 0) {
    result.Method = std::string(kMethodPackage);
    result.Executable = std::string(kPackageExecutable);
  }
  if (result.Method == kMethodPackage && info.UID != 0 && info.Sudo.empty()) {
    return base::Errorf(
        "installing the Jov package on {0} needs sudo, and {0} does not have it. Log in as root, or leave out "
        "--package to install Jov for your account alone",
        r.host);
  }
  // Compares with the jov that the host's PATH finds. A jov at another path does not stop a user
  // installation.
  if (result.Method == kMethodUser && info.Jov == kPackageExecutable) {
    return base::Errorf(
        "{} already has the Jov package ({}). Pass --package to update it and set up your server with it, or remove "
        "the package first to install Jov in ~/.local/bin instead",
        r.host, kPackageExecutable);
  }
  const std::string address = options.ScriptURL.empty() ? DefaultScriptURL() : options.ScriptURL;
  auto fetched = FetchScript(ctx, options.HTTPClient, address);
  if (!fetched) {
    // The advice below fits a failed download alone; another error is returned unchanged.
    if (base::As<InstallerDownloadError>(fetched.error()) == nullptr) return fetched.error();
    // Nothing on the host has changed yet, and there are two ways on
    // without this package host.
    return base::Errorf(
        "{}. To download it from another package host, set JOV_PACKAGE_HOST to that host. Or download the release "
        "archive for {} and its installer, install.sh, on a machine that can, copy both to {}, and run the installer "
        "there with --user --tarball-file ARCHIVE",
        fetched.error(), r.host, r.host);
  }
  std::string script = std::move(*fetched);
  if (result.Method == kMethodPackage) {
    // Returned before any server setup, so that step runs only with a jov that was just installed.
    // A refusal at the question leaves through here too.
    if (base::Error err = r.installPackage(ctx, info, script, address)) return err;
  } else {
    if (base::Error err = r.installUser(ctx, info, script, address)) return err;
  }
  if (info.SystemdUser()) {
    auto printed = r.serverCommand(ctx, result.Executable, "install");
    if (!printed) {
      // The host's jov says nothing was changed, which is true of systemd
      // alone: jov itself is in place by now.
      return base::Errorf("setting up the server on {0}: {1}. Jov itself is installed on {0}, as {2}", r.host,
                          printed.error(), result.Executable);
    }
    // Stored as the host printed it and decoded later by RemoteResult::Result.
    result.Install = base::json::Raw{std::move(*printed)};
    // Autostart is passed as false here, since the server was just handed to the host's systemd.
    // In the other branch the caller's option decides.
    r.checkServer(ctx, false, result);
  } else {
    // Quoted by the same rule as in remoteExecutable, because the person will paste this command
    // and the host's shell will parse it.
    const std::string exe = result.Executable == kUserExecutable ? result.Executable
                                                                  : sshtunnel::QuoteArg(result.Executable);
    // Begins in the middle of a sentence, as both warnings below place it after a comma.
    const std::string onDemand = fmt::format(
        "so nothing starts the server at boot. Connecting with jov -S {1} starts one that runs until the host "
        "restarts, and so does: ssh {2} {3} server start",
        r.host, r.endpoint.SSHDestination(), sshconfig::DestinationCommandLine(r.endpoint.SSHDestination()), exe);
    // A missing systemctl and a user manager that does not answer get different texts, because the
    // second can be put right later and the command run again. NoUserManager then holds the reason
    // the probe captured.
    if (info.Systemctl.empty()) {
      result.Warnings.push_back(fmt::format("{} has no systemd, {}", r.host, onDemand));
    } else {
      result.Warnings.push_back(fmt::format(
          "{0} has systemd, but systemctl --user reaches no user manager for your account there ({1}), {2}. Once "
          "systemctl --user works there, run jov server install again to start the server at boot",
          r.host, info.NoUserManager, onDemand));
    }
    r.checkServer(ctx, options.Autostart, result);
  }
  return {};
}

// Undoes the server setup using whichever jov the host has. Success with an empty Uninstall means
// there was no systemd to undo anything in.
base::Error RemoveRemote(const base::Context& ctx, std::string_view endpoint, const RemoteOptions& options,
                         RemoteRemoveResult& result) {
  JOV_ASSIGN_OR_RETURN(remote r, remote::make(endpoint, options));
  result.Host = r.host;
  JOV_ASSIGN_OR_RETURN(HostInfo info, r.hostInfo(ctx));
  result.HostInfo = info;
  if (!isLinux(info.OS)) return base::MakeError<RemoteUnsupportedError>(r.host, info.OS);
  // The copy in the account's own directory is preferred to the one on PATH. The probe finds it by
  // its full path, so it counts even when PATH does not include that directory.
  if (!info.UserJov.empty()) {
    result.Executable = std::string(kUserExecutable);
  } else if (!info.Jov.empty()) {
    result.Executable = info.Jov;
  } else {
    return base::Errorf("{} does not have jov, so there is no server setup to undo", r.host);
  }
  // Comes before the question, so nobody is asked to confirm stopping a server when nothing would
  // be done.
  if (info.Systemctl.empty()) return {};
  if (base::Error err = r.confirm(fmt::format(
          "Stop your server on {}, and stop starting it on its own? Every program running in its sessions ends.",
          r.host))) {
    return err;
  }
  auto printed = r.serverCommand(ctx, result.Executable, "uninstall");
  // Executable is already set, so the result still tells which jov was asked when the uninstall
  // fails.
  if (!printed) return base::Errorf("undoing the server setup on {}: {}", r.host, printed.error());
  result.Uninstall = base::json::Raw{std::move(*printed)};
  return {};
}

}  // namespace internal::install
