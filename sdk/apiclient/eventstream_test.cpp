#include "sdk/apiclient/eventstream.h"

#include <gtest/gtest.h>

#include "base/sync/chan.h"
#include "internal/apitest/apitest.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"

namespace sdk::apiclient {
namespace {

using internal::apitest::Peer;
using internal::apitest::Server;
using internal::apitest::WelcomeJSON;

const std::string kA = "session:0190a1b2-c3d4-7e5f-8a9b-00000000000a";
const std::string kB = "session:0190a1b2-c3d4-7e5f-8a9b-00000000000b";
const std::string kC = "session:0190a1b2-c3d4-7e5f-8a9b-00000000000c";

apitypes::SessionID sid(const std::string& s) { return *apitypes::ParseSessionID(s); }

std::string idOf(const std::string& req) {
  auto pos = req.find("\"id\":\"") + 6;
  return req.substr(pos, req.find('"', pos) - pos);
}

// A server that lists sessions A and B, refuses to attach those in gone (as
// vanished), and after the attachments sends the given events.
struct Fixture {
  base::Chan<std::string> calls{64};
  Server srv;
  Client client;
  Fixture(std::set<std::string> gone, std::vector<std::string> events, std::string detach_reply = "{}") {
    srv.OnControl([this, gone, events, detach_reply](Peer& p) {
      if (!p.Read()) return;
      (void)p.WriteText(WelcomeJSON());
      uint64_t seq = 0;
      for (;;) {
        auto m = p.Read();
        if (!m) return;
        sdk::apitypes::StreamRequest req;
        (void)base::json::Unmarshal(m->data, req);
        (void)calls.TrySend(req.Method + " " + req.Payload.text);
        std::string reply;
        if (req.Method == "session.attach_all") {
          reply = fmt::format(R"("payload":{{"sessions":[{{"session_id":"{}","label":"a"}},{{"session_id":"{}","label":"b"}}]}})", kA, kB);
        } else if (req.Method == "session.attach") {
          bool vanished = false;
          for (const auto& g : gone) vanished |= req.Payload.text.find(g) != std::string::npos;
          reply = vanished ? R"("error":{"code":"not_found","message":"no session","status":404})"
                           : R"("payload":{"client_id":null,"view":{"revision":1}})";
        } else if (req.Method == "session.detach") {
          reply = detach_reply;
        } else if (req.Method == "go") {
          for (const auto& e : events) {
            (void)p.WriteText(fmt::format(R"({{"type":"event","seq":{},"payload":{}}})", ++seq, e));
          }
          reply = R"("payload":{})";
        }
        (void)p.WriteText(fmt::format(R"({{"type":"response","id":"{}",{}}})", idOf(m->data), reply));
      }
    });
    client = *NewConfig({.HTTPClient = UnixSocketHTTPClient(srv.SocketPath())});
  }
  std::shared_ptr<ControlClient> control() { return *client.Control({}); }
};

std::string sessionEvent(const std::string& id) {
  return fmt::format(R"({{"type":"session_event","payload":{{"session_id":"{}","event":{{"type":"x","payload":{{}}}}}}}})", id);
}

TEST(EventStream, FollowsAllAndSkipsAVanishedOne) {
  Fixture f({kB}, {sessionEvent(kB), sessionEvent(kA),
                   fmt::format(R"({{"type":"session_created","payload":{{"session":{{"session_id":"{}"}}}}}})", kC),
                   R"({"type":"session_created","payload":{"session":{"session_id":"nonsense"}}})",
                   fmt::format(R"({{"type":"session_destroyed","payload":{{"session_id":"{}"}}}})", kA),
                   R"({"type":"event","payload":[1,2]})", R"([1])", R"({"type":"tailscale_status_changed","payload":{}})"});
  auto c = f.control();
  auto es = OpenEventStream({}, c, {.AllSessions = true});
  ASSERT_TRUE(es) << es.error().message();
  EXPECT_EQ((*es)->Sessions(), std::vector<apitypes::SessionID>{sid(kA)});
  EXPECT_EQ(*f.calls.Recv({}), R"(session.attach_all {"event_scope":"session"})");
  ASSERT_FALSE(c->Invoke({}, "go", NoArgs{}));

  auto ev = (*es)->Next({});
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Seq, 2u) << "B is not followed: its event is skipped";
  EXPECT_EQ(ev->SessionID, sid(kA));
  ev = (*es)->Next({});
  EXPECT_EQ(ev->Type, "session_created");
  EXPECT_EQ(ev->SessionID, sid(kC));
  EXPECT_EQ((*es)->Sessions(), (std::vector<apitypes::SessionID>{sid(kA), sid(kC)}));
  ev = (*es)->Next({});
  EXPECT_EQ(ev->Type, "session_created");
  EXPECT_TRUE(ev->SessionID.IsZero());
  ev = (*es)->Next({});
  EXPECT_EQ(ev->Type, "session_destroyed");
  EXPECT_EQ((*es)->Sessions(), std::vector<apitypes::SessionID>{sid(kC)});
  ev = (*es)->Next({});
  EXPECT_EQ(ev->Type, "event");
  ev = (*es)->Next({});
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), "decoding event sequence 7: not an event");
  ev = (*es)->Next({});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "tailscale_status_changed");
  EXPECT_EQ(ev->Raw.text, R"({"type":"tailscale_status_changed","payload":{}})");
}

TEST(EventStream, ExplicitListAndFollowingByHand) {
  {
    Fixture f({kB}, {});
    auto es = OpenEventStream({}, f.control(), {.Sessions = {sid(kA), sid(kB)}, .ServerEvents = true});
    ASSERT_FALSE(es);
    EXPECT_TRUE(base::Is(es.error(), ErrSessionGone)) << es.error().message();
    EXPECT_EQ(*f.calls.Recv({}), R"(session.attach_all {"event_scope":"all"})");
  }
  Fixture f({}, {sessionEvent(kB), sessionEvent(kB)}, R"("error":{"code":"internal","message":"no","status":500})");
  auto c = f.control();
  auto es = OpenEventStream({}, c, {});
  ASSERT_TRUE(es);
  EXPECT_TRUE((*es)->Sessions().empty());
  EXPECT_FALSE((*es)->AllSessions());
  (*es)->AddSession(sid(kB));
  ASSERT_FALSE(c->Invoke({}, "go", NoArgs{}));
  auto ev = (*es)->Next({});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SessionID, sid(kB));
  // A failed detach leaves the session followed.
  EXPECT_TRUE((*es)->Detach({}, sid(kB)));
  EXPECT_EQ((*es)->Sessions(), std::vector<apitypes::SessionID>{sid(kB)});
  EXPECT_TRUE((*es)->RemoveSession(sid(kB)));
  EXPECT_FALSE((*es)->RemoveSession(sid(kB)));
}

}  // namespace
}  // namespace sdk::apiclient
