// The parts NewConfig gives the server object when nobody replaces them:
// the data plane, the client-interaction methods and the relay of
// configuration-script calls through the client in scope.
#include <utility>

#include "internal/script/ui/prompt.h"
#include "internal/server/streams/client_calls.h"
#include "internal/server/streams/client_calls_stream.h"
#include "internal/server/dataplane/data.h"
#include "internal/server/core/server.h"

namespace internal::server {
namespace {

// Adapts the data plane to the port the server holds. The authorizer returns a value or an error,
// while the port wants a pair; the rest is passed straight on.
class serverDataPlane final : public dataAuthorizerPort {
 public:
  explicit serverDataPlane(std::shared_ptr<dataAuthorizer> a) : a_(std::move(a)) {}

  // On failure the connection is null and the reason is the error's value; on success the reason
  // is 0. Callers can therefore test either half of the pair.
  std::pair<std::shared_ptr<DataConnection>, dataRejectReason> redeemHello(
      const base::Context& ctx, Sessions& sessions, std::string_view subprotocol, const Secret& ticket,
      const identity::Principal& principal) override {
    auto got = a_->redeemHello(ctx, sessions, subprotocol, ticket, principal);
    if (!got) return {nullptr, static_cast<dataRejectReason>(got.error().value)};
    return {std::move(*got), 0};
  }
  // Follows the same convention as redeemHello: a null sink comes with a reason, a sink with 0.
  std::pair<std::shared_ptr<DataSink>, dataRejectReason> redeemResume(std::string_view subprotocol,
                                                                      const Secret& token, uint64_t count,
                                                                      const identity::Principal& principal) override {
    auto got = a_->redeemResume(subprotocol, token, count, principal);
    if (!got) return {nullptr, static_cast<dataRejectReason>(got.error().value)};
    return {std::move(*got), 0};
  }
  void releaseClient(const ClientID& client) override { a_->releaseClient(client); }
  BlockTicketIssuerFunc ticketIssuer() override { return a_->blockIssuer(); }
  void close() override { a_->close(); }
  std::shared_ptr<dataAuthorizer> plane() override { return a_; }

 private:
  std::shared_ptr<dataAuthorizer> a_;
};

// Holds the server by reference, so it must not outlive it. Creating one touches no streams; they
// are looked up when a method needs them.
class serverClientCalls final : public clientCallsPort {
 public:
  explicit serverClientCalls(Server& s) : s_(s) {}
  // Runs from registerMethods, once the client streams exist.
  void registerClientPerform(netapi::Router& router) override {
    // The qualified name picks the free function; unqualified, the call would find this member
    // instead.
    server::registerClientPerform(s_.streams(), router);
  }
  // client.action, client.reply and session.bootstrap are among the
  // stream's own methods already.
  std::map<std::string, StreamMethod, std::less<>> streamMethods() override { return {}; }
  // The loader is made before the client streams: the prompter finds them
  // when it asks.
  std::shared_ptr<configPrompter> prompter() override { return std::make_shared<configPrompter>(s_); }

 private:
  Server& s_;
};

}  // namespace

std::shared_ptr<dataAuthorizerPort> newServerDataPlane(const dataAuthorizerSettings& s) {
  return std::make_shared<serverDataPlane>(
      std::make_shared<dataAuthorizer>(DataAuthorizerConfig{.log = s.log, .clock = s.clock, .grace = s.grace}));
}

std::shared_ptr<clientCallsPort> newServerClientCalls(Server& s) { return std::make_shared<serverClientCalls>(s); }

// Builds the two ways to relay a call to a client's stream: relay returns the reply itself,
// startRelay a queue on which to wait for it. Both copy args into a string of their own, so the
// caller's view need not outlast the call.
configRelayPort streamConfigRelay() {
  configRelayPort p;
  p.relay = [](const StreamPtr& s, const base::Context& ctx, std::string_view serverName, std::string_view serverID,
               std::string_view method, std::string_view args) -> base::Result<std::optional<std::string>> {
    JOV_ASSIGN_OR_RETURN(auto got, relayCall(*s, ctx, serverName, serverID, method, base::json::Raw{std::string(args)}));
    // Three outcomes stay apart: an error when the relay failed, no value when the reply was
    // empty, and otherwise the reply's JSON text.
    if (got.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(got.text));
  };
  p.startRelay = [](const StreamPtr& s, const base::Context& ctx, std::string_view serverName,
                    std::string_view serverID, std::string_view method,
                    std::string_view args) -> base::Result<replyQueue> {
    return startRelay(*s, ctx, serverName, serverID, method, base::json::Raw{std::string(args)});
  };
  return p;
}

// Gathers what client calls need from the server. The status function keeps a reference to the
// server, so the environment must not be used after the server is gone; the creators are copied
// and the blocks handle is held by value.
ClientCallEnv serverCallEnv(Server& s) {
  ClientCallEnv env;
  // The session count comes from the caller of this function and is reported as given.
  env.serverStatus = [&s](const base::Context& ctx, int64_t count) {
    return s.serverStatusWithSessionCount(ctx, count);
  };
  for (const auto& [name, c] : s.creators()) env.creators.emplace(name, c);
  auto blocks = s.Blocks();
  env.blockMethod = [blocks](const base::Context& ctx, const apitypes::BlockMethodInput& in) {
    return blocks->method(ctx, "", in);
  };
  env.dataConnect = [](Stream& st, const base::Context& ctx, const apitypes::DataConnectInput& in) {
    return st.dataConnect(ctx, in);
  };
  // An app's reply to a prompt is held to the rule the prompt library reads
  // answers by.
  env.promptCheck = ::internal::script::ui::Check;
  return env;
}

}  // namespace internal::server

namespace internal::server {

// Makes a fresh prompter for each prompt, over the streams the server has at that moment. That is
// why a configPrompter can be created before the streams exist, provided nothing prompts until
// they do.
base::Chan<PromptAnswer> configPrompter::Prompt(const base::Context& ctx, const PromptRequest& req) {
  return newConfigPrompter(server_.streams())->Prompt(ctx, req);
}

}  // namespace internal::server
