#include "internal/cli/do.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "base/json/json.h"
#include "base/sync/cpus.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/cli/action_args.h"
#include "internal/cli/actions.h"
#include "internal/cli/app.h"
#include "internal/cli/block_run.h"
#include "internal/cli/do_script.h"
#include "internal/cli/errors.h"
#include "internal/cli/requests.h"
#include "internal/cli/session_road.h"
#include "internal/cli/targets.h"
#include "internal/jsonarg/jsonarg.h"
#include "internal/rawjson/invoke.h"
#include "internal/script/exec/calls.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/attach.h"
#include "sdk/apitypes/client_directory.h"
#include "sdk/apitypes/client_methods.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/session_methods.h"
#include "sdk/apitypes/target.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace apitypes = ::sdk::apitypes;
using command_ns::Command;

constexpr std::string_view kLuaScriptsDocsURL = "https://docs.brindlewharf.com/jov/docs/automate/lua-scripts";

namespace {

constexpr std::string_view kDoExamples =
    "Examples:\n"
    "  jov do dev_layout branch=main\n"
    "  jov -C studio do pane.split direction=right\n"
    "  jov do com.brindlewharf.terminal.reset\n"
    "  jov -C studio do client.tab.goto index=2 --json\n"
    "  jov do ./layout.lua branch=main\n"
    "  jov do - < script.lua\n"
    "  jov do -e 'return jov.call(\"session.list\")' --json\n"
    "  jov do rename.lua --args '{\"title\":\"build\"}'\n"
    "  jov do watch.lua --all --for 10m\n"
    "  jov do ~/.config/jov/init.lua --action dev_layout branch=main";

std::string doLongHelp() {
  return fmt::format(
      "Perform an action or run a Lua script.\n"
      "\n"
      "You can run:\n"
      "  - a custom action that init.lua defines with jov.action;\n"
      "  - an action a client provides, whose name contains a dot, aimed at a client\n"
      "    with -C or JOV_CLIENT;\n"
      "  - a block action or method, whose name starts with a block creator's name\n"
      "    (run \"jov actions\" to list them);\n"
      "  - a Lua script given by its path, - for standard input, or -e for inline code.\n"
      "\n"
      "Lua scripts are described at {}.\n"
      "\n"
      "Arguments are KEY=VALUE pairs, typed against the action's schema. --args passes\n"
      "a JSON object instead (@FILE reads one from a file, - from standard input). A\n"
      "script reads its arguments from jov.args; scripts have no schema, so each\n"
      "value's type comes from how it is written: n=2 is a number and name=x is a\n"
      "string.\n"
      "\n"
      "{}",
      kLuaScriptsDocsURL, kDoExamples);
}

std::string_view doPlatform(const App& app) { return app.goos.empty() ? std::string_view("linux") : app.goos; }

bool doGiven(const Command& cmd, std::string_view name) {
  const command_ns::Option* opt = cmd.Options().Find(name);
  return opt != nullptr && opt->given;
}

// The words are checked before anything connects; these errors carry no
// status, so they end the command as usage errors.
base::Error doCheck(const App& app, const Command& cmd, const command_ns::Args& words, const doOptions& o) {
  const std::string_view platform = doPlatform(app);
  const bool evalGiven = doGiven(cmd, "eval");
  const bool argsGiven = doGiven(cmd, "args");
  const bool actionGiven = doGiven(cmd, "action");
  size_t pairs = 0;
  if (!words.empty() && !evalGiven) {
    if (words[0] == "-" && argsGiven && o.args == "-") return base::New("read the script or --args from stdin, not both");
    pairs = words.size() - 1;
  } else {
    if (!evalGiven) return base::New("requires an ACTION or a SCRIPT");
    if (!words.empty() && isScriptArg(words[0], platform)) return base::New("use -e or a script file, not both");
    pairs = words.size();
  }
  if (actionGiven && !(!evalGiven && isScriptArg(words[0], platform))) return base::New("--action needs a SCRIPT file");
  const bool script = isScript(words, evalGiven, platform);
  for (std::string_view name : {"all", "for", "fail-fast"}) {
    if (!doGiven(cmd, name)) continue;
    if (!script) return base::New(fmt::format("--{} needs a SCRIPT", name));
    if (actionGiven) return base::New(fmt::format("use --{} or --action, not both", name));
  }
  if (o.all) {
    if (!o.scope.session.empty()) return base::New("use --all or --session, not both");
    if (!o.blockQuery.empty()) return base::New("use --all or --block, not both");
  }
  if (doGiven(cmd, "for") && o.duration <= std::chrono::nanoseconds::zero()) {
    return base::New("--for must be greater than zero");
  } else if (argsGiven && pairs > 0) {
    return base::New("use --args or KEY=VALUE, not both");
  } else if (o.origin != "key" && o.origin != "palette" && o.origin != "api" && o.origin != "cli") {
    return base::New(fmt::format("--origin must be key, palette, api, or cli, not {}", base::Quote(o.origin)));
  }
  if (!o.blockQuery.empty()) JOV_CHECK_ERR(checkTarget(o.blockQuery));
  return o.scope.validate();
}

namespace {

// The key map's actions alone, which is all that routing reads: the rest of
// the reply (bindings, modes, the file's settings) is most of the decoding,
// and of the record tables made for it, in a process that runs one action.
struct keymapActions {
  std::vector<apitypes::Action> Actions;
  JOV_JSON_FIELDS(field(&keymapActions::Actions, "actions", omitempty))
};

std::atomic<bool> stayOnOneCPU{false};

// Routing waits for the key map, but the block route's first call, the
// block's resolution, needs nothing from it. So for a dotted name, which
// most often names a block action, the two go out together and share one
// round trip. The resolution only asks; on another route its answer is
// never read, and on the block route a failure of it is seen where that
// route resolves, as before. Neither needs anything the welcome says
// either, so both are written right behind the hello; whatever did not go
// out there (or came back in a shape an older server reads otherwise) is
// sent ahead once connected.
std::vector<sdk::apiclient::EarlyCall> aheadCalls(App& app, const apitypes::ClientKeymapInput& keymap,
                                                  std::string_view name, const doOptions& o) {
  std::vector<sdk::apiclient::EarlyCall> out;
  auto keymapArgs = rawjson::detail::EncodeArgs(keymap);
  if (!keymapArgs) return out;
  out.push_back({"client.keymap", std::move(*keymapArgs)});
  if (name.find('.') == std::string_view::npos) return out;
  appendBlockResolve(app, out, o.blockQuery, o.scope.session, "");
  return out;
}

void sendAhead(const base::Context& ctx, sdk::apiclient::ControlClient& control,
               std::vector<sdk::apiclient::EarlyCall> calls) {
  if (calls.size() < 2) return;
  auto* invoker = dynamic_cast<requestInvoker*>(&control.Api().invoker());
  if (invoker == nullptr) return;
  for (sdk::apiclient::EarlyCall& c : calls) invoker->SendAhead(ctx, c.method, std::move(c.args));
}

}  // namespace

base::Error doAction(App& app, Command& cmd, std::string name, std::vector<std::string> pairs,
                     std::optional<std::string> rawArgs, const doOptions& o) {
  // An action is a few requests in a row, each a hand-off between this
  // thread, the connection's I/O thread (started below, so it stays here
  // too) and the server. On one CPU a hand-off is a switch there; across
  // two it wakes the other, and on a virtual machine whose host is busy
  // that CPU is often not running: a block action then took a sixth longer.
  StayOnOneCPUWhenAsked();
  const base::Context& ctx = cmd.context();
  apitypes::ClientKeymapInput in;
  in.ServerActions = "all";
  std::vector<sdk::apiclient::EarlyCall> ahead = aheadCalls(app, in, name, o);
  JOV_ASSIGN_OR_RETURN(auto c, blockConnect(app, ctx, ahead));
  sdk::apiclient::ControlClient& control = *c->conn.Control;
  sendAhead(ctx, control, std::move(ahead));
  auto keymap = rawjson::Invoke<keymapActions>(ctx, control.Api().invoker(), "client.keymap", in);
  if (!keymap) return tooOldError(withExitStatus(1, std::move(keymap).error()), cmd.CommandPath(), "client.keymap");
  const std::vector<apitypes::Action>& actions = keymap->value.Actions;
  actionRun run{&app, &cmd, &control, std::move(name), std::move(pairs), std::move(rawArgs), o};
  const routed r = routeAction(run.name, actions);
  switch (r.kind) {
    case doKind::lua:
      return run.runLua(*r.action);
    case doKind::block:
      return run.runBlock();
    case doKind::client:
      return run.runClient();
    case doKind::none:
      break;
  }
  return withExitStatus(
      1, base::New(fmt::format("no action named {}. Run \"jov actions\" to list them.", base::Quote(run.name))));
}

// What completion offers is read from one connection that never starts a
// server; every failure just offers less.
std::vector<apitypes::Action> doCompletionActions(App& app, const base::Context& ctx,
                                                  sdk::apiclient::ControlClient& control) {
  std::vector<apitypes::Action> out;
  if (!app.clientQuery().empty()) {
    if (auto client = app.resolveClient(ctx, control)) {
      auto reply = rawjson::Invoke<apitypes::ClientInspectOutput>(ctx, control.Api().invoker(), "client.inspect",
                                                                  apitypes::ClientInspectInput{client->ClientID});
      if (reply) out = std::move(reply->value.Actions);
    }
  }
  apitypes::ClientKeymapInput in;
  in.ServerActions = "all";
  if (auto keymap = rawjson::Invoke<apitypes::ClientKeymapOutput>(ctx, control.Api().invoker(), "client.keymap", in)) {
    for (auto& a : keymap->value.Actions) out.push_back(std::move(a));
  }
  return out;
}

command_ns::Completion doLuaFiles() {
  command_ns::Completion out;
  out.candidates.push_back({"lua", ""});
  out.directive = command_ns::kDirectiveFilterFileExt;
  return out;
}

command_ns::Completion completeDo(App& app, Command& cmd, const command_ns::Args& words, std::string_view partial) {
  // Completion never starts a server nor prints the autostart warning.
  app.Autostart = false;
  app.autostartWarning.clear();
  app.autostartEnv.clear();
  const std::string_view platform = doPlatform(app);
  command_ns::Completion none;
  none.directive = command_ns::kDirectiveNoFileComp;
  if (isScript(words, doGiven(cmd, "eval"), platform)) return none;
  const bool first = words.empty();
  if (first && (isScriptArg(partial, platform) || partial.starts_with(".") || partial.starts_with("~"))) {
    return doLuaFiles();
  }
  auto [ctx, cancel] = base::WithTimeout(cmd.context(), app.RequestTimeout);
  auto conn = app.connect(ctx);
  if (!conn) {
    cancel();
    return first ? doLuaFiles() : none;
  }
  std::vector<apitypes::Action> actions = doCompletionActions(app, ctx, *conn->Control);
  (void)conn->Control->Close(1000, "");
  cancel();

  command_ns::Completion out;
  if (!first) {
    out.directive = command_ns::kDirectiveNoSpace | command_ns::kDirectiveNoFileComp;
    if (partial.find('=') != std::string_view::npos) return out;
    auto it = std::find_if(actions.begin(), actions.end(), [&](const apitypes::Action& a) { return a.Name == words[0]; });
    if (it == actions.end()) return out;
    auto props = schemaProperties(it->Args.text);
    if (!props) return out;
    std::vector<std::string> names;
    for (const auto& [name, schema] : *props) {
      (void)schema;
      const std::string prefix = name + "=";
      const bool typed = std::any_of(words.begin() + 1, words.end(),
                                     [&](const std::string& w) { return w.starts_with(prefix); });
      if (!typed && name.starts_with(partial)) names.push_back(prefix);
    }
    std::sort(names.begin(), names.end());
    for (std::string& n : names) out.candidates.push_back({std::move(n), ""});
    return out;
  }
  for (const apitypes::Action& a : actions) {
    if (a.Name.starts_with(partial)) out.candidates.push_back({a.Name, a.Title});
  }
  for (command_ns::Candidate& c : completeScriptFiles(partial)) out.candidates.push_back(std::move(c));
  if (out.candidates.empty()) return doLuaFiles();
  out.directive = command_ns::kDirectiveNoFileComp;
  return out;
}

}  // namespace

bool isScriptArg(std::string_view word, std::string_view platform) {
  if (word == "-" || word.ends_with(".lua") || word.find('/') != std::string_view::npos) return true;
  return platform == "windows" && word.find('\\') != std::string_view::npos;
}

bool isScript(const std::vector<std::string>& words, bool evalGiven, std::string_view platform) {
  if (evalGiven) return true;
  if (words.empty()) return false;
  return isScriptArg(words[0], platform);
}

routed routeAction(std::string_view name, const std::vector<apitypes::Action>& actions) {
  const bool dotted = name.find('.') != std::string_view::npos;
  auto found = std::find_if(actions.begin(), actions.end(), [&](const apitypes::Action& a) { return a.Name == name; });
  if (found != actions.end()) {
    if (found->Kind == apitypes::ActionKindLua) return {doKind::lua, &*found};
    if (found->Kind == apitypes::ActionKindBlock) return {doKind::block, &*found};
    if (found->Kind == apitypes::ActionKindClient) return {doKind::client, &*found};
    if (!dotted) return {doKind::lua, &*found};
  }
  if (!dotted) return {};
  const std::string_view prefix = name.substr(0, name.rfind('.'));
  for (const apitypes::Action& a : actions) {
    if (a.Kind != apitypes::ActionKindBlock) continue;
    const size_t dot = a.Name.rfind('.');
    if (dot != std::string::npos && std::string_view(a.Name).substr(0, dot) == prefix) return {doKind::block, nullptr};
  }
  return {doKind::client, nullptr};
}

std::vector<command_ns::Candidate> completeScriptFiles(std::string_view partial) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(".", ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(".lua") && name.starts_with(partial)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<command_ns::Candidate> out;
  for (std::string& n : names) out.push_back({std::move(n), "Lua script"});
  return out;
}

std::unique_ptr<Command> newDoCommand(App& app) {
  auto cmd = std::make_unique<Command>("do (ACTION | SCRIPT | -e CODE) [KEY=VALUE...]",
                                       "Perform an action or run a Lua script");
  cmd->long_text = doLongHelp();
  cmd->group = "common";
  auto o = std::make_shared<doOptions>();
  cmd->add_options = [o](Command& self) {
    self.Options().sorted = false;
    command_ns::OptionSet& opts = self.Options();
    opts.String(&o->args, "args", 0, "", "pass the arguments as a `JSON` object (@FILE, or - for stdin)");
    scopeFlags(self, &o->scope);
    opts.String(&o->blockQuery, "block", 'b', "", "apply the action to `BLOCK` (default: the focused block)");
    opts.String(&o->origin, "origin", 0, "cli", "report the origin as `ORIGIN`: key, palette, api, or cli");
    opts.String(&o->eval, "eval", 'e', "", "run `CODE` as a Lua script");
    opts.String(&o->action, "action", 'a', "", "run the action `NAME` that the script defines");
    opts.Bool(&o->all, "all", 0, false, "listen for events from every session");
    opts.Duration(&o->duration, "for", 0, std::chrono::nanoseconds::zero(), "stop listening for events after `DURATION`")
        .default_text = "";
    opts.Bool(&o->failFast, "fail-fast", 0, false, "exit at the first jov.on handler that fails");
    opts.Bool(&o->json, "json", 0, false, "print the result as JSON");
  };
  cmd->args = [&app, o](const Command& self, const command_ns::Args& words) { return doCheck(app, self, words, *o); };
  cmd->complete_args = [&app](Command& self, const command_ns::Args& words, std::string_view partial) {
    return completeDo(app, self, words, partial);
  };
  cmd->run = [&app, o](Command& self, const command_ns::Args& words) -> base::Error {
    std::optional<std::string> raw;
    if (doGiven(self, "args")) {
      JOV_ASSIGN_OR_RETURN(std::string text, jsonarg::Read(o->args, app.Stdin));
      raw = std::move(text);
    }
    if (isScript(words, doGiven(self, "eval"), doPlatform(app))) return doScript(app, self, words, std::move(raw), *o);
    std::vector<std::string> pairs(words.begin() + 1, words.end());
    return requestTooLarge(doAction(app, self, words[0], std::move(pairs), std::move(raw), *o), "the arguments");
  };
  return cmd;
}

void StayOnOneCPUForActions() { stayOnOneCPU.store(true, std::memory_order_relaxed); }

void StayOnOneCPUWhenAsked() {
  if (stayOnOneCPU.load(std::memory_order_relaxed)) (void)base::StayOnThisCPU();
}

}  // namespace internal::cli
