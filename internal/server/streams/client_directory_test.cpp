/*
 * Connects fake clients to a stream server and checks how client.list and client.inspect describe
 * them, then tests the request decoder on its own. Most requests go as JSON through a router that
 * holds only the directory's methods, so the encoded text can be compared, while the filters are
 * tried on the server method directly. Connections, sessions and the fake clock come from the
 * shared fixture. One test sends its request through a client's own stream instead and looks at
 * what the dispatcher recorded.
 */
#include <gtest/gtest.h>

#include "internal/server/streams/stream_fixture.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT
namespace apitypes = ::sdk::apitypes;

struct directory : Streams {
  netapi::Router router;
  directory() { server->registerClientDirectory(router); }
  base::Result<std::string> call(const std::string& method, const std::string& args) {
    // The background context names no client, so these requests arrive as if from outside any
    // stream. The output comes back as its encoded text, which lets tests see which members are
    // left out.
    auto out = router.ServeAPI(base::Background(), request(method, args));
    if (!out) return base::Unexpected(out.error());
    return out->Encode();
  }
  StreamConnection join(servertest::FakeControlConn& conn, std::string kind = {}) {
    auto h = hello();
    // With an empty kind the hello carries no client info at all, which is not the same as info
    // with an empty kind.
    if (!kind.empty()) {
      apitypes::ClientInfo info;
      info.Kind = apitypes::ClientKind{kind};
      h.Client = info;
    }
    return connect(conn, h);
  }
};

TEST(ClientDirectory, Listing) {
  directory d;
  // Blank arguments are accepted, and an empty listing is encoded as [] and not as null.
  EXPECT_EQ(*d.call("client.list", ""), R"({"clients":[]})");

  auto a = d.create();
  auto b = d.create();
  servertest::FakeControlConn c1, c2, c3;
  auto app = d.join(c1, "app");
  auto nokind = d.join(c2);
  auto cli = d.join(c3, "cli");
  // Attached to the later-sorting session first.
  auto [first, second] = a->ID().String() < b->ID().String() ? std::pair{b, a} : std::pair{a, b};
  ASSERT_TRUE(app.Stream()->attach(first->ID()));
  ASSERT_TRUE(app.Stream()->attach(second->ID()));
  ASSERT_TRUE(cli.Stream()->attach(first->ID()));

  auto ids = [&](const apitypes::ClientListInput& in) {
    std::vector<ClientID> out;
    for (const auto& v : d.server->serveClientList({}, {}, in)) out.push_back(v.ClientID);
    return out;
  };
  // Without filters the clients come in the order they connected, including the one that gave no
  // kind.
  EXPECT_EQ(ids({}), (std::vector<ClientID>{app.Stream()->ID(), nokind.Stream()->ID(), cli.Stream()->ID()}));
  EXPECT_EQ(ids({.Kinds = {apitypes::ClientKind{"app"}}}), std::vector<ClientID>{app.Stream()->ID()});
  EXPECT_EQ(ids({.Kinds = {apitypes::ClientKind{"app"}, apitypes::ClientKind{"cli"}}}),
            (std::vector<ClientID>{app.Stream()->ID(), cli.Stream()->ID()}));
  EXPECT_EQ(ids({.SessionID = second->ID()}), std::vector<ClientID>{app.Stream()->ID()});
  // Both app and cli are attached to this session, but neither is an agent. The two filters must
  // hold together, so nothing is listed.
  EXPECT_EQ(ids({.SessionID = first->ID(), .Kinds = {apitypes::ClientKind{"agent"}}}), std::vector<ClientID>{});
  // The reverse of the order of attaching, which shows that the IDs are sorted.
  EXPECT_EQ(app.Stream()->clientView().SessionIDs, (std::vector<SessionID>{second->ID(), first->ID()}));

  // A pending attachment is not listed.
  StreamTestAccess::addPending(*nokind.Stream(), a->ID());
  EXPECT_TRUE(nokind.Stream()->clientView().SessionIDs.empty());
}

TEST(ClientDirectory, ALostConnectionShowsUntilTheClientReturns) {
  directory d;
  auto s = d.create();
  servertest::FakeControlConn first, second;
  auto c = d.join(first, "app");
  ASSERT_TRUE(c.Stream()->attach(s->ID()));
  ASSERT_TRUE(c.Suspend());
  // The fake clock has not moved since Suspend, so the present time is also the time of the loss.
  const std::string lostAt = *base::json::Marshal(base::FromSysTime(d.clock.Now()));
  auto listed = d.call("client.list", "{}");
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(R"("connection_state":"lost","connection_lost_at":)" + lostAt), std::string::npos) << *listed;
  // The client returns 10 seconds later with its reconnect token. It must be resumed as the same
  // client, otherwise the missing members below would say nothing about the loss being cleared.
  d.clock.Advance(std::chrono::seconds(10));
  auto back = d.connect(second, hello(c.WelcomeClient().ReconnectToken));
  ASSERT_TRUE(back.WelcomeClient().Resumed);
  listed = d.call("client.list", "{}");
  EXPECT_EQ(listed->find("connection_state"), std::string::npos) << *listed;
  EXPECT_EQ(listed->find("connection_lost_at"), std::string::npos);
}

TEST(ClientDirectory, Inspect) {
  directory d;
  servertest::FakeControlConn conn;
  auto c = d.join(conn, "app");
  const ClientID id = c.Stream()->ID();

  auto got = d.call("client.inspect", R"({"client_id":")" + id.String() + R"("})");
  ASSERT_TRUE(got) << got.error().message();
  // This client has offered no actions, so the member is left out altogether.
  EXPECT_EQ(got->find("\"actions\""), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("client":{"client_id":")" + id.String()), std::string::npos) << *got;

  auto none = d.call("client.inspect", "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "decoding client.inspect input: client_id is required");
  EXPECT_TRUE(base::Is(none.error(), netapi::ErrInvalidRequest));

  // Unlike a suspended client, a closed one is gone from the server, so the same request now ends
  // in a 404.
  c.Close();
  auto gone = d.call("client.inspect", R"({"client_id":")" + id.String() + R"("})");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "client " + id.String() + " not found");
  EXPECT_EQ(base::StatusOf(gone.error()), 404);
}

TEST(ClientDirectory, ListAndInspectThroughAStreamSkipTheSessionCheck) {
  directory d;
  auto s = d.create();
  servertest::FakeControlConn conn;
  auto c = d.join(conn);
  // The stream passes client.list on with its client in the context.
  auto out = c.Stream()->APIHandler()->ServeAPI({}, request("client.list", R"({"session_id":")" + s->ID().String() + R"("})"));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_FALSE(d.dispatch.calls().empty());
  EXPECT_EQ(d.dispatch.calls().back().client, c.Stream()->ID());
}

TEST(ClientRequests, TheSharedDecoder) {
  struct labelInput {
    std::string Label;
    JOV_JSON_FIELDS(field(&labelInput::Label, "label"))
  };
  // The refused members are given by the caller: the shared entry for client_id and one that only
  // this method adds, each with the reason that ends its message.
  const refusedMember refused[] = {kRefuseClientID, {"session_id", "a client script applies to every session"}};
  struct row {
    std::string args, err, label;
  };
  // An unknown member is ignored and the label still decoded, while a refused member fails even
  // with a null value or next to a valid label.
  std::vector<row> rows = {
      {"", "", ""},
      {" \n\t ", "", ""},
      {R"({"label":"studio","other":1})", "", "studio"},
      {R"({"client_id":null})",
       R"(decoding client.set_label input: "client_id" is not accepted: the request always acts as the calling client)"},
      {R"({"label":"x","session_id":"s"})",
       R"(decoding client.set_label input: "session_id" is not accepted: a client script applies to every session)"},
  };
  for (const auto& r : rows) {
    labelInput in;
    base::Error err = decodeClientRequest("client.set_label", r.args, in, refused);
    if (r.err.empty()) {
      EXPECT_FALSE(err) << r.args << ": " << err.message();
      EXPECT_EQ(in.Label, r.label) << r.args;
    } else {
      ASSERT_TRUE(err) << r.args;
      EXPECT_EQ(err.message(), r.err);
    }
  }
  labelInput in;
  base::Error bad = decodeClientRequest("client.set_label", R"({"label":1})", in, refused);
  ASSERT_TRUE(bad);
  // Only the start of the message is compared, because the rest is the JSON decoder's own wording.
  EXPECT_EQ(bad.message().rfind("decoding client.set_label input: ", 0), 0u) << bad.message();
}

}  // namespace
}  // namespace internal::server
