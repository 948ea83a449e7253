// The configuration script's way into the API: while the script runs an
// action or a key handler for one client, its calls run as that client's
// would, or go through that client to another server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/client/script.h"
#include "internal/server/core/server.h"

namespace internal::server {

class configScriptInvoker final : public ::internal::client::Invoker {
 public:
  explicit configScriptInvoker(configRelayPort relay = {}) : relay_(std::move(relay)) {}

  // A call the script waits for; none for a method that gives nothing.
  base::Result<std::optional<std::string>> InvokeRaw(const base::Context& ctx, std::string_view method,
                                                     std::string_view args) override;
  // A call to another server whose answer the script collects later.
  base::Result<replyQueue> InvokeDeferred(const base::Context& ctx, std::string_view method,
                                                     std::string_view args);

 private:
  configRelayPort relay_;
};

// The client stream in scope of the running script, after the refusals.
base::Result<StreamPtr> streamForConfigCall(const base::Context& ctx, std::string_view method);
// Serves the call through the stream's own request handler.
base::Result<std::optional<std::string>> serveConfigCall(const base::Context& ctx, const StreamPtr& stream,
                                                         std::string_view method, std::string_view args);

}  // namespace internal::server
