/*
 * Turns each argument into a URL, picks one client and asks it over the control connection to open
 * them in turn. The arguments are all resolved before the connection is made, so a bad one ends
 * the command with nothing opened. The current block, when there is one, helps to choose the
 * client and also goes along with each request. The first request that fails ends the run, and
 * what was opened before it stays open.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/cli/actions.h"
#include "internal/cli/align.h"
#include "internal/cli/app.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/block_run.h"
#include "internal/cli/requests.h"
#include "internal/cli/targets.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/client_calls.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace api = ::sdk::apitypes;
using command_ns::Command;

namespace {

struct openURLArgs {
  std::string url;
  JOV_JSON_FIELDS(field(&openURLArgs::url, "url"))
};

// reason is text for the -v message and has no effect on what is sent.
struct openChoice {
  api::TargetCandidate client;
  std::string reason;
};

// The client that owns block, when it has one and it resolves; nothing is
// reported on the way, the caller then tries the next rule.
std::optional<api::TargetCandidate> blockOwner(App& app, const base::Context& ctx, blockConn& c,
                                               const api::TargetCandidate& block) {
  // The block's session is attached before the block is described on the same connection; when
  // either step fails the block counts as having no owner.
  if (attachBlockSession(ctx, c, block.SessionID)) return std::nullopt;
  auto desc = describeBlock(ctx, c, block);
  if (!desc || desc->value.Block.Owner.IsZero()) return std::nullopt;
  auto owner = app.resolveTarget(ctx, *c.conn.Control, "client", desc->value.Block.Owner.String(), "", "");
  if (!owner) return std::nullopt;
  return *owner;
}

// The block's owner is tried only when no client was asked for, so an explicit choice wins. If
// there is no block, or its owner does not resolve, resolveClient decides, and its error ends the
// command.
base::Result<openChoice> openClient(App& app, const base::Context& ctx, const Command& cmd, blockConn& c,
                                    const std::optional<api::TargetCandidate>& current) {
  const std::string query = app.clientQuery();
  if (query.empty() && current) {
    if (auto owner = blockOwner(app, ctx, c, *current)) {
      return openChoice{*owner, "the owner of block " + current->BlockID.Short()};
    }
  }
  auto client = app.resolveClient(ctx, *c.conn.Control);
  if (!client) return base::Unexpected(tooOldError(client.error(), cmd.CommandPath(), "target.resolve client"));
  std::string reason = "the only app connected";
  // The flag is tested first, so it is the one reported when JOV_CLIENT is set as well.
  if (!app.Client.empty()) {
    reason = "named by --client";
  } else if (!query.empty()) {
    reason = "named by JOV_CLIENT";
  }
  return openChoice{*client, reason};
}

// A client labelled desk with office as its place reads "desk (office)"; without a label the short
// ID stands in.
std::string describeClient(const api::TargetCandidate& client) {
  std::string out = client.Label.empty() ? client.ClientID.Short() : client.Label;
  if (!client.Where.empty()) out += " (" + client.Where + ")";
  return out;
}

// Called even when every argument is an absolute path, so a working directory that was removed, or
// whose path does not fit in PATH_MAX bytes with its NUL, ends the command with status 1.
base::Result<std::string> openWorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Unexpected(withExitStatus(1, base::Errorf("getwd: {}", base::Errno(errno))));
  }
  return std::string(buf);
}

base::Error openRun(App& app, const Command& cmd, const command_ns::Args& args) {
  JOV_ASSIGN_OR_RETURN(std::string cwd, openWorkingDir());
  std::vector<std::string> urls;
  // urls[i] must stay the URL of args[i], because the error text further down pairs them by index.
  for (const std::string& arg : args) {
    JOV_ASSIGN_OR_RETURN(std::string url, openOperandURL(arg, cwd));
    urls.push_back(std::move(url));
  }
  const base::Context& ctx = cmd.context();
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
  std::optional<api::TargetCandidate> current;
  // Having no current block is not an error here: the failure is dropped and current stays empty.
  if (auto block = app.resolveTarget(ctx, *c->conn.Control, "block", "", "", "")) current = *block;
  JOV_ASSIGN_OR_RETURN(openChoice choice, openClient(app, ctx, cmd, *c, current));
  // The label and place are server text, so CellText escapes them before they reach the terminal.
  // A failed write of this note does not stop the opening.
  if (app.Verbose > 0) {
    (void)base::WriteString(*app.Stderr,
                            fmt::format("jov open: using {}, {}\n", CellText(describeClient(choice.client)), choice.reason));
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    auto encoded = base::json::Marshal(openURLArgs{urls[i]});
    if (!encoded) return withExitStatus(1, encoded.error());
    api::ClientPerformInput in;
    in.ClientID = choice.client.ClientID;
    in.Action = "client.url.open";
    in.Args = base::json::Raw{std::move(*encoded)};
    in.Origin = "cli";
    if (current) {
      in.SessionID = current->SessionID;
      in.BlockID = current->BlockID;
    }
    auto done = clientPerform(app, ctx, *c->conn.Control, std::move(in));
    if (done) continue;
    base::Error err = actionError(app, cmd, done.error(), "client.perform", &choice.client);
    if (args.size() > 1) err = base::Errorf("{}: {}", args[i], err);
    return err;
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> newOpenCommand(App& app) {
  auto cmd = std::make_unique<Command>("open URL|FILE...", "Open URLs and files on the Jov client's machine");
  cmd->group = "common";
  cmd->long_text =
      "Open URLs and files on the computer where the Jov client is running.\n\n"
      "Each argument is a URL or the path of a file on this machine. A URL opens in the app the other computer "
      "uses for it. A file is downloaded there through the terminal and opened in its default app. A link to "
      "localhost is forwarded first, so jov open can serve as BROWSER for tools that sign in through a page on a "
      "local port. For tools that want one program name with no arguments, the same command is installed as "
      "jov-open.\n\n"
      "An argument that names a file here is a file. Anything else that starts with a scheme, such as https: or "
      "mailto:, is a URL.\n\n"
      "The app is chosen in this order: the client named by --client or JOV_CLIENT; the owner of the block named "
      "by JOV_BLOCK; the owner of the focused block of the default window; the only app connected. With several "
      "apps and nothing to choose by, name one with --client. Use -v to see which app was used and why.\n\n"
      "A terminal sets BROWSER to jov-open for its programs unless BROWSER is already set. Set JOV_BROWSER to off "
      "in the server's environment to turn this off.\n\n"
      "Examples:\n"
      "  jov open https://example.com\n"
      "  jov open report.pdf notes/todo.md";
  cmd->args = command_ns::MinimumNArgs(1);
  cmd->Options().sorted = false;
  // The command holds a reference to app, which must therefore outlive it.
  cmd->run = [&app](Command& self, const command_ns::Args& args) { return openRun(app, self, args); };
  return cmd;
}

}  // namespace internal::cli
