/*
 * Sets up or removes a server on another machine over ssh and reports what happened. Both entry
 * points build the same install::RemoteOptions, whose asker puts questions to the person at the
 * console, and pass them to install::ApplyRemote or install::RemoveRemote. After an install the
 * same asker offers a host list entry, and the outcome travels in a serverInstallRecord to the
 * JSON or text report. By then the server is installed, so trouble with the entry is reported
 * beside the result and does not fail the command, unless the context has ended.
 */
#include "internal/cli/server_install_ssh.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <vector>

#include "base/io/bufio.h"
#include "base/json/compact.h"
#include "base/net/url.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/hosts.h"
#include "internal/home/hostlist.h"
#include "internal/install/report.h"
#include "internal/sshconfig/sshconfig.h"

namespace internal::cli {

namespace {

constexpr size_t kAskBuffer = 4096;

// The process's own standard input, on a console: the one place a person
// can answer.
bool consoleInput(App& app, const base::Reader* in) {
  // A reader that is not a descriptor stream, such as one over text in memory, gives a null
  // pointer here and counts as no console.
  const auto* fd = dynamic_cast<const base::FdStream*>(in);
  return fd != nullptr && fd->fd() == 0 && app.world().IsTerminalInput(in);
}

// One line, or what came before the end of input.
base::Result<std::string> readLine(base::Reader& r) {
  std::string line;
  char c = 0;
  for (;;) {
    // Reads byte by byte so that nothing past the newline is taken from r and the next question
    // still finds its answer. This is cheap only while r is buffered.
    base::IOResult got = r.Read(std::span<char>(&c, 1));
    if (got.n == 1) {
      if (c == '\n') return line;
      line += c;
      continue;
    }
    if (got.err) {
      // Text before a failed read is kept as the line, so "ye" followed by an I/O error yields
      // "ye". With nothing read, the end of input gives an empty line, which the asker takes as
      // no, and any other error is returned.
      if (base::Is(got.err, base::Error(base::ErrEOF)) || !line.empty()) return line;
      return base::Unexpected(got.err);
    }
  }
}

template <class T>
base::Error writeIndentedJSON(base::Writer& out, const T& value) {
  auto text = base::json::Marshal(value);
  if (!text) return text.error();
  auto indented = base::json::Indent(*text, "", "  ");
  if (!indented) return indented.error();
  *indented += '\n';
  return base::WriteString(out, *indented);
}

}  // namespace

askFunction askFunc(App& app, command::Command& cmd, bool yes) {
  // Comes before the console check, so --yes also works in scripts without a terminal, and no
  // prompt is printed.
  if (yes) return [](std::string_view) -> base::Result<bool> { return true; };
  base::Reader* in = cmd.In();
  if (!consoleInput(app, in)) {
    // The refusal sits in the asker and not in askFunc, so it surfaces at the first question and
    // not while the options are being built.
    return [](std::string_view) -> base::Result<bool> {
      return base::Unexpected(base::New(
          "this command asks before each change it makes over ssh, and there is no terminal to ask on. Pass --yes "
          "to answer yes to every question"));
    };
  }
  // One reader for every question, so a line typed ahead is not lost.
  std::shared_ptr<base::Reader> own;
  base::Reader* reader = dynamic_cast<base::BufReader*>(in);
  if (reader == nullptr) {
    own = std::make_shared<base::BufReader>(*in, kAskBuffer);
    reader = own.get();
  }
  base::Writer* errOut = &cmd.Err();
  // own is captured to keep the buffer alive, and copies of the asker share it, so text read ahead
  // through one copy is there for the others. The input and the error stream are held as plain
  // pointers, so the asker must not outlive them.
  return [own, reader, errOut](std::string_view question) -> base::Result<bool> {
    // The prompt goes to the error stream, which keeps --json on standard output parseable.
    if (base::Error err = base::WriteString(*errOut, fmt::format("{} [y/N] ", question))) return base::Unexpected(err);
    JOV_ASSIGN_OR_RETURN(std::string line, readLine(*reader));
    // Trimming also drops the carriage return of a Windows line end. The cast below is needed
    // because std::tolower is undefined for negative values other than EOF. Whatever is then not
    // "y" or "yes", also an empty line, means no.
    std::string answer(base::TrimSpace(line));
    for (char& ch : answer) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return answer == "y" || answer == "yes";
  };
}

install::RemoteOptions remoteInstallOptions(App& app, command::Command& cmd, const serverInstallSSHFlags& flags) {
  install::RemoteOptions o;
  o.Package = flags.pkg;
  o.Channel = flags.channel;
  o.Ask = askFunc(app, cmd, flags.yes);
  o.Log = &cmd.Err();
  if (consoleInput(app, cmd.In())) o.Terminal = cmd.In();
  o.Autostart = app.autostart();
  return o;
}

std::string sshHostLabel(std::string_view endpoint) {
  if (auto u = base::ParseURL(endpoint); u && !u->host.empty()) {
    std::string host = u->Hostname();
    if (!host.empty()) return host;
  }
  if (endpoint.starts_with("ssh://")) endpoint.remove_prefix(6);
  return std::string(endpoint);
}

// An error means the entry was not added; no error with Written and Existing both false means the
// person said no. Label is filled in before the first step that can fail, so that each return
// carries it for the report.
std::pair<serverInstallRecord, base::Error> recordSSHHost(App& app, command::Command& cmd, std::string_view label,
                                                          std::string_view endpoint, std::string_view hostID,
                                                          const askFunction& ask) {
  const base::Context& ctx = cmd.context();
  serverInstallRecord rec;
  rec.Label = std::string(label);
  auto found = home::LookupHost(ctx, app.hostsConfig(), label);
  if (!found) return {rec, hostsError(app, ctx, "reading your hosts", found.error())};
  if (found->second) {
    const home::Host& h = found->first;
    const std::vector<std::string>& endpoints = h.Record.Endpoints;
    if (endpoints.size() == 1 && endpoints[0] == endpoint) {
      rec.Existing = true;
      return {rec, {}};
    }
    rec.labelTaken = true;
    return {rec, base::Errorf("a host named {} already exists with other endpoints ({}), so it was not changed. Add "
                              "this one under another name with --label, or use: jov hosts edit {} --endpoint {}",
                              base::Quote(h.Record.Label), fmt::join(endpoints, ", "), h.Record.Label, endpoint)};
  }
  auto yes = ask(fmt::format("Add {} to your hosts as {}, so that \"jov -S {}\" reaches it?", endpoint,
                             base::Quote(label), label));
  if (!yes) return {rec, yes.error()};
  if (!*yes) return {rec, {}};
  auto change = hostsCalls().add(ctx, app.hostsConfig(), label, {std::string(endpoint)}, "", hostID);
  if (!change) return {rec, hostsError(app, ctx, "adding a host", change.error())};
  rec.Written = true;
  return {rec, {}};
}

// The order is installation, service report, server answer, warnings, then how to reach the
// server. A null record ends the report before that last part.
base::Error renderServerInstallSSH(base::Writer& out, base::Writer& errOut, std::string_view endpoint,
                                   const serverInstallRecord* record, const install::RemoteResult& result) {
  const bool package = result.Method == install::kMethodPackage;
  std::string text = package ? "Installed the Jov package on " + result.Host + ".\n"
                             : "Installed Jov in ~/.local/bin on " + result.Host + ".\n";
  JOV_CHECK_ERR(base::WriteString(out, text));
  if (!result.Install.empty()) {
    const std::string user = result.HostInfo.User.empty() ? "$USER" : result.HostInfo.User;
    JOV_CHECK_ERR(install::renderServerInstall(out, errOut, user, result.Result()));
    if (package) {
      JOV_CHECK_ERR(base::WriteString(
          out, fmt::format("To also start a server for every account on {} as it logs in, run there: sudo systemctl "
                           "--global enable jov.socket\n",
                           result.Host)));
    }
  }
  if (result.Server) {
    JOV_CHECK_ERR(base::WriteString(out, fmt::format("The server on {} answered through ssh.\n", result.Host)));
  }
  for (const std::string& w : result.Warnings) JOV_CHECK_ERR(base::WriteString(errOut, "warning: " + w + "\n"));
  if (record == nullptr) return {};
  if (!record->Error.empty()) {
    JOV_CHECK_ERR(base::WriteString(errOut, "warning: the host record was not added: " + record->Error + "\n"));
  }
  std::string closing;
  // Tested first, because the label then belongs to another entry, and advice to use "jov -S" or
  // "jov hosts add" with it would point at the wrong host. Only the endpoint is offered.
  if (record->labelTaken) {
    closing = "Reach it with: jov -S " + std::string(endpoint);
  } else if (record->Written) {
    closing = fmt::format("Added {0} to your hosts. Reach it with: jov -S {0}", record->Label);
  } else if (record->Existing) {
    closing = fmt::format("{0} is already in your hosts with {1}. Reach it with: jov -S {0}", record->Label, endpoint);
  } else {
    closing = fmt::format("Reach it with: jov -S {0}\nTo add it to your hosts later, run: jov hosts add {1} {0}",
                          endpoint, record->Label);
  }
  return base::WriteString(out, closing + "\n");
}

namespace {

base::Error finishServerInstallSSH(App& app, command::Command& cmd, std::string_view endpoint,
                                   const serverInstallSSHFlags& flags, const askFunction& ask,
                                   const install::RemoteResult& result) {
  const std::string label = flags.label.empty() ? sshHostLabel(endpoint) : flags.label;
  // The ID is known only when result.Server is set; otherwise the entry is added with an empty
  // one.
  const std::string hostID = result.Server ? result.Server->HostID : std::string();
  auto [record, err] = recordSSHHost(app, cmd, label, endpoint, hostID, ask);
  if (err) {
    if (cmd.context().IsDone()) return err;
    record.Error = err.message();
  }
  if (flags.jsonOutput) {
    serverInstallSSHOutput o{result, record};
    return withExitStatus(1, writeIndentedJSON(cmd.Out(), o));
  }
  return withExitStatus(1, renderServerInstallSSH(cmd.Out(), cmd.Err(), endpoint, &record, result));
}

}  // namespace

base::Error serverInstallSSH(App& app, command::Command& cmd, std::string_view endpoint,
                             const serverInstallSSHFlags& flags) {
  install::RemoteOptions opts = remoteInstallOptions(app, cmd, flags);
  install::RemoteResult result;
  if (base::Error err = install::ApplyRemote(cmd.context(), endpoint, opts, result)) {
    return withExitStatus(1, std::move(err));
  }
  // Passing opts.Ask on, instead of making a new asker, keeps lines typed ahead during the remote
  // steps available to the question about the host list.
  return finishServerInstallSSH(app, cmd, endpoint, flags, opts.Ask, result);
}

base::Error serverUninstallSSH(App& app, command::Command& cmd, std::string_view endpoint,
                               const serverInstallSSHFlags& flags) {
  install::RemoteOptions opts = remoteInstallOptions(app, cmd, flags);
  install::RemoteRemoveResult result;
  if (base::Error err = install::RemoveRemote(cmd.context(), endpoint, opts, result)) {
    return withExitStatus(1, std::move(err));
  }
  if (flags.jsonOutput) return withExitStatus(1, writeIndentedJSON(cmd.Out(), result));
  // An empty Uninstall report is taken to mean a host without systemd, and the text explains that
  // instead.
  if (!result.Uninstall.empty()) {
    if (base::Error err = install::renderServerUninstall(cmd.Out(), result.Result())) return withExitStatus(1, err);
  } else {
    JOV_CHECK_ERR(withExitStatus(
        1, base::WriteString(cmd.Out(), fmt::format("{} has no systemd, so jov server install set nothing up there to "
                                                    "undo. A server started by hand or by a connecting client runs "
                                                    "until it is stopped or the host restarts.\n",
                                                    result.Host))));
  }
  const std::string hint =
      result.Executable == install::kUserExecutable
          ? "To remove it, run: ssh " + sshconfig::DestinationCommandLine("ssh://" + result.Host) + " rm ~/.local/bin/jov"
          : std::string("Remove it the same way it was installed.");
  // Uninstall has no --label, so only the default label can be named. The host list is not looked
  // up, hence the "If" in the text.
  const std::string label = sshHostLabel(endpoint);
  return withExitStatus(
      1, base::WriteString(cmd.Out(), fmt::format("Jov stays installed on {}. {}\nIf {} is in your hosts, remove it "
                                                  "with: jov hosts remove {}\n",
                                                  result.Host, hint, label, label)));
}

}  // namespace internal::cli
