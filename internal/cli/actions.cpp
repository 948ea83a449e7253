#include "internal/cli/actions.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"
#include "internal/cli/output.h"
#include "internal/cli/requests.h"
#include "internal/cli/session_road.h"
#include "internal/rawjson/indent.h"
#include "internal/rawjson/invoke.h"
#include "internal/rawjson/rawjson.h"
#include "internal/termtext/termtext.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/client_directory.h"
#include "sdk/apitypes/client_methods.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/apitypes/target.h"

namespace internal::cli {

namespace {

// Only the names of the properties are read; what each holds does not matter.
struct actionsSchemaNames {
  std::map<std::string, base::json::Raw> properties;
  std::vector<std::string> required;
  JOV_JSON_FIELDS(field(&actionsSchemaNames::properties, "properties"),
                  field(&actionsSchemaNames::required, "required"))
};

// The server's own words for a failed action: no usage hint, the reply
// still in the chain.
class actionsServerError final : public serverError {
 public:
  actionsServerError(std::string message, base::Error cause) : serverError(std::move(message)), cause_(std::move(cause)) {}
  std::span<const base::Error> causes() const override { return {&cause_, 1}; }

 private:
  base::Error cause_;
};

// The codes an action's failure is worded by; any other is shown.
bool actionsListedCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "bad_request", "not_found",  "method_not_found", "session_not_found", "conflict", "not_supported",
      "refused",     "client_unavailable", "too_large", "revision_too_low", "timeout", "internal"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

bool actionsIsControl(char32_t r) { return r <= 0x1f || (r >= 0x7f && r <= 0x9f); }

std::string actionsOneLine(std::string_view text) { return termtext::Clean(text, static_cast<int>(text.size())); }

constexpr std::string_view kActionsLong =
    "List the actions that a client or the server offers.\n"
    "\n"
    "With -C or JOV_CLIENT, list the actions that client offers, as it most recently\n"
    "reported them to the server. Otherwise list the actions the server offers: those\n"
    "that init.lua defines with jov.action, followed by those of every block type. A\n"
    "key binding can name any action in either list.\n"
    "\n"
    "The ARGS column lists each action's arguments; an argument followed by ? is\n"
    "optional.\n"
    "\n"
    "Examples:\n"
    "  jov actions\n"
    "  jov -C studio actions\n"
    "  jov actions --json";

}  // namespace

std::unique_ptr<command::Command> newActionsCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("actions", "List the actions a client or the server offers");
  cmd->long_text = std::string(kActionsLong);
  cmd->group = "automation";
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  auto json = std::make_shared<bool>(false);
  cmd->Options().Bool(json.get(), "json", 0, false, "output actions as JSON");
  cmd->run = [&app, json](command::Command& self, const command::Args&) { return actions(app, self, *json); };
  return cmd;
}

base::Error actions(App& app, command::Command& cmd, bool jsonWanted) {
  const base::Context& ctx = cmd.context();
  return withControl(app, ctx, [&](sdk::apiclient::ControlClient& control) -> base::Error {
    std::vector<sdk::apitypes::Action> list;
    std::string raw;
    if (!app.clientQuery().empty()) {
      auto client = app.resolveClient(ctx, control);
      if (!client) return tooOldError(std::move(client).error(), cmd.CommandPath(), "target.resolve client");
      auto reply = rawjson::Invoke<sdk::apitypes::ClientInspectOutput>(
          ctx, control.Api().invoker(), "client.inspect", sdk::apitypes::ClientInspectInput{client->ClientID});
      if (!reply) return tooOldError(withExitStatus(1, std::move(reply).error()), cmd.CommandPath(), "client.inspect");
      list = std::move(reply->value.Actions);
      raw = std::move(reply->raw.text);
    } else {
      sdk::apitypes::ClientKeymapInput in;
      in.ServerActions = "all";
      auto reply = rawjson::Invoke<sdk::apitypes::ClientKeymapOutput>(ctx, control.Api().invoker(), "client.keymap", in);
      if (!reply) return tooOldError(withExitStatus(1, std::move(reply).error()), cmd.CommandPath(), "client.keymap");
      list = std::move(reply->value.Actions);
      raw = std::move(reply->raw.text);
    }
    if (jsonWanted) {
      // The records exactly as sent, members this program does not know
      // included.
      auto member = rawjson::Field(raw, "actions");
      if (!member) return withExitStatus(1, std::move(member).error());
      const std::string text = "{\"actions\":" + (member->text.empty() ? std::string("null") : member->text) + "}";
      return withExitStatus(1, renderListJSON(*app.Stdout, text, "actions"));
    }
    return withExitStatus(1, renderActions(*app.Stdout, list));
  });
}

std::string describeActionArgs(std::string_view schema) {
  if (base::TrimSpace(schema).empty()) return "";
  actionsSchemaNames names;
  if (base::json::Unmarshal(schema, names) || names.properties.empty()) return "object";
  std::vector<std::string> required, optional;
  for (const auto& [name, value] : names.properties) {
    (void)value;
    const bool is_required = std::find(names.required.begin(), names.required.end(), name) != names.required.end();
    (is_required ? required : optional).push_back(name);
  }
  // The map is already in byte order; both lists stay sorted.
  std::string out;
  for (const std::string& name : required) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  for (const std::string& name : optional) {
    if (!out.empty()) out += ", ";
    out += name + "?";
  }
  return out;
}

base::Error renderActions(base::Writer& w, std::span<const sdk::apitypes::Action> actions) {
  if (actions.empty()) return {};
  static const std::vector<std::string> headers = {"name", "title", "args"};
  return renderListTable<sdk::apitypes::Action>(w, headers, actions, [](const sdk::apitypes::Action& a) {
    return std::vector<std::string>{actionsOneLine(a.Name), actionsOneLine(a.Title),
                                    actionsOneLine(describeActionArgs(a.Args.text))};
  });
}

base::Error renderAPIJSON(base::Writer& w, std::string_view raw, bool indent) {
  const std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return {};
  auto text = indent ? rawjson::Indent(trimmed) : rawjson::Compact(trimmed);
  if (!text) return base::Errorf("formatting API result: {}", text.error());
  text->push_back('\n');
  return base::WriteString(w, *text);
}

base::Error validateAPIMethodName(std::string_view name) {
  if (base::TrimSpace(name).empty()) return base::New("METHOD must not be empty");
  for (size_t i = 0; i < name.size();) {
    const auto [r, size] = base::DecodeRune(name.substr(i));
    if (actionsIsControl(r)) return base::New(fmt::format("METHOD {} contains a control character", base::Quote(name)));
    i += size == 0 ? 1 : size;
  }
  return {};
}

bool timeoutGiven(const command::Command& cmd) {
  const command::Option* opt = const_cast<command::Command&>(cmd).Root().PersistentOptions().Find("timeout");
  return opt != nullptr && opt->given;
}

base::Result<std::string> invokeRawTimeout(const base::Context& ctx, sdk::apiclient::ControlClient& control,
                                           std::string_view method, std::string_view args,
                                           std::chrono::nanoseconds wait) {
  auto [wctx, cancel] = base::WithTimeout(ctx, wait);
  auto reply = control.InvokeRaw(wctx, method, args);
  cancel();
  if (reply) return reply;
  if (base::Is(wctx.Err(), base::ErrDeadlineExceeded) && !ctx.Err()) {
    return base::Unexpected(timeoutError(std::string(method) + " request", wait));
  }
  return base::Unexpected(classifyRequestError(std::move(reply).error()));
}

base::Result<sdk::apitypes::ClientPerformOutput> clientPerform(App& app, const base::Context& ctx,
                                                               sdk::apiclient::ControlClient& control,
                                                               sdk::apitypes::ClientPerformInput in) {
  in.TimeoutMS = std::chrono::duration_cast<std::chrono::milliseconds>(app.RequestTimeout).count();
  if (app.beforeRequest) {
    // The hook sees every request the run sends, this one too though it
    // bypasses the per-request limit.
    auto args = base::json::Marshal(in);
    app.beforeRequest("client.perform", args ? *args : std::string());
  }
  return invokeTimeout<sdk::apitypes::ClientPerformOutput>(ctx, control, "client.perform", in,
                                                           app.RequestTimeout + std::chrono::seconds(2));
}

base::Error actionError(App& app, const command::Command& cmd, base::Error err, std::string_view method,
                        const sdk::apitypes::TargetCandidate* client) {
  if (!err) return err;
  base::Error old = tooOldError(err, cmd.CommandPath(), method);
  if (!(old == err)) return old;
  const auto* reply = base::As<sdk::apitypes::StreamResponseError>(err);
  if (reply == nullptr) return withExitStatus(1, std::move(err));
  std::string message = reply->Message;
  int status = 1;
  const std::string& code = reply->Code.String();
  if (code == "timeout") {
    message += "; the action may still run.";
    if (method == "client.perform" && timeoutGiven(cmd) && app.RequestTimeout < std::chrono::seconds(10)) {
      message += " Requests to a busy client can wait longer than the timeout in total.";
    }
  } else if (code == "bad_request") {
    status = 2;
  } else if (code == "not_supported") {
    if (client != nullptr) {
      if (message.empty() || !message.ends_with('.')) message += ".";
      const std::string name = client->Label.empty() ? client->ClientID.String() : client->Label;
      message += fmt::format(" Run \"jov -C {} actions\" to see what it offers.", name);
    }
  } else if (code == "client_unavailable") {
    status = 4;
  } else if (!actionsListedCode(code)) {
    message += fmt::format(" ({})", code);
  }
  if (reply->Status == 404) status = 3;
  return withExitStatus(status, base::MakeError<actionsServerError>(std::move(message), std::move(err)));
}

}  // namespace internal::cli
