// The configuration script's invoker: its refusals, calls through the client
// in scope, relays to other servers.
#include "internal/script/script.h"
#include "internal/server/requests/invoker.h"
#include "internal/server/core/server_fixture.h"

namespace internal::server {
namespace {

using namespace ::internal::server::testing;

// A server whose relay functions only record their arguments, plus one connected client whose
// stream can be put in scope.
struct invokerRig {
  struct relayed {
    std::string server, id, method, args;
    bool deferred = false;
  };
  std::vector<relayed> relays;
  // Both lambdas capture this, so the rig must stay at one address. The relays vector is declared
  // before the server, so it exists before the lambdas are installed and outlives the server on
  // destruction.
  ServerRig rig{{}, [this](serverDeps& d) {
                  d.relay.relay = [this](const StreamPtr&, const base::Context&, std::string_view name,
                                         std::string_view id, std::string_view method, std::string_view args)
                      -> base::Result<std::optional<std::string>> {
                    relays.push_back({std::string(name), std::string(id), std::string(method), std::string(args)});
                    return std::optional<std::string>("\"relayed\"");
                  };
                  d.relay.startRelay = [this](const StreamPtr&, const base::Context&, std::string_view name,
                                              std::string_view id, std::string_view method, std::string_view args)
                      -> base::Result<replyQueue> {
                    relays.push_back(
                        {std::string(name), std::string(id), std::string(method), std::string(args), true});
                    // Handed back with no answer in it; the tests check only that a queue is
                    // returned.
                    return replyQueue(1);
                  };
                }};
  sst::FakeControlConn conn;
  StreamPtr stream;

  invokerRig() {
    apitypes::ControlHello h;
    h.Type = "hello";
    // Taken from the server itself, so the greeting matches whatever revision the server currently
    // has.
    h.APIRevision = rig.srv->currentRevision();
    auto c = rig.srv->ConnectStream(conn.closeFunc(), rigPrincipal("unix"), h);
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed connection is
    // only recorded and stream stays null.
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) stream = c->Stream();
    rig.srv->Router().HandleFunc("test.nothing", [](const base::Context&, const netapi::Request&)
                                                     -> base::Result<netapi::Output> { return netapi::Output(); });
  }
  // The two flags are independent, which allows a target server without a client in scope, a case
  // the refusals must cover.
  base::Context scope(bool withStream, bool withTarget) {
    base::Context ctx = rigCaller("unix");
    if (withStream) ctx = WithStream(ctx, stream);
    if (withTarget) ctx = ::internal::script::WithServer(ctx, {.Name = "laptop", .ID = "srv-2"});
    return ctx;
  }
};

TEST(ConfigScriptInvoker, RefusalsComeFirstWhateverServerIsAddressed) {
  invokerRig f;
  // This is the invoker the server built for its own loader, so the test also covers the passing
  // of the relay functions from the server's dependencies to it.
  configScriptInvoker& inv = *f.rig.parts.loader->invoker;
  struct Case {
    std::string method;
    bool stream, target;
    std::string err;  // empty: served
  };
  const std::string setScript =
      "the configuration file cannot call client.set_script: a key handler cannot replace the script of the client "
      "whose key it is handling";
  const std::string reload =
      "the configuration file cannot call server.config_reload: a key handler cannot reload the file it is running "
      "from";
  // The rows without a stream show the order of checks: client.set_script still gets its own
  // message, while session.list gets the one about the missing client, even when a target server
  // is named.
  std::vector<Case> cases = {
      {"client.set_script", true, false, setScript},
      {"client.set_script", true, true, setScript},
      {"client.set_script", false, false, setScript},
      {"server.config_reload", true, true, reload},
      {"server.config_reload", false, false, reload},
      {"session.list", false, false, "the configuration file cannot call session.list here: there is no client in scope"},
      {"session.list", false, true, "the configuration file cannot call session.list here: there is no client in scope"},
      {"session.list", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto got = inv.InvokeRaw(f.scope(c.stream, c.target), c.method, "{}");
    // Both entry points share the refusals, so each refused row must produce the same text from
    // both.
    auto deferred = inv.InvokeDeferred(f.scope(c.stream, c.target), c.method, "{}");
    // The deferred result is not examined for the served row: with no target in scope it is
    // refused for a reason of its own, which the next test checks.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_TRUE((*got)->starts_with("{")) << **got;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      ASSERT_FALSE(deferred);
      EXPECT_EQ(deferred.error().message(), c.err);
    }
  }
  // Several refused rows name a target, so an empty list proves that refusal happens before
  // anything is relayed.
  EXPECT_TRUE(f.relays.empty());
}

TEST(ConfigScriptInvoker, CallsRunAsTheClientsOwnOrGoToTheTarget) {
  invokerRig f;
  configScriptInvoker& inv = *f.rig.parts.loader->invoker;
  // No result value gives no bytes, not null.
  auto nothing = inv.InvokeRaw(f.scope(true, false), "test.nothing", "");
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());
  auto status = inv.InvokeRaw(f.scope(true, false), "server.status", "");
  ASSERT_TRUE(status && status->has_value());
  EXPECT_NE((*status)->find("\"session_count\":0"), std::string::npos) << **status;
  auto missing = inv.InvokeRaw(f.scope(true, false), "nobody.method", "");
  ASSERT_FALSE(missing);
  // The error from the handler comes through with its type intact, so callers can still recognise
  // an unknown method.
  EXPECT_NE(base::As<netapi::MethodNotFoundError>(missing.error()), nullptr);

  auto deferredHere = inv.InvokeDeferred(f.scope(true, false), "session.list", "{}");
  ASSERT_FALSE(deferredHere);
  EXPECT_EQ(deferredHere.error().message(), "cannot defer session.list: it is not a call to another server");

  // The server can answer session.list itself, yet with a target in scope the text must come from
  // the relay stub, quotes included.
  auto relayed = inv.InvokeRaw(f.scope(true, true), "session.list", R"({"x":1})");
  ASSERT_TRUE(relayed && relayed->has_value());
  EXPECT_EQ(**relayed, "\"relayed\"");
  EXPECT_TRUE(inv.InvokeDeferred(f.scope(true, true), "session.create", "{}"));
  // Only the two calls with a target left a record; those served locally and the refused deferral
  // did not. The entries are in call order, so index 0 is the waiting call and index 1 the
  // deferred one.
  ASSERT_EQ(f.relays.size(), 2u);
  EXPECT_EQ(f.relays[0].server, "laptop");
  EXPECT_EQ(f.relays[0].id, "srv-2");
  EXPECT_EQ(f.relays[0].args, R"({"x":1})");
  EXPECT_FALSE(f.relays[0].deferred);
  EXPECT_EQ(f.relays[1].method, "session.create");
  EXPECT_TRUE(f.relays[1].deferred);
}

}  // namespace
}  // namespace internal::server
