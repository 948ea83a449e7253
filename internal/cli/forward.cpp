/*
 * Builds the forward command group and runs its subcommands. The list and close paths are short
 * request sequences over one control connection. The new, open, share and ssh-agent paths turn
 * their arguments into a plan, a callback that yields forward specs and a session once a
 * connection exists, and hand it to forwardRun. That function connects, runs the plan, starts a
 * tunnel through the given engine, calls an optional after-start step, runs in the foreground and
 * then closes the tunnel. Bad arguments are mostly caught before connecting and exit with status
 * 2, while failures at run time mostly exit with status 1.
 */
#include "internal/cli/forward.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log.h"
#include "base/text/format.h"
#include "blocks/terminal/largeresult.h"
#include "internal/cli/app.h"
#include "internal/cli/block_run.h"
#include "internal/cli/connect.h"
#include "internal/cli/errors.h"
#include "internal/cli/forward_parts.h"
#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/root.h"
#include "internal/cli/session.h"
#include "internal/cli/targets.h"
#include "internal/cli/tunnel/tunnel.h"
#include "internal/cli/wait.h"
#include "internal/agentsock/agentsock.h"
#include "internal/home/home.h"
#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/endpoint.h"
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

// The direction strings and the "-" placeholder quoted in this text are produced by
// renderForwardList, orDash and formatForwardClient, so a change to one side has to be made in the
// other.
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

// The three ways to choose forwards described here exclude one another: the run callback of the
// close command refuses IDs together with a flag, and MarkExclusive covers the two flags.
constexpr std::string_view kForwardCloseLong =
    "Close forwards.\n"
    "\n"
    "Provide the forwards' IDs as jov forward ls shows them. Close every orphaned\n"
    "forward in the session with --orphaned, or every forward with --all.";

struct forwardListJSON {
  std::vector<tunnel::Listing> forwards;
  JOV_JSON_FIELDS(field(&forwardListJSON::forwards, "forwards"))
};

// Picks the most readable name available. A zero client ID gives "-" even if a label is present,
// because that test comes first; then the label is used, and last the ID in the form the list
// options ask for.
std::string formatForwardClient(const listOptions& opts, const tunnel::Listing& l) {
  if (l.Client.IsZero()) return "-";
  if (!l.ClientLabel.empty()) return l.ClientLabel;
  return formatListID(opts, l.Client);
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// The headers and the cells are two separate lists matched by position, so a new column must go
// into the same place in both. The session column is the one optional column and is governed by
// the same flag in both lists: seven columns for one session, eight for several.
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
    // A remote forward listens on the server, so its connections travel from the server to the
    // client; the arrow follows the connection and not the request that set the forward up.
    cells.push_back(l.Direction.IsRemote() ? "server -> client" : "client -> server");
    cells.push_back(formatForwardClient(opts, l));
    cells.push_back(orDash(l.Listen));
    cells.push_back(orDash(l.Connect));
    cells.push_back(std::to_string(l.Connections));
    return cells;
  });
}

// The document holds the listings alone. The session label kept in each row serves the table and
// the warnings and is not copied here.
base::Error renderForwardListJSON(base::Writer& w, const std::vector<forwardListRow>& rows) {
  forwardListJSON doc;
  for (const forwardListRow& r : rows) doc.forwards.push_back(r.listing);
  JOV_ASSIGN_OR_RETURN(std::string text, base::json::Marshal(doc));
  return renderRawJSON(w, text);
}

// Stops at the first failed write, so later warnings are dropped and the caller reports the
// failure.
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

// Lets callers treat a vanished session as an outcome of its own. The closing functions count it
// as success, since a destroyed session has no forwards left to close.
bool sessionGone(const base::Error& err) { return base::Is(err, apiclient::ErrSessionGone); }

// Gathers rows from the chosen sessions first and renders once at the end, so a failure halfway
// through prints no partial list.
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
      // A session can vanish between being selected and being asked for its forwards. Whether that
      // is skipped or reported depends on whether the user asked for all sessions and on whether
      // one was named; an error that is not skipped ends the command with status 1.
      skipDecision d = skipGoneSession(std::move(found).error(), chosen.all, scope.session);
      if (d.skip) continue;
      return withExitStatus(1, std::move(d.err));
    }
    // The label is repeated on each row because the rows of different sessions end up in one flat
    // list.
    for (tunnel::Listing& l : found->forwards) rows.push_back({s.label.String(), std::move(l)});
  }
  // Counts the sessions chosen, not those that answered. If two are chosen and one has vanished,
  // the session column still appears and the warnings still name the session.
  const bool several = chosen.sessions.size() > 1;
  base::Error out;
  // JSON is tested before quiet, so it wins if both are set.
  if (opts.json) {
    out = renderForwardListJSON(*app.Stdout, rows);
  } else if (opts.quiet) {
    out = renderListQuiet<forwardListRow>(*app.Stdout, rows, [](const forwardListRow& r) { return r.listing.BlockID; });
  } else {
    out = renderForwardList(*app.Stdout, opts, rows, several);
  }
  JOV_CHECK_ERR(withExitStatus(1, std::move(out)));
  // The warnings go to standard error after the list has been written, which keeps JSON or bare
  // IDs on standard output usable by another program. They are written in all three output modes.
  JOV_CHECK_ERR(withExitStatus(1, warnOrphanedForwards(*app.Stderr, rows, several)));
  return withExitStatus(1, app.renderEmptyListHint(rows.empty(), "No forwards."));
}

// The blocks of one session that close by ID names, as far as they were
// found: whether the session has gone, and each block's creator.
struct closeSession {
  api::SessionID id;
  // Set when either the attach or the block listing reports the session gone. The creators map is
  // then empty, so later loops must test this flag before they look a block up.
  bool gone = false;
  // Maps a block's ID to the name of its creator, which is what tells a tunnel block from another
  // kind of block.
  std::map<api::BlockID, std::string> creators;
};

// Works in passes: resolve the arguments, load the blocks of each session involved, check that the
// targets are forwards, then close them. A wrong argument is therefore found before anything
// closes. A failure in the last pass still leaves the forwards closed before it closed.
base::Error closeForwards(App& app, const base::Context& ctx, const scopeOptions& scope,
                          const command_ns::Args& args) {
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
  apiclient::ControlClient& control = *c->conn.Control;
  auto resolved = app.resolveTargets(ctx, control, "block", args, scope.session, "");
  if (!resolved) {
    // The person named forwards, so the answer speaks of forwards.
    if (const auto* te = base::As<targetError>(resolved.error())) {
      // The error found is const, so it is copied, reworded and returned as a new error of the
      // same type. Errors of other types pass through unchanged below.
      targetError named = *te;
      named.noun = "forward";
      named.next = "jov forward ls lists the forwards";
      return base::MakeError<targetError>(std::move(named));
    }
    return std::move(resolved).error();
  }
  std::vector<api::TargetCandidate> candidates = std::move(*resolved);

  std::vector<closeSession> sessions;
  // A linear search that returns a pointer into the vector. Appending to sessions may move its
  // elements, so the result has to be used at once and not kept across the loading loop.
  auto sessionOf = [&](const api::SessionID& id) -> closeSession* {
    for (closeSession& s : sessions) {
      if (s.id == id) return &s;
    }
    return nullptr;
  };
  for (const api::TargetCandidate& cand : candidates) {
    // Loads a session once however many of its blocks were named. Targets 1 and 2 in session A and
    // 3 in session B lead to two attaches and two listings, not three.
    if (sessionOf(cand.SessionID) != nullptr) continue;
    closeSession& s = sessions.emplace_back();
    s.id = cand.SessionID;
    if (base::Error err = attachForwardSession(ctx, control, s.id)) {
      if (!sessionGone(err)) return withExitStatus(1, std::move(err));
      // A vanished session is recorded rather than returned as an error, so forwards named in
      // other sessions are still checked and closed.
      s.gone = true;
      continue;
    }
    auto blocks = apiclient::SessionListBlocks(ctx, control.Api(), api::SessionListBlocksInput{s.id});
    if (!blocks) {
      // The session can also vanish after the attach succeeded, so the same test is needed again
      // for this request.
      if (!sessionGone(blocks.error())) return withExitStatus(1, std::move(blocks).error());
      s.gone = true;
      continue;
    }
    for (const api::SessionBlockInfo& b : blocks->Blocks) s.creators[b.BlockID] = b.CreatorName;
  }

  // Nothing closes unless every argument names a forward.
  for (size_t i = 0; i < candidates.size(); ++i) {
    // The pointer cannot be null, since the loop above added an entry for each candidate's
    // session, including those that are gone.
    const closeSession& s = *sessionOf(candidates[i].SessionID);
    if (s.gone) continue;
    auto it = s.creators.find(candidates[i].BlockID);
    // A block that is missing from the listing and a block made by something else get the same
    // answer, status 3. The message quotes args[i], which relies on resolveTargets giving one
    // candidate per argument in the same order.
    if (it == s.creators.end() || it->second != tunnel::kTunnelCreator) {
      return withExitStatus(3, base::New(fmt::format("{} names a block that is not a forward", base::Quote(args[i]))));
    }
  }
  // Block IDs already handled. Two spellings of one block, such as its ID and its label, resolve
  // to the same ID and so count as one.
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

// Closes what one session lists, or only its orphans. The goal is that no such forward remains, so
// a session that has gone counts as success here, as does a block that closed between the listing
// and the close request.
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
    // Without orphanedOnly, forwards that a connected client still carries are closed as well.
    if (orphanedOnly && l.State != tunnel::StateOrphaned) continue;
    auto closed = apiclient::BlockClose(ctx, control.Api(),
                                        api::BlockCloseInput{.SessionID = target.SessionID, .BlockID = l.BlockID});
    if (closed) continue;
    // Once the session is gone the remaining forwards went with it, so the loop ends with success
    // instead of trying each one.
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
  // The flag parser writes through the raw pointers registered below, and the run callback reads
  // the values later. Shared ownership in the callback keeps them alive after this function
  // returns.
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
    // True in exactly the two wrong cases. No arguments and no flag compares true with false, and
    // arguments with a flag compares false with true; one without the other compares equal and
    // goes on.
    if (args.empty() != byFlag) {
      return withExitStatus(2, base::New("give forwards to close, or --orphaned or --all"));
    }
    // The spelling of the arguments is checked before any connection is made, so a malformed one
    // is a usage error with status 2 rather than a failure at the server.
    for (const std::string& arg : args) JOV_CHECK_ERR(withExitStatus(2, checkTarget(arg)));
    JOV_CHECK_ERR(withExitStatus(2, scope->validate()));
    if (!args.empty()) return closeForwards(app, self.context(), *scope, args);
    // Reached with exactly one of the two flags in effect, so passing orphaned alone is enough:
    // false here means --all was given.
    return closeAllForwards(app, self.context(), *scope, *orphaned);
  };
  return cmd;
}

// A terminal block as the target of forward open: the port its programs
// listen on, and the session that holds it.
base::Result<std::pair<forwardTarget, api::SessionID>> forwardBlockTarget(App& app, const base::Context& ctx,
                                                                          apiclient::ControlClient& control,
                                                                          const std::string& query,
                                                                          const std::string& session,
                                                                          const std::string& window) {
  // The session option limits where the block is looked for. The session returned in the end is
  // the one that holds the block, which is where the forward's own block will live too.
  JOV_ASSIGN_OR_RETURN(api::TargetCandidate found, app.resolveTarget(ctx, control, "block", query, session, window));
  const api::SessionID sid = found.SessionID;
  // Shared by the attach and the describe request. An error may be a side effect of the session
  // being destroyed, so that is confirmed first and reported as such; otherwise the original error
  // is returned with status 1.
  auto failed = [&](base::Error err) {
    if (confirmSessionGone(ctx, control, err, sid)) return forwardSessionGoneError(false, sid);
    return withExitStatus(1, std::move(err));
  };
  if (base::Error err = attachForwardSession(ctx, control, sid)) return base::Unexpected(failed(std::move(err)));
  auto described = apiclient::SessionDescribeBlock(ctx, control.Api(), {sid, found.BlockID});
  if (!described) return base::Unexpected(failed(std::move(described).error()));
  // Ports are read through a method of terminal blocks, so other kinds are turned away here with a
  // message that names what the block is.
  if (described->Block.CreatorName != kTerminalCreatorName) {
    return base::Unexpected(withExitStatus(
        1, base::Errorf("block {} is {}, not a terminal, so it has no ports to forward", base::Quote(query),
                        described->Block.Flavor)));
  }
  // Adapts the control connection to the plain text-in, text-out function that ReadPorts expects,
  // with the arguments passed on as raw JSON. It captures by reference, so it may not outlive this
  // function.
  const blocks::terminal::BlockCall call = [&](const base::Context& c, std::string_view method,
                                               std::string_view args) -> base::Result<std::string> {
    api::BlockMethodInput in;
    in.SessionID = sid;
    in.BlockID = found.BlockID;
    in.Method = std::string(method);
    in.Args = base::json::Raw{std::string(args)};
    JOV_ASSIGN_OR_RETURN(base::json::Raw out, apiclient::BlockMethod(c, control.Api(), in));
    return std::move(out.text);
  };
  blocks::terminal::PortsResp ports;
  if (base::Error err = blocks::terminal::ReadPorts(ctx, call, ports)) {
    // The session test is repeated here instead of using the failed helper, because the remaining
    // errors need messages of their own: one for a server that lacks the method and one that names
    // the block.
    if (confirmSessionGone(ctx, control, err, sid)) return base::Unexpected(forwardSessionGoneError(false, sid));
    if (base::CodeOf(err) == "method_not_found") {
      return base::Unexpected(withExitStatus(
          1, base::New("this server is too old to list a terminal's ports; give the port to forward instead")));
    }
    return base::Unexpected(
        withExitStatus(1, base::Errorf("listing the ports of block {}: {}", base::Quote(query), err)));
  }
  // Settles on one listener out of those the terminal reported. When it cannot, its error becomes
  // the answer with status 1 and no forward is set up.
  auto chosen = chooseBlockListener(query, ports);
  if (!chosen) return base::Unexpected(withExitStatus(1, std::move(chosen).error()));
  return std::pair{target(*chosen), sid};
}

// --- The foreground forwards ---

constexpr std::string_view kForwardNewLong =
    "Forward TCP connections and Unix sockets through a Jov server, like ssh -L and\n"
    "ssh -R.\n"
    "\n"
    "-L (a port here, a target the server can reach):\n"
    "  [bind_address:]port:host:hostport listens on this machine on port and\n"
    "  connects each connection made to it to host:hostport from the server.\n"
    "-R (a port on the server, a target this machine can reach):\n"
    "  [bind_address:]port:host:hostport listens on the server on port and\n"
    "  connects each connection made to it to host:hostport from this machine.\n"
    "\n"
    "The bind address defaults to 127.0.0.1, and * means every interface. Port 0\n"
    "picks a free port. Give -L and -R as many times as you want: this process\n"
    "manages all the forwards, and they share one lifetime.\n"
    "\n"
    "Either end may be a Unix socket: a part with a slash in it is a socket path.\n"
    "  jov forward new -L ./app.sock:/run/app/app.sock   (a socket to a socket)\n"
    "  jov forward new -L 8080:/run/app/http.sock        (a port to a socket)\n"
    "  jov forward new -R '~/.ssh/agent.sock':$SSH_AUTH_SOCK\n"
    "  jov forward new -R /tmp/web.sock:localhost:3000   (a socket to a port)\n"
    "\n"
    "Each forward is a tunnel block in the session chosen with --session, or in\n"
    "the default session. The command runs in the foreground until it is\n"
    "interrupted, and then closes its blocks. It prints nothing while it works\n"
    "unless -v is given, except \"connect to HOST:PORT refused\" when the server\n"
    "could not connect a -L connection to its target (once every 5 seconds at\n"
    "most).\n"
    "\n"
    "When the connection drops, jov reconnects and carries on with the same\n"
    "blocks; TCP connections that were open are reset. A forward whose block is\n"
    "closed stops, and the command exits once it has no forwards left. It exits\n"
    "with status 3 when the session is destroyed.\n"
    "\n"
    "A killed run leaves its blocks behind. The same forward set up again from\n"
    "this machine takes over its block, except that a -R forward on port 0 always\n"
    "gets a new port; a socket on the server is recognised by its path as typed.\n"
    "Blocks that a client on another machine may come back for are left alone.\n"
    "\n"
    "Unix sockets:\n"
    "  A local path may be relative, and ~/ is the home directory here. A server\n"
    "  path must be absolute or start with ~/ (the home of the server's account);\n"
    "  quote it when it comes first. A path cannot contain a colon.\n"
    "  A listening socket is created so that only its owner can connect, along\n"
    "  with any missing directories, and removed when the forward closes. A stale\n"
    "  socket that nothing listens on is replaced; a socket in use or any other\n"
    "  file makes the forward fail. The socket connected to need not exist until a\n"
    "  connection is made.\n"
    "  Unix sockets are not supported on a machine that runs Windows at either\n"
    "  end, although a Windows machine can still hold the TCP end.";

// The fallback described here is in forwardSSHAgent, which reads SSH_AUTH_SOCK when --agent is
// empty. The plan there also handles the case of running inside a terminal of the very session
// that is to receive the agent.
constexpr std::string_view kForwardSSHAgentLong =
    "Forward this machine's SSH agent to the terminals in a session, so that ssh\n"
    "and git there can use your keys without the keys leaving this machine. It is\n"
    "like ssh -A.\n"
    "\n"
    "Every terminal has an SSH_AUTH_SOCK of its own. While this command runs, that\n"
    "socket leads to this machine's agent in every terminal of the session,\n"
    "including terminals already open, with nothing to restart or set. When it\n"
    "stops, the terminals go back to the agent of the server's machine, if it has\n"
    "one.\n"
    "\n"
    "The agent forwarded is the one SSH_AUTH_SOCK names where this command runs;\n"
    "--agent forwards another socket, such as gpg-agent's ssh socket.\n"
    "\n"
    "The forward is a tunnel block in the session chosen with --session, or in the\n"
    "default session, and only that session's terminals use it. A terminal in a\n"
    "window moved to another session uses that session's agent from then on.\n"
    "jov forward ls lists the forward, and jov forward close stops it.\n"
    "\n"
    "The command runs in the foreground until it is interrupted. A killed run\n"
    "leaves programs an agent that does not answer until the command runs again,\n"
    "which takes the forward over, or the forward is closed. A session has one\n"
    "forwarded agent at a time and the newest wins: a second run, from any\n"
    "machine, replaces the first, which stops.\n"
    "\n"
    "Anyone who can act as the server's account can use the agent while the forward\n"
    "is up, as with ssh -A, but cannot read the keys. The forward does not reach a\n"
    "shell whose profile sets SSH_AUTH_SOCK itself. Neither this machine nor the\n"
    "server may run Windows.";

// The choice between a URL, host:port or port and a terminal block is made by isForwardBlockQuery
// in forwardOpen. The default address and port stated here come from forwardOneFlags.
constexpr std::string_view kForwardOpenLong =
    "Forward a port on this machine to a target that the server can reach, and\n"
    "open it. This is jov forward new -L for the common case of one forward.\n"
    "\n"
    "The target is a URL, such as http://localhost:8080/app or postgres://db/app,\n"
    "or host:port, or a port, which means that port on the server's localhost. A\n"
    "target without a scheme is taken to be http, and a URL without a port uses\n"
    "the usual port for its scheme, if jov knows it.\n"
    "\n"
    "The target can also be a terminal block, given by its ID or label as\n"
    "jov block ls shows them. The forward then goes to the port that a program in\n"
    "the terminal listens on, and is opened as http; when programs there listen\n"
    "on several ports, the command lists them and forwards none. An argument that\n"
    "reads as a URL, host:port or port is always taken as one, so name such a\n"
    "block by its ID. The server finds only the ports of programs still attached\n"
    "to the terminal, not a daemon's.\n"
    "\n"
    "The forward listens on --bind and --port, by default 127.0.0.1 and a free\n"
    "port. Once it listens, the command prints the target's URL with its host and\n"
    "port changed to where the forward listens, and opens it: an http or https URL\n"
    "goes to $BROWSER if that variable is set (a list of commands separated by\n"
    "colons, in which %s stands for the URL), and any other URL, or one $BROWSER\n"
    "cannot open, to the system's handler for its scheme. --url-only only prints\n"
    "the URL.\n"
    "\n"
    "A browser sends its requests to localhost and the forward's port, not to the\n"
    "target's own name, so a site that checks the Host header, or that serves https\n"
    "with a certificate for its own name, may not work through the forward.\n"
    "\n"
    "The forward's block lives in the session chosen with --session, or in the\n"
    "default session; for a terminal block it lives in the terminal's session, and\n"
    "--session says where to look for the terminal.\n"
    "\n"
    "The command runs in the foreground like jov forward new until it is\n"
    "interrupted or the forward is closed with jov forward close.";

// The two output forms described here are chosen at the end of forwardShare by whether the target
// was given as a URL. The defaults are shared with the open command through forwardOneFlags.
constexpr std::string_view kForwardShareLong =
    "Forward a port on the server to a target that this machine can reach. This is\n"
    "jov forward new -R for the common case of one forward.\n"
    "\n"
    "The target is a URL, such as http://localhost:3000, or host:port, or a port,\n"
    "which means that port on this machine's localhost. URLs without a port are\n"
    "read as for jov forward open.\n"
    "\n"
    "The forward listens on the server on --bind and --port, by default 127.0.0.1\n"
    "and a free port; --bind '*' lets other machines connect to it. Once it\n"
    "listens, the command prints where: the target's URL with its host and port\n"
    "changed if the target is a URL, or else host:port. With --bind '*' the host\n"
    "is the server's, as this command reached it.\n"
    "\n"
    "Clients send their requests to the server's address, not to the target's own\n"
    "name, so a site that checks the Host header, or that serves https with a\n"
    "certificate for its own name, may not work through the forward.\n"
    "\n"
    "The command runs in the foreground like jov forward new until it is\n"
    "interrupted or the forward is closed with jov forward close.";

// An unsigned 16-bit option value.
class uint16Value final : public command_ns::Value {
 public:
  // Borrows the target, which must outlive this object. For open and share it is a field of the
  // flags that their run callbacks keep alive.
  explicit uint16Value(uint16_t* target) : p_(target) {}
  // Accepts decimal digits alone, so a sign, a space or an empty text is refused, while leading
  // zeros are allowed and "080" gives 80. The target is written after the whole text has passed,
  // so a refused value leaves the earlier one in place.
  base::Error Set(std::string_view text) override {
    if (text.empty()) return base::New("want a whole number");
    uint32_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return base::New("want a whole number");
      v = v * 10 + uint32_t(c - '0');
      // Testing after each digit keeps the sum far from overflow: the largest value reached before
      // a refusal is 65535 * 10 + 9 = 655359, which fits in 32 bits. For "70000" the first four
      // digits pass and the fifth is refused.
      if (v > 65535) return base::New("number out of range");
    }
    *p_ = uint16_t(v);
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "uint16"; }

 private:
  uint16_t* p_;
};

// The flags of open and share.
struct forwardOneFlags {
  // This default is written again in registerOn, and the two should stay equal. The text is kept
  // unparsed until check, where it becomes an address.
  std::string bind = "127.0.0.1";
  // Zero asks for a free port, so the port really in use has to be read from the started tunnel
  // and not from here.
  uint16_t port = 0;
  std::string session;

  // Registers pointers to this object's own fields, so the object must stay at the same address
  // until the flags have been parsed. The commands hold it in a shared pointer for that reason.
  void registerOn(Command& cmd) {
    cmd.Options().String(&bind, "bind", 'b', "127.0.0.1", "listen on `ADDRESS` (* means every interface)");
    cmd.Options().Var(std::make_unique<uint16Value>(&port), "port", 'p', "listen on `PORT` (0 picks a free port)");
    cmd.Options().String(&session, "session", 's', "", "keep the forward's block in session `SESSION`");
  }
  // The bind address; status 2 for a bad flag.
  base::Result<base::IPAddr> check() const {
    auto addr = parseForwardBind(bind);
    if (!addr) return base::Unexpected(withExitStatus(2, addr.error()));
    // An empty session stands for the default session and has nothing to check. Whether a named
    // session exists is found out later, when the plan resolves it over the connection.
    if (!session.empty()) {
      if (base::Error err = checkTarget(session)) {
        return base::Unexpected(withExitStatus(2, base::Errorf("invalid session: {}", err)));
      }
    }
    return addr;
  }
  // The target is parsed before the flags are checked, so when both are wrong the user hears about
  // the target first.
  base::Result<std::pair<forwardTarget, base::IPAddr>> parse(std::string_view text) const {
    auto t = parseForwardTarget(text);
    if (!t) return base::Unexpected(withExitStatus(2, t.error()));
    JOV_ASSIGN_OR_RETURN(base::IPAddr addr, check());
    return std::pair{std::move(*t), addr};
  }
};

// The one forward of open (Local) or share (Remote).
tunnel::Spec oneForwardSpec(tunnel::Direction dir, const base::IPAddr& bind, uint16_t port, const forwardTarget& t) {
  tunnel::Spec s;
  s.Direction = dir;
  // The listening end is the bind address and port, and the host and port set below are the end
  // that is connected to. The direction alone decides which of the two machines each end is on.
  s.Listen = base::AddrPort(bind, port);
  s.Host = t.host;
  s.Port = t.port;
  return s;
}

// The session text resolved as a session; the forwards unchanged.
forwardPlan sessionPlan(App& app, std::vector<tunnel::Spec> specs, std::string session) {
  // Owns copies of its specs and session text because it runs later, inside forwardRun, after the
  // caller's arguments may be gone. It returns a copy of the specs, so calling it does not use
  // them up.
  return [&app, specs = std::move(specs), session = std::move(session)](
             const base::Context& ctx, apiclient::ControlClient& control) -> base::Result<forwardPlanned> {
    JOV_ASSIGN_OR_RETURN(api::TargetCandidate found, app.resolveTarget(ctx, control, "session", session, "", ""));
    return forwardPlanned{specs, found.SessionID};
  };
}

// Serves the callers whose forwards are known before connecting, so that the session is the one
// thing left to resolve.
base::Error forwardNew(App& app, Command& cmd, std::vector<tunnel::Spec> specs, std::string session,
                       const forwardAfterStart& after, const forwardEngine& engine) {
  return forwardRun(app, cmd, sessionPlan(app, std::move(specs), std::move(session)), after, engine);
}

// Prints one line on standard output; a failed write is status 1.
base::Error printForwardLine(App& app, const std::string& line) {
  // The line is written in one call with its newline. A failure here makes the after-start step
  // fail, and forwardRun then closes the tunnel instead of running it.
  return withExitStatus(1, base::WriteString(*app.Stdout, line + "\n"));
}

// A warning of the opener that lands only while the run still goes on: the
// opener outlives the step that starts it and may finish after the command.
struct openerOutput {
  std::mutex mu;
  // Guarded by mu. Null means that the run has ended and that warnings are dropped.
  base::Writer* err = nullptr;
  void warn(const std::string& text) {
    // The lock is held during the write and not just for the test. The end method therefore waits
    // for a warning already being written, and none can start after it returns.
    std::lock_guard lock(mu);
    if (err != nullptr) (void)base::WriteString(*err, text);
  }
  void end() {
    std::lock_guard lock(mu);
    err = nullptr;
  }
};

// Opens url on a task of its own that nothing cancels.
void openForward(App& app, const base::Context& ctx, std::string url, std::shared_ptr<openerOutput> out) {
  // The context, URL and output holder are captured by value because the thread is detached and
  // this function returns at once. The shared holder is what lets a late warning find out that the
  // run is over.
  std::thread([&app, ctx, url = std::move(url), out = std::move(out)] {
    if (base::Error err = openURL(app, ctx, url)) out->warn(fmt::format("warning: could not open {}: {}\n", url, err));
  }).detach();
}

// Accepts two kinds of argument. A URL, host:port or port is parsed right away, while a terminal
// block has to wait for the connection before its port is known. Both lead to the same after-start
// step, which prints the URL and may open it.
base::Error forwardOpen(App& app, Command& cmd, const forwardOneFlags& flags, bool urlOnly, const std::string& arg,
                        const forwardEngine& engine) {
  // Shared between the plan and the after-start step. For a terminal block the plan fills it in
  // once the server has reported the ports, and the after-start step reads it later; a plain copy
  // captured here would still be empty.
  auto chosen = std::make_shared<forwardTarget>();
  forwardPlan plan;
  base::IPAddr bind;
  if (isForwardBlockQuery(arg)) {
    if (base::Error err = checkTarget(arg)) return withExitStatus(2, err);
    // Checked before the plan is built, so that a bad bind address or session gives status 2
    // without contacting a server.
    JOV_ASSIGN_OR_RETURN(bind, flags.check());
    // The session option is used here to look for the block. The session that the plan returns is
    // the block's own, and the forward goes there.
    plan = [&app, arg, session = flags.session, bind, port = flags.port, chosen](
               const base::Context& ctx, apiclient::ControlClient& control) -> base::Result<forwardPlanned> {
      JOV_ASSIGN_OR_RETURN(auto found, forwardBlockTarget(app, ctx, control, arg, session, ""));
      *chosen = found.first;
      return forwardPlanned{{oneForwardSpec(tunnel::Local, bind, port, *chosen)}, found.second};
    };
  } else {
    JOV_ASSIGN_OR_RETURN(auto parsed, flags.parse(arg));
    *chosen = std::move(parsed.first);
    bind = parsed.second;
    plan = sessionPlan(app, {oneForwardSpec(tunnel::Local, bind, flags.port, *chosen)}, flags.session);
  }
  auto out = std::make_shared<openerOutput>();
  out->err = app.Stderr;
  // A destructor ends the warnings on whichever path leaves this function, including an early
  // error from forwardRun. Without it a slow opener could still write a warning after the command
  // has finished.
  struct endOutput {
    std::shared_ptr<openerOutput> out;
    ~endOutput() { out->end(); }
  } ending{out};
  const base::Context ctx = cmd.context();
  auto after = [&app, chosen, bind, urlOnly, out, ctx](forwardTunnel& t,
                                                       const server::lifecycle::Endpoint&) -> base::Error {
    // Asks the tunnel for its port because the requested one may be 0. If the listener was given
    // port 49152, the URL printed and opened carries 49152.
    JOV_ASSIGN_OR_RETURN(uint16_t port, forwardPort(t.Addrs()));
    const std::string url = at(*chosen, localForwardHost(bind), port);
    // The URL is printed before it is opened, so the user has it even if the opener fails. An
    // opener failure is only a warning and does not stop the forward.
    JOV_CHECK_ERR(printForwardLine(app, url));
    if (!urlOnly) openForward(app, ctx, url, out);
    return {};
  };
  return forwardRun(app, cmd, plan, after, engine);
}

base::Error forwardShare(App& app, Command& cmd, const forwardOneFlags& flags, const std::string& arg,
                         const forwardEngine& engine) {
  JOV_ASSIGN_OR_RETURN(auto parsed, flags.parse(arg));
  auto [t, bind] = std::move(parsed);
  // The endpoint is needed here, unlike in forwardOpen, because the listener is on the server and
  // the address to print can depend on how this command reached it.
  auto after = [&app, t, bind](forwardTunnel& tun, const server::lifecycle::Endpoint& endpoint) -> base::Error {
    JOV_ASSIGN_OR_RETURN(uint16_t port, forwardPort(tun.Addrs()));
    const std::string host = serverForwardHost(bind, endpoint);
    // A URL target keeps its form with the host and port replaced. A bare target such as 3000
    // gives just the host and the listening port, for example port 40000 if that is the one the
    // server picked.
    return printForwardLine(app, t.isURL ? at(t, host, port) : base::JoinHostPort(host, std::to_string(port)));
  };
  return forwardNew(app, cmd, {oneForwardSpec(tunnel::Remote, bind, flags.port, t)}, flags.session, after, engine);
}

// A path on this machine as the App's working directory sees it.
tunnel::LocalEnv forwardLocalEnv(App& app) {
  tunnel::LocalEnv env;
  // Replaced only when the App supplies a function of its own; otherwise the environment keeps the
  // one it was created with.
  if (app.getwdFunc) env.Getwd = app.getwdFunc;
  return env;
}

base::Error forwardSSHAgent(App& app, Command& cmd, const std::string& agent, const std::string& session,
                            const forwardEngine& engine) {
  // An explicit --agent wins. The variable is read through the App's world object and not from the
  // process directly, so both have to agree on where the environment comes from.
  std::string path = agent.empty() ? app.world().Getenv("SSH_AUTH_SOCK") : agent;
  if (path.empty()) {
    return withExitStatus(
        2, base::New("no SSH agent to forward: SSH_AUTH_SOCK is not set; start an agent or give --agent"));
  }
  // Building the spec before connecting turns a bad path into a usage error with status 2. The
  // plan later starts from this result and may replace it.
  auto spec = tunnel::AgentSpec(path, forwardLocalEnv(app));
  if (!spec) return withExitStatus(2, spec.error());
  if (!session.empty()) {
    if (base::Error err = checkTarget(session)) return withExitStatus(2, base::Errorf("invalid session: {}", err));
  }
  forwardPlan plan = [&app, spec = *spec, session](const base::Context& ctx,
                                                   apiclient::ControlClient& control) -> base::Result<forwardPlanned> {
    JOV_ASSIGN_OR_RETURN(api::TargetCandidate found, app.resolveTarget(ctx, control, "session", session, "", ""));
    // A working copy, since the captured spec is const inside the plan and may have to be swapped
    // for the server's own agent below.
    tunnel::Spec s = spec;
    // Run inside one of the session's own terminals, SSH_AUTH_SOCK names the
    // link this very forward will feed; the agent behind it is the server's.
    auto [serverAgent, isLink] = agentsock::TerminalAgent(s.TargetPath, found.SessionID);
    // There are three outcomes. A path that is not such a link is forwarded as given; a link with
    // a server agent behind it is replaced by that agent; a link with none is refused, because the
    // forward would otherwise lead back to itself.
    if (isLink) {
      if (serverAgent.empty()) {
        return base::Unexpected(withExitStatus(
            1, base::Errorf("{} is the socket of a terminal in session {}, and the server has no agent of its own to "
                            "forward there",
                            s.TargetPath, formatShortID(found.SessionID))));
      }
      // The spec is built anew from the agent's path instead of patching the old one, so the path
      // gets the same treatment as one the user typed. A failure here is status 1, since the
      // user's own arguments were valid.
      auto own = tunnel::AgentSpec(serverAgent, forwardLocalEnv(app));
      if (!own) return base::Unexpected(withExitStatus(1, own.error()));
      s = *own;
    }
    return forwardPlanned{{s}, found.SessionID};
  };
  // There is nothing to print once the forward is up, so no after-start step is given.
  return forwardRun(app, cmd, plan, nullptr, engine);
}

std::unique_ptr<Command> newForwardNewCommand(App& app, const forwardEngine& engine) {
  auto cmd = std::make_unique<Command>("new (-L|-R) ([bind_address:]port|socket):(host:hostport|socket)...",
                                       "Forward ports and sockets until interrupted");
  cmd->long_text = std::string(kForwardNewLong);
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  auto local = std::make_shared<std::vector<std::string>>();
  auto remote = std::make_shared<std::vector<std::string>>();
  auto session = std::make_shared<std::string>();
  cmd->Options().StringArray(local.get(), "local", 'L', {},
                             "listen here on port or socket and connect to host:hostport or socket from the server");
  cmd->Options().StringArray(remote.get(), "remote", 'R', {},
                             "listen on the server on port or socket and connect to host:hostport or socket from here");
  cmd->Options().String(session.get(), "session", 's', "", "keep the forwards' blocks in session `SESSION`");
  cmd->run = [&app, local, remote, session, engine](Command& self, const command_ns::Args&) -> base::Error {
    std::vector<tunnel::Spec> specs;
    // Local forwards are added first and remote ones after them, whatever order they were typed
    // in: "-R a -L b" gives the specs b, a. Within one direction the typed order is kept.
    for (const auto& [values, dir] : {std::pair{local, tunnel::Local}, std::pair{remote, tunnel::Remote}}) {
      for (const std::string& v : *values) {
        auto spec = tunnel::ParseSpec(dir, v, forwardLocalEnv(app));
        // The first specification that does not parse ends the command, before any connection, so
        // a mistake in one of several forwards sets up none of them.
        if (!spec) return withExitStatus(2, spec.error());
        specs.push_back(std::move(*spec));
      }
    }
    if (specs.empty()) return withExitStatus(2, base::New("give at least one -L or -R"));
    if (!session->empty()) {
      if (base::Error err = checkTarget(*session)) return withExitStatus(2, base::Errorf("invalid session: {}", err));
    }
    return forwardNew(app, self, std::move(specs), *session, nullptr, engine);
  };
  return cmd;
}

std::unique_ptr<Command> newForwardSSHAgentCommand(App& app, const forwardEngine& engine) {
  auto cmd = std::make_unique<Command>("ssh-agent [flags]", "Forward this machine's SSH agent to a session's terminals");
  cmd->long_text = std::string(kForwardSSHAgentLong);
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  auto agent = std::make_shared<std::string>();
  auto session = std::make_shared<std::string>();
  cmd->Options().String(agent.get(), "agent", 0, "",
                        "forward the agent listening on socket `PATH` instead of the one SSH_AUTH_SOCK names");
  cmd->Options().String(session.get(), "session", 's', "", "forward the agent to the terminals in session `SESSION`");
  cmd->run = [&app, agent, session, engine](Command& self, const command_ns::Args&) -> base::Error {
    return forwardSSHAgent(app, self, *agent, *session, engine);
  };
  return cmd;
}

std::unique_ptr<Command> newForwardOpenCommand(App& app, const forwardEngine& engine) {
  auto cmd = std::make_unique<Command>("open [flags] (URL | [host:]port | BLOCK)",
                                       "Forward a local port to a server-side target and open it");
  cmd->long_text = std::string(kForwardOpenLong);
  cmd->args = command_ns::ExactArgs(1);
  cmd->Options().sorted = false;
  auto flags = std::make_shared<forwardOneFlags>();
  auto urlOnly = std::make_shared<bool>(false);
  flags->registerOn(*cmd);
  // This flag and the hidden one below write to the same variable, so either spelling has the same
  // effect.
  cmd->Options().Bool(urlOnly.get(), "url-only", 0, false, "print the URL without opening it");
  cmd->Options().Bool(urlOnly.get(), "no-open", 0, false, "print the URL without opening it").hidden = true;
  cmd->run = [&app, flags, urlOnly, engine](Command& self, const command_ns::Args& args) -> base::Error {
    return forwardOpen(app, self, *flags, *urlOnly, args[0], engine);
  };
  return cmd;
}

std::unique_ptr<Command> newForwardShareCommand(App& app, const forwardEngine& engine) {
  auto cmd = std::make_unique<Command>("share [flags] (URL | [host:]port)",
                                       "Forward a server port to a target on this machine's side");
  cmd->long_text = std::string(kForwardShareLong);
  cmd->args = command_ns::ExactArgs(1);
  cmd->Options().sorted = false;
  auto flags = std::make_shared<forwardOneFlags>();
  flags->registerOn(*cmd);
  cmd->run = [&app, flags, engine](Command& self, const command_ns::Args& args) -> base::Error {
    return forwardShare(app, self, *flags, args[0], engine);
  };
  return cmd;
}

}  // namespace

// Groups the orphans by session and gives one line per session, in the order in which the sessions
// first appear. Two orphans in A and one in B give a plural line for A and a singular one for B;
// rows without orphans give no lines.
std::vector<std::string> orphanedForwardsWarnings(const std::vector<forwardListRow>& rows, bool several) {
  struct orphans {
    std::string session;
    api::SessionID id;
    int count = 0;
  };
  std::vector<orphans> bySession;
  for (const forwardListRow& r : rows) {
    if (r.listing.State != tunnel::StateOrphaned) continue;
    // Compares IDs and not labels, so two sessions whose labels happen to look alike are still
    // counted apart.
    auto it = std::find_if(bySession.begin(), bySession.end(),
                           [&](const orphans& o) { return o.id == r.listing.SessionID; });
    // Inserting may move the vector's elements, so the iterator is replaced with the one that
    // insert returns before the count is raised.
    if (it == bySession.end()) it = bySession.insert(bySession.end(), {r.session, r.listing.SessionID, 0});
    ++it->count;
  }
  std::vector<std::string> lines;
  for (const orphans& o : bySession) {
    const std::string where = several ? " in session " + o.session : "";
    // Quoted for the shell because the line suggests a command to copy. The session is left out
    // when the list covers just one.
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

// The entry point with the real tunnel engine. The variant below takes the engine as a parameter,
// so another one can be put in its place with the commands unchanged.
std::unique_ptr<Command> newForwardCommand(App& app) { return newForwardCommandWith(app, tunnelEngine()); }

std::unique_ptr<Command> newForwardCommandWith(App& app, forwardEngine engine) {
  auto cmd = std::make_unique<Command>("forward [command]", "Forward TCP ports and Unix sockets");
  cmd->aliases = {"fwd"};
  cmd->group = "common";
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  cmd->run = [](Command& self, const command_ns::Args&) { return self.ShowHelp(); };
  // The engine is captured by value because this callback can run after newForwardCommandWith has
  // returned. The list and close commands take no engine, as they carry no forwards themselves.
  cmd->add_children = [&app, engine](Command& self) {
    self.Add(newForwardNewCommand(app, engine));
    self.Add(newForwardOpenCommand(app, engine));
    self.Add(newForwardShareCommand(app, engine));
    self.Add(newForwardSSHAgentCommand(app, engine));
    self.Add(newForwardListCommand(app));
    self.Add(newForwardCloseCommand(app));
  };
  return cmd;
}

// The tunnel is closed on the paths that follow a successful start, while the earlier failures
// close the control connection directly. Keep that split when adding a return: before the start
// call closeControl, after it let the code reach the close step.
base::Error forwardRun(App& app, Command& cmd, const forwardPlan& plan, const forwardAfterStart& after,
                       const forwardEngine& engine) {
  const base::Context& ctx = cmd.context();
  app.initialize();
  base::Writer* errOut = app.Stderr;
  // Failed writes are ignored, since there is nowhere left to report them and a broken standard
  // error should not stop the forwards. Without -v only warnings and worse are logged.
  base::Logger log({.sink = base::FuncSink([errOut](std::string_view line) { (void)base::WriteString(*errOut, line); }),
                    .format = base::LogFormat::kText,
                    .level = app.Verbose > 0 ? base::Level::kDebug : base::Level::kWarn,
                    .timestamps = true});

  home::HostsConfig cfg = app.hostsConfig();
  // Set before connecting, and the same options are handed to the tunnel further down, so both
  // work with one set of connection settings.
  cfg.Connect.ControlOptions = forwardControlOptions();
  base::Result<server::lifecycle::Connection> conn;
  {
    // The limit covers reaching the server only.
    auto [cctx, cancel] = base::WithTimeout(ctx, app.RequestTimeout);
    // An App may supply its own way to connect; both ways get the same limited context,
    // configuration and server.
    conn = app.connectServerFunc ? app.connectServerFunc(cctx, cfg, app.Server)
                                 : home::ConnectServer(cctx, cfg, app.Server);
    if (!conn) {
      // Gets the command's context as well as the limited one, and is called before cancel, so
      // that the state of the limited context still reflects what happened during the attempt.
      base::Error err = app.serverError(ctx, cctx, conn.error());
      cancel();
      return err;
    }
    cancel();
  }
  std::shared_ptr<apiclient::ControlClient> control = conn->Control;
  auto closeControl = [&] { (void)control->Close(1000, ""); };

  // The plan's requests have the command line's per-request limit; the
  // tunnel's own requests are bounded by its RequestTimeout alone.
  const apiclient::API own = control->Api();
  control->SetAPI(apiclient::API(std::make_shared<requestInvoker>(control.get(), &app)));
  base::Result<forwardPlanned> planned = plan(ctx, *control);
  // Restored before the result is looked at, so the failure path gets it back too. If it stayed
  // replaced, the tunnel's requests would run under the command line's limit as well as their own.
  control->SetAPI(own);
  if (!planned) {
    closeControl();
    return planned.error();
  }
  const api::SessionID session = planned->session;

  forwardConfig fc;
  fc.Control = control;
  // These are the options the present connection was made with.
  fc.ControlOptions = cfg.Connect.ControlOptions;
  fc.SessionID = session;
  fc.Forwards = std::move(planned->forwards);
  fc.Logger = log;
  fc.RequestTimeout = app.RequestTimeout;
  fc.Server = conn->Endpoint.String();
  auto started = engine(ctx, std::move(fc));
  if (!started) {
    closeControl();
    // An interrupt can surface as an ordinary start error, so it is tested first. Only then is the
    // error compared with a vanished session, and the rest ends with status 1.
    if (base::Error stop = interrupted(ctx)) return stop;
    if (base::Is(started.error(), apiclient::ErrSessionGone)) return forwardSessionGoneError(false, session);
    return withExitStatus(1, started.error());
  }
  forwardTunnel& tunnel = **started;

  base::Error afterErr;
  base::Error runErr;
  // Runs once the tunnel has started and before its foreground loop, which is why the callers can
  // read the listening port from it. If it fails, Run is skipped but the close below still takes
  // place.
  if (after) afterErr = after(tunnel, conn->Endpoint);
  if (!afterErr) runErr = tunnel.Run(ctx);

  // The command's context may be cancelled by now; a second interrupt or
  // the limit cuts the close short.
  base::Error closeErr;
  {
    auto [closeCtx, cancel] = base::WithTimeout(app.stopAgain.value_or(base::Background()), kForwardCloseLimit);
    // Reached whether the after-start step failed, the run failed or the run ended normally, so
    // the forwards are closed in each case.
    closeErr = tunnel.Close(closeCtx);
    cancel();
  }
  // At most one error is reported, in order of occurrence: the after-start step, then the run,
  // then the close. A close error is thus hidden when something earlier had already gone wrong.
  if (afterErr) return withExitStatus(1, std::move(afterErr));
  if (runErr) {
    // The true passed here, against false before the start, marks a session that was lost while
    // the forwards were already running.
    if (base::Is(runErr, apiclient::ErrSessionGone)) return forwardSessionGoneError(true, session);
    return withExitStatus(1, std::move(runErr));
  }
  if (closeErr) return withExitStatus(1, std::move(closeErr));
  return {};
}

namespace {

// The tunnel engine's own tunnel.
class engineTunnel final : public forwardTunnel {
 public:
  // Takes sole ownership of the tunnel and forwards the interface's calls to it, which keeps
  // forwardRun independent of the concrete tunnel type.
  explicit engineTunnel(std::unique_ptr<tunnel::Tunnel> t) : t_(std::move(t)) {}
  base::Error Run(const base::Context& ctx) override { return t_->Run(ctx); }
  base::Error Close(const base::Context& ctx) override { return t_->Close(ctx); }
  std::vector<std::string> Addrs() const override { return t_->Addrs(); }

 private:
  std::unique_ptr<tunnel::Tunnel> t_;
};

}  // namespace

forwardEngine tunnelEngine() {
  // Copies the command layer's configuration into the tunnel's field by field. A field added to
  // forwardConfig has no effect on the tunnel until it is also assigned here.
  return [](const base::Context& ctx, forwardConfig cfg) -> base::Result<std::unique_ptr<forwardTunnel>> {
    tunnel::Config tc;
    tc.Control = std::move(cfg.Control);
    tc.ControlOptions = std::move(cfg.ControlOptions);
    tc.SessionID = cfg.SessionID;
    tc.Forwards = std::move(cfg.Forwards);
    tc.Logger = std::move(cfg.Logger);
    tc.RequestTimeout = cfg.RequestTimeout;
    tc.Server = std::move(cfg.Server);
    // A failed start is passed up unchanged, so that forwardRun can still recognise a vanished
    // session in it and close the control connection.
    JOV_ASSIGN_OR_RETURN(std::unique_ptr<tunnel::Tunnel> t, tunnel::Tunnel::Start(ctx, std::move(tc)));
    return std::unique_ptr<forwardTunnel>(std::make_unique<engineTunnel>(std::move(t)));
  };
}

}  // namespace internal::cli
