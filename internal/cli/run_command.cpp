// jov run and jov split.
#include "internal/cli/app.h"
#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/run.h"
#include "internal/cli/session_road.h"
#include "internal/cli/targets.h"
#include "internal/cli/wait.h"
#include "internal/rawjson/invoke.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"

namespace internal::cli {

namespace apitypes = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;

namespace {

constexpr std::string_view kRunLong =
    "Run a command in a new terminal block.\n\n"
    "COMMAND runs through your login shell's environment but not its interactive\n"
    "configuration. Use --interactive to read that configuration too, --shell to\n"
    "pick another shell, or --shell=none to start COMMAND directly.\n\n"
    "The block goes into a new window unless --split places it beside an existing\n"
    "block. --focus=false preserves the active window.\n\n"
    "With --wait, Jov writes the creation result first and then returns the terminal\n"
    "child's exit status, even when it equals a status Jov uses for its own errors,\n"
    "such as 2 for a bad command line. A bad command line stops Jov before it writes\n"
    "the creation result.\n\n"
    "Examples:\n"
    "  jov run -- make test\n"
    "  jov run --wait -- make test\n"
    "  jov run --split below --ratio 30 -- tail -f app.log\n"
    "  jov run --split left -b editor -- htop\n"
    "  jov run -s build -- make\n"
    "  jov run --interactive -- make\n"
    "  jov run --shell=none -- /usr/bin/env";

constexpr std::string_view kSplitLong =
    "Create a terminal block for a shell or command.\n\n"
    "COMMAND runs through your login shell's environment but not its interactive\n"
    "configuration. Use --interactive to read that configuration too, --shell to\n"
    "pick another shell, or --shell=none to start COMMAND directly.\n\n"
    "By default the focused block is split and the new block is placed on its\n"
    "right. -b BLOCK selects another anchor and --split another direction.\n"
    "--focus=false preserves the current focus.\n\n"
    "With --wait, Jov writes the creation result first and then returns the terminal\n"
    "child's exit status, even when it equals a status Jov uses for its own errors,\n"
    "such as 2 for a bad command line. A bad command line stops Jov before it writes\n"
    "the creation result.\n\n"
    "jov run places the block in a new window.\n\n"
    "Examples:\n"
    "  jov split\n"
    "  jov split --split=below\n"
    "  jov split --split=left -b editor -- htop\n"
    "  jov split --wait -- make test";

struct runSplitOptions {
  terminalOptions terminal;
  scopeOptions scope;
  std::string anchorQuery;
  std::string label;
  int64_t ratio = 50;
  std::string splitDirection;
  bool focus = true;
  bool json = false;
  bool wait = false;
};

base::Error createTerminalBlock(App& app, command::Command& cmd, runSplitOptions o, const command::Args& args) {
  o.terminal.command = args;
  if (!o.anchorQuery.empty() || cmd.Options().Find("block")->given) JOV_CHECK_ERR(checkTarget(o.anchorQuery));
  JOV_CHECK_ERR(o.scope.validate());
  JOV_ASSIGN_OR_RETURN(apitypes::Label label, apitypes::NormalizeLabel(o.label));
  const callerEnv caller = appCallerEnv(app);
  JOV_CHECK_ERR(o.terminal.validate(caller));
  const bool split = !o.splitDirection.empty();
  splitPlacement placement;
  if (split) {
    JOV_ASSIGN_OR_RETURN(placement, parseSplitPlacement(o.splitDirection, o.ratio));
  } else {
    if (cmd.Options().Find("block")->given) return base::New("--block requires --split");
    if (cmd.Options().Find("window")->given) return base::New("--window requires --split");
    if (cmd.Options().Find("ratio")->given) return base::New("--ratio requires --split");
  }
  const base::Context& ctx = cmd.context();
  const firstResolve first = split ? firstResolve{{"block"}, {o.anchorQuery}, o.scope.session, o.scope.window}
                                   : firstResolve{{"session"}, {o.scope.session}, "", ""};
  return withControlResolving(app, ctx, first, [&](apiclient::ControlClient& control) -> base::Error {
    apitypes::TargetCandidate target;
    if (split) {
      JOV_ASSIGN_OR_RETURN(target,
                           app.resolveTarget(ctx, control, "block", o.anchorQuery, o.scope.session, o.scope.window));
    } else {
      JOV_ASSIGN_OR_RETURN(target, app.resolveTarget(ctx, control, "session", o.scope.session, "", ""));
    }
    JOV_ASSIGN_OR_RETURN(bool local, terminalHostMatches(app, ctx, control));
    auto block = o.terminal.blockInput(local, caller);
    if (!block) return withExitStatus(1, block.error());
    apitypes::LayoutInput layout;
    layout.Block = apitypes::LayoutBlockInput{block->flavor, block->options, label};
    // Attached before the creation, so a child that exits at once still
    // leaves its end in this connection's queue.
    JOV_RETURN_IF_ERROR(attachSession(ctx, control, target.SessionID));
    std::vector<apitypes::BlockID> created;
    base::json::Raw raw;
    if (split) {
      apitypes::SessionNewSplitInput in;
      in.SessionID = target.SessionID;
      in.AnchorID = apitypes::BlockAnchorID(target.BlockID);
      in.Direction = apitypes::SplitDirection(placement.direction);
      in.Side = apitypes::SplitSide(placement.side);
      in.Ratio = placement.ratio;
      in.Layout = layout;
      in.Focus = o.focus;
      auto reply =
          rawjson::Invoke<apitypes::SessionNewSplitOutput>(ctx, control.Api().invoker(), "session.new_split", in);
      if (!reply) return withExitStatus(1, reply.error());
      created = reply->value.BlockIDs;
      raw = std::move(reply->raw);
    } else {
      apitypes::SessionNewWindowInput in;
      in.SessionID = target.SessionID;
      in.Layout = layout;
      in.Focus = o.focus;
      auto reply =
          rawjson::Invoke<apitypes::SessionNewWindowOutput>(ctx, control.Api().invoker(), "session.new_window", in);
      if (!reply) return withExitStatus(1, reply.error());
      created = reply->value.BlockIDs;
      raw = std::move(reply->raw);
    }
    if (created.empty() || created.front().IsZero()) {
      return withExitStatus(1, base::New("server reply did not name the created block"));
    }
    const apitypes::BlockID id = created.front();
    // Written straight to the stream: a reader sees it before the wait starts.
    JOV_CHECK_ERR(withExitStatus(1, writeTerminalCreationResult(cmd.Out(), raw.text, o.json, id.String())));
    if (!o.wait) return {};
    JOV_ASSIGN_OR_RETURN(waitResult result,
                         waitForBlockEnd(ctx, control, true, std::chrono::nanoseconds::zero(), target.SessionID, id));
    return waitExitError(result);
  }, true);
}

}  // namespace

std::unique_ptr<command::Command> newRunOrSplitCommand(App& app, bool isRun) {
  auto cmd = std::make_unique<command::Command>(isRun ? "run [flags] -- COMMAND..." : "split [flags] [-- COMMAND...]",
                                                isRun ? "Run a command in a new block" : "Split the focused block");
  cmd->long_text = std::string(isRun ? kRunLong : kSplitLong);
  cmd->group = "common";
  cmd->Options().sorted = false;
  auto o = std::make_shared<runSplitOptions>();
  cmd->add_options = [o, isRun](command::Command& self) {
    auto& opts = self.Options();
    opts.String(&o->splitDirection, "split", 0, isRun ? "" : "right",
                "place the new block in `DIRECTION` relative to the anchor (right, left, above, or below)");
    opts.Int(&o->ratio, "ratio", 0, 50, "give the new block `PCT` percent of the split");
    opts.String(&o->anchorQuery, "block", 'b', "", "use `BLOCK` as the split anchor (defaults to focused)");
    blockScopeFlags(self, &o->scope);
    terminalFlags(self, o->terminal);
    opts.String(&o->label, "label", 0, "", "set the new block label to `TEXT`");
    opts.Bool(&o->focus, "focus", 0, true, "focus the new block");
    opts.Bool(&o->json, "json", 0, false, "output the creation result as JSON");
    opts.Bool(&o->wait, "wait", 0, false, "wait and return the terminal child's exit status");
  };
  cmd->args = [o, isRun](const command::Command& self, const command::Args& args) {
    return validateRunOrSplitArgs(self, args, isRun, o->splitDirection);
  };
  cmd->run = [&app, o](command::Command& self, const command::Args& args) {
    return createTerminalBlock(app, self, *o, args);
  };
  return cmd;
}

}  // namespace internal::cli
