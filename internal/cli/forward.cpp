#include "internal/cli/forward.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "internal/cli/app.h"
#include "internal/cli/block_run.h"
#include "internal/cli/connect.h"
#include "internal/cli/errors.h"
#include "internal/cli/output.h"
#include "internal/cli/root.h"
#include "internal/cli/session.h"
#include "internal/cli/targets.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/attach.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace api = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;
using command_ns::Command;

namespace {

constexpr std::string_view kForwardListLong =
    "List the forwards in a session.\n"
    "\n"
    "STATE is active while the client that carries the forward is connected, away\n"
    "while that client is disconnected but may come back, and orphaned once nothing\n"
    "carries the forward, for example after its jov forward new was killed. An\n"
    "orphaned forward that listens on the server keeps its port or socket and ends\n"
    "every connection to it at once, which is why jov forward ls warns about\n"
    "orphans. Close them with jov forward close.\n"
    "\n"
    "DIRECTION shows where the forward listens and where it connects from:\n"
    "\"client -> server\" is a -L forward and \"server -> client\" a -R one. LISTEN\n"
    "and CONNECT each show an address and port or the path of a Unix socket. A\n"
    "field the client did not report shows \"-\".";

constexpr std::string_view kForwardCloseLong =
    "Close forwards.\n"
    "\n"
    "Provide the forwards' IDs as jov forward ls shows them. Close every orphaned\n"
    "forward in the session with --orphaned, or every forward with --all.";

struct forwardListJSON {
  std::vector<tunnel::Listing> forwards;
  JOV_JSON_FIELDS(field(&forwardListJSON::forwards, "forwards"))
};

std::string formatForwardClient(const listOptions& opts, const tunnel::Listing& l) {
  if (l.Client.IsZero()) return "-";
  if (!l.ClientLabel.empty()) return l.ClientLabel;
  return formatListID(opts, l.Client);
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

base::Error renderForwardList(base::Writer& w, const listOptions& opts, const std::vector<forwardListRow>& rows,
                              bool several) {
  std::vector<std::string> headers = {"state", "id", "direction", "client", "listen", "connect", "conns"};
  if (several) headers.insert(headers.begin(), "session");
  return renderListTable<forwardListRow>(w, headers, rows, [&](const forwardListRow& r) {
    const tunnel::Listing& l = r.listing;
    std::vector<std::string> cells;
    if (several) cells.push_back(r.session);
    cells.push_back(l.State);
    cells.push_back(formatListID(opts, l.BlockID));
    cells.push_back(l.Direction.IsRemote() ? "server -> client" : "client -> server");
    cells.push_back(formatForwardClient(opts, l));
    cells.push_back(orDash(l.Listen));
    cells.push_back(orDash(l.Connect));
    cells.push_back(std::to_string(l.Connections));
    return cells;
  });
}

base::Error renderForwardListJSON(base::Writer& w, const std::vector<forwardListRow>& rows) {
  forwardListJSON doc;
  for (const forwardListRow& r : rows) doc.forwards.push_back(r.listing);
  JOV_ASSIGN_OR_RETURN(std::string text, base::json::Marshal(doc));
  return renderRawJSON(w, text);
}

base::Error warnOrphanedForwards(base::Writer& w, const std::vector<forwardListRow>& rows, bool several) {
  for (const std::string& line : orphanedForwardsWarnings(rows, several)) {
    JOV_CHECK_ERR(base::WriteString(w, line + "\n"));
  }
  return {};
}

// session.attach under the request limit; a vanished session matches
// ErrSessionGone.
base::Error attachForwardSession(const base::Context& ctx, apiclient::ControlClient& control,
                                 const api::SessionID& session) {
  base::Error err = apiclient::Invoke(ctx, control.Api().invoker(), "session.attach", api::SessionAttachInput{session});
  return apiclient::MarkSessionGone("session.attach", std::move(err));
}

bool sessionGone(const base::Error& err) { return base::Is(err, apiclient::ErrSessionGone); }

base::Error forwardList(App& app, Command& self, const scopeOptions& scope, bool all, const listOptions& opts) {
  JOV_CHECK_ERR(withExitStatus(1, scope.validate()));
  const base::Context& ctx = self.context();
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
  apiclient::ControlClient& control = *c->conn.Control;
  // --json lists every session of an ambiguous default as the table does.
  JOV_ASSIGN_OR_RETURN(listSessions chosen, selectListSessions(app, self, control, scope.session, all, false));
  std::vector<forwardListRow> rows;
  for (const listSession& s : chosen.sessions) {
    auto found = tunnel::listForwards(ctx, control.Api(), s.view.SessionID);
    if (!found) {
      skipDecision d = skipGoneSession(std::move(found).error(), chosen.all, scope.session);
      if (d.skip) continue;
      return withExitStatus(1, std::move(d.err));
    }
    for (tunnel::Listing& l : found->forwards) rows.push_back({s.label.String(), std::move(l)});
  }
  const bool several = chosen.sessions.size() > 1;
  base::Error out;
  if (opts.json) {
    out = renderForwardListJSON(*app.Stdout, rows);
  } else if (opts.quiet) {
    out = renderListQuiet<forwardListRow>(*app.Stdout, rows, [](const forwardListRow& r) { return r.listing.BlockID; });
  } else {
    out = renderForwardList(*app.Stdout, opts, rows, several);
  }
  JOV_CHECK_ERR(withExitStatus(1, std::move(out)));
  JOV_CHECK_ERR(withExitStatus(1, warnOrphanedForwards(*app.Stderr, rows, several)));
  return withExitStatus(1, app.renderEmptyListHint(rows.empty(), "No forwards."));
}

// The blocks of one session that close by ID names, as far as they were
// found: whether the session has gone, and each block's creator.
struct closeSession {
  api::SessionID id;
  bool gone = false;
  std::map<api::BlockID, std::string> creators;
};

base::Error closeForwards(App& app, const base::Context& ctx, const scopeOptions& scope,
                          const command_ns::Args& args) {
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
  apiclient::ControlClient& control = *c->conn.Control;
  JOV_ASSIGN_OR_RETURN(std::vector<api::TargetCandidate> candidates,
                       app.resolveTargets(ctx, control, "block", args, scope.session, ""));

  std::vector<closeSession> sessions;
  auto sessionOf = [&](const api::SessionID& id) -> closeSession* {
    for (closeSession& s : sessions) {
      if (s.id == id) return &s;
    }
    return nullptr;
  };
  for (const api::TargetCandidate& cand : candidates) {
    if (sessionOf(cand.SessionID) != nullptr) continue;
    closeSession& s = sessions.emplace_back();
    s.id = cand.SessionID;
    if (base::Error err = attachForwardSession(ctx, control, s.id)) {
      if (!sessionGone(err)) return withExitStatus(1, std::move(err));
      s.gone = true;
      continue;
    }
    auto blocks = apiclient::SessionListBlocks(ctx, control.Api(), api::SessionListBlocksInput{s.id});
    if (!blocks) {
      if (!sessionGone(blocks.error())) return withExitStatus(1, std::move(blocks).error());
      s.gone = true;
      continue;
    }
    for (const api::SessionBlockInfo& b : blocks->Blocks) s.creators[b.BlockID] = b.CreatorName;
  }

  // Nothing closes unless every argument names a forward.
  for (size_t i = 0; i < candidates.size(); ++i) {
    const closeSession& s = *sessionOf(candidates[i].SessionID);
    if (s.gone) continue;
    auto it = s.creators.find(candidates[i].BlockID);
    if (it == s.creators.end() || it->second != tunnel::kTunnelCreator) {
      return withExitStatus(3, base::New(fmt::format("{} names a block that is not a forward", base::Quote(args[i]))));
    }
  }
  std::vector<api::BlockID> done;
  for (const api::TargetCandidate& cand : candidates) {
    if (sessionOf(cand.SessionID)->gone) continue;
    // A forward named twice is closed once; a second close would fail on
    // the block the first one removed.
    if (std::find(done.begin(), done.end(), cand.BlockID) != done.end()) continue;
    done.push_back(cand.BlockID);
    auto closed = apiclient::BlockClose(ctx, control.Api(),
                                        api::BlockCloseInput{.SessionID = cand.SessionID, .BlockID = cand.BlockID});
    // A destroyed session took its forwards with it.
    if (!closed && !sessionGone(closed.error())) return withExitStatus(1, std::move(closed).error());
  }
  return {};
}

base::Error closeAllForwards(App& app, const base::Context& ctx, const scopeOptions& scope, bool orphanedOnly) {
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
  apiclient::ControlClient& control = *c->conn.Control;
  JOV_ASSIGN_OR_RETURN(api::TargetCandidate target, app.resolveTarget(ctx, control, "session", scope.session, "", ""));
  if (base::Error err = attachForwardSession(ctx, control, target.SessionID)) {
    return sessionGone(err) ? base::Error() : withExitStatus(1, std::move(err));
  }
  auto found = tunnel::listForwards(ctx, control.Api(), target.SessionID);
  if (!found) return sessionGone(found.error()) ? base::Error() : withExitStatus(1, std::move(found).error());
  for (const tunnel::Listing& l : found->forwards) {
    if (orphanedOnly && l.State != tunnel::StateOrphaned) continue;
    auto closed = apiclient::BlockClose(ctx, control.Api(),
                                        api::BlockCloseInput{.SessionID = target.SessionID, .BlockID = l.BlockID});
    if (closed) continue;
    if (sessionGone(closed.error())) return {};
    if (base::CodeOf(closed.error()) == "not_found") continue;  // it closed meanwhile
    return withExitStatus(1, std::move(closed).error());
  }
  return {};
}

std::unique_ptr<Command> newForwardListCommand(App& app) {
  auto cmd = std::make_unique<Command>("ls", "List forwards");
  cmd->long_text = std::string(kForwardListLong);
  cmd->aliases = {"list"};
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  auto scope = std::make_shared<scopeOptions>();
  auto all = std::make_shared<bool>(false);
  auto opts = std::make_shared<listOptions>();
  scopeFlags(*cmd, scope.get());
  cmd->Options().Bool(all.get(), "all", 'A', false, "list forwards in every session");
  listFlags(*cmd, *opts, "forwards");
  cmd->run = [&app, scope, all, opts](Command& self, const command_ns::Args&) -> base::Error {
    return forwardList(app, self, *scope, *all, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> newForwardCloseCommand(App& app) {
  auto cmd = std::make_unique<Command>("close [FORWARD...]", "Close forwards");
  cmd->long_text = std::string(kForwardCloseLong);
  cmd->args = command_ns::ArbitraryArgs();
  cmd->Options().sorted = false;
  auto scope = std::make_shared<scopeOptions>();
  auto orphaned = std::make_shared<bool>(false);
  auto all = std::make_shared<bool>(false);
  scopeFlags(*cmd, scope.get());
  cmd->Options().Bool(orphaned.get(), "orphaned", 0, false, "close every orphaned forward in the session");
  cmd->Options().Bool(all.get(), "all", 0, false, "close every forward in the session");
  cmd->MarkExclusive({"orphaned", "all"});
  cmd->run = [&app, scope, orphaned, all](Command& self, const command_ns::Args& args) -> base::Error {
    const bool byFlag = *orphaned || *all;
    if (args.empty() != byFlag) {
      return withExitStatus(2, base::New("give forwards to close, or --orphaned or --all"));
    }
    for (const std::string& arg : args) JOV_CHECK_ERR(withExitStatus(2, checkTarget(arg)));
    JOV_CHECK_ERR(withExitStatus(2, scope->validate()));
    if (!args.empty()) return closeForwards(app, self.context(), *scope, args);
    return closeAllForwards(app, self.context(), *scope, *orphaned);
  };
  return cmd;
}

// The foreground forwards run the tunnel engine, which is not here yet.
std::unique_ptr<Command> forwardPlaceholder(std::string use, std::string short_text) {
  return newCommand(commandSpec{std::move(use), std::move(short_text), "", {}, {}});
}

}  // namespace

std::vector<std::string> orphanedForwardsWarnings(const std::vector<forwardListRow>& rows, bool several) {
  struct orphans {
    std::string session;
    api::SessionID id;
    int count = 0;
  };
  std::vector<orphans> bySession;
  for (const forwardListRow& r : rows) {
    if (r.listing.State != tunnel::StateOrphaned) continue;
    auto it = std::find_if(bySession.begin(), bySession.end(),
                           [&](const orphans& o) { return o.id == r.listing.SessionID; });
    if (it == bySession.end()) it = bySession.insert(bySession.end(), {r.session, r.listing.SessionID, 0});
    ++it->count;
  }
  std::vector<std::string> lines;
  for (const orphans& o : bySession) {
    const std::string where = several ? " in session " + o.session : "";
    const std::string flag = several ? " -s " + shellQuote(o.session) : "";
    if (o.count == 1) {
      lines.push_back(fmt::format("warning: 1 forward{} has no client; close it with jov forward close --orphaned{}",
                                  where, flag));
    } else {
      lines.push_back(fmt::format(
          "warning: {} forwards{} have no client; close them with jov forward close --orphaned{}", o.count, where,
          flag));
    }
  }
  return lines;
}

std::unique_ptr<Command> newForwardCommand(App& app) {
  auto cmd = std::make_unique<Command>("forward [command]", "Forward TCP ports and Unix sockets");
  cmd->aliases = {"fwd"};
  cmd->group = "common";
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  cmd->run = [](Command& self, const command_ns::Args&) { return self.ShowHelp(); };
  cmd->add_children = [&app](Command& self) {
    self.Add(forwardPlaceholder("new (-L|-R) ([bind_address:]port|socket):(host:hostport|socket)...",
                                "Forward ports and sockets until interrupted"));
    self.Add(forwardPlaceholder("open [flags] (URL | [host:]port | BLOCK)",
                                "Forward a local port to a server-side target and open it"));
    self.Add(forwardPlaceholder("share [flags] (URL | [host:]port)",
                                "Forward a server port to a target on this machine's side"));
    self.Add(forwardPlaceholder("ssh-agent [flags]", "Forward this machine's SSH agent to a session's terminals"));
    self.Add(newForwardListCommand(app));
    self.Add(newForwardCloseCommand(app));
  };
  return cmd;
}

}  // namespace internal::cli
