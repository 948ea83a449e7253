/*
 * Turns the session, window, block or client names a person typed into candidates picked by the
 * server. Typed text is first checked locally. The resolving methods then build one input from
 * kinds, queries, scope and caller context, send target.resolve, and accept the answer only if it
 * has one resolved result with a target for each query. IDs the server reports as attached are
 * added to attachedByResolve on the App before the results are judged. Both the request builder
 * and the default client query ask envDescribesServer before using IDs from the environment.
 */
#include "internal/cli/targets.h"

#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/cli/app.h"
#include "internal/cli/connect.h"
#include "internal/rawjson/invoke.h"
#include "internal/server/lifecycle/endpoint.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/target.h"

namespace internal::cli {
namespace {

constexpr std::string_view kResolved = "resolved";

// Whether text holds U+0000–U+001F or U+007F–U+009F. A byte that is not
// valid UTF-8 reads as U+FFFD, which is not one, so only a well-formed
// two-byte C1 sequence counts beyond ASCII.
bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the cast, a signed char would make every non-ASCII byte negative, so below 0x20, and
    // a name such as café would be refused.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0085 is stored as c2 85 and is caught here, while U+00A0, stored as c2 a0, passes. The
    // bound check keeps a trailing c2 from reading past the end.
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string CanonicalEndpoint(std::string_view text) {
  auto ep = server::lifecycle::ParseEndpoint(text);
  return ep ? ep->String() : std::string();
}

// Sends several kinds in one request and leaves judging the results to the caller,
// resolveAnyTarget. Attached IDs are recorded here so that a result refused later does not lose
// them.
base::Result<sdk::apitypes::TargetResolveOutput> Resolve(App& app, const base::Context& ctx,
                                                         sdk::apiclient::ControlClient& client,
                                                         std::vector<std::string> kinds,
                                                         std::vector<std::string> queries, std::string_view session,
                                                         std::string_view window) {
  auto out = sdk::apiclient::TargetResolve(
      ctx, client.Api(), app.targetResolveInput(std::move(kinds), std::move(queries), session, window));
  if (!out) return base::Unexpected(withExitStatus(1, out.error()));
  for (const auto& id : out->Attached) app.attachedByResolve.push_back(id.String());
  return out;
}

}  // namespace

// The blank check comes first because a tab is both whitespace and a control character: " \t " is
// reported as empty, "a\tb" as holding a control character. Quoting prints the character as an
// escape instead of sending it raw to the terminal.
base::Error checkTarget(std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::New("target must not be empty");
  if (HasControlCharacter(text)) {
    return base::New(fmt::format("target {} contains a control character", base::Quote(text)));
  }
  return {};
}

// An empty field counts as not given and is skipped, so "" passes while " " is refused. The
// session is checked first, and when both are bad only its error is returned.
base::Error scopeOptions::validate() const {
  if (!session.empty()) {
    if (base::Error err = checkTarget(session)) return base::Errorf("invalid session scope: {}", err);
  }
  if (!window.empty()) {
    if (base::Error err = checkTarget(window)) return base::Errorf("invalid window scope: {}", err);
  }
  return {};
}

// The option gets the address of the field, so scope has to stay in place until the command line
// has been parsed.
void scopeFlags(command::Command& cmd, scopeOptions* scope) {
  cmd.Options().String(&scope->session, "session", 's', "", "use session `SESSION`");
}

void blockScopeFlags(command::Command& cmd, scopeOptions* scope) {
  scopeFlags(cmd, scope);
  cmd.Options().String(&scope->window, "window", 'w', "", "use window `WINDOW`");
}

std::string formatTargetKinds(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return "target";
  if (kinds.size() == 1) return kinds[0];
  if (kinds.size() == 2) return kinds[0] + " or " + kinds[1];
  std::string out;
  // Every kind but the last gets a trailing comma, so block, window and session build "block,
  // window, " before "or session" closes the list.
  for (size_t i = 0; i + 1 < kinds.size(); ++i) out += kinds[i] + ", ";
  return out + "or " + kinds.back();
}

// An empty query prints as a bare default, while a typed "default" appears in quotes. A status
// other than ambiguous or not_found reads "was not resolved". The return for an empty noun comes
// before next is looked at, so next shows only beside a noun.
std::string targetError::message() const {
  const std::string query = result.Query.empty() ? std::string("default") : base::Quote(result.Query);
  std::string state;
  if (result.Status == "ambiguous") {
    state = "is ambiguous";
  } else if (result.Status == "not_found") {
    state = "not found";
  } else {
    state = "was not resolved";
  }
  if (!result.Reason.empty()) state += ": " + result.Reason;
  if (noun.empty()) return fmt::format("{} target {} {}", kind, query, state);
  std::string out = fmt::format("{} {} {}", noun, query, state);
  if (result.Status == "not_found" && !next.empty()) out += "; " + next;
  return out;
}

// Guards against sending one server's IDs to another. With no Server set, the environment is taken
// to match; otherwise JOV_SERVER must parse and have the same canonical text as Server.
bool App::envDescribesServer() {
  if (Server.empty()) return true;
  auto env = server::lifecycle::ParseEndpoint(world().Getenv("JOV_SERVER"));
  if (!env) return false;
  return env->String() == CanonicalEndpoint(Server);
}

// Each variable is parsed on its own, and one that fails is dropped without an error: a good
// JOV_SESSION beside JOV_BLOCK=not-an-id still sends the session. When none parses, nullopt keeps
// the context member out of the request.
std::optional<sdk::apitypes::TargetContext> App::targetContext() {
  if (!envDescribesServer()) return std::nullopt;
  sdk::apitypes::TargetContext c;
  if (auto id = sdk::apitypes::ParseSessionID(world().Getenv("JOV_SESSION"))) c.SessionID = *id;
  if (auto id = sdk::apitypes::ParseBlockID(world().Getenv("JOV_BLOCK"))) c.BlockID = *id;
  if (auto id = sdk::apitypes::ParseClientID(world().Getenv("JOV_CLIENT"))) c.ClientID = *id;
  if (c.SessionID.IsZero() && c.BlockID.IsZero() && c.ClientID.IsZero()) return std::nullopt;
  return c;
}

// The early block call and the normal resolve share this builder, so equal arguments give equal
// inputs as long as the environment, Server and attachOnResolve stay unchanged in between. A scope
// is sent once either part is set, and the other part may then be empty.
sdk::apitypes::TargetResolveInput App::targetResolveInput(std::vector<std::string> kinds,
                                                          std::vector<std::string> queries, std::string_view session,
                                                          std::string_view window) {
  sdk::apitypes::TargetResolveInput in;
  in.Kinds = std::move(kinds);
  in.Queries = std::move(queries);
  in.Context = targetContext();
  in.Attach = attachOnResolve;
  if (!session.empty() || !window.empty()) in.Scope = sdk::apitypes::TargetScope{std::string(session), std::string(window)};
  return in;
}

// The single kind and single query mirror what resolveTarget sends for "block". If the arguments
// fail to encode, calls stays as it was and no error is reported.
void appendBlockResolve(App& app, std::vector<sdk::apiclient::EarlyCall>& calls, std::string_view query,
                        std::string_view session, std::string_view window) {
  auto args = rawjson::detail::EncodeArgs(app.targetResolveInput({"block"}, {std::string(query)}, session, window));
  if (args) calls.push_back({"target.resolve", std::move(*args)});
}

// Takes a finished input, so a caller can build it separately. The kind serves only the wording of
// a targetError; the kinds sent are those in the input.
base::Result<sdk::apitypes::TargetResolveOutput> App::resolveTargetsWith(const base::Context& ctx,
                                                                         sdk::apiclient::ControlClient& client,
                                                                         std::string_view kind,
                                                                         const sdk::apitypes::TargetResolveInput& in) {
  auto out = sdk::apiclient::TargetResolve(ctx, client.Api(), in);
  if (!out) return base::Unexpected(withExitStatus(1, out.error()));
  JOV_CHECK_ERR(takeResolution(kind, in, *out));
  return out;
}

// Results are matched to queries by position, hence the count check. The first bad result ends the
// loop: if the second of three is ambiguous, the third is not looked at. That result is moved into
// the error, so out must not be used after a failure. On success every result has a target.
base::Error App::takeResolution(std::string_view kind, const sdk::apitypes::TargetResolveInput& in,
                                sdk::apitypes::TargetResolveOutput& out) {
  for (const auto& id : out.Attached) attachedByResolve.push_back(id.String());
  if (out.Results.size() != in.Queries.size()) {
    return withExitStatus(1, base::New(fmt::format("target.resolve returned {} results for {} queries",
                                                   out.Results.size(), in.Queries.size())));
  }
  for (size_t i = 0; i < out.Results.size(); ++i) {
    sdk::apitypes::TargetResult& r = out.Results[i];
    if (r.Status != kResolved) return base::MakeError<targetError>(std::string(kind), std::move(r));
    if (!r.Target) {
      return withExitStatus(1, base::New(fmt::format("target.resolve result {} is resolved without a target", i)));
    }
  }
  return {};
}

base::Result<std::vector<sdk::apitypes::TargetCandidate>> App::resolveTargets(
    const base::Context& ctx, sdk::apiclient::ControlClient& client, std::string_view kind,
    const std::vector<std::string>& queries, std::string_view session, std::string_view window) {
  JOV_ASSIGN_OR_RETURN(auto out,
                       resolveTargetsWith(ctx, client, kind, targetResolveInput({std::string(kind)}, queries, session, window)));
  std::vector<sdk::apitypes::TargetCandidate> targets;
  targets.reserve(out.Results.size());
  // The dereference relies on takeResolution having refused any result without a target.
  // Candidates keep the order of the queries.
  for (sdk::apitypes::TargetResult& r : out.Results) targets.push_back(std::move(*r.Target));
  return targets;
}

// Calling front() is valid because one query goes in and takeResolution insists on as many results
// as queries.
base::Result<sdk::apitypes::TargetCandidate> App::resolveTarget(const base::Context& ctx,
                                                                sdk::apiclient::ControlClient& client,
                                                                std::string_view kind, std::string_view query,
                                                                std::string_view session, std::string_view window) {
  JOV_ASSIGN_OR_RETURN(auto targets, resolveTargets(ctx, client, kind, {std::string(query)}, session, window));
  return std::move(targets.front());
}

// Repeats the checks of takeResolution for exactly one query, because the error names the whole
// list of kinds, as in "block or window", and not a single kind.
base::Result<sdk::apitypes::TargetCandidate> App::resolveAnyTarget(const base::Context& ctx,
                                                                   sdk::apiclient::ControlClient& client,
                                                                   const std::vector<std::string>& kinds,
                                                                   std::string_view query, std::string_view session,
                                                                   std::string_view window) {
  JOV_ASSIGN_OR_RETURN(auto out, Resolve(*this, ctx, client, kinds, {std::string(query)}, session, window));
  if (out.Results.size() != 1) {
    return base::Unexpected(withExitStatus(
        1, base::New(fmt::format("target.resolve returned {} results for 1 query", out.Results.size()))));
  }
  sdk::apitypes::TargetResult& r = out.Results.front();
  if (r.Status != kResolved) return base::Unexpected(base::MakeError<targetError>(formatTargetKinds(kinds), std::move(r)));
  if (!r.Target) {
    return base::Unexpected(withExitStatus(1, base::New("target.resolve result 0 is resolved without a target")));
  }
  return std::move(*r.Target);
}

// Client comes first, then JOV_CLIENT if it belongs to this server. JOV_CLIENT is passed on as it
// stands, without the ID parsing targetContext does. An empty result still goes out as a query,
// which error messages call default.
std::string App::clientQuery() {
  if (!Client.empty()) return Client;
  if (envDescribesServer()) return world().Getenv("JOV_CLIENT");
  return {};
}

base::Result<sdk::apitypes::TargetCandidate> App::resolveClient(const base::Context& ctx,
                                                                sdk::apiclient::ControlClient& client) {
  return resolveTarget(ctx, client, "client", clientQuery(), "", "");
}

// Every failure ends in an empty candidate list and no error text, since the output is read by a
// shell. The directive is set first so that the early return carries it too.
command::Completion App::completeClient(command::Command& cmd, const command::Args&, std::string_view typed) {
  command::Completion out;
  out.directive = command::kDirectiveNoFileComp;
  // Completion must never start a server or print a warning.
  Autostart = false;
  autostartWarning.clear();
  autostartEnv.clear();
  // One deadline covers both connecting and the completion call, so a slow server cannot hold up
  // the shell beyond RequestTimeout.
  auto [ctx, cancel] = base::WithTimeout(cmd.context(), RequestTimeout);
  auto conn = connect(ctx);
  if (!conn) {
    cancel();
    return out;
  }
  sdk::apitypes::TargetCompleteInput in;
  in.Kinds = {"client"};
  in.Prefix = std::string(typed);
  in.Context = targetContext();
  // A failed call skips the loop and still reaches the close below.
  if (auto got = sdk::apiclient::TargetComplete(ctx, conn->Control->Api(), in)) {
    for (const auto& c : got->Completions) {
      if (c.Target.Where == "cli") continue;
      out.candidates.push_back({c.Value, c.Target.Where});
    }
  }
  (void)conn->Control->Close(1000, "");
  cancel();
  return out;
}

}  // namespace internal::cli
