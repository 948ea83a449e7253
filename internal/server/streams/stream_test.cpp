/*
 * Checks which events a stream takes, which sessions its requests may reach, and what attaching,
 * detaching and closing leave behind. An event passes two stages: the server's interests pick the
 * streams to hand it to, and the stream's own filter then decides by scope and by attached or
 * pending sessions. The same attachments and scope decide whether an API request is dispatched or
 * refused. Hooks and StreamTestAccess hold a stream in states that normally pass at once, such as
 * an attach that is registered but not finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/client/clienttest/fake_script.h"
#include "internal/server/streams/stream_fixture.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT
namespace apitypes = ::sdk::apitypes;

// The two kinds differ under the "session" scope: for a session the stream is not attached to, the
// label change passes and the block event does not.
apitypes::SessionEvent sessionEvent(const SessionID& id, bool block) {
  apitypes::SessionEvent e;
  e.SessionID = id;
  if (block) {
    e.Event = apitypes::BlockEvent{};
  } else {
    e.Event = apitypes::SessionLabelChanged{};
  }
  return e;
}

TEST(StreamFilter, EveryRowUnderEachScope) {
  Streams f;
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  Stream& s = *c.Stream();
  const SessionID attached = apitypes::NewSessionID(), pending = apitypes::NewSessionID(),
                  other = apitypes::NewSessionID();
  // The IDs go straight into the stream's state. No such sessions exist on the server, and a real
  // attach would not stay pending long enough to be tested.
  StreamTestAccess::addAttached(s, attached);
  StreamTestAccess::addPending(s, pending);
  const ClientID me = s.ID(), someone = apitypes::NewClientID();

  // One event with the expected answer for each scope: none for the empty scope, then "session",
  // then "all".
  struct row {
    std::string name;
    apitypes::Event ev;
    bool none, session, all;
  };
  // Without a scope, a pending session counts like an attached one for session events, so nothing
  // is lost while an attach finishes. Script drops are stricter: they need a finished attachment
  // and the stream's own client ID, and the "session" scope does not widen that. Example: a drop
  // for the pending session and this client passes only under "all".
  std::vector<row> rows = {
      {"session_created", apitypes::SessionCreated{}, false, true, true},
      {"session_moved", apitypes::SessionMoved{}, false, true, true},
      {"tailscale_status_changed", apitypes::TailscaleStatusChanged{}, false, true, true},
      {"session_destroyed attached", apitypes::SessionDestroyed{attached}, true, true, true},
      {"session_destroyed pending", apitypes::SessionDestroyed{pending}, true, true, true},
      {"session_destroyed other", apitypes::SessionDestroyed{other}, false, true, true},
      {"session_event attached", sessionEvent(attached, false), true, true, true},
      {"session_event pending", sessionEvent(pending, false), true, true, true},
      {"session_event other", sessionEvent(other, false), false, true, true},
      {"block_event attached", sessionEvent(attached, true), true, true, true},
      {"block_event pending", sessionEvent(pending, true), true, true, true},
      {"block_event other", sessionEvent(other, true), false, false, true},
      {"keymap_changed", apitypes::KeymapChanged{}, true, true, true},
      {"hosts_changed", apitypes::HostsChanged{}, true, true, true},
      {"script drop, attached, me", apitypes::ClientScriptEventsDropped{attached, me, "x"}, true, true, true},
      {"script drop, attached, someone", apitypes::ClientScriptEventsDropped{attached, someone, "x"}, false, false,
       true},
      {"script drop, pending, me", apitypes::ClientScriptEventsDropped{pending, me, "x"}, false, false, true},
      {"script drop, other, me", apitypes::ClientScriptEventsDropped{other, me, "x"}, false, false, true},
      {"client_joined", apitypes::ClientJoined{}, false, false, true},
      {"client_left", apitypes::ClientLeft{}, false, false, true},
      {"client_changed", apitypes::ClientChanged{}, false, false, true},
      {"client_performed", apitypes::ClientPerformed{}, false, false, true},
      {"unknown", apitypes::UnknownEvent{"later_event", {}}, false, false, true},
  };
  // Pairs each scope with the column that holds its answers; r.*pick reads that column from a row.
  for (const auto& [scope, pick] :
       std::vector<std::pair<std::string, bool row::*>>{{"", &row::none}, {"session", &row::session}, {"all", &row::all}}) {
    StreamTestAccess::setScope(s, scope);
    for (const auto& r : rows) {
      EXPECT_EQ(StreamTestAccess::accepts(s, r.ev), r.*pick) << "scope \"" << scope << "\": " << r.name;
      // The fan-out hands the stream every event it takes, once; of the
      // client events, only those it takes.
      const int handed = StreamTestAccess::handed(s, r.ev);
      EXPECT_LE(handed, 1) << "scope \"" << scope << "\": " << r.name;
      // The fan-out may hand over an event that the filter then refuses, so the exact count is
      // checked only for accepted events and client events. The prefix is matched against the
      // row's name, not the event type: renaming a row can change what is checked for it.
      if (r.*pick || r.name.starts_with("client_")) {
        EXPECT_EQ(handed, r.*pick ? 1 : 0) << "scope \"" << scope << "\": " << r.name;
      }
    }
  }
}

// A client that joins or leaves costs the clients that follow client
// events, not every connected one; the followers still hear of every
// join and leave, in order.
TEST(StreamFanOut, JoinsReachTheFollowersAloneAndInOrder) {
  Streams f;
  servertest::FakeControlConn follower;
  auto fc = f.connect(follower);
  // Asked for after the follower's own connect, so its own join is not among the events counted
  // below.
  ASSERT_TRUE(fc.Stream()->attachAll("all"));
  follower.startEvents(fc.Stream());
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<servertest::FakeControlConn>> conns;
  std::vector<StreamConnection> clients;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<servertest::FakeControlConn>());
    clients.push_back(f.connect(*conns.back()));
    // These streams have no scope but do run a pump, so a client event sent to them by mistake
    // would be recorded and seen at the end.
    conns.back()->startEvents(clients.back().Stream());
  }
  std::vector<StreamPtr> to;
  // Asks the fan-out directly who would be handed a join. With 301 streams connected the answer
  // must be one, which shows that the others are not even visited and then filtered.
  f.server->interests().collect(apitypes::ClientJoined{}, to);
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0], fc.Stream());
  // Closed in the order they connected, so the leave of client i stands exactly kClients places
  // after its join: client 0 is at 0 and 300, client 299 at 299 and 599.
  for (auto& c : clients) c.Close();
  ASSERT_TRUE(follower.waitFor(2 * kClients));
  const auto got = follower.received();
  ASSERT_EQ(got.size(), size_t(2 * kClients));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_NE(got[i].payload->find("\"client_joined\""), std::string::npos) << i;
    EXPECT_NE(got[i].payload->find(clients[i].Stream()->ID().String()), std::string::npos) << i;
    EXPECT_NE(got[kClients + i].payload->find("\"client_left\""), std::string::npos) << i;
    EXPECT_NE(got[kClients + i].payload->find(clients[i].Stream()->ID().String()), std::string::npos) << i;
    EXPECT_EQ(got[i].seq, uint64_t(i + 1));
  }
  for (const auto& c : conns) EXPECT_EQ(c->received().size(), 0u);
}

// What a stream follows leaves the fan-out's lists with the state: after a
// detach, a failed attach, the session's end and the stream's close.
TEST(StreamFanOut, FollowingEndsWithTheState) {
  Streams f;
  auto a = f.create();
  auto b = f.create();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  Stream& s = *c.Stream();
  auto& interests = f.server->interests();
  ASSERT_TRUE(s.attach(a->ID()));
  EXPECT_EQ(interests.sessionFollowers(a->ID()), 1u);
  // detach answers true because there was an attachment to remove.
  EXPECT_TRUE(s.detach(a->ID()));
  EXPECT_EQ(interests.sessionFollowers(a->ID()), 0u);
  EXPECT_EQ(StreamTestAccess::handed(s, sessionEvent(a->ID(), false)), 0);

  EXPECT_FALSE(s.attach(apitypes::NewSessionID()));
  ASSERT_TRUE(s.attach(b->ID()));
  EXPECT_EQ(interests.sessionFollowers(b->ID()), 1u);
  // destroy returns an error value that is false on success, hence ASSERT_FALSE. The session's end
  // must drop the follower without any detach from the stream.
  ASSERT_FALSE(f.sessions->destroy(base::Background(), apitypes::DestroySessionInput{b->ID()}));
  EXPECT_EQ(interests.sessionFollowers(b->ID()), 0u);

  ASSERT_TRUE(s.attach(a->ID()));
  ASSERT_TRUE(s.attachAll("all"));
  EXPECT_EQ(StreamTestAccess::handed(s, apitypes::ClientJoined{}), 1);
  // Changing from "all" to "session" must take the stream off the list for client events and keep
  // it on the one for session events.
  ASSERT_TRUE(s.attachAll("session"));
  EXPECT_EQ(StreamTestAccess::handed(s, apitypes::ClientJoined{}), 0);
  EXPECT_EQ(StreamTestAccess::handed(s, apitypes::SessionCreated{}), 1);
  c.Close();
  EXPECT_EQ(interests.sessionFollowers(a->ID()), 0u);
  EXPECT_EQ(StreamTestAccess::handed(s, apitypes::SessionCreated{}), 0);
  // Keymap changes reach a stream under every scope, so a count of 0 here shows that the closed
  // stream has left the fan-out altogether.
  EXPECT_EQ(StreamTestAccess::handed(s, apitypes::KeymapChanged{}), 0);
}

// Runs the filter with real sessions, emits and pumps, where the table above asks it directly.
TEST(StreamFilter, ThroughThePump) {
  Streams f;
  auto a = f.create();
  auto b = f.create();
  servertest::FakeControlConn noScope, session;
  auto c1 = f.connect(noScope);
  auto c2 = f.connect(session);
  ASSERT_TRUE(c2.Stream()->attachAll("session"));
  ASSERT_TRUE(c2.Stream()->attach(a->ID()));
  // Events start only after the attach, so whatever the attach itself emits stays out of the lists
  // compared below.
  noScope.startEvents(c1.Stream());
  session.startEvents(c2.Stream());

  // Of these six, the stream without a scope takes the keymap and hosts events. The "session"
  // stream also takes the created session and the block event of a, to which it is attached, but
  // not the join or the block event of b.
  f.server->emitEvent(apitypes::SessionCreated{});
  f.server->emitEvent(apitypes::ClientJoined{});
  f.server->emitEvent(apitypes::KeymapChanged{});
  f.server->emitEvent(apitypes::HostsChanged{});
  f.server->emitEvent(sessionEvent(b->ID(), true));
  f.server->emitEvent(sessionEvent(a->ID(), true));
  ASSERT_TRUE(noScope.waitFor(2));
  ASSERT_TRUE(session.waitFor(4));
  EXPECT_EQ(noScope.types(), (std::vector<std::string>{"keymap_changed", "hosts_changed"}));
  EXPECT_EQ(session.types(), (std::vector<std::string>{"session_created", "keymap_changed", "hosts_changed",
                                                       "session_event"}));
  // Guards the index 3 below, which is the session event; it must name a, since the type alone
  // would not tell it from the event of b.
  ASSERT_EQ(session.received().size(), 4u);
  EXPECT_NE(session.received()[3].payload->find(a->ID().String()), std::string::npos);
  // One encoding for everyone, held by reference.
  EXPECT_EQ(noScope.received()[0].payload.get(), session.received()[1].payload.get());
}

TEST(StreamAttach, ConcurrentAttachesRegisterOnce) {
  Streams f;
  auto s = f.create();
  for (int round = 0; round < 20; round++) {
    servertest::FakeControlConn conn;
    auto c = f.connect(conn);
    // Filled with an error first, so a slot that no attach wrote would fail the check. Each thread
    // writes its own slot, so no lock is needed.
    std::vector<base::Result<apitypes::SessionAttachOutput>> got(2, base::Unexpected(base::New("unset")));
    std::thread t1([&] { got[0] = c.Stream()->attach(s->ID()); });
    std::thread t2([&] { got[1] = c.Stream()->attach(s->ID()); });
    t1.join();
    t2.join();
    for (auto& g : got) {
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ(g->ClientID, c.Stream()->ID());
      EXPECT_EQ(g->View.SessionID, s->ID());
    }
    // Both calls succeed with the same client and session, but only one of them may have
    // registered: a second ClientConnected would mean that the session was told twice.
    EXPECT_EQ(f.sessionEvents<apitypes::ClientConnected>(c.Stream()->ID()).size(), 1u);
    EXPECT_TRUE(c.Stream()->isAttached(s->ID()));
    c.Close();
  }
}

TEST(StreamAttach, SessionDestroyedWhileRegistering) {
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  const SessionID id = s->ID();
  // The hook runs inside attach, after the session has taken the client and before the attach is
  // complete. Destroying the session there hits that gap on every run instead of by luck.
  StreamTestAccess::setAfterRegister(*c.Stream(), [&] {
    ASSERT_FALSE(f.sessions->destroy(base::Background(), apitypes::DestroySessionInput{id}));
  });
  // Gives up the test's own reference, so it does not keep the session object alive through the
  // destroy. This is why the ID was copied first.
  s.reset();
  auto got = c.Stream()->attach(id);
  ASSERT_FALSE(got);
  // The attach must fail as if the session had never been found, and its half-made entry must be
  // gone from the client's view too.
  EXPECT_NE(base::As<SessionNotFoundError>(got.error()), nullptr) << got.error().message();
  EXPECT_FALSE(c.Stream()->isAttached(id));
  EXPECT_TRUE(c.Stream()->clientView().SessionIDs.empty());
}

TEST(StreamAttach, CloseWhileAttachIsPending) {
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  StreamPtr stream = c.Stream();
  std::thread closer;
  // Closes the stream in the same gap, between registering and finishing.
  StreamTestAccess::setAfterRegister(*stream, [&] { stream->Close(); });
  auto got = stream->attach(s->ID());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
  // The registration did happen, so it has to be undone: one connect is matched by one disconnect,
  // and the session no longer lists the client.
  EXPECT_EQ(f.sessionEvents<apitypes::ClientConnected>(stream->ID()).size(), 1u);
  EXPECT_EQ(f.sessionEvents<apitypes::ClientDisconnected>(stream->ID()).size(), 1u);
  EXPECT_FALSE(s->HasClient(stream->ID()));
}

TEST(StreamAttach, MissingSessionLeavesNoEntry) {
  Streams f;
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  auto got = c.Stream()->attach(apitypes::NewSessionID());
  ASSERT_FALSE(got);
  EXPECT_EQ(base::CodeOf(got.error()), "session_not_found");
  // The zero ID gets the same answer as an unknown one, not a separate error.
  auto zero = c.Stream()->attach(SessionID{});
  ASSERT_FALSE(zero);
  EXPECT_NE(base::As<SessionNotFoundError>(zero.error()), nullptr);
}

TEST(StreamAttach, AttachAllListsSessionsInOrder) {
  Streams f;
  auto a = f.create();
  auto b = f.create();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  // An unknown scope is refused as an invalid request before any sessions are listed; the valid
  // call after it still works.
  auto bad = c.Stream()->attachAll("everything");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(session.attach_all request: event_scope must be "all" or "session")");
  EXPECT_TRUE(base::Is(bad.error(), netapi::ErrInvalidRequest));
  auto got = c.Stream()->attachAll("all");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Sessions.size(), 2u);
  EXPECT_EQ(got->Sessions[0].SessionID, a->ID());
  EXPECT_EQ(got->Sessions[1].SessionID, b->ID());
}

TEST(StreamAttach, DetachCases) {
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  auto api = c.Stream()->APIHandler();
  // Detaching from a session that was never attached succeeds with an empty object, so a client
  // can repeat the request without harm.
  auto never = api->ServeAPI({}, request("session.detach", R"({"session_id":")" + s->ID().String() + R"("})"));
  ASSERT_TRUE(never) << never.error().message();
  EXPECT_EQ(*never->Encode(), "{}");

  // A missing session_id is still an error: the request names nothing to detach from.
  auto zero = api->ServeAPI({}, request("session.detach", "{}"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "decoding session.detach input: session_id is required");
  EXPECT_TRUE(base::Is(zero.error(), netapi::ErrInvalidRequest));

  ASSERT_TRUE(api->ServeAPI({}, request("session.attach", R"({"session_id":")" + s->ID().String() + R"("})")));
  EXPECT_TRUE(s->HasClient(c.Stream()->ID()));
  ASSERT_TRUE(api->ServeAPI({}, request("session.detach", R"({"session_id":")" + s->ID().String() + R"("})")));
  EXPECT_FALSE(s->HasClient(c.Stream()->ID()));
  // The method itself does report the difference: false means that there was nothing left to
  // detach.
  EXPECT_FALSE(c.Stream()->detach(s->ID()));

  c.Close();
  // After the close even this harmless request fails, with ErrCanceled in place of the empty
  // success seen above.
  auto closed = api->ServeAPI({}, request("session.detach", R"({"session_id":")" + s->ID().String() + R"("})"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), base::ErrCanceled));
}

// Sends requests through the stream's API handler and compares which ones reach the dispatcher.
// The client is attached to M only, and has no event scope until the end.
TEST(StreamRouting, TheSessionCheck) {
  Streams f;
  auto mine = f.create();
  auto theirs = f.create();
  const std::string M = mine->ID().String(), T = theirs->ID().String(), gone = apitypes::NewSessionID().String();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  ASSERT_TRUE(c.Stream()->attach(mine->ID()));
  auto api = c.Stream()->APIHandler();

  // A status of 0 means that only the message is compared.
  struct row {
    std::string name, method, args;
    std::string err;  // empty: dispatched
    int status = 0;
  };
  const std::string notAttached = "stream is not attached to session " + T;
  std::vector<row> rows = {
      {"attached session", "session.view", R"({"session_id":")" + M + R"("})", ""},
      {"another session", "session.view", R"({"session_id":")" + T + R"("})", notAttached, 409},
      {"escaped text", "session.view", R"({"session_id":"\u0073ession:)" + T.substr(8) + R"("})", notAttached, 409},
      {"a session that does not exist", "session.view", R"({"session_id":")" + gone + R"("})",
       "session " + gone + " not found", 404},
      {"nested", "session.view", R"({"x":{"session_id":")" + T + R"("}})", ""},
      {"a number", "session.view", R"({"session_id":12})", ""},
      {"malformed", "session.view", R"({"session_id":"session:nope"})", ""},
      {"repeated", "session.view", R"({"session_id":")" + M + R"(","session_id":")" + M + R"("})",
       "decoding session.view input: session_id appears more than once"},
      {"repeated in another spelling", "session.view",
       R"({"session_id":")" + M + R"(","Session_ID":")" + T + R"("})",
       "decoding session.view input: session_id appears more than once"},
      {"transfer into another session", "session.transfer_window",
       R"({"session_id":")" + M + R"(","to_session_id":")" + T + R"("})", notAttached, 409},
      {"transfer from another session", "session.transfer_window",
       R"({"session_id":")" + T + R"(","to_session_id":")" + M + R"("})", notAttached, 409},
      {"transfer within reach", "session.transfer_window",
       R"({"session_id":")" + M + R"(","to_session_id":")" + M + R"("})", ""},
      {"client.list is not checked", "client.list", R"({"session_id":")" + T + R"("})", ""},
      {"not wired yet", "data.connect", "{}", R"(netapi: no handler for method "data.connect")"},
  };
  for (const auto& r : rows) {
    // Counted before each request, because a refused one must leave the dispatcher untouched and a
    // dispatched one must add exactly one call.
    const size_t before = f.dispatch.calls().size();
    auto got = api->ServeAPI({}, request(r.method, r.args));
    if (r.err.empty()) {
      EXPECT_TRUE(got) << r.name << ": " << (got ? "" : got.error().message());
      ASSERT_EQ(f.dispatch.calls().size(), before + 1) << r.name;
      auto call = f.dispatch.calls().back();
      EXPECT_EQ(call.client, c.Stream()->ID()) << r.name;
      // The call must run with the stream in its context, as well as under the right client ID.
      EXPECT_TRUE(call.streamInScope) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().message(), r.err) << r.name;
      if (r.status) {
        EXPECT_EQ(base::StatusOf(got.error()), r.status) << r.name;
      }
      EXPECT_EQ(f.dispatch.calls().size(), before) << r.name;
    }
  }

  // Any event scope reaches every session.
  ASSERT_TRUE(c.Stream()->attachAll("session"));
  // The same requests for T were refused in the table above, and T is still not attached: the
  // scope alone lets them through.
  EXPECT_TRUE(api->ServeAPI({}, request("session.view", R"({"session_id":")" + T + R"("})")));
  EXPECT_TRUE(api->ServeAPI({}, request("session.transfer_window",
                                        R"({"session_id":")" + M + R"(","to_session_id":")" + T + R"("})")));
}

TEST(StreamRouting, PendingAttachCountsOnceTheSessionListsTheClient) {
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  // A pending entry alone does not open the session to requests, although it is enough for the
  // session's events.
  StreamTestAccess::addPending(*c.Stream(), s->ID());
  EXPECT_FALSE(c.Stream()->requestAllowed(s->ID()));
  testing::Client other;
  // Puts the client on the session's own list under the stream's ID. The stream's state is
  // unchanged, so the next answer turns on that list.
  ASSERT_TRUE(s->RegisterClient(std::make_shared<sessiontest::FakeClient>(c.Stream()->ID())));
  EXPECT_TRUE(c.Stream()->requestAllowed(s->ID()));
}

TEST(StreamClose, ClientLeftOnceAndOnlyForTheRegisteredStream) {
  Streams f;
  auto s = f.create();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  ASSERT_TRUE(c.Stream()->attach(s->ID()));
  const ClientID id = c.Stream()->ID();
  // Closed twice on the stream and once through the connection. The later calls must do nothing,
  // or the client would be seen to leave more than once.
  c.Stream()->Close();
  c.Stream()->Close();
  c.Close();
  EXPECT_EQ(f.count<apitypes::ClientLeft>([&](const auto& e) { return e.ClientID == id; }), 1);
  EXPECT_EQ(f.sessionEvents<apitypes::ClientDisconnected>(id).size(), 1u);
  EXPECT_FALSE(s->HasClient(id));
  EXPECT_EQ(f.server->streams().lookup(id), nullptr);
  // The client's undo stack goes with the stream, so nothing is kept under an ID that has left.
  EXPECT_EQ(f.sessions->undoStacks().lookup(id), nullptr);

  // A stream that never registered leaves without a word.
  auto loose = f.server->NewStream(principal(7), {});
  loose->Close();
  EXPECT_EQ(f.count<apitypes::ClientLeft>([&](const auto& e) { return e.ClientID == loose->ID(); }), 0);
}

}  // namespace
}  // namespace internal::server

namespace internal::server {
namespace {

using namespace testing;  // NOLINT

TEST(StreamScript, DroppedEventsAreReportedOnceAndTheScriptListensWhileLost) {
  // Declared before the fixture: the hook captures it by reference, so it has to outlive the
  // server that calls the hook.
  std::atomic<int> offered{0};
  Streams f(smallHistory(), [&](StreamServerConfig& cfg) {
    // A returned name is reported as the EventName of a ClientScriptEventsDropped; nullopt reports
    // nothing.
    cfg.scriptEvents = [&](const ClientPtr& c, const base::Context& ctx,
                           const apitypes::SessionEvent& se) -> std::optional<std::string> {
      offered++;
      ::internal::client::ScriptEvent ev;
      ev.Source = "session";
      ev.Type = "block_event";
      ev.SessionID = se.SessionID;
      if (c->DispatchEvent(ctx, ev)) return "block_event";
      return std::nullopt;
    };
  });
  auto s = f.create();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  ASSERT_TRUE(c.Stream()->attach(s->ID()));
  ::internal::client::clienttest::FakeScriptHost host;
  host.next = std::make_shared<::internal::client::clienttest::FakeScript>();
  // With its queue full the script can take no event, so every block event offered to it counts as
  // dropped.
  host.next->queueFull = true;
  ASSERT_TRUE(c.Stream()->client()->SetScript(host, nullptr, {{"init.lua", "-- nothing"}}, {}));
  ASSERT_TRUE(c.Suspend());  // the script keeps its events while the client is away

  // The setup may already have offered events to the hook, so only the difference counts.
  const int before = offered.load();
  for (int i = 0; i < 3; i++) f.server->emitEvent(sessionEvent(s->ID(), true));
  // Read straight after the emits without waiting: the hook runs within emitEvent, even for a
  // suspended client.
  EXPECT_EQ(offered.load() - before, 3);
  const ClientID id = c.Stream()->ID();
  auto drops = [&] {
    return f.count<apitypes::ClientScriptEventsDropped>(
        [&](const auto& e) { return e.ClientID == id && e.SessionID == s->ID() && e.EventName == "block_event"; });
  };
  // The report comes later than the drops, so this polls for up to 1000 waits of 5 ms, about five
  // seconds. Three dropped events must then show up as a single report.
  for (int i = 0; i < 1000 && drops() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(drops(), 1);
}

}  // namespace
}  // namespace internal::server
