/*
 * Builds the commands that change focus, zoom a block, and move or swap blocks. Their run
 * functions share one path: check the arguments and scope, open a control connection through
 * withControlResolving, resolve the targets inside its callback, attach the session that was
 * found, and send one layout request for it. Resolution has to come before attachSessionForFocus,
 * which reads the sessions resolution has already attached from app.attachedByResolve. Option
 * values live in shared structs that the option parser fills and the run closures read.
 */
#include "internal/cli/layout.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/cli/app.h"
#include "internal/cli/run.h"
#include "internal/cli/session_road.h"
#include "internal/cli/targets.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"

namespace internal::cli {

namespace apitypes = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;

namespace {

constexpr std::string_view kFocusLong =
    "Focus a block or window.\n\n"
    "The directions left, right, up, and down move focus between blocks by\n"
    "position; next and prev move through the blocks in layout order. Focus stops\n"
    "at the edge of the layout or the end of the order unless --wrap continues from\n"
    "the other side.\n\n"
    "A target is a block or window ID, label, or ID suffix. A positive integer\n"
    "selects a window by its one-based position. When a target matches both a\n"
    "block and a window, a full ID picks the one you mean.\n\n"
    "Examples:\n"
    "  jov focus left\n"
    "  jov focus left --wrap\n"
    "  jov focus next --wrap\n"
    "  jov focus 2\n"
    "  jov focus logs\n"
    "  jov focus -s work logs";

constexpr std::string_view kWindowFocusLong =
    "Focus a window by ID, label, position, or ID suffix.\n\n"
    "Without WINDOW, Jov focuses the window holding JOV_BLOCK when there is one,\n"
    "and otherwise the active window of the default session. next and prev move\n"
    "through the window order.";

std::unique_ptr<command::Command> layoutCommandOf(std::string use, std::string short_text, std::string long_text) {
  auto cmd = std::make_unique<command::Command>(std::move(use), std::move(short_text));
  cmd->long_text = std::move(long_text);
  cmd->Options().sorted = false;
  return cmd;
}

// The match is exact, so "Left" counts as a target, not a direction. runFocus gives both sets of
// words a special meaning, runWindowFocus only next and prev, and runBlockFocus neither.
bool layoutIsDirection(std::string_view w) { return w == "up" || w == "down" || w == "left" || w == "right"; }
bool layoutIsOrder(std::string_view w) { return w == "next" || w == "prev"; }

// Call this after the target is resolved and before the layout request. The session passed in
// should be the one the target was found in, which need not be the one named by the options.
base::Error attachSessionForFocus(App& app, const base::Context& ctx, apiclient::ControlClient& control,
                                  const apitypes::SessionID& session) {
  // Attached already by the resolution that found the target.
  const auto& done = app.attachedByResolve;
  // The list holds IDs as strings, hence the String() call. If resolution attached the target's
  // session, this returns success without a second request; otherwise attachSession below does the
  // work.
  if (std::find(done.begin(), done.end(), session.String()) != done.end()) return {};
  auto out = attachSession(ctx, control, session);
  if (!out) return out.error();
  return {};
}

// Turns a resolved candidate into the matching focus request. Kind decides which ID is sent,
// BlockID or WindowID, so a candidate must arrive with its Kind set; an unknown kind is reported,
// not ignored.
base::Error focusResolvedTarget(const base::Context& ctx, apiclient::ControlClient& control,
                                const apitypes::TargetCandidate& c) {
  if (c.Kind == "block") {
    return withExitStatus(1, apiclient::SessionFocusBlock(ctx, control.Api(), {.SessionID = c.SessionID,
                                                                               .BlockID = c.BlockID}));
  }
  if (c.Kind == "window") {
    return withExitStatus(1, apiclient::SessionFocusWindow(ctx, control.Api(), {.SessionID = c.SessionID,
                                                                                .WindowID = c.WindowID}));
  }
  return withExitStatus(1, base::Errorf("unsupported focus target kind {}", base::Quote(c.Kind)));
}

// Looks among blocks and, unless --window is given, windows too. A window scope limits the search
// to what lies inside that window, and a window cannot lie inside another. The kinds here must
// agree with those runFocus puts in its firstResolve.
base::Result<apitypes::TargetCandidate> resolveFocusTarget(App& app, const base::Context& ctx,
                                                           apiclient::ControlClient& control, std::string_view query,
                                                           const scopeOptions& scope) {
  std::vector<std::string> kinds = {"block"};
  if (scope.window.empty()) kinds.push_back("window");
  return app.resolveAnyTarget(ctx, control, kinds, query, scope.session, scope.window);
}

// Used by both focus and window focus. The latter passes only scope.session on to resolution, with
// an empty window.
struct focusOptions {
  scopeOptions scope;
  bool wrap = false;
};

// Handles three forms of the argument: a direction, next or prev, and a target. The first two need
// only a session, the last needs a block or window to be found. Conflicting options are refused
// before a connection is opened.
base::Error runFocus(App& app, command::Command& cmd, const focusOptions& o, const std::string& arg) {
  JOV_CHECK_ERR(checkTarget(arg));
  JOV_CHECK_ERR(o.scope.validate());
  const bool direction = layoutIsDirection(arg);
  const bool order = layoutIsOrder(arg);
  // The requests for directions, next and prev carry a session and no window, so --window could
  // not affect them. It is refused so that the user does not think it did.
  if ((direction || order) && !o.scope.window.empty()) {
    return base::New("--window cannot be used with directions, next, or prev");
  }
  if (!direction && !order && o.wrap) return base::New("--wrap can only be used with directions, next, or prev");
  const base::Context& ctx = cmd.context();
  // Describes the lookup to withControlResolving and must match what the callback resolves. "focus
  // -s work left" gives the kind session with the query work; "focus -s work logs" gives the kinds
  // block and window with the query logs, scoped to work.
  firstResolve first{{"session"}, {o.scope.session}, "", "", true};
  if (!direction && !order) {
    first = {{"block"}, {arg}, o.scope.session, o.scope.window, true};
    if (o.scope.window.empty()) first.kinds.push_back("window");
  }
  return withControlResolving(app, ctx, first, [&](apiclient::ControlClient& control) -> base::Error {
    if (!direction && !order) {
      JOV_ASSIGN_OR_RETURN(auto c, resolveFocusTarget(app, ctx, control, arg, o.scope));
      // The candidate's own session is attached, since the target may have been found without
      // --session naming one.
      JOV_CHECK_ERR(attachSessionForFocus(app, ctx, control, c.SessionID));
      return focusResolvedTarget(ctx, control, c);
    }
    JOV_ASSIGN_OR_RETURN(auto s, app.resolveTarget(ctx, control, "session", o.scope.session, "", ""));
    JOV_CHECK_ERR(attachSessionForFocus(app, ctx, control, s.SessionID));
    // A direction travels in the request as the word itself, while next and prev each have a
    // request of their own.
    if (direction) {
      return withExitStatus(1, apiclient::SessionFocusDirection(
                                   ctx, control.Api(),
                                   {.SessionID = s.SessionID, .Direction = apitypes::FocusDirection(arg),
                                    .Wrap = o.wrap}));
    }
    if (arg == "next") {
      return withExitStatus(
          1, apiclient::SessionFocusNextPane(ctx, control.Api(), {.SessionID = s.SessionID, .Wrap = o.wrap}));
    }
    // Only prev can get here: directions have returned above, and layoutIsOrder accepts no words
    // but next and prev.
    return withExitStatus(
        1, apiclient::SessionFocusPreviousPane(ctx, control.Api(), {.SessionID = s.SessionID, .Wrap = o.wrap}));
  });
}

// WINDOW may be left out. arg is then empty, checkTarget is skipped, and the empty query goes to
// resolveTarget, which picks the window. A word such as left has no special meaning here and is
// looked up as a window.
base::Error runWindowFocus(App& app, command::Command& cmd, const focusOptions& o, const command::Args& args) {
  const std::string arg = args.empty() ? "" : args[0];
  if (!args.empty()) JOV_CHECK_ERR(checkTarget(arg));
  JOV_CHECK_ERR(o.scope.validate());
  const bool order = layoutIsOrder(arg);
  // This also refuses --wrap when no argument is given, because an empty arg is not an order word.
  if (o.wrap && !order) return base::New("--wrap can only be used with next or prev");
  const base::Context& ctx = cmd.context();
  // The same choice is made again inside the callback. If one side changes, change the other, or
  // the connection is prepared for a different lookup than the one that follows.
  const firstResolve first = order ? firstResolve{{"session"}, {o.scope.session}, "", "", true}
                                   : firstResolve{{"window"}, {arg}, o.scope.session, "", true};
  return withControlResolving(app, ctx, first, [&](apiclient::ControlClient& control) -> base::Error {
    if (order) {
      JOV_ASSIGN_OR_RETURN(auto s, app.resolveTarget(ctx, control, "session", o.scope.session, "", ""));
      JOV_CHECK_ERR(attachSessionForFocus(app, ctx, control, s.SessionID));
      if (arg == "next") {
        return withExitStatus(
            1, apiclient::SessionFocusNextWindow(ctx, control.Api(), {.SessionID = s.SessionID, .Wrap = o.wrap}));
      }
      return withExitStatus(
          1, apiclient::SessionFocusPreviousWindow(ctx, control.Api(), {.SessionID = s.SessionID, .Wrap = o.wrap}));
    }
    JOV_ASSIGN_OR_RETURN(auto w, app.resolveTarget(ctx, control, "window", arg, o.scope.session, ""));
    JOV_CHECK_ERR(attachSessionForFocus(app, ctx, control, w.SessionID));
    return focusResolvedTarget(ctx, control, w);
  });
}

// Considers blocks only, so a label shared by a block and a window is not ambiguous here as it can
// be in runFocus. Without BLOCK the query is empty and resolution chooses.
base::Error runBlockFocus(App& app, command::Command& cmd, const scopeOptions& scope, const command::Args& args) {
  const std::string arg = args.empty() ? "" : args[0];
  if (!args.empty()) JOV_CHECK_ERR(checkTarget(arg));
  JOV_CHECK_ERR(scope.validate());
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"block"}, {arg}, scope.session, scope.window, true},
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto b, app.resolveTarget(ctx, control, "block", arg, scope.session, scope.window));
    JOV_CHECK_ERR(attachSessionForFocus(app, ctx, control, b.SessionID));
    return focusResolvedTarget(ctx, control, b);
  });
}

// on and off are kept apart because there are three cases: zoom on, zoom off, and neither flag
// given.
struct zoomOptions {
  std::string blockQuery;
  scopeOptions scope;
  bool on = false;
  bool off = false;
};

base::Error zoomBlock(App& app, command::Command& cmd, const zoomOptions& o, const command::Args& args) {
  std::string query = o.blockQuery;
  if (!args.empty()) {
    // Tests whether the option was given, not whether its value is empty, so --block "" together
    // with BLOCK is refused too. Find looks the option up by name and the result is used directly,
    // so "block" must stay registered in newZoomCommandWithDescription.
    if (cmd.Options().Find("block")->given) return base::New("BLOCK and --block cannot be used together");
    query = args[0];
  }
  if (!query.empty()) JOV_CHECK_ERR(checkTarget(query));
  JOV_CHECK_ERR(o.scope.validate());
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"block"}, {query}, o.scope.session, o.scope.window, true},
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto b, app.resolveTarget(ctx, control, "block", query, o.scope.session, o.scope.window));
    JOV_CHECK_ERR(attachSessionForFocus(app, ctx, control, b.SessionID));
    apitypes::SessionZoomBlockInput in;
    in.SessionID = b.SessionID;
    in.BlockID = b.BlockID;
    // With neither flag, Zoom is left unset, which keeps a plain zoom distinct from --off, where
    // it is explicitly false. MarkExclusive on the command keeps both flags from being given
    // together.
    if (o.on) in.Zoom = true;
    if (o.off) in.Zoom = false;
    auto out = apiclient::SessionZoomBlock(ctx, control.Api(), in);
    if (!out) return withExitStatus(1, out.error());
    return {};
  });
}

// Runs before moveBlock, whose indexing relies on there being two or three arguments. The
// direction is counted from the end because BLOCK comes first and is optional: it is args[0] of
// two and args[1] of three.
base::Error validateMoveArgs(const command::Command&, const command::Args& args) {
  if (args.size() < 2 || args.size() > 3) return base::New("requires DIRECTION and ANCHOR, with an optional BLOCK");
  // Only the direction word is being tested here, so a fixed ratio of 50 will do. moveBlock parses
  // the word again with the value of --ratio.
  auto placement = parseSplitPlacement(args[args.size() - 2], 50);
  if (!placement) return base::Errorf("second-to-last argument must be a direction word: {}", placement.error());
  return {};
}

struct moveOptions {
  scopeOptions scope;
  int64_t ratioPercent = 50;
};

// "move logs left editor" gives the block logs, the direction left and the anchor editor. "move
// left editor" leaves block empty, and resolution then picks the block to move.
base::Error moveBlock(App& app, command::Command& cmd, const moveOptions& o, const command::Args& args) {
  const std::string block = args.size() == 3 ? args[0] : "";
  const std::string& direction = args[args.size() - 2];
  const std::string& anchor = args.back();
  if (!block.empty()) JOV_CHECK_ERR(checkTarget(block));
  JOV_CHECK_ERR(checkTarget(anchor));
  JOV_CHECK_ERR(o.scope.validate());
  // Parsed before connecting, so a ratio that parseSplitPlacement rejects costs no round trip.
  JOV_ASSIGN_OR_RETURN(splitPlacement placement, parseSplitPlacement(direction, o.ratioPercent));
  const base::Context& ctx = cmd.context();
  // The order matters: the callback takes found[0] as the block to move and found[1] as the
  // anchor, and pairs found[i] with queries[i] when it reports a missing target.
  const std::vector<std::string> queries = {block, anchor};
  return withControlResolving(app, ctx, {{"block"}, queries, o.scope.session, o.scope.window},
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto found,
                         app.resolveTargets(ctx, control, "block", queries, o.scope.session, o.scope.window));
    for (size_t i = 0; i < found.size(); ++i) {
      // A detached block has no place to move from or beside.
      if (found[i].WindowID.IsZero()) {
        apitypes::TargetResult result;
        result.Query = queries[i];
        result.Status = "not_found";
        return base::MakeError<targetError>("block", std::move(result));
      }
    }
    // The request has room for one session ID, so both blocks must share it. This check and the
    // next come before the attach, so that a refused move does not attach a session here.
    if (found[0].SessionID != found[1].SessionID) {
      return withExitStatus(1, base::New("blocks are in different sessions"));
    }
    // Compares the resolved IDs because two different queries, such as a label and an ID suffix,
    // can name one block. Status 2 sets this mistake apart from the status 1 used for blocks in
    // different sessions and for failed requests.
    if (found[0].BlockID == found[1].BlockID) {
      return withExitStatus(2, base::New("block and anchor are the same block"));
    }
    JOV_CHECK_ERR(attachSessionForFocus(app, ctx, control, found[0].SessionID));
    // The single direction word has been split by parseSplitPlacement into a split direction and a
    // side, and the request needs both to place the block next to the anchor.
    apitypes::SessionMoveBlockInput in;
    in.SessionID = found[0].SessionID;
    in.BlockID = found[0].BlockID;
    in.AnchorBlockID = found[1].BlockID;
    in.Direction = apitypes::SplitDirection(placement.direction);
    in.Side = apitypes::SplitSide(placement.side);
    in.Ratio = placement.ratio;
    auto out = apiclient::SessionMoveBlock(ctx, control.Api(), in);
    if (!out) return withExitStatus(1, out.error());
    return {};
  });
}

// Both blocks must be named; unlike in moveBlock there is no default for the first. Reading
// args[0] and args[1] relies on the ExactArgs(2) rule set in newSwapCommandWithDescription.
base::Error swapBlocks(App& app, command::Command& cmd, const scopeOptions& scope, const command::Args& args) {
  JOV_CHECK_ERR(checkTarget(args[0]));
  JOV_CHECK_ERR(checkTarget(args[1]));
  JOV_CHECK_ERR(scope.validate());
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"block"}, args, scope.session, scope.window},
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto found, app.resolveTargets(ctx, control, "block", args, scope.session, scope.window));
    // A swap also names just one session, so blocks from two sessions are turned away before
    // anything is attached.
    if (found[0].SessionID != found[1].SessionID) {
      return withExitStatus(1, base::New("blocks are in different sessions"));
    }
    JOV_CHECK_ERR(attachSessionForFocus(app, ctx, control, found[0].SessionID));
    return withExitStatus(1, apiclient::SessionSwapBlocks(ctx, control.Api(), {.SessionID = found[0].SessionID,
                                                                               .BlockID = found[0].BlockID,
                                                                               .OtherBlockID = found[1].BlockID}));
  });
}

}  // namespace

std::unique_ptr<command::Command> newFocusCommand(App& app) {
  auto cmd = layoutCommandOf("focus TARGET|DIRECTION", "Focus a block or window", std::string(kFocusLong));
  cmd->group = "layout";
  // Guarantees exactly one argument, which the run closure depends on when it reads args[0]. The
  // empty case has its own message that says what is missing.
  cmd->args = [](const command::Command&, const command::Args& args) -> base::Error {
    if (args.empty()) return base::New("direction or target is required");
    if (args.size() > 1) return base::Errorf("accepts 1 arg, received {}", args.size());
    return {};
  };
  // The options are bound to addresses inside this struct, so both closures hold a share to keep
  // it alive for as long as the command may parse or run.
  auto o = std::make_shared<focusOptions>();
  cmd->add_options = [o](command::Command& self) {
    blockScopeFlags(self, &o->scope);
    self.Options().Bool(&o->wrap, "wrap", 0, false, "continue from the other side at the edge");
  };
  cmd->run = [&app, o](command::Command& self, const command::Args& args) { return runFocus(app, self, *o, args[0]); };
  return cmd;
}

std::unique_ptr<command::Command> newWindowFocusCommand(App& app) {
  auto cmd = layoutCommandOf("focus [WINDOW|next|prev]", "Focus a window", std::string(kWindowFocusLong));
  cmd->args = command::MaximumNArgs(1);
  // Options are added right away here, so only the run closure holds a share of the struct.
  // Replacing run would free it while the options still point into it.
  auto o = std::make_shared<focusOptions>();
  scopeFlags(*cmd, &o->scope);
  cmd->Options().Bool(&o->wrap, "wrap", 0, false, "wrap next and prev at the ends");
  cmd->run = [&app, o](command::Command& self, const command::Args& args) {
    return runWindowFocus(app, self, *o, args);
  };
  return cmd;
}

std::unique_ptr<command::Command> newBlockFocusCommand(App& app) {
  auto cmd = layoutCommandOf("focus [BLOCK]", "Focus a block", blockFocusLongHelp());
  cmd->args = command::MaximumNArgs(1);
  // As with window focus, the scope flags point into an object that the run closure alone keeps
  // alive.
  auto scope = std::make_shared<scopeOptions>();
  blockScopeFlags(*cmd, scope.get());
  cmd->run = [&app, scope](command::Command& self, const command::Args& args) {
    return runBlockFocus(app, self, *scope, args);
  };
  return cmd;
}

// The caller supplies the long help, so the same command can be built with different help texts.
std::unique_ptr<command::Command> newZoomCommandWithDescription(App& app, std::string longHelp) {
  auto cmd = layoutCommandOf("zoom [BLOCK]", "Zoom a block to fill its window", std::move(longHelp));
  cmd->args = command::MaximumNArgs(1);
  auto o = std::make_shared<zoomOptions>();
  cmd->add_options = [o](command::Command& self) {
    self.Options().String(&o->blockQuery, "block", 'b', "", "select block `BLOCK`");
    blockScopeFlags(self, &o->scope);
    self.Options().Bool(&o->on, "on", 0, false, "enable zoom");
    self.Options().Bool(&o->off, "off", 0, false, "disable zoom");
  };
  // The names must match the options added in add_options above. zoomBlock relies on this rule:
  // given both flags, it would let off win, since it tests that one last.
  cmd->MarkExclusive({"on", "off"});
  cmd->run = [&app, o](command::Command& self, const command::Args& args) { return zoomBlock(app, self, *o, args); };
  return cmd;
}

std::unique_ptr<command::Command> newMoveCommandWithDescription(App& app, std::string longHelp) {
  auto cmd = layoutCommandOf("move [BLOCK] DIRECTION ANCHOR", "Move a block next to another", std::move(longHelp));
  // moveBlock indexes its arguments without checking how many there are, so this validator must
  // stay in place.
  cmd->args = validateMoveArgs;
  auto o = std::make_shared<moveOptions>();
  cmd->add_options = [o](command::Command& self) {
    // The default of 50 splits the space evenly; --ratio 30 asks for 30 percent for the moved
    // block and leaves the rest to the anchor.
    self.Options().Int(&o->ratioPercent, "ratio", 0, 50, "give the moved block `PCT` percent of the split");
    blockScopeFlags(self, &o->scope);
  };
  cmd->run = [&app, o](command::Command& self, const command::Args& args) { return moveBlock(app, self, *o, args); };
  return cmd;
}

std::unique_ptr<command::Command> newSwapCommandWithDescription(App& app, std::string longHelp) {
  auto cmd = layoutCommandOf("swap BLOCK OTHER", "Swap two blocks", std::move(longHelp));
  cmd->args = command::ExactArgs(2);
  auto scope = std::make_shared<scopeOptions>();
  // The parser and the run closure work on the same scope object, so the values parsed here are
  // the ones swapBlocks checks and resolves with.
  cmd->add_options = [scope](command::Command& self) { blockScopeFlags(self, scope.get()); };
  cmd->run = [&app, scope](command::Command& self, const command::Args& args) {
    return swapBlocks(app, self, *scope, args);
  };
  return cmd;
}

}  // namespace internal::cli
