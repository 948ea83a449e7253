// The server object's Tailscale methods over the lifecycle's controller, as
// AdaptServer installs it.
#include "internal/server/lifecycle/serve/server_object.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/server/identity/identity.h"
#include "internal/server/lifecycle/serve/serve_fakes_test.h"
#include "internal/server/lifecycle/serve/tailscale.h"
#include "internal/server/core/server.h"

namespace internal::server::lifecycle {
namespace {

// A node without listeners that only notes the options it was made with.
class adapterNode final : public TailscaleNode {
 public:
  // Closing the channel is all the shutdown this node needs, as it holds no listener or
  // connection.
  base::Error Close() override {
    changes_.Close();
    return {};
  }
  std::vector<std::shared_ptr<Listener>> Listeners() override { return {}; }
  base::Error Logout(const base::Context&) override { return {}; }
  base::Error Rename(const base::Context&, const std::string&) override { return {}; }
  base::Result<sdk::apitypes::ServerTailscaleStatus> RequestLogin(const base::Context&) override { return Status(); }
  void SetAllowTailnetMembers(bool) override {}
  // The node reports running from the moment it is made and itself sends nothing on changes_, so
  // its state is learnt by asking here.
  sdk::apitypes::ServerTailscaleStatus Status() override {
    sdk::apitypes::ServerTailscaleStatus s;
    s.State = sdk::apitypes::TailscaleStateRunning;
    return s;
  }
  base::Chan<bool> StatusChanges() override { return changes_; }

 private:
  base::Chan<bool> changes_{1};
};

// ServeAPI gets its caller from the context, so each call carries a Unix peer principal; built on
// Background, it has no deadline.
base::Context adapterCaller() {
  return identity::WithPrincipal(base::Background(), identity::UnixPrincipal(identity::Peer{.UID = 1, .GID = 1}, ""));
}

TEST(AdaptedServer, TailscaleMethodsReachTheControllerWithTheKeyAndItsCodes) {
  server::Config sc;
  sc.Logger = base::Logger();
  // srv is kept beside obj because the requests go straight to the server while the controller is
  // installed through the adapter, which ties the two together.
  auto srv = server::NewConfig(std::move(sc));
  auto obj = AdaptServer(srv);
  auto call = [&](const char* method, std::string args) {
    netapi::Request r;
    r.Method = method;
    r.Args = std::move(args);
    return srv->ServeAPI(adapterCaller(), r);
  };
  // Without built-in Tailscale, as on this platform, nothing is installed.
  auto off = call("server.tailscale.login", "");
  ASSERT_FALSE(off);
  EXPECT_EQ(base::CodeOf(off.error()), "not_supported");
  EXPECT_EQ(off.error().message(), "this server does not support Tailscale");

  auto config = std::make_shared<TailscaleConfig>();
  std::mutex mu;
  std::vector<TailscaleNodeOptions> made;
  // The lambda holds mu and made by reference, so the controller must not make a node after this
  // test's locals are gone. The lock allows for a call from another thread.
  config->New = [&](const TailscaleNodeOptions& o) -> base::Result<std::shared_ptr<TailscaleNode>> {
    std::lock_guard lock(mu);
    made.push_back(o);
    return std::shared_ptr<TailscaleNode>(std::make_shared<adapterNode>());
  };
  sdk::apitypes::ServerTailscaleStatus disabled;
  disabled.State = sdk::apitypes::TailscaleStateDisabled;
  auto ctl = std::make_shared<tailnetController>(config, servefakes::EchoHandler(), base::Logger(), base::Background(),
                                                 std::chrono::seconds(2), false, disabled);
  obj->SetTailscaleController(ctl);

  // The same request got not_supported before the controller was installed. Now the controller's
  // error travels in the second half of its reply, and tailscaleResult passes it on with code and
  // message intact.
  auto login = call("server.tailscale.login", "");
  ASSERT_FALSE(login);
  EXPECT_EQ(base::CodeOf(login.error()), "conflict");
  EXPECT_EQ(login.error().message(), "enable Tailscale before requesting a sign-in link");
  // Tags arrive here without an auth key. The refusal comes before any node is made, as the count
  // of one further down confirms.
  auto tagged = call("server.tailscale.enable", R"({"advertise_tags":["tag:a"]})");
  ASSERT_FALSE(tagged);
  EXPECT_EQ(base::CodeOf(tagged.error()), "bad_request");

  auto on = call("server.tailscale.enable", R"({"hostname":"box","auth_key":"tskey-abc"})");
  ASSERT_TRUE(on) << on.error().message();
  // Comparing the whole text also shows that the key sent in the request is not echoed back.
  EXPECT_EQ(*on->Encode(), R"({"tailscale":{"state":"running","allow_tailnet_members":false}})");
  {
    std::lock_guard lock(mu);
    // An ASSERT, since made[0] must exist before it is read.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].Hostname, "box");
    // The adapter unwraps the request's key with Reveal(), so the node's options hold the plain
    // text.
    EXPECT_EQ(made[0].AuthKey, "tskey-abc");
  }
  (void)ctl->close();
  (void)obj->Close();
}

}  // namespace
}  // namespace internal::server::lifecycle
