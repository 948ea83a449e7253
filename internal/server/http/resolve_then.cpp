#include <algorithm>

#include <fmt/format.h>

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
  // Typed as the registry made it, or translated for an older connection.
  apitypes::TargetResolveOutput decoded;
  const auto* out = resolved->As<apitypes::TargetResolveOutput>();
  if (out == nullptr) {
    auto text = resolved->Encode();
    if (!text || base::json::Unmarshal(*text, decoded)) return resolved;
    out = &decoded;
  }
  const apitypes::TargetCandidate* target = thenTarget(*out, then);
  if (target == nullptr) return resolved;

  auto args = base::json::Marshal(apitypes::BlockMethodInput{target->SessionID, target->BlockID, then.Method,
                                                             std::move(then.Args)});
  if (!args) return base::Unexpected(base::Errorf("encoding then: {}", args.error()));
  // The call goes where a block.method request of this connection would:
  // the same limits, translation and errors.
  auto called = api.ServeAPI(ctx, netapi::Request{"block.method", std::move(*args), req.ID, req.WaitTracker});
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());

  auto reply = resolved->Encode();
  if (!reply || reply->size() < 2 || reply->back() != '}') {
    return base::Unexpected(base::Errorf("encoding result: {}", reply ? base::New("not an object") : reply.error()));
  }
  reply->pop_back();
  // then follows the resolution's members (an empty record has none).
  const std::string_view sep = reply->size() > 1 ? "," : "";
  if (!called) {
    apitypes::TargetResolveThenAnswer failed;
    failed.Error = control::errorForStatus(statusForError(called.error()), called.error());
    auto text = base::json::Marshal(failed);
    if (!text) return base::Unexpected(base::Errorf("encoding then's error: {}", text.error()));
    *reply += fmt::format("{}\"then\":{}}}", sep, *text);
    return netapi::Output::Written(std::move(*reply));
  }
  // The method's result goes in as a response's payload would: text this
  // process's writer made as it is, a capture's megabyte not checked again;
  // other text checked as a payload is.
  const bool written = called->IsWritten();
  auto text = std::move(*called).TakeEncoded();
  if (!text) return base::Unexpected(base::Errorf("encoding then's result: {}", text.error()));
  if (!written) {
    auto checked = base::json::Marshal(base::json::Raw{std::move(*text)});
    if (!checked) return base::Unexpected(base::Errorf("encoding then's result: {}", checked.error()));
    text = std::move(checked);
  }
  // Put around the result where it lies: no second buffer of its size.
  *reply += fmt::format("{}\"then\":{{\"result\":", sep);
  text->insert(0, *reply);
  *text += "}}";
  return netapi::Output::Written(std::move(*text));
}

}  // namespace internal::server::http
