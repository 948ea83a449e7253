/*
 * Checks how a run's calls reach their targets: client actions performed in order, other servers
 * opened once and closed together, an action handed to a server, and session calls that keep an
 * event source in step. The fakes record what arrived and when, so the tests can check order as
 * well as results. Errors are compared by their full text where people read it, and by type or
 * identity where code branches on it.
 */
#include "internal/script/exec/calls.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/script/script.h"

namespace internal::script::exec {
namespace {

using ::sdk::apitypes::ClientAction;

// Records an action before deciding whether to fail, so the failed one is in performed too.
class recordingClient final : public Client {
 public:
  // failAt counts from 0. The default of -1 never matches, because the index compared with it is
  // at least 0.
  explicit recordingClient(int failAt = -1) : failAt_(failAt) {}
  ::sdk::apitypes::ClientID ID() override { return {}; }
  base::Error Perform(const base::Context&, const ClientAction& a) override {
    performed.push_back(a.Action);
    // The name is already pushed, so size minus 1 is this call's index: with failAt 1 the second
    // call fails and performed holds two names.
    if (static_cast<int>(performed.size()) - 1 == failAt_) return base::New("window is gone");
    return {};
  }
  std::vector<std::string> performed;

 private:
  int failAt_;
};

TEST(RunCallsTest, PerformClientActions) {
  std::vector<ClientAction> three = {{.Action = "focus"}, {.Action = "open_url"}, {.Action = "notify"}};
  recordingClient ok;
  EXPECT_FALSE(PerformClientActions(base::Background(), &ok, "deploy", three));
  EXPECT_EQ(ok.performed, (std::vector<std::string>{"focus", "open_url", "notify"}));

  recordingClient failing(1);
  // Index counts from 0 and the message from 1, so the same failure is Index 1 and "action 2 of
  // 3".
  base::Error err = PerformClientActions(base::Background(), &failing, "deploy", three);
  EXPECT_EQ(err.message(), "deploy ran, but client action 2 of 3, open_url, failed: window is gone");
  const auto* ce = base::As<ClientActionError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Index, 1);
  EXPECT_EQ(failing.performed.size(), 2u);  // the third is not performed

  // A null client fails at the first action, under an error that still matches ErrNoClient. With
  // no actions to perform, the missing client does not matter.
  base::Error none = PerformClientActions(base::Background(), nullptr, "deploy", three);
  EXPECT_EQ(none.message(), "deploy ran, but client action 1 of 3, focus, failed: no client in scope");
  EXPECT_TRUE(base::Is(none, ErrNoClient));
  EXPECT_FALSE(PerformClientActions(base::Background(), nullptr, "deploy", {}));
}

TEST(RunCallsTest, UnknownAction) {
  UnknownActionError e("dpeloy", {"deploy", "build"});
  EXPECT_EQ(e.message(), "script defines no action named \"dpeloy\"");
}

// closes points into the directory that made this server, so the directory must outlive it. A
// close counts even when it reports closeErr.
struct fakeServer final : InvokeCloser {
  std::string id;
  int* closes;
  base::Error closeErr;
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view method, std::string_view) override {
    // The reply is a JSON string of ID and method, which shows which connection answered.
    return "\"" + id + ":" + std::string(method) + "\"";
  }
  base::Error Close() override {
    ++*closes;
    return closeErr;
  }
};

struct fakeDirectory final : ServerDirectory {
  int opens = 0, closes = 0;
  base::Result<std::shared_ptr<InvokeCloser>> OpenServer(const base::Context&, std::string_view id) override {
    // Counted before the outcome is known, so a refused open counts as well.
    ++opens;
    if (id == "down") return base::Unexpected(base::New("connection refused"));
    auto s = std::make_shared<fakeServer>();
    s->id = std::string(id);
    s->closes = &closes;
    if (id == "bad-close") s->closeErr = base::New("close failed");
    return s;
  }
  base::Result<std::string> ResolveServer(const base::Context&, std::string_view name) override {
    return std::string(name);
  }
  base::Result<std::vector<std::string>> ServerNames(const base::Context&) override {
    return std::vector<std::string>{};
  }
};

TEST(RunCallsTest, ServersOpenOnceAndCloseOnce) {
  auto dir = std::make_shared<fakeDirectory>();
  serverSet servers(dir);
  auto a = servers.invoker(base::Background(), "laptop");
  auto b = servers.invoker(base::Background(), "laptop");
  ASSERT_TRUE(a && b);
  // Both lookups give the same connection object, and the directory was asked once.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(dir->opens, 1);
  EXPECT_EQ(*(*a)->InvokeRaw(base::Background(), "session.list", ""), "\"laptop:session.list\"");
  auto down = servers.invoker(base::Background(), "down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "connection refused");
  ASSERT_TRUE(servers.invoker(base::Background(), "bad-close"));
  // One failing close does not keep the other from closing: "laptop" and "bad-close" make two,
  // while "down" never opened and has nothing to close.
  EXPECT_EQ(servers.close().message(), "close failed");
  EXPECT_EQ(dir->closes, 2);
  // Once closed, the set refuses even a server it had open. A second close reports no error and
  // closes nothing again, so the count stays at 2.
  auto late = servers.invoker(base::Background(), "laptop");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the script has been closed");
  EXPECT_FALSE(servers.close());
  EXPECT_EQ(dir->closes, 2);

  serverSet none(nullptr);
  EXPECT_EQ(none.invoker(base::Background(), "srv-2").error().message(),
            "no server with ID \"srv-2\": the script has no other servers");
}

// Keeps the last method and arguments it was called with and answers with whatever reply the test
// has set.
struct actionServer final : ::sdk::apiclient::Invoker {
  std::string method, args, reply;
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view m, std::string_view a) override {
    method = std::string(m);
    args = std::string(a);
    return reply;
  }
};

TEST(RunCallsTest, TheInvokeFallback) {
  actionServer server;
  server.reply = R"({"result":{"n":1},"client_actions":[{"action":"focus"},{"action":"open_url","args":{"u":1}}]})";
  recordingClient client;
  fallbackCall call{.origin = "palette"};
  auto r = invokeOnServer(base::Background(), server, &client, call, "deploy", R"({"env":"prod"})");
  ASSERT_TRUE(r) << r.error().message();
  // The caller gets the inner "result" as its JSON text, not the envelope around it. The
  // "client_actions" beside it go to the client.
  EXPECT_EQ(*r, R"({"n":1})");
  EXPECT_EQ(server.method, "client.action");
  // The arguments are embedded as a JSON object, not as a quoted string, and the call's unset
  // session and block do not appear at all.
  EXPECT_EQ(server.args, R"({"action":"deploy","args":{"env":"prod"},"origin":"palette"})");
  EXPECT_EQ(client.performed, (std::vector<std::string>{"focus", "open_url"}));

  // The second client action fails: the failure names it.
  recordingClient failing(1);
  auto f = invokeOnServer(base::Background(), server, &failing, call, "deploy", "");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "deploy ran, but client action 2 of 2, open_url, failed: window is gone");

  server.reply = "not json";
  auto bad = invokeOnServer(base::Background(), server, &client, call, "deploy", "");
  ASSERT_FALSE(bad);
  // Only the part that names the method is compared, so the decoder's own wording may change.
  EXPECT_NE(bad.error().message().find("decoding API method \"client.action\" response"), std::string::npos)
      << bad.error().message();
}

}  // namespace
}  // namespace internal::script::exec

namespace internal::script::exec {
namespace {

// RemoveSession tells whether the session was followed. The tests read followed directly, since
// Sessions answers with an empty list.
struct fakeSource final : EventSource {
  std::set<std::string> followed;
  void AddSession(::sdk::apitypes::SessionID id) override { followed.insert(id.String()); }
  bool AllSessions() override { return false; }
  base::Result<::sdk::apiclient::Event> Next(const base::Context&) override {
    return base::Unexpected(base::New("no events"));
  }
  bool RemoveSession(::sdk::apitypes::SessionID id) override { return followed.erase(id.String()) > 0; }
  std::vector<::sdk::apitypes::SessionID> Sessions() override { return {}; }
};

struct refusingServer final : ::sdk::apiclient::Invoker {
  bool refuse = false;
  std::vector<std::string> calls;
  // What the source followed when the server saw the call.
  std::vector<size_t> followedAtCall;
  fakeSource* source = nullptr;
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view m, std::string_view) override {
    calls.emplace_back(m);
    // Noted before the refusal, so the tests can tell whether the source was changed before or
    // after the server saw the call.
    followedAtCall.push_back(source ? source->followed.size() : 0);
    if (refuse) return base::Unexpected(base::New("session not found"));
    return std::string("{}");
  }
};

TEST(RunCallsTest, AttachAndDetachFollowTheSession) {
  fakeSource source;
  auto server = std::make_shared<refusingServer>();
  server->source = &source;
  int heard = 0;
  sessionInvoker inv(server, nullptr, [&](const base::Context&) -> base::Result<EventSource*> { return &source; },
                     [&] { heard++; });
  auto id = ::sdk::apitypes::NewSessionID();
  std::string args = R"({"session_id":")" + id.String() + R"("})";

  // A refused attach follows nothing.
  server->refuse = true;
  // Attach asks the server first and follows only on success, so a refusal leaves nothing to undo.
  EXPECT_FALSE(inv.InvokeRaw(base::Background(), "session.attach", args));
  EXPECT_TRUE(source.followed.empty());
  server->refuse = false;
  ASSERT_TRUE(inv.InvokeRaw(base::Background(), "session.attach", args));
  EXPECT_EQ(source.followed.count(id.String()), 1u);
  EXPECT_EQ(server->followedAtCall.back(), 0u);  // attached after the server's success
  // The refused attach and the successful one together made one callback.
  EXPECT_EQ(heard, 1);

  // A refused detach: let go before the call, followed again after it.
  server->refuse = true;
  // Detach works the other way round: the source had already let go when the server saw the call
  // (0 followed), and the refusal put the session back.
  EXPECT_FALSE(inv.InvokeRaw(base::Background(), "session.detach", args));
  EXPECT_EQ(server->followedAtCall.back(), 0u);
  EXPECT_EQ(source.followed.count(id.String()), 1u);
  server->refuse = false;
  ASSERT_TRUE(inv.InvokeRaw(base::Background(), "session.detach", args));
  EXPECT_TRUE(source.followed.empty());
  EXPECT_EQ(heard, 2);

  // Bad input goes to the server as it is, and follows nothing.
  ASSERT_TRUE(inv.InvokeRaw(base::Background(), "session.attach", "{}"));
  ASSERT_TRUE(inv.InvokeRaw(base::Background(), "session.attach", "nonsense"));
  EXPECT_TRUE(source.followed.empty());
  // Two attaches, two detaches and the two bad inputs: each one reached the server, refused or
  // not.
  EXPECT_EQ(server->calls.size(), 6u);

  // A call aimed at another server needs the run's other servers.
  auto ctx = WithServer(base::Background(), {.Name = "laptop", .ID = "srv-2"});
  auto other = inv.InvokeRaw(ctx, "session.list", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "no server with ID \"srv-2\": the script has no other servers");
}

TEST(RunCallsTest, CallsAimedAtAnotherServerGoToItsConnection) {
  auto dir = std::make_shared<fakeDirectory>();
  serverSet servers(dir);
  auto server = std::make_shared<refusingServer>();
  sessionInvoker inv(server, &servers, nullptr, nullptr);
  auto ctx = WithServer(base::Background(), {.Name = "laptop", .ID = "srv-2"});
  EXPECT_EQ(*inv.InvokeRaw(ctx, "session.list", ""), "\"srv-2:session.list\"");
  EXPECT_EQ(*inv.InvokeRaw(ctx, "session.view", ""), "\"srv-2:session.view\"");
  // Two calls to the same ID share one connection, and the run's own server sees neither of them.
  EXPECT_EQ(dir->opens, 1);
  EXPECT_TRUE(server->calls.empty());
  // Without an event source attach is only the call.
  auto id = ::sdk::apitypes::NewSessionID();
  ASSERT_TRUE(inv.InvokeRaw(base::Background(), "session.attach", R"({"session_id":")" + id.String() + R"("})"));
  EXPECT_EQ(server->calls.size(), 1u);
  EXPECT_FALSE(servers.close());
}

}  // namespace
}  // namespace internal::script::exec
