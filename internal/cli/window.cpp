// The window group: new, move, rename and close (ls and inspect are in
// window_list.cpp, focus with the layout commands).
#include <algorithm>

#include "internal/cli/app.h"
#include "internal/cli/layout.h"
#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/run.h"
#include "internal/cli/session.h"
#include "internal/cli/session_place.h"
#include "internal/cli/session_road.h"
#include "internal/cli/targets.h"
#include "internal/cli/window.h"
#include "internal/rawjson/invoke.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli {

namespace apitypes = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;

namespace {

constexpr std::string_view kWindowNewLong =
    "Create a window in the selected session. The new window becomes active\n"
    "by default. Use --focus=false to keep the active window and focused block\n"
    "unchanged. If the session has no active window, the new window becomes active\n"
    "even with --focus=false.\n\n"
    "Examples:\n"
    "  jov window new\n"
    "  jov window new logs -- tail -f app.log\n"
    "  jov window new logs --focus=false -- tail -f app.log\n"
    "  jov window new -s build tests";

constexpr std::string_view kWindowMoveLong =
    "Move a window within its session's window order, or to another session.\n\n"
    "Within a session, exactly one of --before, --after, or --index is required.\n"
    "Window positions are numbered from one in the same order shown by window ls. An\n"
    "index past the end moves the window to the end.\n\n"
    "With --to, the window moves to SESSION. The window goes to the end of that\n"
    "session unless --before, --after, or --index places it among the session's\n"
    "windows. Add --focus to make it the active window there.\n\n"
    "If WINDOW is omitted, Jov uses the window containing JOV_BLOCK when available.\n"
    "Otherwise, Jov uses the active window in the default session.\n\n"
    "Examples:\n"
    "  jov window move logs --before editor\n"
    "  jov window move 3 --after 1\n"
    "  jov window move --index 1\n"
    "  jov window move -s work build --index 99\n"
    "  jov window move logs --to ops\n"
    "  jov window move -s work build --to ops --before deploy --focus";

constexpr std::string_view kWindowDefaultRule =
    "If WINDOW is omitted, Jov uses the window containing JOV_BLOCK when available. Otherwise, it uses the active "
    "window in the default session.";

// Turns option sorting off for each window command in one place.
std::unique_ptr<command::Command> windowCommandOf(std::string use, std::string short_text) {
  auto cmd = std::make_unique<command::Command>(std::move(use), std::move(short_text));
  cmd->Options().sorted = false;
  return cmd;
}

// Filled by the option parser and read when the command runs. The defaults match those given to
// the options: focus is on unless --focus=false is passed.
struct windowNewState {
  scopeOptions scope;
  terminalOptions terminal;
  bool focus = true;
  bool json = false;
};

// Checks the scope, label and terminal options before connecting, so bad input costs no request.
// Once connected it resolves the session, builds the block, attaches to the session and then
// creates the window.
base::Error newTerminalWindow(App& app, command::Command& cmd, const windowNewState& o, const newArgs& args) {
  // Works on a copy because the state is const here; the words after "--" are added to the copy as
  // the command to run.
  terminalOptions terminal = o.terminal;
  terminal.command = args.command;
  JOV_CHECK_ERR(o.scope.validate());
  JOV_ASSIGN_OR_RETURN(apitypes::Label label, apitypes::NormalizeLabel(args.label));
  const callerEnv caller = appCallerEnv(app);
  JOV_CHECK_ERR(terminal.validate(caller));
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"session"}, {o.scope.session}, "", ""},
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto target, app.resolveTarget(ctx, control, "session", o.scope.session, "", ""));
    // Whether the server's host matches this terminal's is known only once connected, so the block
    // input has to be built here and not with the checks above.
    JOV_ASSIGN_OR_RETURN(bool local, terminalHostMatches(app, ctx, control));
    auto block = terminal.blockInput(local, caller);
    if (!block) return withExitStatus(1, block.error());
    JOV_RETURN_IF_ERROR(attachSession(ctx, control, target.SessionID));
    apitypes::SessionNewWindowInput in;
    in.SessionID = target.SessionID;
    in.WindowLabel = label;
    // The layout is an optional and must be given a value before its block can be set through the
    // arrow. The new window starts with this single block.
    in.Layout = apitypes::LayoutInput{};
    in.Layout->Block = apitypes::LayoutBlockInput{block->flavor, block->options, {}};
    // Sent only to switch focus off; left unset, the server's default applies.
    if (!o.focus) in.Focus = false;
    auto reply =
        rawjson::Invoke<apitypes::SessionNewWindowOutput>(ctx, control.Api().invoker(), "session.new_window", in);
    if (!reply) return withExitStatus(1, reply.error());
    // Prints the server's own text, so members this client has no field for are kept. Without
    // --json the output is just the window ID and a newline, easy to capture in a script.
    if (o.json) return withExitStatus(1, renderRawJSON(cmd.Out(), reply->raw.text));
    return withExitStatus(1, base::WriteString(cmd.Out(), reply->value.WindowID.String() + "\n"));
  }, true);
}

// An index of 0 cannot tell "not given" from "--index 0", so windowMove asks the options whether
// they were given and does not rely on these defaults.
struct windowMoveState {
  scopeOptions scope;
  std::string before, after, to;
  int64_t index = 0;
  bool focus = false;
};

// The options are checked first, then window, destination and anchor are resolved, and --after and
// --index are translated into the window to stand before. One request then reorders within the
// session or transfers to another. All lookups come before that request, so a name that cannot be
// resolved moves nothing.
base::Error windowMove(App& app, command::Command& cmd, const windowMoveState& o, const command::Args& args) {
  const std::string query = args.empty() ? "" : args[0];
  if (!args.empty()) JOV_CHECK_ERR(checkTarget(query));
  // Presence is what counts, not the value: --before "" was given, and goes through checkTarget
  // like any other name instead of passing as absent.
  const bool hasBefore = cmd.Options().Find("before")->given;
  const bool hasAfter = cmd.Options().Find("after")->given;
  const bool hasIndex = cmd.Options().Find("index")->given;
  const bool hasTo = cmd.Options().Find("to")->given;
  if (hasBefore) {
    if (base::Error err = checkTarget(o.before)) return base::Errorf("invalid --before target: {}", err);
  }
  if (hasAfter) {
    if (base::Error err = checkTarget(o.after)) return base::Errorf("invalid --after target: {}", err);
  }
  // Positions count from one, so 0 and negative numbers are refused. There is no upper limit here,
  // as an index past the end means the end.
  if (hasIndex && o.index <= 0) return base::New("--index must be a positive integer");
  if (hasTo) {
    if (base::Error err = checkTarget(o.to)) return base::Errorf("invalid --to target: {}", err);
  } else if (o.focus) {
    return base::New("--focus needs --to: a move within a session keeps its active window");
  }
  JOV_CHECK_ERR(o.scope.validate());
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"window"}, {query}, o.scope.session, ""},
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto moved, app.resolveTarget(ctx, control, "window", query, o.scope.session, ""));
    // The session the window was found in, which need not be the one named by -s, since -s may be
    // absent.
    const apitypes::SessionID from = moved.SessionID;
    apitypes::SessionID dest = from;
    if (hasTo) {
      JOV_ASSIGN_OR_RETURN(auto d, app.resolveTarget(ctx, control, "session", o.to, "", ""));
      // Compares resolved IDs, not the names typed, so another name for the same session is caught
      // too.
      if (d.SessionID == from) {
        return withExitStatus(1, base::New("the window is already in that session; leave out --to to reorder it there"));
      }
      dest = d.SessionID;
    }
    std::optional<apitypes::TargetCandidate> anchor;
    if (hasBefore || hasAfter) {
      // The anchor is looked up in the destination session. With "build --to ops --before deploy",
      // deploy must be a window of ops, even if the old session has a window of that name. At most
      // one of the two options is set, as the command declares them exclusive.
      JOV_ASSIGN_OR_RETURN(anchor, app.resolveTarget(ctx, control, "window", hasBefore ? o.before : o.after,
                                                     dest.String(), ""));
    }
    JOV_RETURN_IF_ERROR(attachSession(ctx, control, from));
    // A transfer touches two sessions, so both are attached before the request; for a move within
    // one session the second attach is skipped.
    if (dest != from) JOV_RETURN_IF_ERROR(attachSession(ctx, control, dest));
    // Stays unset when only --to is given, which puts the window at the end of the destination.
    std::optional<apitypes::WindowID> before;
    if (hasBefore) {
      before = anchor->WindowID;
    } else if (hasAfter || hasIndex) {
      // Both requests below take a position as "before this window", so --after and --index need
      // the current order. With windows A, B, C, moving A after B means placing it before C. The
      // order is read as late as possible, but it can still change before the move is sent.
      auto view = apiclient::SessionView(ctx, control.Api(), {.SessionID = dest});
      if (!view) return withExitStatus(1, view.error());
      std::vector<apitypes::WindowID> order;
      for (const auto& w : view->Windows) order.push_back(w.WindowID);
      auto placed = hasAfter ? placeAfter(order, moved.WindowID, anchor->WindowID)
                             : placeAtIndex(order, moved.WindowID, o.index);
      if (!placed) {
        return withExitStatus(3, base::Errorf("anchor window {} no longer exists", anchor->WindowID.String()));
      }
      before = *placed;
    }
    // Reordering and transferring are separate API calls; from and dest differ here only when --to
    // named another session.
    if (dest == from) {
      return withExitStatus(1, apiclient::SessionMoveWindow(ctx, control.Api(), {.SessionID = from,
                                                                                 .WindowID = moved.WindowID,
                                                                                 .BeforeWindowID = before}));
    }
    apitypes::SessionTransferWindowInput in;
    in.SessionID = from;
    in.WindowID = moved.WindowID;
    in.ToSessionID = dest;
    in.BeforeWindowID = before;
    // Sent only when asked for. Since --focus without --to was refused above, it cannot be lost in
    // the reordering branch.
    if (o.focus) in.Focus = true;
    auto out = apiclient::SessionTransferWindow(ctx, control.Api(), in);
    if (!out) return withExitStatus(1, out.error());
    return {};
  });
}

// The label is the last argument and the window the optional first: "rename logs build" relabels
// logs, while "rename build" relabels the default window, selected by an empty query.
base::Error windowRename(App& app, command::Command& cmd, const scopeOptions& scope, const command::Args& args) {
  std::string query;
  if (args.size() == 2) {
    JOV_CHECK_ERR(checkTarget(args[0]));
    query = args[0];
  }
  JOV_CHECK_ERR(scope.validate());
  // Normalized before connecting, so an invalid label fails without a request.
  JOV_ASSIGN_OR_RETURN(apitypes::Label label, apitypes::NormalizeLabel(args.back()));
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"window"}, {query}, scope.session, "", true},
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto target, app.resolveTarget(ctx, control, "window", query, scope.session, ""));
    JOV_CHECK_ERR(attachResolvedSession(app, ctx, control, target.SessionID));
    return withExitStatus(1, apiclient::SessionSetWindowLabel(ctx, control.Api(), {.SessionID = target.SessionID,
                                                                                   .WindowID = target.WindowID,
                                                                                   .Label = label}));
  });
}

}  // namespace

// Closes the windows one after another, in the order given. A session that has disappeared counts
// as success, because its windows went with it. Any other error stops the loop: windows closed
// before it stay closed and later ones are not tried.
base::Error closeWindows(const base::Context& ctx, apiclient::ControlClient& control,
                         const std::vector<apitypes::TargetCandidate>& windows) {
  std::vector<apitypes::WindowID> done;
  for (const auto& w : windows) {
    // Two names of one window close it once.
    if (std::find(done.begin(), done.end(), w.WindowID) != done.end()) continue;
    // Recorded before the attempt, so a window whose session turned out to be gone is not tried
    // again under its second name.
    done.push_back(w.WindowID);
    auto attached = attachSession(ctx, control, w.SessionID);
    if (!attached) {
      // Moves on to the next window, which may belong to a session that still exists.
      if (base::Is(attached.error(), apiclient::ErrSessionGone)) continue;
      return attached.error();
    }
    base::Error err =
        apiclient::SessionCloseWindow(ctx, control.Api(), {.SessionID = w.SessionID, .WindowID = w.WindowID});
    // The session can also vanish between the attach above and this request, hence the same
    // exception here.
    if (err && !base::Is(err, apiclient::ErrSessionGone)) return withExitStatus(1, std::move(err));
  }
  return {};
}

std::unique_ptr<command::Command> newWindowNewCommand(App& app) {
  auto cmd = windowCommandOf("new [-s SESSION] [LABEL] [-- COMMAND...]", "Create a window");
  cmd->long_text = std::string(kWindowNewLong);
  // The options store plain pointers into this state, so it must live as long as the command does;
  // the copy of the shared pointer in run sees to that.
  auto state = std::make_shared<windowNewState>();
  scopeFlags(*cmd, &state->scope);
  terminalFlags(*cmd, state->terminal);
  cmd->Options().Bool(&state->focus, "focus", 0, true,
                      "make the new window active (--focus=false leaves the current window active)");
  cmd->Options().Bool(&state->json, "json", 0, false, "output the created window as JSON");
  cmd->args = validateNewArgs;
  // The split depends on where "--" stood: for "new logs -- tail -f app.log" the label is logs and
  // the command is tail -f app.log.
  cmd->run = [&app, state](command::Command& self, const command::Args& args) {
    return newTerminalWindow(app, self, *state, splitNewArgs(args, self.ArgsLenAtDash()));
  };
  return cmd;
}

std::unique_ptr<command::Command> newWindowMoveCommand(App& app) {
  auto cmd = windowCommandOf("move [WINDOW] (--before W | --after W | --index N | --to SESSION) [-s SESSION]",
                             "Move a window");
  cmd->long_text = std::string(kWindowMoveLong);
  cmd->args = command::MaximumNArgs(1);
  auto state = std::make_shared<windowMoveState>();
  auto& opts = cmd->Options();
  opts.String(&state->before, "before", 0, "", "move immediately before window `W`");
  opts.String(&state->after, "after", 0, "", "move immediately after window `W`");
  opts.Int(&state->index, "index", 0, 0, "move to one-based position `N`");
  opts.String(&state->to, "to", 0, "", "move to `SESSION`, keeping the window's blocks running");
  opts.Bool(&state->focus, "focus", 0, false, "with --to, make the window active in its new session");
  scopeFlags(*cmd, &state->scope);
  // Together these two rules allow --to alone or with one placement option, and demand exactly one
  // placement option without --to. Thus --index 1 --to ops passes, while --before a --after b is
  // refused.
  cmd->MarkOneRequired({"before", "after", "index", "to"});
  cmd->MarkExclusive({"before", "after", "index"});
  cmd->run = [&app, state](command::Command& self, const command::Args& args) {
    return windowMove(app, self, *state, args);
  };
  return cmd;
}

std::unique_ptr<command::Command> newWindowRenameCommand(App& app) {
  auto cmd = windowCommandOf("rename [WINDOW] LABEL", "Rename a window");
  cmd->long_text = "Change a window's label to LABEL.\n\n" + std::string(kWindowDefaultRule);
  // One argument is the label alone, two are the window and the label; windowRename tells them
  // apart by this count, and its use of args.back() relies on there being at least one.
  cmd->args = command::RangeArgs(1, 2);
  auto scope = std::make_shared<scopeOptions>();
  scopeFlags(*cmd, scope.get());
  cmd->run = [&app, scope](command::Command& self, const command::Args& args) {
    return windowRename(app, self, *scope, args);
  };
  return cmd;
}

std::unique_ptr<command::Command> newWindowCloseCommand(App& app) {
  auto cmd = windowCommandOf("close WINDOW...", "Close windows");
  cmd->args = command::MinimumNArgs(1);
  auto scope = std::make_shared<scopeOptions>();
  scopeFlags(*cmd, scope.get());
  cmd->run = [&app, scope](command::Command& self, const command::Args& args) -> base::Error {
    // All names are checked before connecting, so a malformed last argument does not leave the
    // earlier windows closed.
    for (const std::string& a : args) JOV_CHECK_ERR(checkTarget(a));
    JOV_CHECK_ERR(scope->validate());
    const base::Context& ctx = self.context();
    return withControlResolving(app, ctx, {{"window"}, args, scope->session, ""},
                                [&](apiclient::ControlClient& control) -> base::Error {
      // All names are resolved before the first window closes. Otherwise "close 1 2" would go
      // wrong: closing window 1 moves the next one up to position 1, and 2 would then mean a
      // different window. An error here closes none of them.
      JOV_ASSIGN_OR_RETURN(auto targets, app.resolveTargets(ctx, control, "window", args, scope->session, ""));
      return closeWindows(ctx, control, targets);
    });
  };
  return cmd;
}

std::unique_ptr<command::Command> newWindowCommand(App& app) {
  auto cmd = windowCommandOf("window [command]", "Manage windows");
  cmd->group = "resources";
  cmd->args = command::NoArgs();
  // Reached when no subcommand is named; it prints the help instead of failing.
  cmd->run = [](command::Command& self, const command::Args&) { return self.ShowHelp(); };
  // The subcommands keep a reference to app through these factories, so the App must outlive the
  // whole command tree.
  cmd->add_children = [&app](command::Command& self) {
    self.Add(newWindowNewCommand(app));
    self.Add(newWindowListCommand(app));
    self.Add(newWindowInspectCommand(app));
    self.Add(newWindowFocusCommand(app));
    self.Add(newWindowMoveCommand(app));
    self.Add(newWindowRenameCommand(app));
    self.Add(newWindowCloseCommand(app));
  };
  return cmd;
}

}  // namespace internal::cli
