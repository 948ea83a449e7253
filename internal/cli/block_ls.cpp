/*
 * Builds the command that lists the blocks of one or more sessions as JSON, bare IDs or a table.
 * Its run callback checks the scope flags, connects, picks the sessions and resolves an optional
 * window before it asks for each session's blocks in turn. Replies are held decoded and as raw
 * text, and the window filter is applied to them before any output. No rows are written until
 * every session has been read, so a failing one ends the command without a partial list.
 */
#include "base/text/format.h"
#include "internal/cli/app.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/block_run.h"
#include "internal/cli/connect.h"
#include "internal/cli/output.h"
#include "internal/cli/session.h"
#include "internal/cli/targets.h"
#include "internal/rawjson/invoke.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/session_windows.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace api = ::sdk::apitypes;
using command_ns::Command;

namespace {

// The last two fields come from one reply. A window filter narrows inventoryJSON for JSON output
// alone, so the table and quiet paths must read inventory.
struct blockListSession {
  listSession session;
  api::SessionListBlocksOutput inventory;
  std::string inventoryJSON;
};

struct blockListRow {
  std::string session;
  std::string windowOrdinal;
  api::SessionBlockInfo block;
};

base::Error renderBlockList(base::Writer& w, const listOptions& opts, const std::vector<blockListSession>& sessions) {
  std::vector<std::string> headers = {"window", "id", "flavor", "label", "placement", "owner"};
  // The session column appears when more than one session was listed, even if some of them hold no
  // blocks.
  const bool with_session = sessions.size() > 1;
  if (with_session) headers.insert(headers.begin(), "session");
  std::vector<blockListRow> rows;
  for (const blockListSession& s : sessions) {
    for (const api::SessionBlockInfo& b : s.inventory.Blocks) {
      std::string window = "-";
      if (b.WindowID) {
        // "-" means the block has no window, while "0" means its window is not in the session's
        // view. Real ordinals start at 1, so the second window in the view prints "2" and neither
        // marker can be mistaken for one.
        window = "0";
        const auto& windows = s.session.view.Windows;
        for (size_t i = 0; i < windows.size(); ++i) {
          if (windows[i].WindowID == *b.WindowID) {
            window = std::to_string(i + 1);
            break;
          }
        }
      }
      rows.push_back({s.session.label.String(), window, b});
    }
  }
  // Cells must be pushed in the order of the headers, with the session first under the same
  // condition.
  return renderListTable<blockListRow>(w, headers, rows, [&](const blockListRow& r) {
    std::vector<std::string> cells;
    if (with_session) cells.push_back(r.session);
    cells.push_back(r.windowOrdinal);
    cells.push_back(formatListID(opts, r.block.BlockID));
    cells.push_back(r.block.Flavor);
    cells.push_back(r.block.Label.String());
    cells.push_back(r.block.Placement);
    cells.push_back(r.block.Owner.IsZero() ? "-" : formatListID(opts, r.block.Owner));
    return cells;
  });
}

}  // namespace

std::unique_ptr<Command> newBlockListCommand(App& app) {
  auto cmd = std::make_unique<Command>("ls", "List blocks");
  cmd->aliases = {"list"};
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  // The flags write through raw pointers, and the callback holds shared copies that keep the
  // targets alive after this function returns.
  auto scope = std::make_shared<scopeOptions>();
  auto all = std::make_shared<bool>(false);
  auto opts = std::make_shared<listOptions>();
  blockScopeFlags(*cmd, scope.get());
  cmd->Options().Bool(all.get(), "all", 'A', false, "list blocks in every session");
  listFlags(*cmd, *opts, "blocks");
  cmd->run = [&app, scope, all, opts](Command& self, const command_ns::Args&) -> base::Error {
    JOV_CHECK_ERR(scope->validate());
    // Refused before connecting, since the JSON path below prints a single session's reply.
    if (opts->json && *all) return listJSONSessionError(self);
    const base::Context& ctx = self.context();
    JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
    JOV_ASSIGN_OR_RETURN(listSessions chosen,
                         selectListSessions(app, self, *c->conn.Control, scope->session, *all, opts->json));
    std::optional<api::TargetCandidate> window;
    if (!scope->window.empty()) {
      // With exactly one session chosen, the window is looked up under that session's full ID.
      // Otherwise the lookup gets the session flag's text as typed.
      const std::string session_scope =
          chosen.sessions.size() == 1 ? chosen.sessions[0].view.SessionID.String() : scope->session;
      JOV_ASSIGN_OR_RETURN(window, app.resolveTarget(ctx, *c->conn.Control, "window", scope->window, session_scope, ""));
    }
    std::vector<blockListSession> listed;
    size_t total = 0;
    for (const listSession& s : chosen.sessions) {
      auto reply = rawjson::Invoke<api::SessionListBlocksOutput>(ctx, c->invoker(), "session.list_blocks",
                                                                 api::SessionListBlocksInput{s.view.SessionID});
      if (!reply) {
        // A session whose call failed may be passed over, and it then adds nothing to listed or
        // total. If it is not skipped, the whole command fails with status 1.
        skipDecision d = skipGoneSession(reply.error(), chosen.all, scope->session);
        if (d.skip) continue;
        return withExitStatus(1, d.err);
      }
      blockListSession entry{s, std::move(reply->value), std::move(reply->raw.text)};
      if (window) {
        // The resolved window belongs to one session, so in every other session the filter drops
        // all blocks. Such a session still stays in listed, with an empty inventory.
        const bool here = s.view.SessionID == window->SessionID;
        auto keep = [&](const api::SessionBlockInfo& b) { return here && b.WindowID && *b.WindowID == window->WindowID; };
        // The raw text has to be filtered before the decoded blocks are erased. filterRawBlocks
        // matches both by index and fails on unequal counts, which erasing first would cause.
        if (opts->json) {
          auto filtered = filterRawBlocks(entry.inventoryJSON, entry.inventory.Blocks, keep);
          if (!filtered) return withExitStatus(1, filtered.error());
          entry.inventoryJSON = std::move(*filtered);
        }
        std::erase_if(entry.inventory.Blocks, [&](const api::SessionBlockInfo& b) { return !keep(b); });
      }
      total += entry.inventory.Blocks.size();
      listed.push_back(std::move(entry));
    }
    if (opts->json) {
      return withExitStatus(1, renderListJSON(*app.Stdout, listed.empty() ? "" : listed[0].inventoryJSON, "blocks"));
    }
    if (opts->quiet) {
      for (const blockListSession& s : listed) {
        JOV_CHECK_ERR(withExitStatus(
            1, renderListQuiet<api::SessionBlockInfo>(*app.Stdout, s.inventory.Blocks,
                                                      [](const api::SessionBlockInfo& b) { return b.BlockID; })));
      }
    } else {
      JOV_CHECK_ERR(withExitStatus(1, renderBlockList(*app.Stdout, *opts, listed)));
    }
    // The total is taken after the window filter, so the hint also covers a window without blocks
    // in a session that has some elsewhere.
    return withExitStatus(1, app.renderEmptyListHint(total == 0, "No blocks."));
  };
  return cmd;
}

}  // namespace internal::cli
