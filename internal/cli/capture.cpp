#include <system_error>
#include <thread>

#include "base/text/format.h"
#include "blocks/terminal/largeresult.h"
#include "internal/cli/app.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/block_run.h"
#include "internal/cli/do.h"
#include "internal/cli/targets.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/large_reply.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace api = ::sdk::apitypes;
using command_ns::Command;

std::string captureLongHelp(std::string_view invocation) {
  const std::string inv(invocation);
  return "Print the screen and scrollback of a terminal block.\n\n"
         "If --block is omitted, Jov uses JOV_BLOCK if it names a live block. Otherwise, it uses the focused block "
         "of the default window. Text is the default format. HTML preserves rendered styling. VT preserves terminal "
         "control sequences. Output always ends with a newline.\n\n"
         "A terminal keeps about 64 MiB of scrollback: roughly 100,000 lines of plain text at 80 columns, and fewer "
         "in a wider terminal or with styled output. Once the limit is reached, the oldest lines are dropped.\n\n"
         "Examples:\n"
         "  " + inv + "\n"
         "  " + inv + " -b logs --trim > screen.txt\n"
         "  " + inv + " --format=html > screen.html\n"
         "  " + inv + " -s build -w 2";
}

namespace {

// The content from which writing it out takes longer than making a thread
// to close the connection meanwhile: a few dozen microseconds.
constexpr size_t kCloseAlongsideFrom = size_t{32} << 10;

struct captureOptions {
  std::string blockQuery;
  scopeOptions scope;
  std::string format = "text";
  bool trim = false;
  bool unwrap = false;
};


base::Error captureTerminal(App& app, const base::Context& ctx, const captureOptions& opts) {
  // As an action's run: a handful of round trips, each a hand-off between
  // this thread and the connection's I/O thread, with the reply's inflating
  // and its writing in turn rather than at once.
  blocks::terminal::FormatReq req;
  req.Format = opts.format;
  req.Trim = opts.trim;
  req.Unwrap = opts.unwrap;
  // The format call goes with the resolution.
  std::optional<terminalCall> format;
  if (auto args = blocks::terminal::FormatArgs(req)) format = terminalCall{"format", std::move(*args)};
  const terminalCall* next = format ? &*format : nullptr;
  JOV_ASSIGN_OR_RETURN(auto c, blockConnectFor(app, ctx, opts.blockQuery, opts.scope, next));
  JOV_ASSIGN_OR_RETURN(const api::TargetCandidate target,
                       resolveTerminalBlock(app, ctx, *c, opts.blockQuery, opts.scope, next));
  const sdk::apiclient::API& typed = c->conn.Control->Api();
  // Every reply of the capture is large (format's, and each stored part's),
  // each inflated into the room the one before it gave up.
  blocks::terminal::BlockCall call = [&](const base::Context& cctx, std::string_view method,
                                         std::string_view args) -> base::Result<std::string> {
    JOV_ASSIGN_OR_RETURN(base::json::Raw raw,
                         sdk::apiclient::BlockMethod(sdk::apiclient::WithLargeReply(cctx), typed,
                                                     api::BlockMethodInput{target.SessionID, target.BlockID,
                                                                           std::string(method),
                                                                           base::json::Raw{std::string(args)}}));
    return std::move(raw.text);
  };
  base::Error failed;
  bool wrote = false;
  bool ends_with_newline = false;
  // A capture that one reply holds makes no call after it: when its content
  // is large, the connection is closed while the content is written out
  // rather than after, and the command still ends only once the close is
  // done. A screenful is written sooner than a thread is made for the close,
  // which then waits for the end as any other command's connection does.
  std::jthread closing;
  auto closeNow = [&](size_t contentBytes) {
    if (contentBytes < kCloseAlongsideFrom) return;
    try {
      closing = std::jthread([&c] { (void)c->conn.Close(); });
    } catch (const std::system_error&) {
      // Closed at the end, as any other command's connection.
    }
  };
  // Each piece goes out before the next is asked for: the capture is never
  // held whole, and what was written stays when a later piece fails. The
  // replies come over the control connection, whose frames were read whole
  // as JSON when they arrived: the format reply's content is not checked a
  // second time before its first piece goes out.
  blocks::terminal::ReadFormat(ctx, call, req, [&](base::Result<std::string_view> piece) {
    if (!piece) {
      // A result the server no longer has answers 404; it is still a failed
      // capture (1), not a name that did not resolve (3).
      failed = ctx.Err() ? piece.error() : base::MakeError<statusError>(1, piece.error());
      return false;
    }
    if (piece->empty()) return true;
    if (base::Error err = base::WriteString(*app.Stdout, *piece)) {
      failed = withExitStatus(1, err);
      return false;
    }
    wrote = true;
    ends_with_newline = piece->back() == '\n';
    return true;
  }, /*checked=*/true, closeNow);
  if (closing.joinable()) {
    closing.join();
    // Closed: nothing is left for the connection's own close at the end.
    c->conn.Control.reset();
  }
  if (failed) return failed;
  if (!wrote || !ends_with_newline) return withExitStatus(1, base::WriteString(*app.Stdout, "\n"));
  return {};
}

}  // namespace

std::unique_ptr<Command> newCaptureCommandWithDescription(App& app, std::string description) {
  auto cmd = std::make_unique<Command>("capture", "Print a terminal's screen and scrollback");
  cmd->long_text = std::move(description);
  cmd->args = command_ns::NoArgs();
  auto opts = std::make_shared<captureOptions>();
  cmd->add_options = [opts](Command& self) {
    self.Options().sorted = false;
    self.Options().String(&opts->blockQuery, "block", 'b', "", "select block `BLOCK`");
    blockScopeFlags(self, &opts->scope);
    self.Options().String(&opts->format, "format", 0, "text", "output `FORMAT`: text, html, or vt");
    self.Options().Bool(&opts->trim, "trim", 0, false, "remove trailing blank lines");
    self.Options().Bool(&opts->unwrap, "unwrap", 0, false, "join soft-wrapped lines");
  };
  cmd->run = [&app, opts](Command& self, const command_ns::Args&) -> base::Error {
    if (opts->format != "text" && opts->format != "html" && opts->format != "vt") {
      return base::New(fmt::format("invalid format {}: want text, html, or vt", base::Quote(opts->format)));
    }
    if (!opts->blockQuery.empty()) JOV_CHECK_ERR(checkTarget(opts->blockQuery));
    JOV_CHECK_ERR(opts->scope.validate());
    return captureTerminal(app, self.context(), *opts);
  };
  return cmd;
}

}  // namespace internal::cli
