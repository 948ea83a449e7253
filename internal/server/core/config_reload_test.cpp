// server.config_reload: local callers only, one load per call, one
// keymap_changed, the load's diagnostics, and the host list read again.
#include <gtest/gtest.h>

#include "internal/server/core/hosts_fixture.h"

namespace internal::server::testing {
namespace {

// Each row gets its own rig, so load counts and events cannot leak from one transport to the next.
// The refused rows show that the transport is checked before the handler runs: no load and no
// event.
TEST(ConfigReload, LoadsOncePerLocalCall) {
  struct Row {
    std::string name, transport;
    std::vector<apitypes::ConfigDiagnostic> diagnostics;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"over tcp", "tcp", {}, true},
      {"over tailscale", "tailscale", {}, true},
      {"over the unix socket", "unix", {}, false},
      {"a file with a syntax error",
       "unix",
       {{apitypes::DiagnosticSeverityError, "init.lua:3", "init.lua:3: unexpected symbol near ')'"}},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ServerRig rig;
    std::vector<apitypes::KeymapChanged> changed;
    // The listener holds a reference to changed, which is destroyed before rig because it was
    // declared later. Both ends of the loop body therefore call remove() first.
    auto remove = rig.srv->Listen([&](const apitypes::Event& ev) {
      if (auto* k = std::get_if<apitypes::KeymapChanged>(&ev)) changed.push_back(*k);
    });
    rig.parts.loader->hash = "h1";
    rig.parts.loader->diagnostics = r.diagnostics;
    // The count is taken just before the call, so loads made while the rig was set up do not
    // matter.
    const int loads = rig.parts.loader->loads;
    auto out = rig.call(r.transport, "server.config_reload");
    if (r.refused) {
      ASSERT_FALSE(out);
      EXPECT_NE(base::As<netapi::LocalMethodError>(out.error()), nullptr) << out.error().message();
      EXPECT_EQ(rig.parts.loader->loads, loads);
      EXPECT_TRUE(changed.empty());
      remove();
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(rig.parts.loader->loads, loads + 1);
    const auto* res = out->As<apitypes::ServerConfigReloadOutput>();
    ASSERT_NE(res, nullptr);
    // Generations are expected to follow the loader's count: if one load came before the call, the
    // reload must answer 2.
    EXPECT_EQ(res->Generation, uint64_t(loads + 1));
    EXPECT_EQ(res->Diagnostics, r.diagnostics);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].Generation, res->Generation);
    EXPECT_EQ(changed[0].Hash, "h1");
    // The diagnostics are always written, [] when there are none.
    auto text = out->Encode();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("diagnostics":[)"), std::string::npos) << *text;
    remove();
  }
}

// Looks the method up in the router's own descriptions, and fails explicitly if the loop ends
// without finding it.
TEST(ConfigReload, DescribedAsLocal) {
  ServerRig rig;
  for (const auto& d : rig.srv->Router().MethodDesc()) {
    if (d.Method != "server.config_reload") continue;
    EXPECT_EQ(d.Description, "Reload the configuration file and tell every client to fetch its keymap again.");
    EXPECT_TRUE(d.Local);
    EXPECT_FALSE(d.Ordered);
    return;
  }
  ADD_FAILURE() << "server.config_reload is not registered";
}

// Follows a declared host from the loader's result to the announced hash. The reload itself only
// signals the notifier, which rereads the list in its own task, so the test has to wait for the
// change.
TEST(ConfigReload, AnnouncesADeclaredHostOnce) {
  HostsRig h;
  const std::string before = h.listHash();
  hosts::Declaration d;
  d.Record.Label = "studio";
  d.Record.Endpoints = {"ssh://studio"};
  d.Source = {"init.lua", 7};
  h.loader().hosts = {d};
  ASSERT_TRUE(h.call("server.config_reload"));
  const std::string after = h.listHash();
  EXPECT_NE(after, before);
  EXPECT_TRUE(h.waitForChange(after));
  // A reload that leaves the hosts as they are announces nothing more.
  ASSERT_TRUE(h.call("server.config_reload"));
  // Two reloads leave one event: the second one produces the same list hash, and the notifier
  // skips a hash equal to the last.
  auto events = h.eventsBefore();
  EXPECT_EQ(events, std::vector<std::string>{after});
  // The declared host's warnings come with the list.
  hosts::Declaration bad = d;
  bad.Record.Endpoints = {"has space"};
  bad.Source.Line = 8;
  h.loader().hosts = {d, bad};
  h.loader().hostWarnings = {{apitypes::DiagnosticSeverityWarning, "init.lua:2", "from the loader"}};
  ASSERT_TRUE(h.call("server.config_reload"));
  auto list = h.text("hosts.list");
  // The order matters here: readHostList puts the loader's warnings first and appends those found
  // while combining the hosts.
  EXPECT_NE(list.find(R"("diagnostics":[{"severity":"warning","source":"init.lua:2","message":"from the loader"},)"
                      R"({"severity":"warning","source":"init.lua:8","message":"host \"studio\" is ignored: host )"
                      R"(record endpoints[0]: endpoint has space holds a space"}])"),
            std::string::npos)
      << list;
}

}  // namespace
}  // namespace internal::server::testing
