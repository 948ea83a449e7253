#include "internal/cli/session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text/strings.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "sdk/apitypes/client.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;

base::Error validateNewArgs(const command::Command& cmd, const command::Args& args) {
  const int dash = cmd.ArgsLenAtDash();
  if (dash < 0) {
    if (args.size() > 1) return base::New("command arguments must follow --");
    return {};
  }
  if (dash >= 2) return base::Errorf("accepts at most 1 arg before --, received {}", dash);
  return {};
}

newArgs splitNewArgs(const command::Args& args, int argsLenAtDash) {
  newArgs out;
  const size_t before = argsLenAtDash < 0 ? args.size() : std::min<size_t>(size_t(argsLenAtDash), args.size());
  if (before == 1) out.label = args[0];
  if (argsLenAtDash >= 0) out.command.assign(args.begin() + before, args.end());
  return out;
}

base::Error listJSONSessionError(const command::Command& cmd) {
  return withExitStatus(2, base::Errorf("{} --json requires one session. Pass -s SESSION", cmd.CommandPath()));
}

std::string describeAge(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  if (age < nanoseconds::zero()) age = nanoseconds::zero();
  if (age < minutes(1)) return fmt::format("{}s ago", duration_cast<seconds>(age).count());
  if (age < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(age).count());
  if (age < hours(24)) return fmt::format("{}h ago", duration_cast<hours>(age).count());
  return fmt::format("{}d ago", duration_cast<hours>(age).count() / 24);
}

std::string describePrincipal(const sdk::apitypes::Principal& principal) {
  std::string out = principal.Display + " over " + principal.Transport.String();
  if (!principal.Path.empty()) out += " via " + fmt::format("{}", fmt::join(principal.Path, "/"));
  if (principal.Kind == sdk::apitypes::PrincipalKindTailscale && !principal.Node.empty()) {
    out += " from " + principal.Node;
  } else if (principal.Kind == sdk::apitypes::PrincipalKindAnonymous && !principal.RemoteAddr.empty()) {
    out += " from " + principal.RemoteAddr;
  }
  return out;
}

}  // namespace internal::cli

// ---------------------------------------------------------------- the commands

#include <algorithm>
#include <set>

#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/run.h"
#include "internal/cli/server_status.h"
#include "internal/cli/session_place.h"
#include "internal/cli/session_road.h"
#include "internal/cli/targets.h"
#include "internal/rawjson/invoke.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli {

namespace apitypes = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;

skipDecision skipGoneSession(base::Error err, bool listingAll, std::string_view query) {
  if (!base::Is(err, apiclient::ErrSessionGone)) return {false, std::move(err)};
  if (listingAll) return {true, {}};
  apitypes::TargetResult result;
  result.Query = std::string(query);
  result.Status = "not_found";
  result.Reason = "the session was destroyed";
  return {false, base::MakeError<targetError>("session", std::move(result))};
}

base::Result<listSessions> selectListSessions(App& app, const command::Command& cmd,
                                              apiclient::ControlClient& control, std::string_view query, bool all,
                                              bool json) {
  const base::Context& ctx = cmd.context();
  std::optional<apitypes::TargetCandidate> one;
  if (!all) {
    auto target = app.resolveTarget(ctx, control, "session", query, "", "");
    if (target) {
      one = std::move(*target);
    } else {
      const auto* te = base::As<targetError>(target.error());
      if (!(query.empty() && te != nullptr && te->result.Status == "ambiguous")) {
        return base::Unexpected(std::move(target).error());
      }
      if (json) return base::Unexpected(listJSONSessionError(cmd));
    }
  }
  listSessions out;
  if (!one) {
    out.all = true;
    auto listed = requestWithTimeout(app, ctx, "session.attach_all request", [&](const base::Context& c) {
      return apiclient::SessionAttachAll(c, control, "session");
    });
    if (!listed) return base::Unexpected(withExitStatus(1, std::move(listed).error()));
    for (const apitypes::ListedSession& s : *listed) {
      auto view = apiclient::SessionView(ctx, control.Api(), {.SessionID = s.SessionID});
      if (!view) {
        skipDecision d = skipGoneSession(std::move(view).error(), true, query);
        if (d.skip) continue;
        return base::Unexpected(withExitStatus(1, std::move(d.err)));
      }
      out.sessions.push_back(listSession{s.Label, std::move(*view), {}});
    }
    return out;
  }
  apitypes::SessionAttachInput in;
  in.SessionID = one->SessionID;
  auto reply = rawjson::Invoke<apitypes::SessionAttachOutput>(ctx, control.Api().invoker(), "session.attach", in);
  if (!reply) {
    skipDecision d = skipGoneSession(std::move(reply).error(), false, query);
    return base::Unexpected(withExitStatus(1, std::move(d.err)));
  }
  auto view = rawjson::Field(reply->raw.text, "view");
  if (!view) return base::Unexpected(withExitStatus(1, std::move(view).error()));
  out.sessions.push_back(listSession{apitypes::Label(one->Label), std::move(reply->value.View), std::move(*view)});
  return out;
}

namespace {

constexpr std::string_view kSessionNewLong =
    "Create a session with one window that holds one terminal, and print the session's ID.\n\n"
    "The terminal runs your shell, or COMMAND when one follows --. COMMAND runs\n"
    "through your login shell's environment but not its interactive configuration;\n"
    "--interactive reads that configuration too, --shell picks another shell, and\n"
    "--shell=none starts COMMAND directly.\n\n"
    "Examples:\n"
    "  jov new\n"
    "  jov new work\n"
    "  jov new build --cwd ~/src/app -- make";

constexpr std::string_view kSessionKillLong =
    "End sessions and every program running in them.\n\n"
    "SESSION is a session's label, ID, or ID suffix. Jov finds every session before it ends any of them, so a "
    "mistyped name changes nothing.\n\n"
    "Examples:\n"
    "  jov kill work\n"
    "  jov kill build logs";

constexpr std::string_view kSessionDefaultRule =
    "If SESSION is omitted, Jov uses the session containing JOV_BLOCK when available. Otherwise, it uses the "
    "session in JOV_SESSION, or the only session if there is just one.";

constexpr std::string_view kSessionMoveLong =
    "Move a session to another place in the session order.\n\n"
    "The session order is the order that session ls prints. SESSION, --before and\n"
    "--after name a session by its label or ID, not by its position. Exactly one of\n"
    "--before, --after or --index is required. Positions count from\n"
    "one. An index past the end moves the session to the end. Moving a session to\n"
    "where it already is does nothing and succeeds.\n\n"
    "If SESSION is omitted, Jov uses the session containing JOV_BLOCK when available.\n"
    "Otherwise, it uses the session in JOV_SESSION, or the only session if there is\n"
    "just one.\n\n"
    "Examples:\n"
    "  jov session move logs --before work\n"
    "  jov session move build --after logs\n"
    "  jov session move --index 1\n"
    "  jov session move build --index 99";

std::unique_ptr<command::Command> sessionCommandOf(std::string use, std::string short_text) {
  auto cmd = std::make_unique<command::Command>(std::move(use), std::move(short_text));
  cmd->Options().sorted = false;
  return cmd;
}

// The layout of one block, as session.create's initial window carries it.
base::Result<base::json::Raw> sessionOneBlockLayout(const terminalBlock& block) {
  apitypes::LayoutInput layout;
  layout.Block = apitypes::LayoutBlockInput{block.flavor, block.options, {}};
  auto text = base::json::Marshal(layout);
  if (!text) return base::Unexpected(text.error());
  return base::json::Raw{std::move(*text)};
}

struct sessionNewState {
  terminalOptions terminal;
  std::string window;
  bool json = false;
};

base::Error newTerminalSession(App& app, command::Command& cmd, const sessionNewState& o, const newArgs& args) {
  JOV_ASSIGN_OR_RETURN(apitypes::Label label, apitypes::NormalizeLabel(args.label));
  auto window = apitypes::NormalizeLabel(o.window);
  if (!window) return base::Errorf("invalid window label: {}", window.error());
  terminalOptions terminal = o.terminal;
  terminal.command = args.command;
  const callerEnv caller = appCallerEnv(app);
  JOV_CHECK_ERR(terminal.validate(caller));
  const base::Context& ctx = cmd.context();
  // terminalHostMatches's server.status goes right behind the hello.
  return withControlCallingFirst(app, ctx, "server.status", [&](apiclient::ControlClient& control) -> base::Error {
    apitypes::ServerSavingStatus saving;
    JOV_ASSIGN_OR_RETURN(bool local, terminalHostMatches(app, ctx, control, &saving));
    auto block = terminal.blockInput(local, caller);
    if (!block) return withExitStatus(1, block.error());
    auto layout = sessionOneBlockLayout(*block);
    if (!layout) return withExitStatus(1, layout.error());
    apitypes::SessionCreateInput in;
    in.Label = label;
    in.InitialWindows.push_back({*window, std::move(*layout)});
    auto reply = rawjson::Invoke<apitypes::SessionCreateOutput>(ctx, control.Api().invoker(), "session.create", in);
    if (!reply) return withExitStatus(1, reply.error());
    // A session the server cannot save is gone at its next stop: the one
    // who made it hears so now, not after.
    if (!app.savingOffTold) (void)base::WriteString(*app.Stderr, savingWarning(saving));
    if (o.json) return withExitStatus(1, renderRawJSON(cmd.Out(), reply->raw.text));
    return withExitStatus(1, base::WriteString(cmd.Out(), reply->value.SessionID.String() + "\n"));
  });
}

// Each distinct session once, first occurrence first.
std::vector<apitypes::SessionID> sessionDistinct(const std::vector<apitypes::TargetCandidate>& targets) {
  std::vector<apitypes::SessionID> out;
  for (const auto& t : targets) {
    if (std::find(out.begin(), out.end(), t.SessionID) == out.end()) out.push_back(t.SessionID);
  }
  return out;
}

base::Error destroySessions(App& app, const base::Context& ctx, apiclient::ControlClient& control,
                            const std::vector<apitypes::SessionID>& sessions) {
  for (const apitypes::SessionID& id : sessions) {
    if (base::Error err = attachResolvedSession(app, ctx, control, id)) {
      if (base::Is(err, apiclient::ErrSessionGone)) continue;
      return err;
    }
    base::Error err = apiclient::SessionDestroy(ctx, control.Api(), {.SessionID = id});
    if (err && !base::Is(err, apiclient::ErrSessionGone)) return withExitStatus(1, std::move(err));
  }
  return {};
}

base::Error sessionKill(App& app, command::Command& cmd, const command::Args& args) {
  for (const std::string& a : args) JOV_CHECK_ERR(checkTarget(a));
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"session"}, args, "", "", true},
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto targets, app.resolveTargets(ctx, control, "session", args, "", ""));
    return destroySessions(app, ctx, control, sessionDistinct(targets));
  });
}

base::Error sessionRename(App& app, command::Command& cmd, const command::Args& args) {
  std::string query;
  if (args.size() == 2) {
    JOV_CHECK_ERR(checkTarget(args[0]));
    query = args[0];
  }
  JOV_ASSIGN_OR_RETURN(apitypes::Label label, apitypes::NormalizeLabel(args.back()));
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"session"}, {query}, "", "", true},
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto target, app.resolveTarget(ctx, control, "session", query, "", ""));
    JOV_CHECK_ERR(attachResolvedSession(app, ctx, control, target.SessionID));
    return withExitStatus(1, apiclient::SessionSetLabel(ctx, control.Api(), {.SessionID = target.SessionID,
                                                                             .Label = label}));
  });
}

struct sessionMoveState {
  std::string before, after;
  int64_t index = 0;
};

base::Error sessionMove(App& app, command::Command& cmd, const sessionMoveState& o, const command::Args& args) {
  const std::string query = args.empty() ? "" : args[0];
  if (!args.empty()) JOV_CHECK_ERR(checkTarget(query));
  const bool hasBefore = cmd.Options().Find("before")->given;
  const bool hasAfter = cmd.Options().Find("after")->given;
  const bool hasIndex = cmd.Options().Find("index")->given;
  if (hasBefore) {
    if (base::Error err = checkTarget(o.before)) return base::Errorf("invalid --before target: {}", err);
  }
  if (hasAfter) {
    if (base::Error err = checkTarget(o.after)) return base::Errorf("invalid --after target: {}", err);
  }
  if (hasIndex && o.index <= 0) return base::New("--index must be a positive integer");
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"session"}, {query}, "", ""}, [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto moved, app.resolveTarget(ctx, control, "session", query, "", ""));
    std::optional<apitypes::TargetCandidate> anchor;
    if (hasBefore || hasAfter) {
      JOV_ASSIGN_OR_RETURN(anchor, app.resolveTarget(ctx, control, "session", hasBefore ? o.before : o.after, "", ""));
    }
    std::optional<apitypes::SessionID> before;
    if (hasBefore) {
      before = anchor->SessionID;
    } else {
      auto list = apiclient::SessionList(ctx, control.Api());
      if (!list) return withExitStatus(1, list.error());
      std::vector<apitypes::SessionID> order;
      for (const auto& s : list->Sessions) order.push_back(s.SessionID);
      auto placed = hasAfter ? placeAfter(order, moved.SessionID, anchor->SessionID)
                             : placeAtIndex(order, moved.SessionID, o.index);
      if (!placed) {
        return withExitStatus(3, base::Errorf("anchor session {} no longer exists", anchor->SessionID.String()));
      }
      before = *placed;
    }
    JOV_RETURN_IF_ERROR(attachSession(ctx, control, moved.SessionID));
    apitypes::SessionMoveInput in;
    in.SessionID = moved.SessionID;
    if (before) in.BeforeSessionID = *before;
    base::Error err = apiclient::SessionMove(ctx, control.Api(), in);
    if (err) return tooOldError(withExitStatus(1, std::move(err)), cmd.CommandPath(), "session.move");
    return {};
  });
}

}  // namespace

std::unique_ptr<command::Command> newSessionCreateCommand(App& app) {
  auto cmd = sessionCommandOf("new [LABEL] [-- COMMAND...]", "Create a session");
  cmd->long_text = std::string(kSessionNewLong);
  auto state = std::make_shared<sessionNewState>();
  cmd->add_options = [state](command::Command& self) {
    terminalFlags(self, state->terminal);
    self.Options().String(&state->window, "window", 0, "", "label the first window `LABEL`");
    self.Options().Bool(&state->json, "json", 0, false, "output the created session as JSON");
  };
  cmd->args = validateNewArgs;
  cmd->run = [&app, state](command::Command& self, const command::Args& args) {
    return newTerminalSession(app, self, *state, splitNewArgs(args, self.ArgsLenAtDash()));
  };
  return cmd;
}

std::unique_ptr<command::Command> newSessionKillCommand(App& app) {
  auto cmd = sessionCommandOf("kill SESSION...", "Kill sessions");
  cmd->long_text = std::string(kSessionKillLong);
  cmd->args = command::MinimumNArgs(1);
  cmd->run = [&app](command::Command& self, const command::Args& args) { return sessionKill(app, self, args); };
  return cmd;
}

std::unique_ptr<command::Command> newSessionRenameCommand(App& app) {
  auto cmd = sessionCommandOf("rename [SESSION] LABEL", "Rename a session");
  cmd->long_text = "Change a session's label to LABEL.\n\n" + std::string(kSessionDefaultRule);
  cmd->args = command::RangeArgs(1, 2);
  cmd->run = [&app](command::Command& self, const command::Args& args) { return sessionRename(app, self, args); };
  return cmd;
}

std::unique_ptr<command::Command> newSessionMoveCommand(App& app) {
  auto cmd = sessionCommandOf("move [SESSION] (--before S | --after S | --index N)", "Move a session");
  cmd->long_text = std::string(kSessionMoveLong);
  cmd->args = command::MaximumNArgs(1);
  auto state = std::make_shared<sessionMoveState>();
  cmd->Options().String(&state->before, "before", 0, "", "move immediately before session `S`");
  cmd->Options().String(&state->after, "after", 0, "", "move immediately after session `S`");
  cmd->Options().Int(&state->index, "index", 0, 0, "move to one-based position `N`");
  cmd->MarkOneRequired({"before", "after", "index"});
  cmd->MarkExclusive({"before", "after", "index"});
  cmd->run = [&app, state](command::Command& self, const command::Args& args) {
    return sessionMove(app, self, *state, args);
  };
  return cmd;
}

std::unique_ptr<command::Command> newSessionCommand(App& app) {
  auto cmd = sessionCommandOf("session [command]", "Manage sessions");
  cmd->group = "resources";
  cmd->args = command::NoArgs();
  cmd->run = [](command::Command& self, const command::Args&) { return self.ShowHelp(); };
  cmd->add_children = [&app](command::Command& self) {
    self.Add(newSessionCreateCommand(app));
    self.Add(newSessionListCommand(app));
    self.Add(newSessionInspectCommand(app));
    self.Add(newSessionRenameCommand(app));
    self.Add(newSessionMoveCommand(app));
    self.Add(newSessionKillCommand(app));
  };
  return cmd;
}

}  // namespace internal::cli
