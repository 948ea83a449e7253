// `jov terminfo show` and `jov terminfo host`: the entry's source, and
// putting the entry on other machines over ssh with a record of each, so
// that the guard lets those hosts have xterm-jov.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <thread>

#include "base/exec/exec.h"
#include "base/fs/files.h"
#include "base/json/compact.h"
#include "base/json/json.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/terminfo.h"
#include "internal/executil/executil.h"

namespace internal::cli {

namespace {

using command::Command;

// The last thing kRemoteInstall echoes, once mkdir and tic have both succeeded.
// installEntryOverSSH searches ssh's output for it, so the two strings have to stay identical.
constexpr std::string_view kInstalledMarker = "jov-terminfo-installed";

// Compiles the entry into the remote account's ~/.terminfo; tic's own
// messages go to standard error only when it fails.
constexpr std::string_view kRemoteInstall =
    "sh -c 'mkdir -p \"$HOME/.terminfo\" || exit; out=$(tic -x -o \"$HOME/.terminfo\" - 2>&1) || { status=$?; printf "
    "\"%s\\n\" \"$out\" >&2; exit $status; }; echo jov-terminfo-installed'";

// The object `host ls --json` prints. Hosts stays unset when nothing is recorded, instead of
// holding an empty list.
struct terminfoHostsJSONOutput {
  std::string File;
  std::optional<std::vector<std::string>> Hosts;
  JOV_JSON_FIELDS(field(&terminfoHostsJSONOutput::File, "file"), field(&terminfoHostsJSONOutput::Hosts, "hosts"))
};

// Commands return this result as their own, so a failed write ends the command with status 1, and
// a successful one has to come back as no error.
base::Error terminfoWriteOut(Command& cmd, std::string_view text) {
  return withExitStatus(1, base::WriteString(cmd.Out(), text));
}

// Runs "ssh" from PATH with in fed to it through a socket, so that a
// program that stops reading never blocks or signals this one.
base::Error runSSH(const base::Context& ctx, const std::vector<std::string>& args, base::Reader* in, base::Writer* out,
                   base::Writer* err) {
  // The input is read whole before the socket exists, so a reader that fails returns here with no
  // descriptor to close and no ssh started.
  std::string input;
  if (in != nullptr) {
    auto all = base::ReadAll(*in);
    if (!all) return all.error();
    input = std::move(*all);
  }
  int sv[2];
  // SOCK_CLOEXEC keeps sv[0] out of the child. If ssh inherited a copy of it, the feeder's close
  // would not be the last one and ssh would never see the end of its input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Errorf("creating ssh's standard input: {}", base::MakeError<base::ErrnoError>(errno));
  }
  base::Cmd cmd = base::Command("ssh", args);
  cmd.stdin_ = base::Stream::FromFd(sv[1]);
  // A failed write to out or err is dropped on purpose: ssh's output keeps being drained and the
  // run is judged by its exit status. Unlike in, both pointers must be non-null.
  cmd.stdout_ = base::Stream::Writer([out](std::string_view b) { (void)out->Write(b); });
  cmd.stderr_ = base::Stream::Writer([err](std::string_view b) { (void)err->Write(b); });
  // The feeder needs its own thread because send blocks once the socket buffer is full, while Run
  // below has to be running for ssh to read from it. The thread owns its copy of the input and
  // closes sv[0] when done, which is how tic on the far side learns that the source is complete.
  std::thread feeder([fd = sv[0], input = std::move(input)] {
    size_t done = 0;
    while (done < input.size()) {
      // send may take only part of the data: of 3000 bytes it may accept 2048, and the next round
      // sends the remaining 952. MSG_NOSIGNAL turns a closed peer into an EPIPE error, where the
      // default would be a SIGPIPE that kills this process.
      const ssize_t n = ::send(fd, input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // Any failure but an interrupted call means ssh has stopped reading. The rest of the input
      // is dropped without an error, since ssh's own exit status tells what happened.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  // sv[1] stays open in this process until Run has returned, because the child's standard input is
  // made from it.
  base::Error result = executil::Run(ctx, cmd);
  ::close(sv[1]);
  // ssh is gone, so nothing reads the socket any more: the feeder ends.
  ::shutdown(sv[0], SHUT_RDWR);
  // A std::thread that is still joinable when destroyed terminates the program, so the join has to
  // come before the return.
  feeder.join();
  return result;
}

// A shell exits with 127 for a command it cannot find. kRemoteInstall passes tic's status on, and
// ssh exits with the remote command's status, so a missing tic arrives here as 127.
bool isCommandNotFound(const base::Error& err) {
  const auto* exit = base::As<base::ExitError>(err);
  return exit != nullptr && exit->Code() == 127;
}

// ssh keeps the first value it gets for an -o option, so the two Control settings stand before the
// user's options and win over them. This gives the install a connection of its own, not a shared
// master. With options -p 2222 the list is -T, the two settings, -p, 2222, the destination, then
// the remote command.
std::vector<std::string> sshInstallArgs(const std::vector<std::string>& options, const std::string& destination) {
  std::vector<std::string> args = {"-T", "-o", "ControlMaster=no", "-o", "ControlPath=none"};
  args.insert(args.end(), options.begin(), options.end());
  for (std::string& w : sshconfig::DestinationArgs(destination)) args.push_back(std::move(w));
  // The remote command goes in as a single argument, which ssh hands to the account's login shell.
  // Its sh -c wrapper keeps the script working when that shell is not a POSIX one.
  args.emplace_back(kRemoteInstall);
  return args;
}

base::Result<std::pair<std::string, std::vector<std::string>>> splitSSHArgs(const Command& cmd,
                                                                            const command::Args& args) {
  // The number of arguments typed before "--", negative when there was none. "web1 -- -p 2222"
  // gives 1 and splits into web1 and {-p, 2222}. "web1 web2" has no dash, counts as 2 and is
  // refused, and so is "-- web1", which counts as 0.
  int before = cmd.ArgsLenAtDash();
  if (before < 0) before = static_cast<int>(args.size());
  if (before != 1) {
    return base::Unexpected(withExitStatus(
        2, base::Errorf("expected one destination, got {}. Put ssh's own options after --, as in \"jov terminfo host "
                        "install {} -- -p 2222\"",
                        before, args.empty() ? std::string() : args[0])));
  }
  // Exactly one argument precedes the dash here, so args[0] exists and everything after it belongs
  // to ssh.
  return std::pair{args[0], std::vector<std::string>(args.begin() + 1, args.end())};
}

// The claim that nothing was recorded holds because run() returns on an install error before it
// reaches recordInstalledHost.
base::Error noTicError(const std::string& destination) {
  return withExitStatus(
      1, base::Errorf("{} has no tic, so the entry cannot be compiled there. Install ncurses (ncurses-bin on Debian "
                      "and Ubuntu, ncurses on Fedora and RHEL) and try again. Nothing was recorded, so sessions to "
                      "that host keep TERM={}, which is safe",
                      destination, terminfo::kFallbackTerm));
}

// One run of `host install`. It keeps references to the App and the Command, so it must not
// outlive the call that made it. prober_ is null when there is no ssh client to ask, and the
// methods check for that before they call resolve().
class hostInstall {
 public:
  hostInstall(App& app, Command& cmd, sshconfig::Paths paths, sshconfig::ParsedDestination dest,
              std::vector<std::string> options)
      : app_(app), cmd_(cmd), paths_(std::move(paths)), dest_(std::move(dest)), options_(std::move(options)),
        prober_(app.sshProbe()) {}

  // The order matters: a host is recorded only after the entry is on it, since a record makes the
  // guard let xterm-jov through. The check comes last because it has to see the new record.
  base::Error run() {
    if (base::Error err = installEntryOverSSH()) return err;
    if (base::Error err = recordInstalledHost()) return err;
    return reportInstallGuard();
  }

 private:
  base::Error installEntryOverSSH() {
    base::StringReader source{std::string(terminfo::Source())};
    base::BufferWriter out;
    const std::vector<std::string> args = sshInstallArgs(options_, dest_.Raw);
    // sshRunner, when the App has one, takes the place of the real ssh and gets the same arguments
    // and streams. Standard output is captured for the marker, while standard error goes straight
    // to the user.
    base::Error err = app_.sshRunner ? app_.sshRunner(cmd_.context(), args, &source, &out, &cmd_.Err())
                                     : runSSH(cmd_.context(), args, &source, &out, &cmd_.Err());
    // Tested ahead of the general error, which would otherwise report a bare exit status where the
    // advice to install ncurses is more use.
    if (err && isCommandNotFound(err)) return noTicError(dest_.Raw);
    if (err) return withExitStatus(1, base::Errorf("ssh {}: {}", dest_.Raw, err));
    // A zero exit status is not enough. An account that runs something other than the command it
    // was sent can also end with 0, and without the marker nothing shows that tic ran.
    if (out.str().find(kInstalledMarker) == std::string::npos) return noTicError(dest_.Raw);
    return terminfoWriteOut(cmd_, fmt::format("installed {} on {}\n", terminfo::kEntryName, dest_.Host));
  }

  // Asks ssh what it would do for the destination as typed, with the user's own options and TERM
  // set to the entry's name. It dereferences prober_, so the caller must have checked it for null.
  base::Result<sshconfig::Resolved> resolve() const {
    return prober_->Resolve(cmd_.context(), {.Host = dest_.Raw,
                                             .Term = std::string(terminfo::kEntryName),
                                             .ConfigFile = app_.sshConfigFile(),
                                             .Options = options_});
  }

  // Best effort: without a client, on a failed probe or without a hostname field the result is
  // empty, and just the typed name gets recorded.
  std::string resolvedHostName() const {
    if (!prober_) return {};
    auto got = resolve();
    if (!got) return {};
    auto [name, found] = got->Field("hostname");
    return found ? name : std::string();
  }

  base::Error recordInstalledHost() {
    std::vector<std::string> names = {dest_.Host};
    // With "HostName web1.lan" configured for web1, both web1 and web1.lan are recorded. A name
    // that resolves to itself is recorded once.
    if (std::string resolved = resolvedHostName(); !resolved.empty() && resolved != dest_.Host) {
      names.push_back(std::move(resolved));
    }
    std::string text;
    for (const std::string& name : names) {
      sshconfig::ChangeResult added = sshconfig::AddHost(paths_.HostsFile(), name);
      // A record whose guard refresh failed is still written, and said so.
      if (added.changed) text += fmt::format("recorded {} in {}\n", name, paths_.HostsFile());
      // The lines gathered so far are printed before the error is returned, so the user learns
      // which records were made. Names after the failed one are not tried.
      if (added.err) {
        (void)terminfoWriteOut(cmd_, text);
        return withExitStatus(1, added.err);
      }
      if (!added.changed) text += fmt::format("{} was already recorded in {}\n", name, paths_.HostsFile());
    }
    // Two names mean that HostName rewrote the typed one, and the line explains why a second
    // record appeared.
    if (names.size() == 2) {
      text += "the second spelling is the one a guard included after your own Host blocks compares against\n";
    }
    text += "other spellings of this machine are still downgraded; install to each one you use\n";
    // A missing guard does not fail the command. The record stays and takes effect once setup has
    // written the guard.
    if (::access(paths_.GuardFile().c_str(), F_OK) != 0) {
      text += fmt::format(
          "this account has no ssh guard of its own at {}, and only that guard lets recorded hosts through. Run "
          "\"jov terminfo setup\" to write it\n",
          paths_.GuardFile());
    }
    return terminfoWriteOut(cmd_, text);
  }

  // Reads the effect back from ssh instead of trusting the record. A TERM that is still downgraded
  // is explained but leaves the exit status at 0, because the entry and the record are in place; a
  // failed probe gives status 1.
  base::Error reportInstallGuard() {
    if (!prober_) return terminfoWriteOut(cmd_, "no ssh client on PATH, so the record could not be checked\n");
    auto got = resolve();
    if (!got) return withExitStatus(1, got.error());
    if (got->DowngradesTERM()) {
      return terminfoWriteOut(cmd_,
                              fmt::format("ssh still sends TERM={} to {}. A SetEnv TERM of your own is parsed before "
                                          "Jov's guard, and ssh keeps the first one it sees. Run \"jov terminfo "
                                          "status\" to see which configuration that is\n",
                                          terminfo::kFallbackTerm, dest_.Raw));
    }
    return terminfoWriteOut(cmd_, fmt::format("verified: ssh sends TERM={} to {}\n", terminfo::kEntryName, dest_.Raw));
  }

  App& app_;
  Command& cmd_;
  sshconfig::Paths paths_;
  sshconfig::ParsedDestination dest_;
  std::vector<std::string> options_;
  std::shared_ptr<const sshconfig::Prober> prober_;
};

// Everything that can be checked locally is checked before ssh is started. A malformed destination
// ends with status 2, as wrong usage does, and other failures end with 1.
base::Error runTerminfoHostInstall(App& app, Command& cmd, const command::Args& args) {
  auto split = splitSSHArgs(cmd, args);
  if (!split) return split.error();
  auto paths = app.sshSetupPaths();
  if (!paths) return withExitStatus(1, paths.error());
  auto dest = sshconfig::ParseDestination(split->first);
  if (!dest) return withExitStatus(2, dest.error());
  return hostInstall(app, cmd, *paths, *dest, split->second).run();
}

std::unique_ptr<Command> newHostInstallCommand(App& app) {
  auto cmd = std::make_unique<Command>("install DESTINATION [-- SSH_OPTIONS...]",
                                       "Install Jov's terminfo entry on a remote host");
  cmd->long_text = fmt::format(
      "Install {0} on DESTINATION over ssh, and record the host so that ssh stops announcing {1} to it.\n\n"
      "The entry's source is piped to tic on the remote host, which compiles it into ~/.terminfo there. Nothing else "
      "on the remote host is touched, and no interactive login is started. Options after -- are passed to ssh, so "
      "\"-- -p 2222\" and a jump-host option work as usual.\n\n"
      "The entry lands in the home directory of the account you connect as, while the record is per host: another "
      "account on that host will not have the entry, and \"jov terminfo host forget\" undoes a record.\n\n"
      "What gets recorded is the name as typed, because that is what the guard compares against. When your ssh "
      "configuration rewrites it with HostName, that name is recorded as well, because a guard included after your "
      "Host blocks sees the rewritten one. Other names of the same machine keep the old terminal type until the "
      "entry is installed to them too.",
      terminfo::kEntryName, terminfo::kFallbackTerm);
  // The options after "--" count as arguments too, so this can only demand a minimum. splitSSHArgs
  // enforces the single destination.
  cmd->args = command::MinimumNArgs(1);
  // The App is captured by reference, here and in the other commands, so it has to outlive the
  // command tree.
  cmd->run = [&app](Command& self, const command::Args& args) { return runTerminfoHostInstall(app, self, args); };
  return cmd;
}

std::unique_ptr<Command> newHostForgetCommand(App& app) {
  auto cmd = std::make_unique<Command>("forget HOST", "Forget that a host has Jov's terminfo entry");
  cmd->long_text = fmt::format(
      "Remove HOST from the hosts file, so that ssh goes back to announcing {} to it.\n\nUse this when the entry is "
      "gone from that host, or when you connect to it as an account that does not have it.\n\nHOST is the spelling "
      "that was recorded, in any case. Run \"jov terminfo host ls\" to see them.",
      terminfo::kFallbackTerm);
  cmd->args = command::ExactArgs(1);
  cmd->run = [&app](Command& self, const command::Args& args) -> base::Error {
    auto paths = app.sshSetupPaths();
    if (!paths) return withExitStatus(1, paths.error());
    sshconfig::ChangeResult removed = sshconfig::RemoveHost(paths->HostsFile(), args[0]);
    if (removed.err) return withExitStatus(1, removed.err);
    // Forgetting a host that was not recorded is reported but is no error, so the command can be
    // repeated.
    if (removed.changed) return terminfoWriteOut(self, fmt::format("forgot {}\n", args[0]));
    return terminfoWriteOut(self, fmt::format("{} was not recorded in {}\n", args[0], paths->HostsFile()));
  };
  return cmd;
}

std::unique_ptr<Command> newHostListCommand(App& app) {
  auto cmd = std::make_unique<Command>("ls", "List the hosts recorded as having Jov's terminfo entry");
  cmd->aliases = {"list"};
  cmd->long_text =
      "List the hosts recorded as having Jov's terminfo entry, one per line, in the order they were added.\n\nEach "
      "line is compared, as a whole and ignoring case, against the destination as ssh resolves it. One machine can "
      "appear under more than one spelling, and each spelling is its own record.";
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  // The option table gets a raw pointer to this flag. The shared pointer captured by run keeps the
  // flag alive for as long as the command can run.
  auto json = std::make_shared<bool>(false);
  cmd->Options().Bool(json.get(), "json", 0, false, "output the list as JSON");
  cmd->run = [&app, json](Command& self, const command::Args&) -> base::Error {
    auto paths = app.sshSetupPaths();
    if (!paths) return withExitStatus(1, paths.error());
    auto hosts = sshconfig::ReadHosts(paths->HostsFile());
    if (!hosts) return withExitStatus(1, hosts.error());
    if (*json) {
      terminfoHostsJSONOutput o{paths->HostsFile(), std::nullopt};
      if (!hosts->empty()) o.Hosts = *hosts;
      auto compact = base::json::Marshal(o);
      if (!compact) return withExitStatus(1, compact.error());
      auto text = base::json::Indent(*compact, "", "  ");
      if (!text) return withExitStatus(1, text.error());
      return terminfoWriteOut(self, *text + "\n");
    }
    // The sentence for an empty list belongs to the text form. The JSON form has returned by now,
    // so a program reading it does not meet prose.
    if (hosts->empty()) return terminfoWriteOut(self, fmt::format("no hosts are recorded in {}\n", paths->HostsFile()));
    std::string text;
    for (const std::string& h : *hosts) text += h + "\n";
    return terminfoWriteOut(self, text);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newTerminfoShowCommand() {
  auto cmd = std::make_unique<Command>("show", "Print the terminfo source");
  cmd->long_text = "Print the terminfo source.\n\nCompile it on another machine with: jov terminfo show | tic -x -";
  cmd->args = command::NoArgs();
  // The source goes out exactly as installEntryOverSSH sends it to tic, with nothing added, so the
  // output can be piped straight into tic.
  cmd->run = [](Command& self, const command::Args&) { return terminfoWriteOut(self, terminfo::Source()); };
  return cmd;
}

std::unique_ptr<Command> newTerminfoHostCommand(App& app) {
  auto cmd = std::make_unique<Command>("host [command]", "Install Jov's terminfo entry on other machines");
  cmd->long_text = fmt::format(
      "Install {} on a remote host and record that it is there, so that ssh stops announcing {} to it.\n\nA record "
      "is compared, as a whole and ignoring case, against the destination as ssh resolves it, so one machine can be "
      "recorded under more than one spelling. Only this account's own guard, written by \"jov terminfo setup\", lets "
      "recorded hosts through.",
      terminfo::kEntryName, terminfo::kFallbackTerm);
  cmd->args = command::NoArgs();
  // The group does nothing by itself: without a subcommand it prints its help.
  cmd->run = [](Command& self, const command::Args&) { return self.ShowHelp(); };
  cmd->add_children = [&app](Command& self) {
    self.Add(newHostInstallCommand(app));
    self.Add(newHostForgetCommand(app));
    self.Add(newHostListCommand(app));
  };
  return cmd;
}

}  // namespace internal::cli
