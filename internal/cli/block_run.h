// The road every block command takes once its words are checked: connect,
// resolve the block, attach to its session, describe it. The connection is
// closed (status 1000) when the blockConn goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/cli/targets.h"
#include "internal/rawjson/invoke.h"
#include "internal/server/lifecycle/dial.h"
#include "sdk/apitypes/session_methods.h"
#include "sdk/apitypes/target.h"

namespace internal::cli {

class App;

struct blockConn {
  server::lifecycle::Connection conn;
  ~blockConn();
  // The typed API's invoker: every call under its own --timeout.
  sdk::apiclient::Invoker& invoker() const;
};

base::Result<std::unique_ptr<blockConn>> blockConnect(App& app, const base::Context& ctx);
// The same, with calls written behind the hello (App::connect).
base::Result<std::unique_ptr<blockConn>> blockConnect(App& app, const base::Context& ctx,
                                                      std::vector<sdk::apiclient::EarlyCall> early);
// The block method a command calls next on the terminal it resolves. Its
// resolution carries it, and a server that calls it there (revision 35 or
// later) answers it with the resolution: the command's own call of it,
// with the same method and arguments, then sends nothing.
struct terminalCall {
  std::string method;
  std::string args;
};
// The same, with the resolution that resolveBlock and resolveTerminalBlock
// make of query within scope written behind the hello; next as given to
// resolveTerminalBlock.
base::Result<std::unique_ptr<blockConn>> blockConnectFor(App& app, const base::Context& ctx, std::string_view query,
                                                         const scopeOptions& scope,
                                                         const terminalCall* next = nullptr);
// session.attach; a failure has status 1 unless it carries one, and a
// vanished session still matches ErrSessionGone.
base::Error attachBlockSession(const base::Context& ctx, blockConn& c, const sdk::apitypes::SessionID& session);
base::Result<rawjson::Reply<sdk::apitypes::SessionDescribeBlockOutput>> describeBlock(
    const base::Context& ctx, blockConn& c, const sdk::apitypes::TargetCandidate& target);

struct resolvedBlock {
  sdk::apitypes::TargetCandidate target;
  sdk::apitypes::SessionDescribeBlockOutput desc;
  std::string raw;  // the description as the server sent it
};
// query (empty: JOV_BLOCK, else the focused block) resolved within scope,
// attached and described.
base::Result<resolvedBlock> resolveBlock(App& app, const base::Context& ctx, blockConn& c, std::string_view query,
                                         const scopeOptions& scope);
// The same road for a command that acts on a terminal only: the target, or
// "block %s is %s, not a terminal" (status 1) for a block of another kind.
base::Result<sdk::apitypes::TargetCandidate> resolveTerminalBlock(App& app, const base::Context& ctx, blockConn& c,
                                                                  std::string_view query, const scopeOptions& scope,
                                                                  const terminalCall* next = nullptr);

}  // namespace internal::cli
