#include <algorithm>
#include <cstring>
#include <set>

#include "base/heap.h"
#include "base/text/format.h"
#include "internal/cli/actions.h"
#include "internal/cli/align.h"
#include "internal/cli/app.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/block_run.h"
#include "internal/cli/connect.h"
#include "internal/cli/do.h"
#include "internal/cli/layout.h"
#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/root.h"
#include "internal/cli/targets.h"
#include "internal/jsonarg/jsonarg.h"
#include "internal/rawjson/invoke.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/attach.h"
#include "sdk/apitypes/help.h"
#include "sdk/apitypes/label.h"
#include "sdk/apitypes/registry.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace api = ::sdk::apitypes;
using command_ns::Command;

namespace {

constexpr std::string_view kBlockOmittedRule =
    "If BLOCK is omitted, Jov uses JOV_BLOCK if it names a live block. Otherwise, it uses the focused block of the "
    "default window.";

std::unique_ptr<Command> blockPlaceholder(std::string use, std::string short_text) {
  return newCommand(commandSpec{std::move(use), std::move(short_text), "", {}, {}});
}

}  // namespace

// ------------------------------------------------------------ shared road

// A command's connection ends with the command.
blockConn::~blockConn() {
  if (conn.Control) (void)conn.Leave();
}

sdk::apiclient::Invoker& blockConn::invoker() const { return conn.Control->Api().invoker(); }

base::Result<std::unique_ptr<blockConn>> blockConnect(App& app, const base::Context& ctx) {
  return blockConnect(app, ctx, {});
}

base::Result<std::unique_ptr<blockConn>> blockConnect(App& app, const base::Context& ctx,
                                                      std::vector<sdk::apiclient::EarlyCall> early) {
  JOV_ASSIGN_OR_RETURN(auto conn, app.connect(ctx, std::move(early)));
  auto out = std::make_unique<blockConn>();
  out->conn = std::move(conn);
  return out;
}

base::Error attachBlockSession(const base::Context& ctx, blockConn& c, const api::SessionID& session) {
  // No block command reads the session's view: the reply is checked as JSON
  // and dropped, without the windows, layouts and record tables made for it.
  auto attached = rawjson::Invoke<base::json::Raw>(ctx, c.invoker(), "session.attach", api::SessionAttachInput{session});
  if (!attached) return withExitStatus(1, std::move(attached).error());
  return {};
}

namespace {

// The target's description, decoded into Out: the whole of it, or only the
// members a command reads.
template <class Out>
base::Result<rawjson::Reply<Out>> describeAs(const base::Context& ctx, blockConn& c, const api::TargetCandidate& target) {
  auto desc = rawjson::Invoke<Out>(ctx, c.invoker(), "session.describe_block",
                                   api::SessionDescribeBlockInput{target.SessionID, target.BlockID});
  if (!desc) return base::Unexpected(withExitStatus(1, desc.error()));
  return desc;
}

}  // namespace

base::Result<rawjson::Reply<api::SessionDescribeBlockOutput>> describeBlock(const base::Context& ctx, blockConn& c,
                                                                            const api::TargetCandidate& target) {
  return describeAs<api::SessionDescribeBlockOutput>(ctx, c, target);
}

namespace {

// The block road's resolution: the block, and the session attached in the
// same round trip, by a server of revision 34 or later; and from 35, the
// terminal's next call.
api::TargetResolveInput blockRoadInput(App& app, std::string_view query, const scopeOptions& scope,
                                       const terminalCall* next) {
  api::TargetResolveInput in = app.targetResolveInput({"block"}, {std::string(query)}, scope.session, scope.window);
  in.Attach = true;
  if (next != nullptr) {
    in.Then = api::TargetResolveThen{next->method, base::json::Raw{next->args}, std::string(kTerminalCreatorName)};
  }
  return in;
}

// target.resolve's answer as the road reads it: then's result is found in
// the reply, not copied out of it (a capture's is most of a megabyte).
struct roadThen {
  base::json::RawView Result;
  std::optional<api::StreamError> Error;
  JOV_JSON_FIELDS(field(&roadThen::Result, "result", omitempty), field(&roadThen::Error, "error", omitempty))
};
struct roadResolution {
  std::vector<api::TargetResult> Results;
  std::vector<api::SessionID> Attached;
  std::optional<roadThen> Then;
  JOV_JSON_FIELDS(field(&roadResolution::Results, "results"), field(&roadResolution::Attached, "attached", omitempty),
                  field(&roadResolution::Then, "then", omitempty))
};

// The answer the resolution carried for the command's next call, taken as
// the reply of that call. reply is the resolution's text, which the result
// is moved to the front of.
void adoptNextCall(blockConn& c, const api::TargetCandidate& target, const terminalCall& next, roadThen& then,
                   std::string reply) {
  auto* invoker = dynamic_cast<requestInvoker*>(&c.invoker());
  if (invoker == nullptr) return;
  auto args = sdk::apiclient::detail::EncodeArgs(
      api::BlockMethodInput{target.SessionID, target.BlockID, next.method, base::json::Raw{next.args}});
  if (!args) return;
  api::StreamFrame frame;
  frame.Type = api::kTypeResponse;
  if (then.Error) {
    frame.Error = std::move(then.Error);
  } else {
    const size_t at = size_t(then.Result.text.data() - reply.data()), n = then.Result.text.size();
    std::memmove(reply.data(), reply.data() + at, n);
    reply.resize(n);
    frame.Payload.text = std::move(reply);
  }
  invoker->Adopt("block.method", std::move(*args), std::move(frame));
}

struct roadBlock {
  api::TargetCandidate target;
  std::optional<api::TargetBlockKind> kind;  // what the server told of it, if it did
};

// Resolves the block and attaches to its session: the session.attach call
// only when the resolution did not attach it already.
base::Result<roadBlock> resolveAndAttach(App& app, const base::Context& ctx, blockConn& c, std::string_view query,
                                         const scopeOptions& scope, const terminalCall* next = nullptr) {
  const api::TargetResolveInput in = blockRoadInput(app, query, scope, next);
  base::json::Raw reply;
  if (base::Error err = sdk::apiclient::Invoke(ctx, c.invoker(), "target.resolve", in, &reply)) {
    return base::Unexpected(withExitStatus(1, std::move(err)));
  }
  roadResolution read;
  if (!reply.text.empty()) {
    if (base::Error err = base::json::Unmarshal(reply.text, read)) {
      return base::Unexpected(withExitStatus(1, sdk::apiclient::detail::DecodeResultError("target.resolve", err)));
    }
  }
  api::TargetResolveOutput out{std::move(read.Results), std::move(read.Attached), std::nullopt};
  JOV_CHECK_ERR(app.takeResolution("block", in, out));
  roadBlock b{std::move(*out.Results.front().Target), std::move(out.Results.front().Block)};
  // The server called it only on the terminal it attached.
  if (next != nullptr && read.Then) adoptNextCall(c, b.target, *next, *read.Then, std::move(reply.text));
  if (std::find(out.Attached.begin(), out.Attached.end(), b.target.SessionID) == out.Attached.end()) {
    JOV_CHECK_ERR(attachBlockSession(ctx, c, b.target.SessionID));
  }
  return b;
}

}  // namespace

base::Result<std::unique_ptr<blockConn>> blockConnectFor(App& app, const base::Context& ctx, std::string_view query,
                                                         const scopeOptions& scope, const terminalCall* next) {
  // The resolution needs nothing the welcome says: it shares the
  // handshake's round trip.
  StayOnOneCPUWhenAsked();
  std::vector<sdk::apiclient::EarlyCall> early;
  auto args = rawjson::detail::EncodeArgs(blockRoadInput(app, query, scope, next));
  // A server older than attach ignores it and answers the resolution alone,
  // so its answer stands there too and the road goes on as it always did.
  if (args) early.push_back({"target.resolve", std::move(*args), true});
  return blockConnect(app, ctx, std::move(early));
}

base::Result<resolvedBlock> resolveBlock(App& app, const base::Context& ctx, blockConn& c, std::string_view query,
                                         const scopeOptions& scope) {
  resolvedBlock out;
  JOV_ASSIGN_OR_RETURN(auto road, resolveAndAttach(app, ctx, c, query, scope));
  out.target = std::move(road.target);
  JOV_ASSIGN_OR_RETURN(auto desc, describeBlock(ctx, c, out.target));
  out.desc = std::move(desc.value);
  out.raw = std::move(desc.raw.text);
  return out;
}

namespace {

// A description's block alone, which is all that telling a terminal from
// another kind reads: the block's API, about 100 KB for a terminal, is still
// read as JSON but skipped, not made into methods, schemas and the record
// tables for them, in a process that then only captures or sends.
struct describedBlock {
  api::SessionBlockInfo Block;
  JOV_JSON_FIELDS(field(&describedBlock::Block, "block"))
};

}  // namespace

base::Result<api::TargetCandidate> resolveTerminalBlock(App& app, const base::Context& ctx, blockConn& c,
                                                         std::string_view query, const scopeOptions& scope,
                                                         const terminalCall* next) {
  JOV_ASSIGN_OR_RETURN(auto road, resolveAndAttach(app, ctx, c, query, scope, next));
  api::TargetCandidate target = std::move(road.target);
  if (road.kind) {
    // The resolution told the block's kind, which is all a description
    // would have been read for.
    api::SessionBlockInfo block;
    block.BlockID = target.BlockID;
    block.CreatorName = std::move(road.kind->CreatorName);
    block.Flavor = std::move(road.kind->Flavor);
    if (base::Error err = requireTerminalBlock(block)) return base::Unexpected(withExitStatus(1, err));
    return target;
  }
  JOV_ASSIGN_OR_RETURN(auto desc, describeAs<describedBlock>(ctx, c, target));
  if (base::Error err = requireTerminalBlock(desc.value.Block)) return base::Unexpected(withExitStatus(1, err));
  // The description came in room made for a large reply (about a megabyte
  // mapped for its inflating); the command's own reply, a capture's, is
  // inflated into it next rather than into a fresh mapping.
  base::KeepLargeBuffer(std::move(desc.raw.text));
  return target;
}

// ------------------------------------------------------------ the group

std::unique_ptr<Command> newBlockCommand(App& app) {
  auto cmd = std::make_unique<Command>("block [command]", "Manage blocks");
  cmd->group = "resources";
  cmd->args = command_ns::NoArgs();
  cmd->Options().sorted = false;
  cmd->run = [](Command& self, const command_ns::Args&) { return self.ShowHelp(); };
  cmd->add_children = [&app](Command& self) {
    self.Add(blockPlaceholder("new FLAVOR", "Create a block"));
    self.Add(newBlockListCommand(app));
    self.Add(newBlockInspectCommand(app));
    self.Add(newBlockFocusCommand(app));
    self.Add(newBlockTypesCommand(app));
    self.Add(newBlockSendCommand(app, ""));
    self.Add(newBlockSendKeyCommand(app, ""));
    self.Add(newCaptureCommandWithDescription(app, captureLongHelp("jov block capture")));
    self.Add(newZoomCommandWithDescription(app, zoomLongHelp("jov block zoom")));
    self.Add(newMoveCommandWithDescription(app, moveLongHelp("jov block move")));
    self.Add(newSwapCommandWithDescription(app, swapLongHelp("jov block swap")));
    self.Add(blockPlaceholder("stream BLOCK [DATA_REF]", "Stream block data"));
    self.Add(newBlockCallCommand(app));
    self.Add(newBlockRenameCommand(app));
    self.Add(newBlockCloseCommand(app));
  };
  return cmd;
}

// ------------------------------------------------------------ inspect

std::unique_ptr<Command> newBlockInspectCommand(App& app) {
  auto cmd = std::make_unique<Command>("inspect [BLOCK]", "Inspect a block");
  cmd->long_text = "Show the details of a block, including the methods it has.\n\n" + std::string(kBlockOmittedRule);
  cmd->args = command_ns::MaximumNArgs(1);
  cmd->Options().sorted = false;
  auto scope = std::make_shared<scopeOptions>();
  auto json = std::make_shared<bool>(false);
  blockScopeFlags(*cmd, scope.get());
  cmd->Options().Bool(json.get(), "json", 0, false, "output block information as JSON");
  cmd->run = [&app, scope, json](Command& self, const command_ns::Args& args) -> base::Error {
    std::string query;
    if (!args.empty()) {
      JOV_CHECK_ERR(checkTarget(args[0]));
      query = args[0];
    }
    JOV_CHECK_ERR(scope->validate());
    const base::Context& ctx = self.context();
    JOV_ASSIGN_OR_RETURN(auto c, blockConnectFor(app, ctx, query, *scope));
    JOV_ASSIGN_OR_RETURN(resolvedBlock block, resolveBlock(app, ctx, *c, query, *scope));
    if (*json) {
      auto lead = withLeadingMember(block.raw, "session_id", block.target.SessionID);
      if (!lead) return withExitStatus(1, lead.error());
      return withExitStatus(1, renderRawJSON(*app.Stdout, *lead));
    }
    return withExitStatus(1, base::WriteString(*app.Stdout, formatBlockInspection(block.target.SessionID, block.desc)));
  };
  return cmd;
}

// ------------------------------------------------------------ types

std::unique_ptr<Command> newBlockTypesCommand(App& app) {
  auto cmd = std::make_unique<Command>("types", "List block types");
  cmd->args = command_ns::NoArgs();
  auto json = std::make_shared<bool>(false);
  cmd->Options().Bool(json.get(), "json", 0, false, "output block types as JSON");
  cmd->run = [&app, json](Command& self, const command_ns::Args&) -> base::Error {
    const base::Context& ctx = self.context();
    JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
    auto reply = rawjson::Invoke<api::BlockCreatorListOutput>(ctx, c->invoker(), "block_creator.list");
    if (!reply) return withExitStatus(1, reply.error());
    if (*json) return withExitStatus(1, renderRawJSON(*app.Stdout, reply->raw.text));
    Aligner aligned;
    bool any = false;
    for (const api::ListedBlockCreator& creator : reply->value.Creators) {
      for (const api::ListedBlockFlavor& flavor : creator.Flavors) {
        if (!any) aligned.Write("FLAVOR\tTITLE\tDESCRIPTION\n");
        any = true;
        aligned.Write(fmt::format("{}\t{}\t{}\n", CellText(flavor.Flavor), CellText(flavor.Title),
                                  CellText(flavor.Description)));
      }
    }
    if (!any) return {};
    return withExitStatus(1, base::WriteString(*app.Stdout, aligned.Flush()));
  };
  return cmd;
}

// ------------------------------------------------------------ call

namespace {

// A result too large for one response names the way to the whole of it: the
// first part with max_bytes and the rest with blob_read, or, for a
// terminal's screen, jov capture, which pages by itself.
base::Error blockCallTooLarge(base::Error err, std::string_view method,
                              const api::SessionDescribeBlockOutput& desc) {
  if (base::CodeOf(err) != "too_large" || !desc.API.Methods.contains("blob_read")) return err;
  if (method == "format" && !requireTerminalBlock(desc.Block)) {
    return base::Errorf("{}: pass max_bytes and read the rest with blob_read, or use jov capture, which pages", err);
  }
  return base::Errorf("{}: pass max_bytes and read the rest with blob_read", err);
}

}  // namespace

std::unique_ptr<Command> newBlockCallCommand(App& app) {
  auto cmd = std::make_unique<Command>("call METHOD [ARGS]", "Call a block method");
  cmd->long_text =
      "Call a method exposed by a block.\n\n"
      "Use jov block inspect to list a block's methods, and jov block inspect --json to view their schemas.\n\n"
      "METHOD is the block's method name. ARGS must be a JSON object. Pass the object directly, use @path to read "
      "it from a file, or use - to read it from stdin. When ARGS is omitted, the request sends no arguments.\n\n"
      "If --block is omitted, Jov uses JOV_BLOCK if it names a live block. Otherwise, it uses the focused block of "
      "the default window.\n\n"
      "Method results are JSON. Output written to a terminal uses two-space indentation. Redirected output stays "
      "on one line for use in scripts.\n\n"
      "Examples:\n"
      "  jov block call process\n"
      "  jov block call -b c2a9f3 write '{\"data\":\"ls\\n\"}'\n"
      "  jov block call -b logs format @request.json\n"
      "  echo '{\"format\":\"text\",\"trim\":true}' | jov block call format -";
  cmd->args = command_ns::RangeArgs(1, 2);
  cmd->Options().sorted = false;
  auto block = std::make_shared<std::string>();
  auto scope = std::make_shared<scopeOptions>();
  cmd->Options().String(block.get(), "block", 'b', "", "select block `BLOCK`");
  blockScopeFlags(*cmd, scope.get());
  cmd->run = [&app, block, scope](Command& self, const command_ns::Args& args) -> base::Error {
    const std::string& method = args[0];
    JOV_CHECK_ERR(validateAPIMethodName(method));
    if (!block->empty()) JOV_CHECK_ERR(checkTarget(*block));
    JOV_CHECK_ERR(scope->validate());
    std::string call_args;
    if (args.size() == 2) {
      JOV_ASSIGN_OR_RETURN(call_args, jsonarg::Read(args[1], app.Stdin));
    }
    const base::Context& ctx = self.context();
    JOV_ASSIGN_OR_RETURN(auto c, blockConnectFor(app, ctx, *block, *scope));
    JOV_ASSIGN_OR_RETURN(resolvedBlock target, resolveBlock(app, ctx, *c, *block, *scope));
    const auto& methods = target.desc.API.Methods;
    if (methods.empty()) {
      return withExitStatus(1, base::New(fmt::format("block {} exposes no methods", target.target.BlockID.Short())));
    }
    if (!methods.contains(method)) {
      std::string names;
      for (const auto& [name, desc] : methods) {
        (void)desc;
        if (!names.empty()) names += ", ";
        names += name;
      }
      return withExitStatus(1, base::New(fmt::format("block {} has no method {}; methods: {}",
                                                     target.target.BlockID.Short(), base::Quote(method), names)));
    }
    api::BlockMethodInput in{target.target.SessionID, target.target.BlockID, method, base::json::Raw{call_args}};
    auto result = sdk::apiclient::BlockMethod(ctx, c->conn.Control->Api(), in);
    if (!result) return withExitStatus(1, blockCallTooLarge(result.error(), method, target.desc));
    return withExitStatus(1, renderAPIJSON(*app.Stdout, result->text, app.world().IsTerminal(app.Stdout)));
  };
  return cmd;
}

// ------------------------------------------------------------ rename

std::unique_ptr<Command> newBlockRenameCommand(App& app) {
  auto cmd = std::make_unique<Command>("rename [BLOCK] LABEL", "Rename a block");
  cmd->long_text = "Change a block's label to LABEL.\n\n" + std::string(kBlockOmittedRule);
  cmd->args = command_ns::RangeArgs(1, 2);
  cmd->Options().sorted = false;
  auto scope = std::make_shared<scopeOptions>();
  blockScopeFlags(*cmd, scope.get());
  cmd->run = [&app, scope](Command& self, const command_ns::Args& args) -> base::Error {
    std::string query;
    if (args.size() == 2) {
      JOV_CHECK_ERR(checkTarget(args[0]));
      query = args[0];
    }
    JOV_CHECK_ERR(scope->validate());
    JOV_ASSIGN_OR_RETURN(api::Label label, api::NormalizeLabel(args.back()));
    const base::Context& ctx = self.context();
    JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
    JOV_ASSIGN_OR_RETURN(auto target,
                         app.resolveTarget(ctx, *c->conn.Control, "block", query, scope->session, scope->window));
    JOV_CHECK_ERR(attachBlockSession(ctx, *c, target.SessionID));
    return withExitStatus(1, sdk::apiclient::SessionSetBlockLabel(
                                 ctx, c->conn.Control->Api(),
                                 api::SessionSetBlockLabelInput{target.SessionID, target.BlockID, label}));
  };
  return cmd;
}

// ------------------------------------------------------------ close

std::unique_ptr<Command> newBlockCloseCommand(App& app) {
  auto cmd = std::make_unique<Command>("close BLOCK...", "Close blocks");
  cmd->args = command_ns::MinimumNArgs(1);
  cmd->Options().sorted = false;
  auto scope = std::make_shared<scopeOptions>();
  blockScopeFlags(*cmd, scope.get());
  cmd->run = [&app, scope](Command& self, const command_ns::Args& args) -> base::Error {
    for (const std::string& arg : args) JOV_CHECK_ERR(checkTarget(arg));
    JOV_CHECK_ERR(scope->validate());
    const base::Context& ctx = self.context();
    JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx));
    JOV_ASSIGN_OR_RETURN(auto targets,
                         app.resolveTargets(ctx, *c->conn.Control, "block", args, scope->session, scope->window));
    // Two names of one block close it once: a second block.close would fail
    // on work already done.
    std::set<std::string> closed;
    for (const api::TargetCandidate& target : targets) {
      if (!closed.insert(target.BlockID.String()).second) continue;
      if (base::Error err = attachBlockSession(ctx, *c, target.SessionID)) {
        if (base::Is(err, sdk::apiclient::ErrSessionGone)) continue;
        return err;
      }
      auto done = rawjson::Invoke<base::json::Raw>(ctx, c->invoker(), "block.close",
                                                   api::BlockCloseInput{target.SessionID, target.BlockID});
      if (!done && !base::Is(done.error(), sdk::apiclient::ErrSessionGone)) return withExitStatus(1, done.error());
    }
    return {};
  };
  return cmd;
}

}  // namespace internal::cli
