// Dispatch: the local-only rule, the ordered and local sets, creator-named
// block methods and the translation name of a request.
#include <thread>

#include "internal/server/core/server_fixture.h"

namespace internal::server {
namespace {

using namespace ::internal::server::testing;

TEST(ServerDispatch, LocalOnlyMethodsRefuseRemoteCallers) {
  struct Case {
    std::string transport;
    bool reaches;
  };
  for (const Case& c : std::vector<Case>{{"unix", true},
                                         {"named_pipe", true},
                                         {"tcp", false},
                                         {"tailscale", false},
                                         {"pairing", false},
                                         {"carrier_pigeon", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.transport);
    ServerRig rig;
    auto stop = std::make_shared<sst::FakeStopController>();
    rig.srv->SetStopController(stop);
    auto out = rig.call(c.transport, "server.stop", R"({"if_idle":true})");
    if (c.reaches) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out->Encode(), "{}");
      EXPECT_EQ(stop->calls.load(), 1);
      EXPECT_TRUE(stop->lastIfIdle.load());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), R"(method "server.stop" requires the local Unix socket)");
      EXPECT_NE(base::As<netapi::LocalMethodError>(out.error()), nullptr);
      EXPECT_EQ(stop->calls.load(), 0);
      // config_reload is refused the same way and loads nothing.
      int loads = rig.parts.loader->loads.load();
      auto reload = rig.call(c.transport, "server.config_reload");
      ASSERT_FALSE(reload);
      EXPECT_EQ(rig.parts.loader->loads.load(), loads);
    }
  }
}

TEST(ServerDispatch, TheOrderedAndLocalSetsAreThePartsLists) {
  const std::set<std::string> ordered = {
      "block.close", "block.event", "session.transfer_window", "focus_history.reverse", "session.new_layer",
      "session.new_split", "session.own_block", "session.move_block", "session.new_window", "session.zoom_block",
      "session.close_layer", "session.float_block", "session.focus_block", "session.move_window",
      "session.swap_blocks", "session.detach_block", "session.disown_block", "session.close_window",
      "session.focus_window", "session.focus_direction", "session.focus_next_pane", "session.set_layer_state",
      "session.focus_next_window", "session.focus_previous_pane", "session.focus_previous_window", "client.key",
      "client.action", "client.undo_close"};
  const std::set<std::string> local = {
      "server.tailscale.enable", "server.tailscale.disable", "server.tailscale.logout", "server.tailscale.login",
      "server.tailscale.rename", "server.pairing.open",     "server.pairing.close",    "server.pairing.confirm",
      "server.pairing.reject",   "server.pairing.remove",   "server.config_reload",    "server.stop",
      "server.apple.grant_file_access", "server.apple.privacy_status"};
  ServerRig rig;
  std::set<std::string> names;
  for (const auto& d : rig.srv->Router().MethodDesc()) names.insert(d.Method);
  for (const auto& d : fixedStreamMethodDescs()) names.insert(d.Method);
  names.insert("block.method");
  names.insert("test.fake.write");
  // A transport may run these on the thread that read them: each must
  // answer from memory, and none may be ordered.
  const std::set<std::string> quick = {"server.status", "server.version", "server.whoami", "session.list"};
  std::set<std::string> gotOrdered, gotLocal, gotQuick;
  for (const auto& n : names) {
    if (rig.srv->OrderedMethod(n)) gotOrdered.insert(n);
    if (rig.srv->localMethod(n)) gotLocal.insert(n);
    if (rig.srv->QuickMethod(n)) gotQuick.insert(n);
  }
  EXPECT_EQ(gotQuick, quick);
  for (const auto& n : quick) EXPECT_FALSE(rig.srv->OrderedMethod(n)) << n;
  // Every name of the list that the session API offers is ordered, and
  // nothing else is.
  std::set<std::string> wantOrdered;
  for (const auto& n : ordered) {
    if (names.contains(n)) wantOrdered.insert(n);
  }
  EXPECT_GE(wantOrdered.size(), 7u);
  EXPECT_EQ(gotOrdered, wantOrdered);
  EXPECT_EQ(gotLocal, local);
  EXPECT_TRUE(rig.srv->OrderedMethod("client.key"));
  EXPECT_FALSE(rig.srv->OrderedMethod("block.method"));
  EXPECT_FALSE(rig.srv->OrderedMethod("session.view"));
  for (const auto& d : fixedStreamMethodDescs()) {
    EXPECT_FALSE(d.Local) << d.Method;
    EXPECT_NE(d.Input, nullptr) << d.Method;
    EXPECT_NE(d.Output, nullptr) << d.Method;
  }
}

// Schemas are made at their first read, so a record the generator cannot
// describe, or a schema that does not resolve, shows here rather than at a
// client's first description.
TEST(ServerDispatch, EveryRegisteredSchemaIsMadeAndResolves) {
  ServerRig rig;
  std::vector<netapi::MethodDesc> all = rig.srv->Router().MethodDesc();
  for (const auto& d : fixedStreamMethodDescs()) all.push_back(d);
  ASSERT_GE(all.size(), 60u);
  for (const auto& d : all) {
    for (const netapi::LazySchema* s : {&d.Input, &d.Output}) {
      if (*s == nullptr) continue;
      auto resolved = ::internal::jsonschema::Resolve(**s);
      EXPECT_TRUE(resolved.has_value()) << d.Method << ": " << resolved.error().message();
    }
  }
}

TEST(ServerDispatch, ConcurrentFirstCallsSeeOneSet) {
  ServerRig rig;
  std::vector<std::thread> callers;
  std::atomic<int> ordered{0}, local{0};
  for (int i = 0; i < 16; i++) {
    callers.emplace_back([&, i] {
      if (i % 2) {
        ordered += rig.srv->OrderedMethod("block.close") && !rig.srv->OrderedMethod("block.method");
      } else {
        auto out = rig.call("tcp", "server.stop");
        local += !out && base::As<netapi::LocalMethodError>(out.error()) != nullptr;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ordered.load(), 8);
  EXPECT_EQ(local.load(), 8);
}

TEST(ServerDispatch, CreatorNamedMethodsReachTheBlock) {
  ServerRig rig;
  SessionPtr s = rig.session();
  ASSERT_TRUE(s);
  BlockID b = rig.block(s);
  BlockID foreign = rig.block(s, "test.other");
  const std::string ids = rigIDs(s, b);
  struct Case {
    std::string method, args, want;
  };
  std::vector<Case> cases = {
      {"test.fake.write", "{" + ids + R"(,"args":{"data":"abc"}})", R"({"written":3,"total":3})"},
      // The caller's own method member is dropped.
      {"test.fake.write", R"({"method":"close",)" + ids + R"(,"args":{"data":"ab","repeat":2}})",
       R"({"written":4,"total":7})"},
      {"block.method", "{" + ids + R"(,"method":"write","args":{"data":"x"}})", R"({"written":1,"total":8})"},
      {"nobody.write", "{" + ids + "}", R"(error: netapi: no handler for method "nobody.write")"},
      {".write", "{" + ids + "}", R"(error: netapi: no handler for method ".write")"},
      {"test.fake.", "{" + ids + "}", R"(error: netapi: no handler for method "test.fake.")"},
      {"write", "{" + ids + "}", R"(error: netapi: no handler for method "write")"},
      {"test.fake.write", "[1]", "error: decoding block method body: expected object"},
      {"test.fake.write", "{" + rigIDs(s, foreign) + R"(,"data":"x"})",
       "error: test.fake.write is for test.fake blocks, but block " + foreign.String() + " is a test.other block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    EXPECT_EQ(rig.text("tcp", c.method, c.args), c.want);
  }
  auto notObject = rig.call("unix", "test.fake.write", R"("text")");
  ASSERT_FALSE(notObject);
  EXPECT_TRUE(base::Is(notObject.error(), netapi::ErrInvalidRequest));
  EXPECT_EQ(rig.target.total.load(), 8);  // nothing else ran
  auto mismatch = rig.call("unix", "test.fake.write", "{" + rigIDs(s, foreign) + "}");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(base::CodeOf(mismatch.error()), "conflict");
}

TEST(ServerDispatch, RequestNames) {
  ServerRig rig;
  SessionPtr s = rig.session();
  ASSERT_TRUE(s);
  BlockID b = rig.block(s);
  struct Case {
    std::string method, args, want;
  };
  std::vector<Case> cases = {
      {"session.new_window", "{}", "session.new_window"},
      {"block.method", "{" + rigIDs(s, b) + R"(,"method":"write"})", "test.fake.write"},
      {"block.method", R"({"session_id":")" + apitypes::NewSessionID().String() + R"(","block_id":")" +
                           b.String() + R"(","method":"write"})",
       "block.method"},
      {"block.method", R"({"session_id":")" + s->ID().String() + R"(","block_id":")" +
                           apitypes::NewBlockID().String() + R"(","method":"write"})",
       "block.method"},
      {"block.method", "not json", "block.method"},
  };
  for (const Case& c : cases) EXPECT_EQ(rig.srv->RequestName(c.method, c.args), c.want) << c.args;
  EXPECT_EQ(&rig.srv->ControlHistory(), &rig.srv->ControlHistory());
}

TEST(ServerDispatch, HandlerErrorsPassThroughUnchanged) {
  ServerRig rig;
  const base::Error mine = base::WithCode(base::New("mine"), "conflict", 409);
  rig.srv->Router().HandleFunc("test.fails", [&](const base::Context&, const netapi::Request&)
                                                 -> base::Result<netapi::Output> { return base::Unexpected(mine); });
  auto out = rig.call("tcp", "test.fails");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), mine);
}

}  // namespace
}  // namespace internal::server
