/*
 * Checks how a block's owner, last owner and the client list combine into a state, how a listing
 * is written as JSON, and which server errors a listing skips, passes on or replaces. The first
 * tests call listing directly on records built by two small helpers. The others run the real API
 * calls over a fake invoker whose table of answers is changed between steps, so a step inherits
 * the answers it does not replace and their order matters.
 */
#include "internal/cli/tunnel/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apitypes/control.h"

namespace internal::cli::tunnel {
namespace {

namespace api = ::sdk::apitypes;

// A connected client is given an empty state rather than a word for it, so the tests also hold
// listing to treating an empty state as connected.
api::SessionClient client(api::ClientID id, std::string label, bool lostConn) {
  api::SessionClient c;
  c.ClientID = id;
  c.Info.Label = std::move(label);
  c.ConnectionState = lostConn ? "lost" : "";
  return c;
}

// Pass a zero owner for a block that nobody holds; listing then falls back to the last owner in
// the info record.
api::SessionBlockInfo block(api::BlockID id, api::ClientID owner) {
  api::SessionBlockInfo b;
  b.BlockID = id;
  b.CreatorName = "com.brindlewharf.tunnel";
  b.Owner = owner;
  return b;
}

// Runs the state rules as a table. The dial info is the same in each row except for LastOwner, so
// the direction and both addresses must come out the same whatever the state.
TEST(ListingTest, States) {
  const api::ClientID owner = api::NewClientID(), other = api::NewClientID(), missing = api::NewClientID();
  const api::BlockID id = api::NewBlockID();
  blocks::tunnel::Info dial{.Flavor = "dial", .Target = "localhost:80", .ClientAddress = "127.0.0.1:8080"};
  struct row {
    std::string name;
    ClientIndex clients;
    api::ClientID owner, lastOwner;
    std::string state;
    api::ClientID client;
    std::string label;
  };
  // The last three rows are all orphaned for different reasons: the last owner is no longer in the
  // session, there never was one, or it is connected but let the block go. In the last case the
  // label "desk" stays while the client is zero. In the "gone" row an unrelated client is present,
  // which must not lend its label.
  const std::vector<row> rows = {
      {"owner connected", {{owner, client(owner, "laptop", false)}}, owner, owner, "active", owner, "laptop"},
      {"owner's connection lost", {{owner, client(owner, "laptop", true)}}, owner, owner, "away", owner, "laptop"},
      {"owner not among the clients", {}, owner, owner, "away", owner, ""},
      {"no owner, last owner lost", {{other, client(other, "desk", true)}}, {}, other, "away", other, "desk"},
      {"no owner, last owner gone", {{owner, client(owner, "laptop", false)}}, {}, missing, "orphaned", {}, ""},
      {"no owner, never owned", {}, {}, {}, "orphaned", {}, ""},
      {"no owner, last owner connected", {{other, client(other, "desk", false)}}, {}, other, "orphaned", {}, "desk"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    blocks::tunnel::Info info = dial;
    info.LastOwner = r.lastOwner;
    const Listing l = listing(r.clients, block(id, r.owner), info);
    EXPECT_EQ(l.State, r.state);
    EXPECT_EQ(l.Client, r.client);
    EXPECT_EQ(l.ClientLabel, r.label);
    // Ownership follows the block's own record, not the info's LastOwner: the fourth row has a
    // last owner and is still not owned.
    EXPECT_EQ(l.owned, !r.owner.IsZero());
    EXPECT_EQ(l.lastOwner, r.lastOwner);
    EXPECT_EQ(l.BlockID, id);
    EXPECT_EQ(l.Direction, Local);
    EXPECT_EQ(l.Listen, "127.0.0.1:8080");
    EXPECT_EQ(l.Connect, "localhost:80");
  }
}

// Pins the exact JSON text, so renaming, reordering or adding a written field breaks this test.
// The IDs are fixed for that reason, where the other tests make up new ones.
TEST(ListingTest, RemoteJSON) {
  const api::ClientID owner = *api::ParseClientID("client:01930000-0000-7000-8000-000000000001");
  const api::BlockID id = *api::ParseBlockID("block:01930000-0000-7000-8000-000000000002");
  const ClientIndex clients = {{owner, client(owner, "laptop", false)}};
  blocks::tunnel::Info info{.Flavor = "listen",
                            .Address = "/srv/in.sock",
                            .RequestedPath = "~/in.sock",
                            .SSHAgent = false,
                            .ClientTarget = "web:80",
                            .LastOwner = owner,
                            .Connections = 3};
  // For a listen block, Address becomes "listen" and ClientTarget becomes "connect". RequestedPath
  // reaches the listing but must not appear in the JSON.
  Listing l = listing(clients, block(id, owner), info);
  l.SessionID = *api::ParseSessionID("session:01930000-0000-7000-8000-000000000003");
  EXPECT_EQ(l.requestedPath, "~/in.sock");
  EXPECT_EQ(*base::json::Marshal(l),
            R"({"session_id":"session:01930000-0000-7000-8000-000000000003",)"
            R"("block_id":"block:01930000-0000-7000-8000-000000000002","state":"active","direction":"remote",)"
            R"("client":"client:01930000-0000-7000-8000-000000000001","client_label":"laptop",)"
            R"("listen":"/srv/in.sock","connect":"web:80","connections":3})");

  // An orphan with nothing reported: only the members always written.
  Listing bare = listing({}, block(id, {}), blocks::tunnel::Info{.Flavor = "dial"});
  // listing leaves SessionID for its caller, so it has to be set here too. "connections" is still
  // written at 0, while the empty client, label and addresses are left out.
  bare.SessionID = l.SessionID;
  EXPECT_EQ(*base::json::Marshal(bare),
            R"({"session_id":"session:01930000-0000-7000-8000-000000000003",)"
            R"("block_id":"block:01930000-0000-7000-8000-000000000002","state":"orphaned","direction":"local",)"
            R"("connections":0})");
}

// Answers each method from a table: a function of the arguments giving a
// result, or an error code.
class fakeInvoker final : public sdk::apiclient::Invoker {
 public:
  // A non-empty code wins over the result, so failing answers leave the result empty.
  struct answer {
    std::string result;
    std::string code;  // an error with this code instead
  };
  std::map<std::string, std::function<answer(const std::string& args)>> methods;
  // Methods in the order they were called, including those that fail, so a test can count
  // requests.
  std::vector<std::string> calls;

  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view method, std::string_view args) override {
    calls.push_back(std::string(method));
    auto it = methods.find(std::string(method));
    // A method without an entry fails with a plain error that carries no server code, as when the
    // server cannot be reached.
    if (it == methods.end()) return base::Unexpected(base::New("unreachable"));
    answer a = it->second(std::string(args));
    if (!a.code.empty()) {
      return base::Unexpected(base::MakeError<api::StreamResponseError>("1", api::ErrorCode(a.code), "no", 404));
    }
    return a.result;
  }
};

// Goes through listForwards from a mixed session to its failures. The answers are replaced step by
// step on one invoker, so moving a step changes what the later ones see.
TEST(ListForwardsTest, SkipsAndFailures) {
  const api::SessionID session = api::NewSessionID();
  const api::BlockID tunnelA = api::NewBlockID(), terminal = api::NewBlockID(), closed = api::NewBlockID(),
                     tunnelB = api::NewBlockID();
  const api::ClientID me = api::NewClientID();
  auto inv = std::make_shared<fakeInvoker>();
  // Four blocks: one tunnel block with an owner, a terminal block, a tunnel block that will have
  // closed, and a tunnel block without an owner. The doubled braces are fmt's escapes for literal
  // ones.
  inv->methods["session.list_blocks"] = [&](const std::string&) {
    return fakeInvoker::answer{fmt::format(
        R"({{"blocks":[{{"block_id":"{}","label":"","creator_name":"com.brindlewharf.tunnel","owner":"{}"}},)"
        R"({{"block_id":"{}","label":"","creator_name":"com.brindlewharf.terminal"}},)"
        R"({{"block_id":"{}","label":"","creator_name":"com.brindlewharf.tunnel"}},)"
        R"({{"block_id":"{}","label":"","creator_name":"com.brindlewharf.tunnel"}}]}})",
        tunnelA.String(), me.String(), terminal.String(), closed.String(), tunnelB.String())};
  };
  inv->methods["session.list_clients"] = [&](const std::string&) {
    return fakeInvoker::answer{fmt::format(
        R"({{"clients":[{{"client_id":"{}","principal":{{"kind":"peer"}},"info":{{"label":"laptop"}},)"
        R"("connected_at":"2026-01-01T00:00:00Z"}}]}})",
        me.String())};
  };
  // Tells the blocks apart by looking for their IDs in the raw arguments. What matches neither
  // closed nor tunnelB gets the dial answer, which is meant for tunnelA.
  inv->methods["block.method"] = [&](const std::string& args) {
    if (args.find(closed.String()) != std::string::npos) return fakeInvoker::answer{"", "not_found"};
    if (args.find(tunnelB.String()) != std::string::npos) return fakeInvoker::answer{R"({"flavor":"listen","address":"127.0.0.1:9000","connections":0})", ""};
    return fakeInvoker::answer{R"({"flavor":"dial","target":"db:5432","client_address":"127.0.0.1:5432","connections":1})", ""};
  };
  const sdk::apiclient::API a(inv);

  auto got = listForwards({}, a, session);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Of the four blocks, the terminal is passed over by its creator and the closed one by its
  // "not_found", which leaves two in the server's order.
  ASSERT_EQ(got->forwards.size(), 2u);
  EXPECT_EQ(got->forwards[0].BlockID, tunnelA);
  EXPECT_EQ(got->forwards[0].SessionID, session);
  EXPECT_EQ(got->forwards[0].State, "active");
  EXPECT_EQ(got->forwards[0].ClientLabel, "laptop");
  EXPECT_EQ(got->forwards[0].Connections, 1);
  EXPECT_EQ(got->forwards[1].BlockID, tunnelB);
  EXPECT_EQ(got->forwards[1].Direction, Remote);
  // tunnelB has no owner and its info names no last owner, so nothing can come back for it.
  EXPECT_EQ(got->forwards[1].State, "orphaned");
  ASSERT_EQ(got->clients.size(), 1u);
  EXPECT_EQ(got->clients.at(me).Info.Label, "laptop");
  // The terminal block is never asked.
  EXPECT_EQ(std::count(inv->calls.begin(), inv->calls.end(), "block.method"), 3);

  // A block that does not answer as a tunnel block fails the listing.
  inv->methods["block.method"] = [&](const std::string&) { return fakeInvoker::answer{"", "internal"}; };
  got = listForwards({}, a, session);
  ASSERT_FALSE(got.has_value());
  // tunnelA is first in the list, so its failure ends the listing before the other blocks are
  // asked.
  EXPECT_TRUE(got.error().message().starts_with("asking tunnel block " + tunnelA.String() + " what it forwards: "))
      << got.error().message();

  // The session goes between the calls: the session's error.
  // The session goes between the calls: the session's error. While it is
  // there, a block's refusal stays the block's.
  inv->methods["block.method"] = [&](const std::string&) { return fakeInvoker::answer{"", "session_not_found"}; };
  // The block list still answers here, so the check finds the session in place and the error stays
  // the block's.
  got = listForwards({}, a, session);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("asking tunnel block ")) << got.error().message();
  // Copied before the entry is replaced below, since the new function calls the old one.
  auto inventory = inv->methods["session.list_blocks"];
  int lists = 0;
  inv->methods["session.list_blocks"] = [&](const std::string& args) {
    // The first call is the listing's own and gets the usual blocks; the second is the check made
    // after the block's "session_not_found", and by then the session is gone.
    if (lists++ == 0) return inventory(args);
    return fakeInvoker::answer{"", "session_not_found"};
  };
  got = listForwards({}, a, session);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("listing the session's blocks: ")) << got.error().message();
  // Callers tell a gone session by this match, so wrapping the error in a message must not hide
  // it.
  EXPECT_TRUE(base::Is(got.error(), sdk::apiclient::ErrSessionGone));

  // An empty session still gives its clients.
  inv->methods["session.list_blocks"] = [&](const std::string&) { return fakeInvoker::answer{R"({"blocks":[]})", ""}; };
  // With no blocks there are no info requests, so the failing block.method answer left from the
  // last step does no harm.
  got = listForwards({}, a, session);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->forwards.empty());
  EXPECT_EQ(got->clients.size(), 1u);

  inv->methods["session.list_clients"] = [&](const std::string&) { return fakeInvoker::answer{"", "internal"}; };
  // The block list still succeeds, empty, so the failure can come only from the clients call.
  EXPECT_TRUE(listForwards({}, a, session).error().message().starts_with("listing the session's clients: "));
}

// Tries four outcomes of the same call: success, a server error with another code, no connection,
// and "session_not_found". The first three must give no error, so a passing fault is not mistaken
// for the end of the session.
TEST(CheckSessionExistsTest, OnlyAGoneSessionFails) {
  auto inv = std::make_shared<fakeInvoker>();
  const sdk::apiclient::API a(inv);
  const api::SessionID session = api::NewSessionID();
  inv->methods["session.list_blocks"] = [](const std::string&) { return fakeInvoker::answer{R"({"blocks":[]})", ""}; };
  EXPECT_FALSE(CheckSessionExists({}, a, session));
  inv->methods["session.list_blocks"] = [](const std::string&) { return fakeInvoker::answer{"", "timeout"}; };
  EXPECT_FALSE(CheckSessionExists({}, a, session));
  inv->methods.clear();  // the connection fails
  EXPECT_FALSE(CheckSessionExists({}, a, session));
  inv->methods["session.list_blocks"] = [](const std::string&) { return fakeInvoker::answer{"", "session_not_found"}; };
  base::Error err = CheckSessionExists({}, a, session);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, sdk::apiclient::ErrSessionGone));
  EXPECT_TRUE(err.message().starts_with("listing the session's blocks: ")) << err.message();
}

}  // namespace
}  // namespace internal::cli::tunnel
