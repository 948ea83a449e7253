/*
 * Runs both clients against a live test block server that hosts an echo creator. The first test
 * makes calls and reads events over one control connection, then ends it with the closing
 * handshake. The other two end it with CloseNow and by a drop on the server's side. In each case
 * the tests look at what the end leaves behind in Done, in Status and in the error a later read or
 * call gives.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "sdk/blockserver/apiclient/apiclient.h"
#include "sdk/blockserver/blockservertest/blockservertest.h"

namespace sdk::blockserver::apiclient {
namespace {

namespace bst = ::sdk::blockserver::blockservertest;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so no connection count or queued event carries
// over. Members are destroyed in reverse order, so client goes before srv.
struct LiveServer : ::testing::Test {
  void SetUp() override {
    srv = std::make_unique<bst::Server>(bst::Options{.Creators = {{std::string(bst::kEchoCreator), bst::EchoCreator()}}});
    auto c = NewConfig(srv->BaseURL(), srv->HTTP());
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
  }
  // Limits the wait to 10 seconds, so an event that does not arrive fails the test instead of
  // hanging it.
  base::Result<bt::Event> read(ControlClient& c) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto ev = c.ReadEvent(ctx);
    cancel();
    return ev;
  }
  std::unique_ptr<bst::Server> srv;
  std::shared_ptr<Client> client;
  base::Context ctx;
};

TEST_F(LiveServer, ControlClientCallsAndReadsEvents) {
  auto control = client->Control(ctx);
  ASSERT_TRUE(control) << control.error().message();
  auto& c = **control;
  EXPECT_FALSE(c.Status());
  auto id = c.Create(ctx, {.Flavor = std::string(bst::kEchoFlavor)});
  ASSERT_TRUE(id) << id.error().message();
  // The echo block answers its close method and also sends a close action, which the next read
  // takes from the same connection.
  ASSERT_TRUE(c.Method(ctx, {.BlockID = *id, .Method = "close"}));
  auto ev = read(c);
  ASSERT_TRUE(ev) << ev.error().message();
  const auto* a = std::get_if<bt::Action>(&*ev);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->BlockID, *id);
  ASSERT_TRUE(a->Action.Action);
  EXPECT_TRUE(std::holds_alternative<::sdk::block::action::CloseAction>(*a->Action.Action));

  // A bad envelope is the reader's error, and the next one reads.
  srv->SendRawEvent(R"({"type":"block_event","payload":"x"})");
  // Both events are sent before the first read. The raw one has a readable envelope but a string
  // as payload, so the error names block_event, and the Closed behind it must still arrive.
  srv->SendEvent(bt::Closed{*id});
  auto bad = read(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("decoding block_event event payload: ", 0), 0u) << bad.error().message();
  auto closed = read(c);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(std::get<bt::Closed>(*closed).BlockID, *id);

  // An unknown method is the block server's answer, unchanged.
  auto missing = c.InvokeRaw(ctx, "block.nothing", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::CodeOf(missing.error()), "method_not_found");

  EXPECT_FALSE(c.CloseControl(1000, "done"));
  // Status holds nothing while the connection is open, so the test waits for Done before reading
  // it.
  ASSERT_TRUE(c.Done().WaitFor(10s));
  auto st = c.Status();
  ASSERT_TRUE(st);
  // Our own close is recorded as a cancellation, and later calls give it.
  EXPECT_TRUE(base::Is(st->Err, base::ErrCanceled)) << st->Err.message();
  auto after = c.CreatorList(ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), base::ErrCanceled)) << after.error().message();
  EXPECT_TRUE(srv->WaitOpenConnections(0));
}

TEST_F(LiveServer, CloseNowDropsTheConnection) {
  auto control = client->Control(ctx);
  ASSERT_TRUE(control);
  // Waits until the server counts the connection; otherwise the later wait for 0 could pass before
  // it was ever counted.
  ASSERT_TRUE(srv->WaitOpenConnections(1));
  (*control)->CloseNow();
  // There is no wait here: Done must be closed and Status set by the time CloseNow returns.
  EXPECT_TRUE((*control)->Done().IsClosed());
  ASSERT_TRUE((*control)->Status());
  auto ev = read(**control);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(srv->WaitOpenConnections(0));
}

TEST_F(LiveServer, ADroppedConnectionEndsTheReader) {
  auto control = client->Control(ctx);
  ASSERT_TRUE(control);
  ASSERT_TRUE(srv->WaitOpenConnections(1));
  // The server ends the connection this time, so the reader gets ErrControlClosed and not the
  // cancellation that the client's own close records.
  srv->DropConnections();
  auto ev = read(**control);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(base::Is(ev.error(), ErrControlClosed)) << ev.error().message();
  EXPECT_TRUE((*control)->Done().WaitFor(10s));
  auto st = (*control)->Status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(base::Is(st->Err, ErrControlClosed)) << st->Err.message();
}

}  // namespace
}  // namespace sdk::blockserver::apiclient
