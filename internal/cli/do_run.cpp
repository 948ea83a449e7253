// One run of `jov do` for each kind of action, the configuration-file
// action's call, and the client actions it queued.
#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/cli/action_args.h"
#include "internal/cli/actions.h"
#include "internal/cli/app.h"
#include "internal/cli/do.h"
#include "internal/cli/do_client.h"
#include "internal/cli/errors.h"
#include "internal/cli/requests.h"
#include "internal/cli/session_road.h"
#include "internal/rawjson/invoke.h"
#include "internal/script/exec/calls.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/attach.h"
#include "sdk/apitypes/client_directory.h"
#include "sdk/apitypes/session_methods.h"
#include "sdk/apitypes/session_windows.h"

namespace internal::cli {

namespace apitypes = ::sdk::apitypes;

// Builds the message for an action that outlived the limit the person set, with exit status 1. An
// empty name gives "the action did not finish within --timeout ..."; otherwise the quoted name
// follows the word action.
base::Error actionTimeoutError(std::string_view name, std::chrono::nanoseconds limit) {
  const std::string subject = name.empty() ? std::string("the action") : "action " + base::Quote(name);
  return withExitStatus(
      1, base::New(fmt::format("{} did not finish within --timeout {}. It may be waiting for someone to answer a "
                               "prompt in a Jov app. Leave out --timeout to wait until it finishes",
                               subject, base::FormatDuration(limit))));
}

// Sends one request over the run's control connection and rewords its failure for the command
// line. runLua hands this invoker to sdk::apiclient::Invoke, so the rules for the time limit live
// here and not in the caller.
base::Result<std::string> luaActionInvoker::InvokeRaw(const base::Context& ctx, std::string_view method,
                                                      std::string_view args) {
  App& app = *run.app;
  // The hook is optional and sees the method and raw arguments before anything is sent, also when
  // the call then fails.
  if (app.beforeRequest) app.beforeRequest(method, args);
  // A configuration-file action may wait on a person answering a prompt,
  // so only a limit the person asked for on this command line bounds it.
  const bool bounded = timeoutGiven(*run.cmd);
  // Without a given --timeout the call runs under the caller's context unchanged, and cancel stays
  // a function that does nothing, so the later cancel() needs no condition.
  base::Context callCtx = ctx;
  std::function<void()> cancel = [] {};
  if (bounded) {
    auto [c, f] = base::WithTimeout(ctx, app.RequestTimeout);
    callCtx = c;
    cancel = f;
  }
  auto reply = run.control->InvokeRaw(callCtx, method, args);
  // All three conditions are needed to blame --timeout: a limit was set, the derived context ended
  // by deadline, and the caller's own context is still live. If the person interrupts the command,
  // or an outer deadline ends it, ctx.Err() is set and the ordinary error path below is taken.
  const bool expired = bounded && base::Is(callCtx.Err(), base::ErrDeadlineExceeded) && !ctx.Err();
  cancel();
  // A reply that arrived wins even if the limit ran out at the same moment.
  if (reply) return reply;
  if (expired) {
    // The arguments are decoded again only to find the action's name for the message. The outcome
    // is ignored: if no name comes out, it stays empty and the message says "the action".
    apitypes::ClientActionInput in;
    (void)base::json::Unmarshal(args, in);
    return base::Unexpected(actionTimeoutError(in.Action, app.RequestTimeout));
  }
  return base::Unexpected(
      actionError(app, *run.cmd, classifyRequestError(std::move(reply).error()), method, nullptr));
}

// Arguments given raw win and are passed on unparsed; otherwise the pairs are typed against the
// schema. A pair that does not fit ends the command with status 2, as misuse. An empty optional
// means no arguments, and the callers then leave Args untouched.
base::Result<std::optional<std::string>> actionRun::encodeArgs(std::string_view schema) const {
  if (rawArgs) return rawArgs;
  auto got = parseActionArgs(schema, pairs);
  if (!got) return base::Unexpected(withExitStatus(2, std::move(got).error()));
  return got;
}

namespace {

// The attached session's label, which is all a run reads of the reply: the
// rest of its view (windows, layouts, blocks) is most of the decoding, and
// of the record tables made for it, in a process that runs one action.
struct attachedLabel {
  struct viewLabel {
    apitypes::Label Label;
    JOV_JSON_FIELDS(field(&viewLabel::Label, "label", omitempty))
  };
  viewLabel View;
  JOV_JSON_FIELDS(field(&attachedLabel::View, "view"))
};

}  // namespace

// Attaches the control connection to the session and returns the session's label. The attaching is
// the lasting effect: runBlock calls this for it alone and drops the label, while luaTarget keeps
// both.
base::Result<std::string> actionRun::attach(const apitypes::SessionID& session) const {
  auto out = rawjson::Invoke<attachedLabel>(cmd->context(), control->Api().invoker(), "session.attach",
                                            apitypes::SessionAttachInput{session});
  if (!out) return base::Unexpected(withExitStatus(1, std::move(out).error()));
  return out->value.View.Label.String();
}

// Picks the block or session a configuration-file action or a script works on. An explicit block
// wins, then an explicit session, then the surroundings the command was started in. With none of
// them the result is empty and its session ID is zero, which runLuaScript reads as "no session".
base::Result<actionRun::target> actionRun::luaTarget() const {
  const base::Context& ctx = cmd->context();
  std::optional<apitypes::TargetCandidate> found;
  if (!options.blockQuery.empty()) {
    JOV_ASSIGN_OR_RETURN(found, app->resolveTarget(ctx, *control, "block", options.blockQuery, options.scope.session, ""));
  } else if (!options.scope.session.empty()) {
    JOV_ASSIGN_OR_RETURN(found, app->resolveTarget(ctx, *control, "session", options.scope.session, "", ""));
  } else if (auto env = app->targetContext()) {
    // The surroundings only decide which kind of target to ask for, the block before the session.
    // The queries passed on are empty, so resolveTarget does the finding.
    if (!env->BlockID.IsZero()) {
      JOV_ASSIGN_OR_RETURN(found, app->resolveTarget(ctx, *control, "block", "", "", ""));
    } else if (!env->SessionID.IsZero()) {
      JOV_ASSIGN_OR_RETURN(found, app->resolveTarget(ctx, *control, "session", "", "", ""));
    }
  }
  target out;
  // No target is not an error, and nothing is attached in that case.
  if (!found) return out;
  JOV_ASSIGN_OR_RETURN(out.label, attach(found->SessionID));
  out.session = found->SessionID;
  out.block = found->BlockID;
  return out;
}

// Prints an action's raw JSON result. Blank output and a JSON null both count as no result:
// nothing is printed for a person, but with --json a "null" line is written, so a reader of the
// output still gets one JSON value.
base::Error actionRun::printResult(std::string_view raw) const {
  const std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty() || trimmed == "null") {
    if (!options.json) return {};
    return withExitStatus(1, base::WriteString(*app->Stdout, "null\n"));
  }
  return withExitStatus(1, renderAPIJSON(*app->Stdout, trimmed, options.json));
}

// Runs a configuration-file action. The arguments are encoded before the target is looked up, so a
// mistyped argument fails with status 2 before the session is attached or the action is sent.
base::Error actionRun::runLua(const apitypes::Action& action) const {
  JOV_ASSIGN_OR_RETURN(std::optional<std::string> args, encodeArgs(action.Args.text));
  JOV_ASSIGN_OR_RETURN(target t, luaTarget());
  apitypes::ClientActionInput in;
  in.Action = name;
  if (args) in.Args.text = std::move(*args);
  in.Origin = options.origin;
  in.SessionID = t.session;
  in.BlockID = t.block;
  luaActionInvoker invoker(*this);
  apitypes::ClientActionOutput out;
  if (base::Error err = sdk::apiclient::Invoke(cmd->context(), invoker, "client.action", in, &out)) {
    return withExitStatus(1, std::move(err));
  }
  // The result is printed before the queued client actions go out; if printing fails, they are not
  // forwarded.
  JOV_CHECK_ERR(printResult(out.Result.text));
  return forwardClientActions(out.ClientActions);
}

// Finds the input schema for a block method so that pairs can be typed by it. An empty optional
// means no schema was found, which is no failure: runBlock then parses with an empty schema and
// still sends the action.
base::Result<std::optional<std::string>> actionRun::methodSchema(const apitypes::TargetCandidate& block) const {
  auto desc = rawjson::Invoke<apitypes::SessionDescribeBlockOutput>(
      cmd->context(), control->Api().invoker(), "session.describe_block",
      apitypes::SessionDescribeBlockInput{block.SessionID, block.BlockID});
  if (!desc) return base::Unexpected(withExitStatus(1, std::move(desc).error()));
  // The dot belongs to the prefix, so for a creator "files" the name "files.open" gives "open",
  // while "files2.open" does not match.
  const std::string prefix = desc->value.Block.CreatorName + ".";
  if (!name.starts_with(prefix)) return std::optional<std::string>();
  const std::string shortName = name.substr(prefix.size());
  // Actions declared under the methods are looked at before the methods themselves. They take no
  // arguments, and runBlock only asks for a schema when pairs were given, so a match here is
  // already misuse.
  for (const auto& [method, d] : desc->value.API.Methods) {
    (void)method;
    for (const apitypes::BlockActionDesc& a : d.Actions) {
      if (a.Name == shortName) {
        return base::Unexpected(withExitStatus(2, base::New(fmt::format("{} takes no arguments", name))));
      }
    }
  }
  auto it = desc->value.API.Methods.find(shortName);
  if (it == desc->value.API.Methods.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.InputSchema.text);
}

base::Error actionRun::runBlock() const {
  const base::Context& ctx = cmd->context();
  JOV_ASSIGN_OR_RETURN(apitypes::TargetCandidate block,
                       app->resolveTarget(ctx, *control, "block", options.blockQuery, options.scope.session, ""));
  // The connection must be attached to the block's session before the requests below are made in
  // it; a failure to attach ends the run.
  JOV_RETURN_IF_ERROR(attach(block.SessionID));
  std::optional<std::string> schema;
  // Without pairs there is nothing to type, so the extra describe request is saved.
  if (!pairs.empty()) {
    JOV_ASSIGN_OR_RETURN(schema, methodSchema(block));
  }
  JOV_ASSIGN_OR_RETURN(std::optional<std::string> args, encodeArgs(schema.value_or("")));
  apitypes::ClientActionInput in;
  in.Action = name;
  if (args) in.Args.text = std::move(*args);
  in.Origin = options.origin;
  in.SessionID = block.SessionID;
  in.BlockID = block.BlockID;
  auto out = rawjson::Invoke<apitypes::ClientActionOutput>(ctx, control->Api().invoker(), "client.action", in);
  if (!out) return actionError(*app, *cmd, std::move(out).error(), "client.action", nullptr);
  // A block action's queued client actions are the block's business, not
  // this command's: they are not forwarded.
  return printResult(out->value.Result.text);
}

// Performs an action in a client. The client is resolved first because both the schema lookup and
// the request itself need its ID.
base::Error actionRun::runClient() const {
  const base::Context& ctx = cmd->context();
  auto client = app->resolveClient(ctx, *control);
  if (!client) return tooOldError(std::move(client).error(), cmd->CommandPath(), "target.resolve client");
  std::optional<std::string> schema;
  if (!pairs.empty()) {
    auto reply = rawjson::Invoke<apitypes::ClientInspectOutput>(ctx, control->Api().invoker(), "client.inspect",
                                                                apitypes::ClientInspectInput{client->ClientID});
    if (!reply) return tooOldError(withExitStatus(1, std::move(reply).error()), cmd->CommandPath(), "client.inspect");
    // If the client lists no action of this name, the schema stays empty and the request is still
    // sent, leaving the refusal to the reply.
    for (const apitypes::Action& a : reply->value.Actions) {
      if (a.Name == name) {
        schema = a.Args.text;
        break;
      }
    }
  }
  JOV_ASSIGN_OR_RETURN(std::optional<std::string> args, encodeArgs(schema.value_or("")));
  apitypes::ClientPerformInput in;
  in.ClientID = client->ClientID;
  in.Action = name;
  if (args) in.Args.text = std::move(*args);
  in.Origin = options.origin;
  // Block and session are sent only when named on the command line. Unlike luaTarget, this neither
  // falls back to the surroundings nor attaches; with neither option both IDs stay unset.
  if (!options.blockQuery.empty()) {
    JOV_ASSIGN_OR_RETURN(auto block,
                         app->resolveTarget(ctx, *control, "block", options.blockQuery, options.scope.session, ""));
    in.SessionID = block.SessionID;
    in.BlockID = block.BlockID;
  } else if (!options.scope.session.empty()) {
    JOV_ASSIGN_OR_RETURN(auto session, app->resolveTarget(ctx, *control, "session", options.scope.session, "", ""));
    in.SessionID = session.SessionID;
  }
  auto out = clientPerform(*app, ctx, *control, std::move(in));
  if (!out) return actionError(*app, *cmd, std::move(out).error(), "client.perform", &*client);
  return printResult(out->Result.text);
}

// Delivers the client actions queued by an action that has already run. Its errors therefore say
// that the action ran and only the delivery failed, for instance "its 3 client actions were not
// delivered".
base::Error actionRun::forwardClientActions(const std::vector<apitypes::ClientAction>& actions) const {
  if (actions.empty()) return {};
  const base::Context& ctx = cmd->context();
  targetedClient client(*this);
  auto got = app->resolveClient(ctx, *control);
  if (!got) {
    base::Error err = tooOldError(std::move(got).error(), cmd->CommandPath(), "target.resolve client");
    const std::string what = actions.size() == 1
                                 ? std::string("its client action was not delivered")
                                 : fmt::format("its {} client actions were not delivered", actions.size());
    // A failed lookup when no client was asked for is answered with advice to use -C. Any other
    // failure keeps its cause in the message.
    if (base::As<targetError>(err) != nullptr && app->clientQuery().empty()) {
      return withExitStatus(1, base::New(fmt::format("{} ran, but {}: no client is targeted. Use -C.", name, what)));
    }
    // The status is read from the original error and put on the new one, so that rewording does
    // not change how the command exits.
    const int status = ExitStatus(err);
    return withExitStatus(status, base::Errorf("{} ran, but {}: {}", name, what, err));
  }
  client.client = std::move(*got);
  return script::exec::PerformClientActions(ctx, &client, name, actions);
}

}  // namespace internal::cli
