/*
 * Carries one server.tailscale.* call to the local server and decodes its answer. The resolved
 * configuration gives an endpoint, dial opens a control connection to it, and the reply's
 * "tailscale" member is cut out and parsed. Errors from before the connection stands go through
 * fail, which may add the server-environment prefix; later ones are returned without it.
 */
#include "internal/server/lifecycle/controllers.h"

#include "base/json/json.h"
#include "base/text/strings.h"
#include "internal/rawjson/invoke.h"
#include "internal/rawjson/rawjson.h"
#include "internal/server/lifecycle/dial.h"
#include "internal/server/lifecycle/dirs.h"

namespace internal::server::lifecycle {

base::Result<TailscaleResult> invokeTailscale(const base::Context& ctx, std::string_view method, std::string_view args,
                                              const Config& config) {
  auto [cfg, used] = config.resolved().withServerEnv();
  auto fail = [used = used](base::Error err) {
    addServerEnvPrefix(&err, used);
    return base::Unexpected(err);
  };
  auto ep = cfg.serverEndpoint();
  if (!ep) return fail(ep.error());
  if (!ep->IsLocal()) return fail(base::Errorf("{}: {}", ErrNeedLocalEndpoint, ep->String()));
  auto control = dial(ctx, cfg.ControlOptions, *ep);
  if (!control) return fail(unreachableError(control.error(), !cfg.Server.empty(), *ep, cfg.Environment));
  // The result is checked only after CloseNow, so the connection is closed when the call fails
  // too.
  auto raw = rawjson::detail::InvokeRawReply(ctx, **control, method, args);
  (*control)->CloseNow();
  if (!raw) return base::Unexpected(raw.error());
  TailscaleResult out;
  // A blank reply is a success: Status keeps its defaults and JSON stays empty.
  if (base::TrimSpace(raw->text).empty()) return out;
  JOV_ASSIGN_OR_RETURN(auto member, rawjson::Field(raw->text, "tailscale"));
  out.JSON = member.text;
  // A "null" member is kept in JSON but not decoded.
  if (!out.JSON.empty() && out.JSON != "null") {
    if (base::Error err = base::json::Unmarshal(out.JSON, out.Status)) {
      return base::Unexpected(rawjson::detail::DecodeReplyError(method, err));
    }
  }
  return out;
}

}  // namespace internal::server::lifecycle
