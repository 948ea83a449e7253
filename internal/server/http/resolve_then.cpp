#include <algorithm>

#include "internal/jsonscan/jsonscan.h"
#include "internal/server/http/http.h"
#include "sdk/apitypes/session_windows.h"
#include "sdk/apitypes/target.h"

namespace internal::server::http {

namespace {

namespace apitypes = ::sdk::apitypes;
namespace control = ::internal::netapi::control;

// The block the resolution gave, when then may act on it: the one query
// resolved to a block the then's creator made, in a session this
// connection is now attached to.
const apitypes::TargetCandidate* thenTarget(const apitypes::TargetResolveOutput& out,
                                            const apitypes::TargetResolveThen& then) {
  if (out.Results.size() != 1) return nullptr;
  const apitypes::TargetResult& r = out.Results.front();
  if (r.Status != "resolved" || !r.Target || r.Target->Kind != "block") return nullptr;
  if (!r.Block || r.Block->CreatorName != then.CreatorName) return nullptr;
  const apitypes::SessionID& session = r.Target->SessionID;
  if (std::find(out.Attached.begin(), out.Attached.end(), session) == out.Attached.end()) return nullptr;
  return &*r.Target;
}

}  // namespace

base::Result<netapi::Output> serveResolveThen(const base::Context& ctx, const netapi::Handler& api,
                                              const netapi::Request& req) {
  jsonscan::TopLevelField f[] = {{.Name = "then"}};
  if (!jsonscan::TopLevelFields(req.Args, f) || !f[0].Found || f[0].Value == "null") return api.ServeAPI(ctx, req);
  // A then that does not decode fails the request as target.resolve's own
  // decoding words it.
  apitypes::TargetResolveThen then;
  if (base::json::Unmarshal(f[0].Value, then)) return api.ServeAPI(ctx, req);
  auto resolved = api.ServeAPI(ctx, req);
  if (!resolved) return resolved;
  const auto* out = resolved->As<apitypes::TargetResolveOutput>();
  if (out == nullptr) return resolved;
  const apitypes::TargetCandidate* target = thenTarget(*out, then);
  if (target == nullptr) return resolved;

  auto args = base::json::Marshal(apitypes::BlockMethodInput{target->SessionID, target->BlockID, then.Method,
                                                             std::move(then.Args)});
  if (!args) return base::Unexpected(base::Errorf("encoding then: {}", args.error()));
  // The call goes where a block.method request of this connection would:
  // the same limits, translation and errors.
  auto called = api.ServeAPI(ctx, netapi::Request{"block.method", std::move(*args), req.ID, req.WaitTracker});
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  apitypes::TargetResolveOutput answered = *out;
  apitypes::TargetResolveThenAnswer& answer = answered.Then.emplace();
  if (!called) {
    answer.Error = control::errorForStatus(statusForError(called.error()), called.error());
  } else {
    auto text = std::move(*called).TakeEncoded();
    if (!text) return base::Unexpected(base::Errorf("encoding then's result: {}", text.error()));
    answer.Result.text = std::move(*text);
  }
  return netapi::Output::Of(std::move(answered));
}

}  // namespace internal::server::http
