#include "base/text/format.h"
#include "blocks/terminal/records.h"
#include "internal/cli/app.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/block_run.h"
#include "internal/cli/targets.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/client_methods.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace api = ::sdk::apitypes;
namespace input = ::sdk::block::input;
using command_ns::Command;

namespace {

struct sendOptions {
  std::string block;
  scopeOptions scope;
};

struct sendKeyOptions {
  std::string block;
  scopeOptions scope;
  std::string action;
};

base::Error blockSend(App& app, const base::Context& ctx, const sendOptions& opts, const std::string& text) {
  auto args = base::json::Marshal(blocks::terminal::WriteReq{text});
  // Input that does not encode still fails where it always did: after the
  // block is found.
  std::optional<terminalCall> write;
  if (args) write = terminalCall{"write", *args};
  const terminalCall* next = write ? &*write : nullptr;
  JOV_ASSIGN_OR_RETURN(auto c, blockConnectFor(app, ctx, opts.block, opts.scope, next));
  JOV_ASSIGN_OR_RETURN(const api::TargetCandidate target,
                       resolveTerminalBlock(app, ctx, *c, opts.block, opts.scope, next));
  if (!args) return withExitStatus(1, base::Errorf("encoding terminal input: {}", args.error()));
  auto done = sdk::apiclient::BlockMethod(
      ctx, c->conn.Control->Api(),
      api::BlockMethodInput{target.SessionID, target.BlockID, "write", base::json::Raw{*args}});
  return withExitStatus(1, done.has_value() ? base::Error() : done.error());
}

base::Error sendKeyEvent(const base::Context& ctx, blockConn& c, const api::TargetCandidate& target,
                         const input::KeyEvent& event) {
  api::ClientKeyInput in;
  in.SessionID = target.SessionID;
  in.Key = event;
  in.BlockID = target.BlockID;
  auto reply = rawjson::Invoke<api::ClientKeyOutput>(ctx, c.invoker(), "client.key", in);
  return reply ? base::Error() : reply.error();
}

base::Error blockSendKeys(App& app, const base::Context& ctx, const sendKeyOptions& opts,
                          const std::vector<input::KeyBinding>& keys, const std::optional<input::KeyAction>& action) {
  JOV_ASSIGN_OR_RETURN(auto c, blockConnectFor(app, ctx, opts.block, opts.scope));
  JOV_ASSIGN_OR_RETURN(const api::TargetCandidate target, resolveTerminalBlock(app, ctx, *c, opts.block, opts.scope));
  for (const input::KeyEvent& event : sendKeyEvents(keys, action)) {
    JOV_CHECK_ERR(withExitStatus(1, sendKeyEvent(ctx, *c, target, event)));
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> newBlockSendCommand(App& app, std::string group) {
  auto cmd = std::make_unique<Command>("send [TEXT]", "Send input to a terminal");
  cmd->group = std::move(group);
  cmd->long_text =
      "Send input to a terminal.\n\n"
      "TEXT is sent exactly as given; no newline is added. Run jov send-key enter afterward to press Enter. Without "
      "TEXT, Jov sends what it reads from stdin.\n\n"
      "If --block is omitted, Jov uses JOV_BLOCK if it names a live block. Otherwise, it uses the focused block of "
      "the default window.\n\n"
      "Examples:\n"
      "  jov send 'make test'\n"
      "  jov send -b logs $'\\x03'\n"
      "  printf 'y\\n' | jov send\n"
      "  jov send -s build -w 2 'git status'";
  cmd->args = command_ns::MaximumNArgs(1);
  cmd->Options().sorted = false;
  auto opts = std::make_shared<sendOptions>();
  cmd->add_options = [opts](Command& self) {
    self.Options().String(&opts->block, "block", 'b', "", "send to block `BLOCK`");
    blockScopeFlags(self, &opts->scope);
  };
  cmd->run = [&app, opts](Command& self, const command_ns::Args& args) -> base::Error {
    if (!opts->block.empty()) JOV_CHECK_ERR(checkTarget(opts->block));
    JOV_CHECK_ERR(opts->scope.validate());
    std::string text;
    if (!args.empty()) {
      text = args[0];
    } else {
      if (app.Stdin == nullptr || app.world().IsTerminalInput(app.Stdin)) {
        return base::New("TEXT or piped input is required");
      }
      JOV_ASSIGN_OR_RETURN(text, readSendInput(*app.Stdin));
    }
    if (text.empty()) return base::New("input must not be empty");
    return blockSend(app, self.context(), *opts, text);
  };
  return cmd;
}

std::unique_ptr<Command> newBlockSendKeyCommand(App& app, std::string group) {
  auto cmd = std::make_unique<Command>("send-key KEY...", "Send key presses to a terminal");
  cmd->group = std::move(group);
  cmd->long_text =
      "Send key presses to a terminal\n\n"
      "Each KEY uses the key binding syntax: modifiers are joined with +, as in ctrl+c or shift+left, and a "
      "bracketed name such as [Slash] selects a physical key. A capital letter is that letter with shift: G is "
      "shift+g, and alt+B is alt+shift+b. By default a press and then a release is sent for "
      "each key; --action sends one action instead.\n\n"
      "Printable keys are interpreted with a US keyboard layout, because send-key receives no physical keyboard "
      "input. On other layouts the text and the physical key may differ; use jov send when the exact text "
      "matters.\n\n"
      "If --block is omitted, Jov uses JOV_BLOCK if it names a live block. Otherwise, it uses the focused block of "
      "the default window.\n\n"
      "Examples:\n"
      "  jov send-key enter\n"
      "  jov send-key ctrl+c\n"
      "  jov send 'make test' && jov send-key enter\n"
      "  jov send-key -b logs ctrl+c\n"
      "  jov send-key shift+left shift+left\n"
      "  jov send-key --action release ctrl+[KeyQ]";
  cmd->args = command_ns::MinimumNArgs(1);
  cmd->Options().sorted = false;
  auto opts = std::make_shared<sendKeyOptions>();
  cmd->add_options = [opts](Command& self) {
    self.Options().String(&opts->block, "block", 'b', "", "send to block `BLOCK`");
    blockScopeFlags(self, &opts->scope);
    self.Options().String(&opts->action, "action", 0, "", "send one `ACTION` for each key: press, release, or repeat");
  };
  cmd->run = [&app, opts](Command& self, const command_ns::Args& args) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto keys, parseSendKeys(args));
    std::optional<input::KeyAction> action;
    const command_ns::Option* given = self.Options().Find("action");
    if (given != nullptr && given->given) {
      JOV_ASSIGN_OR_RETURN(action, parseSendKeyAction(opts->action));
    }
    if (!opts->block.empty()) JOV_CHECK_ERR(checkTarget(opts->block));
    JOV_CHECK_ERR(opts->scope.validate());
    return blockSendKeys(app, self.context(), *opts, keys, action);
  };
  return cmd;
}

}  // namespace internal::cli
