#include "internal/cli/server_install.h"

#include <memory>
#include <string_view>

#include "base/text/format.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/server_install_ssh.h"
#include "internal/install/args.h"
#include "internal/install/local.h"
#include "internal/install/report.h"

namespace internal::cli {

namespace {

// The help spells out what --user, --package and --yes do, so a change to those flags or to the
// steps behind them has to be carried over here by hand.
constexpr std::string_view kServerInstallLong =
    "Install a Jov server, locally or remotely.\n\n"
    "Installing on this machine works on Linux with systemd and on Windows; installing on another machine works on "
    "Linux hosts with systemd. On other systems, follow the installation instructions in Jov's documentation.\n\n"
    "On Linux, the command writes the jov.socket and jov.service user units, enables jov.socket and turns on "
    "lingering for your account when it can, so your server starts at boot and keeps running while you are logged "
    "out, without root. With --user, the server starts when you log in and stops when you log out.\n\n"
    "On Windows, the command creates a Windows Service that runs your server as your account from boot, also while "
    "nobody is signed in. That needs administrator rights and your Windows password, which Windows keeps with the "
    "service; Jov does not keep it. With --user, no administrator rights are needed: the server starts when you "
    "sign in, through a value under your account's registry key.\n\n"
    "Running the command again is safe: it may replace the earlier setup, also one that the package installer "
    "made.\n\n"
    "With an ssh:// endpoint, the command sets up a server on that machine. It installs Jov there in ~/.local/bin "
    "for your account alone, or with --package the Jov package for the whole machine (/usr/bin/jov), through sudo. "
    "A login as root always installs the package for the whole machine, also without --package. The installer and "
    "the release come from the package host that JOV_PACKAGE_HOST names, when it is set. The command prints each "
    "command before it runs it and asks first; --yes answers yes to every question.";

constexpr std::string_view kServerUninstallLong =
    "Undo \"jov server install\".\n\n"
    "On Linux, the command disables and stops jov.socket and jov.service, and removes the copies that jov server "
    "install wrote to ~/.config/systemd/user. That ends every program running in the server's sessions. Units that "
    "a package installed stay in place, disabled. When ~/.config/systemd/user holds a jov.service or jov.socket "
    "that jov did not write, such as one from the home-manager module, nothing is disabled or removed. Lingering "
    "stays on; \"loginctl disable-linger\" turns it off.\n\n"
    "On Windows, the command stops and deletes the Windows Service that jov server install created, which ends every "
    "program running in its sessions, and unregisters the \"Jov Server\" source of the Event Log unless another "
    "account's service still uses it. That needs a terminal started with \"Run as administrator\". Your account "
    "keeps the right to log on as a service. The command also deletes the \"Jov Server\" value that jov server "
    "install --user added under HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run, which needs no "
    "administrator rights; a server that value started keeps running until \"jov server stop\".\n\n"
    "--user is accepted so that both commands take the same flags; it changes nothing.\n\n"
    "With an ssh:// endpoint, the command runs \"jov server uninstall\" on that machine after asking. jov stays "
    "installed there and the machine stays in your hosts; the command says how to remove each.";

// One struct serves both commands. Uninstall registers only --user, --json and --yes, so the other
// fields keep their defaults there.
struct serverInstallOptions {
  bool user = false;
  bool jsonOutput = false;
  bool pkg = false;
  std::string channel;
  std::string label;
  bool yes = false;
  std::vector<std::string> serverArgs;
  // Tells "install --" with nothing after it apart from a plain "install": serverArgs is empty in
  // both, but only the first has the separator.
  bool replaceServerArgs = false;
};

// The options hold pointers into o, so o must live as long as cmd can parse; the builders see to
// that by capturing the shared struct in the command's callbacks. userHelp is a parameter because
// --user means something different in each command.
void serverInstallFlags(command::Command& cmd, serverInstallOptions& o, std::string userHelp) {
  cmd.Options().Bool(&o.user, "user", 0, false, std::move(userHelp));
  cmd.Options().Bool(&o.jsonOutput, "json", 0, false, "output what the command did as JSON");
}

// True when the flag was given, whatever its value, so an explicit default still counts. A flag
// that the command does not have yields false, which matters for uninstall: it has no --package,
// --label or --channel.
bool given(const command::Command& cmd, std::string_view flag) {
  const command::Option* opt = cmd.FindOption(flag);
  return opt != nullptr && opt->given;
}

// The channels the installer knows; anything else would fail on the host
// after the first question, so it fails here before anything runs.
base::Error checkChannel(const command::Command& cmd, std::string_view channel) {
  // An absent --channel passes and leaves the string empty. An explicit empty value matches no
  // known name and is refused, as is "Stable", because the comparison is exact.
  if (!given(cmd, "channel")) return {};
  for (std::string_view known : {"stable", "preview", "snapshot"}) {
    if (channel == known) return {};
  }
  return base::Errorf("invalid channel {} for --channel (want stable, preview, or snapshot)", base::Quote(channel));
}

// user, serverArgs and replaceServerArgs are not carried over; the ssh functions take no such
// settings.
serverInstallSSHFlags sshFlags(const serverInstallOptions& o) {
  return serverInstallSSHFlags{.jsonOutput = o.jsonOutput, .pkg = o.pkg, .channel = o.channel, .label = o.label,
                               .yes = o.yes};
}

base::Error serverInstall(command::Command& cmd, const serverInstallOptions& o) {
  install::Options opts;
  opts.User = o.user;
  opts.Log = &cmd.Err();
  opts.ServerArgs = o.serverArgs;
  opts.ServerArgsGiven = o.replaceServerArgs;
  base::Writer& errOut = cmd.Err();
  // The lambda holds a reference to the command's error stream, which outlasts the local opts. A
  // warning is printed only when the flags pass, so a refusal is not preceded by advice about
  // flags that will not be used.
  opts.ValidateServerArgs = [&errOut](std::string_view sub, std::span<const std::string> flags) {
    std::string warning;
    base::Error err = validateInstallServerArgs(sub, std::vector<std::string>(flags.begin(), flags.end()), &warning);
    if (!err && !warning.empty()) (void)base::WriteString(errOut, "warning: " + warning + "\n");
    return err;
  };
  install::Result result;
  if (base::Error err = install::Apply(cmd.context(), opts, result)) return withExitStatus(1, std::move(err));
  // Standard output carries only the JSON here; the log and the warnings go to the error stream,
  // so a script can parse the output.
  if (o.jsonOutput) return withExitStatus(1, install::writeServerInstallJSON(cmd.Out(), result));
  std::string user = install::currentUserName();
  // Without a known name the report gets the literal text $USER, which a shell expands when a
  // command is pasted into it.
  if (user.empty()) user = "$USER";
  return withExitStatus(1, install::renderServerInstall(cmd.Out(), cmd.Err(), user, result));
}

base::Error serverUninstall(command::Command& cmd, const serverInstallOptions& o) {
  install::Options opts;
  opts.User = o.user;
  opts.Log = &cmd.Err();
  install::RemoveResult result;
  if (base::Error err = install::Remove(cmd.context(), opts, result)) return withExitStatus(1, std::move(err));
  if (o.jsonOutput) return withExitStatus(1, install::writeServerInstallJSON(cmd.Out(), result));
  return withExitStatus(1, install::renderServerUninstall(cmd.Out(), result));
}

}  // namespace

std::unique_ptr<command::Command> newServerInstallCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("install [flags] [ssh://[USER@]HOST[:PORT]] [-- SERVER-FLAG...]",
                                                "Start your server at boot and keep it running");
  cmd->long_text = std::string(kServerInstallLong);
  // Shared ownership, because the callbacks below are called after this function has returned.
  // With a plain local struct the parser would write through dangling pointers.
  auto o = std::make_shared<serverInstallOptions>();
  cmd->add_options = [o](command::Command& self) {
    self.Options().sorted = false;
    serverInstallFlags(self, *o, "start the server when you sign in and stop it when you sign out, instead of at boot");
    self.Options().Bool(&o->pkg, "package", 0, false,
                        "over ssh, install the Jov package for the whole machine (/usr/bin/jov) through sudo; a "
                        "root login always does");
    self.Options().String(&o->label, "label", 0, "",
                          "over ssh, add the machine to your hosts as `LABEL` (default its host name)");
    self.Options().String(&o->channel, "channel", 0, "",
                          "over ssh, install from the release channel `NAME`: stable, preview, or snapshot");
    self.Options().Bool(&o->yes, "yes", 0, false, "over ssh, answer yes to every question");
  };
  cmd->args = [o](const command::Command& self, const command::Args& args) {
    return install::serverInstallArgs(install::Command::kInstall, o->user, args, self.ArgsLenAtDash());
  };
  cmd->run = [o, &app](command::Command& self, const command::Args& args) -> base::Error {
    // In "install -- --log-level debug" the words after the separator become serverFlags and
    // positional stays empty, so the local path below is taken.
    install::installArgs split = install::splitInstallArgs(args, self.ArgsLenAtDash());
    o->serverArgs = split.serverFlags;
    o->replaceServerArgs = split.dashGiven;
    if (!split.positional.empty()) {
      // Checked on this branch only, because the channel is used over ssh alone; without an
      // endpoint, needsEndpoint judges the flags instead.
      if (base::Error err = checkChannel(self, o->channel)) return withExitStatus(2, std::move(err));
      return serverInstallSSH(app, self, split.positional[0], sshFlags(*o));
    }
    // needsEndpoint asks through the callback which flags were given and can refuse those that
    // need an endpoint. Looking at the values would not do: "--yes=false" leaves the field at its
    // default but was still given.
    if (base::Error err = install::needsEndpoint([&](std::string_view f) { return given(self, f); })) {
      return withExitStatus(2, std::move(err));
    }
    return serverInstall(self, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> newServerUninstallCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("uninstall [ssh://[USER@]HOST[:PORT]]",
                                                "Stop starting your server on its own");
  cmd->long_text = std::string(kServerUninstallLong);
  auto o = std::make_shared<serverInstallOptions>();
  cmd->add_options = [o](command::Command& self) {
    self.Options().sorted = false;
    serverInstallFlags(self, *o, "undo a jov server install --user");
    self.Options().Bool(&o->yes, "yes", 0, false, "over ssh, answer yes to every question");
  };
  cmd->args = [o](const command::Command& self, const command::Args& args) {
    return install::serverInstallArgs(install::Command::kUninstall, o->user, args, self.ArgsLenAtDash());
  };
  cmd->run = [o, &app](command::Command& self, const command::Args& args) -> base::Error {
    // Uninstall takes no server flags, so the first word, if there is one, is the endpoint.
    // sshFlags passes pkg, channel and label at their defaults here.
    if (!args.empty()) return serverUninstallSSH(app, self, args[0], sshFlags(*o));
    if (base::Error err = install::needsEndpoint([&](std::string_view f) { return given(self, f); })) {
      return withExitStatus(2, std::move(err));
    }
    return serverUninstall(self, *o);
  };
  return cmd;
}

}  // namespace internal::cli
