/*
 * Turns calls made by the running configuration script into API requests. Both entry points first
 * go through streamForConfigCall, which refuses two methods by name and then needs a client stream
 * in the context. A target server in the context then picks the route: InvokeRaw relays to it, or
 * without one serves the call through the stream's own handler, while InvokeDeferred demands a
 * target. The relay functions come from the injected port, and an unset one yields an error.
 */
#include "internal/server/requests/invoker.h"
#include "base/text/format.h"

#include "internal/script/script.h"

namespace internal::server {

base::Result<StreamPtr> streamForConfigCall(const base::Context& ctx, std::string_view method) {
  // Refusals by name come before the stream lookup, so these methods give the same message whether
  // or not a client is in scope.
  if (method == "client.set_script") {
    return base::Unexpected(base::Errorf(
        "the configuration file cannot call {}: a key handler cannot replace the script of the client whose key it "
        "is handling",
        method));
  }
  if (method == "server.config_reload") {
    return base::Unexpected(base::Errorf(
        "the configuration file cannot call {}: a key handler cannot reload the file it is running from", method));
  }
  StreamPtr s = StreamFromContext(ctx);
  if (!s) {
    return base::Unexpected(
        base::Errorf("the configuration file cannot call {} here: there is no client in scope", method));
  }
  return s;
}

base::Result<std::optional<std::string>> serveConfigCall(const base::Context& ctx, const StreamPtr& stream,
                                                         std::string_view method, std::string_view args) {
  netapi::Request req;
  req.Method = std::string(method);
  req.Args = std::string(args);
  auto out = stream->APIHandler()->ServeAPI(ctx, req);
  if (!out) return base::Unexpected(out.error());
  // A method without a result gives an empty optional inside a successful result. Callers must
  // test both levels, since this differs from the JSON text null.
  if (out->empty()) return std::optional<std::string>();
  auto text = out->Encode();
  if (!text) return base::Unexpected(base::Errorf("encoding {} result: {}", method, text.error()));
  return std::optional<std::string>(std::move(*text));
}

base::Result<std::optional<std::string>> configScriptInvoker::InvokeRaw(const base::Context& ctx,
                                                                        std::string_view method,
                                                                        std::string_view args) {
  auto s = streamForConfigCall(ctx, method);
  if (!s) return base::Unexpected(s.error());
  // The target wins over local serving, even for methods this server could answer itself.
  if (auto target = ::internal::script::ServerFromContext(ctx)) {
    if (!relay_.relay) {
      return base::Unexpected(base::Errorf("cannot relay {} to {}: this server cannot relay calls yet", method,
                                           base::Quote(target->Name)));
    }
    return relay_.relay(*s, ctx, target->Name, target->ID, method, args);
  }
  return serveConfigCall(ctx, *s, method, args);
}

base::Result<replyQueue> configScriptInvoker::InvokeDeferred(const base::Context& ctx,
                                                                       std::string_view method,
                                                                       std::string_view args) {
  auto s = streamForConfigCall(ctx, method);
  if (!s) return base::Unexpected(s.error());
  auto target = ::internal::script::ServerFromContext(ctx);
  if (!target) return base::Unexpected(base::Errorf("cannot defer {}: it is not a call to another server", method));
  if (!relay_.startRelay) {
    return base::Unexpected(base::Errorf("cannot relay {} to {}: this server cannot relay calls yet", method,
                                         base::Quote(target->Name)));
  }
  return relay_.startRelay(*s, ctx, target->Name, target->ID, method, args);
}

}  // namespace internal::server
