/*
 * Connects, drops, resumes and ends client streams over fake connections, with a clock the tests
 * move by hand. The usual path is a hello, a welcome whose token goes into the next hello, and a
 * Suspend that starts the grace period. Expiry closes a stream on a task of its own, so tests that
 * expect it wait for Done after advancing the clock. Single cases pin down the rules first; a long
 * random run then checks the same rules against a small model.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "internal/server/streams/stream_fixture.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT
namespace apitypes = ::sdk::apitypes;

// Keeps the order of the events, so a drop followed by a resume reads as lost, connected.
std::vector<std::string> states(const std::vector<apitypes::ClientConnectionChanged>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(std::string(e.ConnectionState.String()));
  return out;
}

// The limit is real time, not the fixture's clock: the close runs on another thread, and advancing
// the fake clock does not wait for it.
bool waitClosed(const StreamPtr& s) { return s->Done().WaitFor(std::chrono::seconds(10)); }

TEST(StreamConnect, NewClients) {
  Streams f;
  servertest::FakeControlConn a, b;
  auto c1 = f.connect(a);
  auto c2 = f.connect(b);
  EXPECT_FALSE(c1.WelcomeClient().Resumed);
  EXPECT_NE(c1.WelcomeClient().ID, c2.WelcomeClient().ID);
  EXPECT_FALSE(c1.WelcomeClient().ReconnectToken.IsZero());
  EXPECT_FALSE(c1.WelcomeClient().ReconnectToken == c2.WelcomeClient().ReconnectToken);
  // Generations count from 1: the first bind already raises the counter.
  EXPECT_EQ(c1.Generation(), 1u);
  EXPECT_EQ(f.count<apitypes::ClientJoined>([&](const auto& e) { return e.Client.ClientID == c1.Stream()->ID(); }), 1);
}

TEST(StreamConnect, HelloInfoIsCleaned) {
  Streams f;
  servertest::FakeControlConn conn;
  auto h = hello();
  apitypes::ClientInfo info;
  // The name is 254 + 3 + 43 = 300 bytes long, and the wide character takes bytes 254 to 256. A
  // cut inside it must drop the whole character, which leaves the 254 letters expected below.
  info.Name = std::string(254, 'n') + "\xe2\x82\xac" + std::string(43, 'n');  // a 3-byte character at byte 254
  // Nothing but control characters, so cleaning leaves an empty label.
  info.Label = "\x01\x02";
  info.Kind = apitypes::ClientKind{"app"};
  h.Client = info;
  auto c = f.connect(conn, h);
  auto got = c.Stream()->Info();
  EXPECT_EQ(got.Name, std::string(254, 'n'));
  EXPECT_EQ(got.Label, "");
  EXPECT_EQ(got.Kind, apitypes::ClientKind{"app"});
}

TEST(StreamConnect, ResumeWithTheNewestToken) {
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn first, second;
  auto c1 = f.connect(first);
  const ClientID id = c1.Stream()->ID();
  // Without an attachment the stream would have nothing worth keeping, and Suspend would close it
  // and return false.
  ASSERT_TRUE(c1.Stream()->attach(s->ID()));
  // Nothing was resumed yet, so there is no older token to retire and the newest one stays valid.
  c1.ConfirmWelcome();
  EXPECT_TRUE(c1.Suspend());
  EXPECT_EQ(states(f.sessionEvents<apitypes::ClientConnectionChanged>(id)), std::vector<std::string>{"lost"});
  auto view = c1.Stream()->clientView();
  EXPECT_EQ(view.ConnectionState, apitypes::ClientConnectionLost);
  EXPECT_TRUE(view.ConnectionLostAt.has_value());

  // One second short of the 60 s grace period, so the stream is still waiting.
  f.clock.Advance(std::chrono::seconds(59));
  auto c2 = f.connect(second, hello(c1.WelcomeClient().ReconnectToken));
  EXPECT_TRUE(c2.WelcomeClient().Resumed);
  EXPECT_EQ(c2.WelcomeClient().ID, id);
  EXPECT_FALSE(c2.WelcomeClient().ReconnectToken == c1.WelcomeClient().ReconnectToken);
  EXPECT_EQ(c2.Generation(), 2u);
  EXPECT_EQ(states(f.sessionEvents<apitypes::ClientConnectionChanged>(id)),
            (std::vector<std::string>{"lost", "connected"}));
  // A resume is not a second join: the one event is from the first connection.
  EXPECT_EQ(f.count<apitypes::ClientJoined>([&](const auto&) { return true; }), 1);
  view = c2.Stream()->clientView();
  EXPECT_FALSE(view.ConnectionLostAt.has_value());
  EXPECT_EQ(view.ConnectionState, apitypes::ClientConnectionState{});

  // The grace timer of the first drop does nothing now.
  f.clock.Advance(std::chrono::seconds(5));
  // The clock is now 64 s past the drop, beyond the first deadline of 60 s. An expiry that had
  // survived the resume would have closed the stream.
  EXPECT_FALSE(c2.Stream()->isClosed());
}

TEST(StreamConnect, ThePreviousTokenResumesUntilTheWelcomeIsConfirmed) {
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn first, second, third, fourth;
  auto c1 = f.connect(first);
  ASSERT_TRUE(c1.Stream()->attach(s->ID()));
  c1.ConfirmWelcome();
  const Secret t1 = c1.WelcomeClient().ReconnectToken;
  ASSERT_TRUE(c1.Suspend());
  auto c2 = f.connect(second, hello(t1));
  ASSERT_TRUE(c2.WelcomeClient().Resumed);
  // The welcome was lost: the client presents the token it had.
  ASSERT_TRUE(c2.Suspend());
  // Presenting t1 a second time works because c2 never confirmed its welcome; it also makes the
  // token handed to c2 stop resuming.
  auto c3 = f.connect(third, hello(t1));
  ASSERT_TRUE(c3.WelcomeClient().Resumed);
  EXPECT_EQ(c3.Stream(), c1.Stream());
  // The two are t1, just presented, and the token c3 received.
  EXPECT_EQ(f.server->streams().tokenCount(), 2u);
  c3.ConfirmWelcome();
  EXPECT_EQ(f.server->streams().tokenCount(), 1u);
  ASSERT_TRUE(c3.Suspend());
  // The confirmation retired t1, so the same hello that resumed twice now makes a new client.
  auto c4 = f.connect(fourth, hello(t1));
  EXPECT_FALSE(c4.WelcomeClient().Resumed);
  EXPECT_NE(c4.Stream(), c1.Stream());
}

TEST(StreamConnect, AForeignPrincipalMakesANewClient) {
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn first, thief, owner;
  auto c1 = f.connect(first, hello(), 1000);
  ASSERT_TRUE(c1.Stream()->attach(s->ID()));
  const Secret t = c1.WelcomeClient().ReconnectToken;
  ASSERT_TRUE(c1.Suspend());
  // The token is valid but the user differs. The refusal comes before the stream is touched, so
  // the thief gets a stream of its own and the owner's token is not used up.
  auto stolen = f.connect(thief, hello(t), 2000);
  EXPECT_FALSE(stolen.WelcomeClient().Resumed);
  EXPECT_NE(stolen.Stream(), c1.Stream());
  auto back = f.connect(owner, hello(t), 1000);
  EXPECT_TRUE(back.WelcomeClient().Resumed);
  EXPECT_EQ(back.Stream(), c1.Stream());
}

TEST(StreamConnect, ReconnectingWhileTheOldConnectionIsOpen) {
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn first, second;
  auto c1 = f.connect(first);
  ASSERT_TRUE(c1.Stream()->attach(s->ID()));
  // The first connection is not suspended beforehand: the server has yet to notice that it is
  // gone.
  auto c2 = f.connect(second, hello(c1.WelcomeClient().ReconnectToken));
  ASSERT_TRUE(c2.WelcomeClient().Resumed);
  EXPECT_TRUE(first.closedByServer());
  EXPECT_FALSE(second.closedByServer());
  // The old connection's late reports change nothing.
  EXPECT_FALSE(c1.Suspend());
  // Both late reports carry generation 1 while the stream is at 2, so neither may suspend or close
  // it.
  c1.Close();
  EXPECT_FALSE(c2.Stream()->isClosed());
  EXPECT_EQ(c2.Stream()->connectionState(), (std::pair<uint64_t, bool>{2, true}));
}

TEST(StreamConnect, DropsAndEnds) {
  struct row {
    std::string name;
    std::function<void(Stream&, const SessionPtr&)> setup;
    bool waits;
  };
  // The last column says whether the stream waits for its client after a drop.
  std::vector<row> rows = {
      {"nothing worth keeping", [](Stream&, const SessionPtr&) {}, false},
      {"an event scope", [](Stream& st, const SessionPtr&) { ASSERT_TRUE(st.attachAll("session")); }, true},
      {"an attachment", [](Stream& st, const SessionPtr& s) { ASSERT_TRUE(st.attach(s->ID())); }, true},
  };
  for (const auto& r : rows) {
    Streams f;
    auto s = f.create();
    servertest::FakeControlConn conn;
    auto c = f.connect(conn);
    r.setup(*c.Stream(), s);
    EXPECT_EQ(c.Suspend(), r.waits) << r.name;
    // Without anything to keep, the stream closes within Suspend itself, so no waiting is needed
    // here.
    EXPECT_EQ(c.Stream()->isClosed(), !r.waits) << r.name;
  }

  // A suspended client that does not come back is closed when its grace ends.
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  const ClientID id = c.Stream()->ID();
  ASSERT_TRUE(c.Stream()->attach(s->ID()));
  ASSERT_TRUE(c.Suspend());
  f.clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(c.Stream()->isClosed());
  // 59 + 1 makes exactly 60 s: the timer fires at its deadline, not only after it.
  f.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitClosed(c.Stream()));
  EXPECT_EQ(f.count<apitypes::ClientLeft>([&](const auto& e) { return e.ClientID == id; }), 1);
  EXPECT_EQ(f.sessionEvents<apitypes::ClientDisconnected>(id).size(), 1u);
  servertest::FakeControlConn late;
  // The token went with the closed stream, so it now leads to a new client.
  auto again = f.connect(late, hello(c.WelcomeClient().ReconnectToken));
  EXPECT_FALSE(again.WelcomeClient().Resumed);
}

TEST(StreamConnect, ShuttingDown) {
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn waiting, live;
  auto suspended = f.connect(waiting);
  auto connected = f.connect(live);
  // Both are attached so that each would survive a drop in normal running; what happens below is
  // then due to the shutdown alone.
  for (auto* c : {&suspended, &connected}) ASSERT_TRUE(c->Stream()->attach(s->ID()));
  ASSERT_TRUE(suspended.Suspend());
  f.server->Close();
  EXPECT_TRUE(suspended.Stream()->isClosed());
  EXPECT_FALSE(connected.Stream()->isClosed());
  // The attachment would normally keep the stream waiting, but after Close there is nothing to
  // wait for, so the drop ends it.
  EXPECT_FALSE(connected.Suspend());
  EXPECT_TRUE(connected.Stream()->isClosed());
}

TEST(StreamConnect, Revisions) {
  Streams f;  // the server speaks 0 to 3
  struct row {
    uint32_t max, min;
    int want;  // -1: refused
    std::string err;
  };
  std::vector<row> rows = {
      {3, 0, 3, ""},
      {9, 0, 3, ""},
      {2, 0, 2, ""},
      {2, 9, 2, ""},  // min above max counts as max to max
      {9, 5, -1, "no common API revision: server speaks 0 to 3, client needs 5 to 9; update the server"},
  };
  for (const auto& r : rows) {
    // The hello helper takes the maximum before the minimum, in the order of the row's fields.
    auto got = f.server->negotiateRevision(hello({}, r.max, r.min));
    if (r.want < 0) {
      ASSERT_FALSE(got) << r.max << "/" << r.min;
      EXPECT_EQ(got.error().message(), r.err);
      servertest::FakeControlConn conn;
      EXPECT_FALSE(f.server->ConnectStream(conn.closeFunc(), principal(1), hello({}, r.max, r.min)));
    } else {
      ASSERT_TRUE(got) << r.max << "/" << r.min << ": " << got.error().message();
      EXPECT_EQ(got->value(), static_cast<uint32_t>(r.want));
    }
  }
  // The accepted rows only negotiate, and the refused one also tries a full connect; that must
  // fail before any client joins.
  EXPECT_EQ(f.count<apitypes::ClientJoined>([](const auto&) { return true; }), 0);
}

// Random hellos, confirmations, drops, grace expiries and clean ends against
// a model of which token resumes which client.
TEST(StreamConnect, PropertyTokensResumeTheRightClient) {
  Streams f;
  auto session = f.create();
  // A fixed seed, so a failing step number can be reproduced.
  std::mt19937 rng(20261216);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  // What the test believes about one client. newest and previous are the only tokens that may
  // resume it, and only for uid; replaced and spent hold on to connections and transports that a
  // later hello displaced, so late reports can still be tried on them.
  struct model {
    ClientID id;
    int64_t uid = 0;
    Secret newest, previous;  // previous: zero once confirmed
    std::vector<Secret> old;  // tokens that no longer resume it
    bool open = true, connected = false;
    base::Clock::WallTime lostAt{};
    StreamConnection conn;
    std::vector<StreamConnection> replaced;
    std::unique_ptr<servertest::FakeControlConn> transport;
    std::vector<std::unique_ptr<servertest::FakeControlConn>> spent;
  };
  std::vector<std::unique_ptr<model>> clients;
  // The bare pointers stay valid while clients grows, because each model is allocated on its own.
  auto live = [&] {
    std::vector<model*> out;
    for (auto& c : clients) {
      if (c->open) out.push_back(c.get());
    }
    return out;
  };

  for (int step = 0; step < 300; step++) {
    const size_t action = pick(6);
    auto open = live();
    // Two of the six actions are hellos, and any action turns into one when no client is open.
    if (action <= 1 || open.empty()) {  // a hello
      // If the chosen kind has no candidate, the token stays zero and the hello must simply make a
      // new client.
      enum { none, newest, previous, foreign, retired, closed } kind = static_cast<decltype(none)>(pick(6));
      Secret token;
      int64_t uid = 1000 + static_cast<int64_t>(pick(3));
      model* expect = nullptr;
      if (kind == newest && !open.empty()) {
        expect = open[pick(open.size())];
        token = expect->newest;
        uid = expect->uid;
      } else if (kind == previous && !open.empty()) {
        auto* c = open[pick(open.size())];
        if (!c->previous.IsZero()) {
          expect = c;
          token = c->previous;
          uid = c->uid;
        }
      } else if (kind == foreign && !open.empty()) {
        auto* c = open[pick(open.size())];
        token = c->newest;
        // Any other user will do. expect stays null, so the newest token must make a new client,
        // and the model of c is left as it was.
        uid = c->uid + 100;
      } else if (kind == retired || kind == closed) {
        std::vector<Secret> dead;
        for (auto& c : clients) {
          // Two sorts of dead tokens: those an open client has outgrown, and the last ones of a
          // client that has ended.
          if (kind == retired && c->open) dead.insert(dead.end(), c->old.begin(), c->old.end());
          if (kind == closed && !c->open) {
            dead.push_back(c->newest);
            if (!c->previous.IsZero()) dead.push_back(c->previous);
          }
        }
        if (!dead.empty()) token = dead[pick(dead.size())];
      }
      auto transport = std::make_unique<servertest::FakeControlConn>();
      auto got = f.server->ConnectStream(transport->closeFunc(), principal(uid), hello(token));
      ASSERT_TRUE(got) << step;
      const auto welcome = got->WelcomeClient();
      ASSERT_EQ(welcome.Resumed, expect != nullptr) << "step " << step << " kind " << kind;
      if (expect) {
        ASSERT_EQ(welcome.ID, expect->id) << step;
        // The other of the two older tokens stops resuming.
        const Secret gone = token == expect->newest ? expect->previous : expect->newest;
        // Follows the choice in rebind: with newest T2 and previous T1, presenting T1 makes T2
        // old, and presenting T2 makes T1 old. It is zero when the previous token was already
        // confirmed away.
        if (!gone.IsZero()) expect->old.push_back(gone);
        expect->previous = token;
        expect->newest = welcome.ReconnectToken;
        // Only a connection that was still open gets closed by the server; a suspended one had
        // already given up its transport.
        if (expect->connected) {
          EXPECT_TRUE(expect->transport->closedByServer()) << step;
        }
        expect->replaced.push_back(expect->conn);
        if (expect->transport) expect->spent.push_back(std::move(expect->transport));
        expect->conn = *got;
        expect->transport = std::move(transport);
        expect->connected = true;
      } else {
        // Checked against the ended clients too, so an ID must not come back within the run.
        for (auto& c : clients) ASSERT_NE(c->id, welcome.ID) << step;
        auto m = std::make_unique<model>();
        m->id = welcome.ID;
        m->uid = uid;
        m->newest = welcome.ReconnectToken;
        m->conn = *got;
        m->transport = std::move(transport);
        m->connected = true;
        // Each client gets an attachment, so a later Suspend has something to keep and has to
        // return true.
        ASSERT_TRUE(got->Stream()->attach(session->ID()));
        clients.push_back(std::move(m));
      }
      continue;
    }
    model* c = open[pick(open.size())];
    switch (action) {
      case 2:  // the client shows it has the welcome
        if (c->connected) {
          c->conn.ConfirmWelcome();
          // The confirmed client can no longer fall back on its previous token, which from now on
          // serves as a retired one.
          if (!c->previous.IsZero()) c->old.push_back(c->previous);
          c->previous = Secret{};
        }
        break;
      case 3:  // the connection drops
        if (c->connected) {
          ASSERT_TRUE(c->conn.Suspend()) << step;
          c->connected = false;
          c->lostAt = f.clock.Now();
        }
        break;
      case 4:  // the connection ends cleanly, or a replaced one reports late
        // With a replaced connection at hand, half the picks report late on it, which must leave
        // the stream open.
        if (!c->replaced.empty() && pick(2) == 0) {
          auto& late = c->replaced[pick(c->replaced.size())];
          EXPECT_FALSE(late.Suspend());
          late.Close();
          ASSERT_FALSE(c->conn.Stream()->isClosed()) << step;
        } else {
          // Also reached while the client is suspended: a clean end does not need a live
          // connection.
          c->conn.Close();
          ASSERT_TRUE(waitClosed(c->conn.Stream())) << step;
          c->open = false;
        }
        break;
      case 5: {  // time passes
        // One step of 30 s stays within the grace of 60 s, two of them reach it, and 61 s passes
        // it in one go.
        f.clock.Advance(std::chrono::seconds(pick(2) == 0 ? 30 : 61));
        break;
      }
    }
    // Whoever waited out the grace period is gone.
    if (action == 5) {
      // The clock is shared, so each waiting client is checked, not only the one picked for this
      // step.
      for (auto& m : clients) {
        if (!m->open || m->connected) continue;
        if (f.clock.Now() - m->lostAt >= std::chrono::seconds(60)) {
          ASSERT_TRUE(waitClosed(m->conn.Stream())) << step;
          m->open = false;
        } else {
          ASSERT_FALSE(m->conn.Stream()->isClosed()) << step;
        }
      }
    }
  }

  for (auto& m : clients) {
    const ClientID id = m->id;
    EXPECT_EQ(f.count<apitypes::ClientJoined>([&](const auto& e) { return e.Client.ClientID == id; }), 1);
    EXPECT_EQ(f.count<apitypes::ClientLeft>([&](const auto& e) { return e.ClientID == id; }), m->open ? 0 : 1);
    auto changes = states(f.sessionEvents<apitypes::ClientConnectionChanged>(id));
    // The first connection reports no change, so the list starts with lost and then alternates.
    // Taking over a connection that is still open must not add a second connected.
    for (size_t i = 0; i < changes.size(); i++) {
      EXPECT_EQ(changes[i], i % 2 == 0 ? "lost" : "connected") << "client " << id.String() << " change " << i;
    }
    // An odd count means that the last change was lost, which has to agree with the model's view
    // of the connection.
    if (m->open) { EXPECT_EQ(changes.size() % 2 == 1, !m->connected); }
  }
  // Guards against a run that hardly created any clients and so proved little.
  EXPECT_GT(clients.size(), 5u);
}

}  // namespace
}  // namespace internal::server
