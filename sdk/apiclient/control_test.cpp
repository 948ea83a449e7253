/*
 * Runs a ControlClient against a scripted peer on a Unix socket and checks both ends: what the
 * caller gets back and what the peer read. Fixture joins the two, answering the opening message
 * with a welcome and then passing control to the test's script, which reports requests back over a
 * shared channel. The arguments of WelcomeJSON set the message limit and the API revision, which
 * decide whether a call is refused, translated or sent as given. Ids count up from control-1 on
 * each connection, so the next id seen shows whether an earlier call used a number. History
 * supplies a small registry of changes for the translation and early-call tests.
 */
#include "sdk/apiclient/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "base/json/json.h"
#include "base/sync/chan.h"
#include "base/sync/task.h"
#include "base/sync/waitgroup.h"
#include "internal/apitest/apitest.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"
#include "sdk/compat/registry.h"

namespace sdk::apiclient {
namespace {

using namespace std::chrono_literals;
using internal::apitest::Peer;
using internal::apitest::Server;
using internal::apitest::WelcomeJSON;

// A server script: the welcome, then the test's own handling.
struct Fixture {
  // Copies of a Chan share one queue: the script gets a copy, and what it sends there comes out of
  // this member. Scripts fill it with TrySend, so a test that never drains it does not block the
  // server; an entry appears only if the script sends it.
  base::Chan<std::string> requests{64};  // every request the server read
  Server srv;
  Client client;

  // The first Read takes the client's opening message, so the first Read inside a script yields
  // the first call. A true result from WriteText is an error, and the script then does not run.
  explicit Fixture(std::function<void(Peer&, base::Chan<std::string>&)> script, std::string welcome = WelcomeJSON()) {
    srv.OnControl([script, welcome, reqs = requests](Peer& p) mutable {
      if (!p.Read()) return;
      if (p.WriteText(welcome)) return;
      script(p, reqs);
    });
    // Set in the body because it needs the socket path of srv, and after OnControl so that the
    // handler is in place before a connection can arrive.
    client = *NewConfig({.HTTPClient = UnixSocketHTTPClient(srv.SocketPath())});
  }
  // Opens a connection on the fixture's client; calling it again gives a separate connection, for
  // which the script runs anew. A failure is recorded and gives null, which callers that go on to
  // use the handle do not expect.
  std::shared_ptr<ControlClient> open(std::vector<ControlOption> opts = {}) {
    auto c = client.Control({}, opts);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
};

// Cuts the id out by text search, without parsing. In {"id":"control-1"} the pattern is found at
// 1, the value starts at 7 and its closing quote is at 16, giving the 9 characters control-1. The
// first match wins, so the request's own id has to come before any "id" inside its payload;
// "session_id" does not match, as the pattern begins with a quote. Gives "" when there is no id.
std::string idOf(const std::string& req) {
  auto pos = req.find("\"id\":\"");
  if (pos == std::string::npos) return "";
  pos += 6;
  return req.substr(pos, req.find('"', pos) - pos);
}

// The payload goes in as raw JSON, so a string has to bring its own quotes, as in R"("first")".
std::string response(std::string_view id, std::string_view payload) {
  return fmt::format(R"({{"type":"response","id":"{}","payload":{}}})", id, payload);
}

// Reads requests and hands them to the test without answering.
void record(Peer& p, base::Chan<std::string>& reqs) {
  // Ends when the connection does. Calls made against this script stay pending until then, which
  // is why tests using it invoke from a separate task and finish with CloseNow.
  for (;;) {
    auto m = p.Read();
    if (!m) return;
    (void)reqs.TrySend(m->data);
  }
}

TEST(ControlClient, IdsInOrderAndUsedUp) {
  Fixture f([](Peer& p, base::Chan<std::string>& reqs) {
    for (;;) {
      auto m = p.Read();
      if (!m) return;
      (void)reqs.TrySend(m->data);
      (void)p.WriteText(response(idOf(m->data), "{}"));
    }
  });
  auto c = f.open();
  base::WaitGroup wg;
  for (int i = 0; i < 3; ++i) {
    wg.Add(1);
    // Captures by reference are fine here because wg.Wait below keeps wg and c in scope until each
    // task is done.
    base::Go([&] {
      EXPECT_TRUE(c->InvokeRaw({}, "server.version", ""));
      wg.Done();
    });
  }
  wg.Wait();
  std::set<std::string> ids;
  // Which task gets which number is not fixed, so the ids are compared as a set.
  for (int i = 0; i < 3; ++i) ids.insert(idOf(*f.requests.Recv({})));
  EXPECT_EQ(ids, (std::set<std::string>{"control-1", "control-2", "control-3"}));
  c->CloseNow();
  EXPECT_FALSE(c->InvokeRaw({}, "server.version", ""));
  // The refused call took number 4.
  auto again = f.client.Control({});
  // A second connection from the same client counts from control-1 again. Its request is also the
  // next one in the channel, which shows that the call refused after CloseNow never reached the
  // server.
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->InvokeRaw({}, "x", ""));
  EXPECT_EQ(idOf(*f.requests.Recv({})), "control-1");
}

TEST(ControlClient, ResponsesMatchedByIdInAnyOrder) {
  Fixture f([](Peer& p, base::Chan<std::string>&) {
    auto a = p.Read();
    auto b = p.Read();
    if (!a || !b) return;
    // A response nobody waits for and a frame of another type are skipped.
    (void)p.WriteText(response("control-99", "1"));
    (void)p.WriteText(R"({"type":"notice","id":"control-1"})");
    (void)p.WriteText(response(idOf(b->data), R"("second")"));
    (void)p.WriteText(response(idOf(a->data), R"("first")"));
    (void)p.Read();
  });
  auto c = f.open();
  base::Chan<std::string> got(2);
  base::Go([&] { (void)got.TrySend(*c->InvokeRaw({}, "a", "")); });
  // Gives call "a" time to reach the server first. The script ties "first" to the request it read
  // first, so the expectations below would be swapped if "b" overtook it.
  std::this_thread::sleep_for(50ms);
  // Returns while "a" is still unanswered or just being answered: its response is written before
  // that of "a", so a client that paired replies with calls by order would return the wrong text
  // here.
  auto second = c->InvokeRaw({}, "b", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"("second")");
  EXPECT_EQ(*got.Recv({}), R"("first")");
}

// A batch is on the wire whole before its first reply is awaited: this
// server answers nothing until it has read all three, and answers them in
// reverse; each result lands with its own call, an error with its frame.
TEST(ControlClient, BatchSharesOneRoundTrip) {
  Fixture f([](Peer& p, base::Chan<std::string>&) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      auto m = p.Read();
      if (!m) return;
      // Kept in the order read, so ids[0] belongs to call "a" and ids[2] to "c"; the replies below
      // go out from the last to the first.
      ids.push_back(idOf(m->data));
    }
    (void)p.WriteText(response(ids[2], R"("third")"));
    (void)p.WriteText(fmt::format(
        R"({{"type":"response","id":"{}","error":{{"code":"not_found","message":"gone","status":404}}}})", ids[1]));
    (void)p.WriteText(response(ids[0], R"("first")"));
    (void)p.Read();
  });
  auto c = f.open();
  const ControlClient::RawCall calls[] = {{"a", ""}, {"b", ""}, {"c", ""}};
  // A client that awaited each reply before sending the next call would wait on a server that is
  // itself waiting for the remaining requests. The timeout turns that deadlock into a failed test.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  auto got = c->InvokeRawFrames(ctx, calls);
  cancel();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_FALSE(got[0].second) << got[0].second.message();
  EXPECT_EQ(got[0].first->Payload.text, R"("first")");
  // An error reply fails only its own entry, and the frame is still present beside the error.
  EXPECT_NE(base::As<apitypes::StreamResponseError>(got[1].second), nullptr) << got[1].second.message();
  EXPECT_TRUE(got[1].first);
  ASSERT_FALSE(got[2].second) << got[2].second.message();
  EXPECT_EQ(got[2].first->Payload.text, R"("third")");

  // After the end every call of a batch fails, none waits.
  c->CloseNow();
  got = c->InvokeRawFrames({}, calls);
  // One entry per call even when nothing could be sent, so callers can index the results by call
  // without checking the size.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) EXPECT_TRUE(r.second);
}

TEST(ControlClient, ErrorResponseComesWithItsFrame) {
  Fixture f([](Peer& p, base::Chan<std::string>&) {
    // The leading "!" has ServeCalls send the object as the response's error and not as its
    // payload.
    p.ServeCalls({{"session.view", R"(!{"code":"session_not_found","message":"no such session","status":404})"}});
  });
  auto c = f.open();
  auto [frame, err] = c->InvokeRawFrame({}, "session.view", R"({"session_id":"x"})");
  // Both halves of the pair are set: the frame as received and the error made from it.
  ASSERT_TRUE(frame);
  auto* e = base::As<apitypes::StreamResponseError>(err);
  ASSERT_NE(e, nullptr);
  // The text is built from the response's id, message, status and code, so a change in any part of
  // that format shows up here.
  EXPECT_EQ(err.message(), "stream response \"control-1\" failed: no such session (status=404 code=session_not_found)");
  // The raw error does not carry the session meaning by itself; MarkSessionGone adds it, given the
  // method and the error. An error reply also says nothing about the connection, hence the check
  // against ErrControlClosed.
  EXPECT_TRUE(base::Is(MarkSessionGone("session.view", err), ErrSessionGone));
  EXPECT_FALSE(base::Is(err, ErrControlClosed));
}

TEST(ControlClient, ServerCloseWhileACallWaits) {
  Fixture f([](Peer& p, base::Chan<std::string>&) {
    (void)p.Read();
    (void)p.Close(1008, "policy");
  });
  auto c = f.open();
  auto r = c->InvokeRaw({}, "server.version", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrControlClosed));
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // message has this prefix. What follows it is left open.
  EXPECT_EQ(r.error().message().rfind("reading API control: reading control message: ", 0), 0u) << r.error().message();
  // Status is read only once Done has closed, when the outcome is settled.
  ASSERT_TRUE(c->Done().WaitFor(5s));
  auto st = c->Status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->CloseStatus, 1008);
  // A call made after the end fails at once, although the script no longer answers anything.
  EXPECT_FALSE(c->InvokeRaw({}, "again", ""));
}

TEST(ControlClient, CloseNowAndClose) {
  base::Chan<int> statuses(2);
  Fixture f([statuses](Peer& p, base::Chan<std::string>&) {
    // Reads until the client's side ends, because the client's close status is known only then. It
    // reports -1 when the client sent no close status.
    while (p.Read()) {
    }
    (void)statuses.TrySend(p.ClientCloseStatus());
  });
  {
    auto c = f.open();
    c->CloseNow();
    auto st = c->Status();
    ASSERT_TRUE(st);
    // CloseNow records a cancellation as the reason and sends no status, so both ends show -1.
    // Close, below, carries 1000 to both.
    EXPECT_EQ(st->Err, base::ErrCanceled);
    EXPECT_EQ(st->CloseStatus, -1);
    EXPECT_EQ(*statuses.Recv({}), -1);
  }
  auto c = f.open();
  EXPECT_FALSE(c->Close(1000, ""));
  EXPECT_EQ(c->Status()->CloseStatus, 1000);
  EXPECT_EQ(*statuses.Recv({}), 1000);
  // Dropping the last handle ends a connection nobody closed.
  auto forgotten = f.open();
  // This is the only handle, so the reset destroys it; the server sees the same -1 as after
  // CloseNow.
  forgotten.reset();
  EXPECT_EQ(*statuses.Recv({}), -1);
}

// A client that leaves has closed, as far as the server can tell, whether
// it waited for the answer (attached to events, which the server writes
// unasked and which would meet this side gone) or not (nothing attached):
// the server's end is the client's close, never a lost connection, even
// while events flow at the moment the client goes.
TEST(ControlClient, ALeavingClientHasClosedEvenWhileEventsFlow) {
  for (bool attach : {false, true}) {
    SCOPED_TRACE(attach ? "attached" : "not attached");
    // The clash between a departing client and an event being written depends on timing, so it is
    // tried 25 times for each setting.
    for (int round = 0; round < 25; ++round) {
      base::Chan<int> statuses(1);
      Fixture f([statuses, attach](Peer& p, base::Chan<std::string>&) {
        // Shared by the reading loop and the event thread. The thread stops when a write fails or
        // when this is set, whichever comes first; without the flag it could go on for as long as
        // writes are accepted.
        std::atomic<bool> ended{false};
        std::thread events;
        if (attach) {
          auto m = p.Read();
          if (!m) return;
          (void)p.WriteText(response(idOf(m->data), "{}"));
          // Events are written from their own thread so that the script can keep reading at the
          // same time and notice the client's close in the middle of the flow.
          events = std::thread([&] {
            for (int i = 1; !ended.load(); ++i) {
              if (p.WriteText(fmt::format(R"({{"type":"event","seq":{},"payload":{{"type":"e","payload":1}}}})", i))) {
                break;
              }
            }
          });
        }
        while (p.Read()) {
        }
        ended.store(true);
        // The thread uses p and ended by reference, so it has to finish before the script returns.
        if (events.joinable()) events.join();
        (void)statuses.TrySend(p.ClientCloseStatus());
      });
      auto c = f.open();
      if (attach) {
        ASSERT_TRUE(c->InvokeRaw({}, "session.attach_all", "{}"));
        // Having one event in hand proves that the flow has started before the client leaves.
        ASSERT_TRUE(c->ReadEvent({}));
      }
      EXPECT_FALSE(c->Leave(1000, ""));
      EXPECT_EQ(*statuses.Recv({}), 1000);
    }
  }
}

// However a connection ends, nothing keeps the client once its last handle
// is gone: a process that connects often would otherwise keep every client
// it ever made, with its connection and read-ahead.
TEST(ControlClient, FreedOnceEndedAndReleased) {
  // Each entry ends the connection in its own way before the handle is released. For "handle
  // dropped" the function does nothing, since the reset that follows is itself the end.
  const struct {
    const char* name;
    bool serverCloses;
    std::function<void(ControlClient&)> end;
  } cases[] = {
      {"Close", false, [](ControlClient& c) { EXPECT_FALSE(c.Close(1000, "")); }},
      {"CloseNow", false, [](ControlClient& c) { c.CloseNow(); }},
      {"handle dropped", false, [](ControlClient&) {}},
      {"server closed", true, [](ControlClient& c) { EXPECT_TRUE(c.Done().WaitFor(5s)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool serverCloses = tc.serverCloses;
    Fixture f([serverCloses](Peer& p, base::Chan<std::string>&) {
      if (serverCloses) {
        (void)p.Close(1001, "going away");
        return;
      }
      while (p.Read()) {
      }
    });
    auto c = f.open();
    ASSERT_TRUE(c);
    // A weak pointer watches the client without keeping it alive.
    std::weak_ptr<ControlClient> alive = c->weak_from_this();
    tc.end(*c);
    c.reset();
    // Waits up to 5 s (500 times 10 ms), since the client's own background work may hold it for a
    // moment after the reset.
    for (int i = 0; i < 500 && !alive.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(alive.expired());
  }
}

TEST(ControlClient, EventsQueuedBeforeADropAreStillRead) {
  Fixture f([](Peer& p, base::Chan<std::string>&) {
    for (int i = 1; i <= 3; ++i) {
      (void)p.WriteText(fmt::format(R"({{"type":"event","seq":{},"payload":{{"type":"e","payload":{}}}}})", i, i));
    }
    // Cuts the connection right after the three events, without a close handshake.
    p.Drop();
  });
  auto c = f.open();
  // Waiting for the end first means that the reads below can be served only from what the client
  // has already queued.
  ASSERT_TRUE(c->Done().WaitFor(5s));
  for (uint64_t i = 1; i <= 3; ++i) {
    auto ev = c->ReadEvent({});
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(ev->Seq, i);
  }
  // The reason for the end is reported only after the queue is empty, so the fourth read is the
  // first to fail.
  auto end = c->ReadEvent({});
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), ErrControlClosed));
}

TEST(ControlClient, FloodDrainsThenOverflows) {
  Fixture f([](Peer& p, base::Chan<std::string>&) {
    std::string pad(80, 'x');
    // Fifty events with 80 bytes of padding come to more than 4000 bytes, well past the 1000-byte
    // queue limit set below. The script stops early if the client ends the connection during the
    // flood.
    for (int i = 1; i <= 50; ++i) {
      if (p.WriteText(fmt::format(R"({{"type":"event","seq":{},"payload":{{"type":"e","payload":"{}"}}}})", i, pad))) return;
    }
    (void)p.Read();
  });
  auto c = f.open({WithEventQueueLimit(1000)});
  // Nothing is read until the connection has ended, so unread bytes pile up until the limit ends
  // it.
  ASSERT_TRUE(c->Done().WaitFor(5s));
  int read = 0;
  base::Error end;
  for (;;) {
    auto ev = c->ReadEvent({});
    if (!ev) {
      end = ev.error();
      break;
    }
    // Comparing with a running count also proves that the events kept are the earliest ones,
    // without gaps: overflow ends the connection and does not drop events from the middle.
    EXPECT_EQ(ev->Seq, uint64_t(++read));
  }
  // The exact number depends on how the queue counts bytes, so only loose bounds are checked: some
  // events were kept, and not all 50.
  EXPECT_GT(read, 5);
  EXPECT_LT(read, 50);
  EXPECT_TRUE(base::Is(end, ErrControlClosed));
  EXPECT_NE(end.message().find("control event queue overflow: "), std::string::npos) << end.message();
  EXPECT_NE(end.message().find(" bytes unread"), std::string::npos);
}

TEST(ControlClient, TwoReadersBothGetTheirEvents) {
  // Holds the events back until both readers are likely to be waiting. Each round opens a new
  // connection and puts in one token, which that connection's script takes.
  base::Chan<int> go(1);
  Fixture f([go](Peer& p, base::Chan<std::string>&) {
    (void)go.Recv({});
    for (int i = 1; i <= 2; ++i) {
      (void)p.WriteText(fmt::format(R"({{"type":"event","seq":{},"payload":{{"type":"e","payload":1}}}})", i));
    }
    (void)p.Read();
  });
  for (int round = 0; round < 20; ++round) {
    auto c = f.open();
    base::Chan<uint64_t> got(2);
    for (int i = 0; i < 2; ++i) {
      base::Go([c, got] {
        // A reader whose event went astray gives up after 10 s and sends 0, so the test fails
        // instead of hanging.
        auto [ctx, cancel] = base::WithTimeout({}, 10s);
        auto ev = c->ReadEvent(ctx);
        (void)got.TrySend(ev ? ev->Seq : 0);
        cancel();
      });
    }
    // Lets both tasks reach ReadEvent before the events are released, so that two waiting readers
    // have to be woken.
    std::this_thread::sleep_for(5ms);
    (void)go.TrySend(1);
    // Either reader may get either event, so the sum is checked: 1 + 2 = 3. If one reader is left
    // with nothing the sum is 1 or 2.
    uint64_t a = *got.Recv({}), b = *got.Recv({});
    EXPECT_EQ(a + b, 3u) << "round " << round;
    c->CloseNow();
  }
}

TEST(ControlClient, LongRequestIsWrittenWholeAfterItsCallerLeft) {
  base::Chan<int> readNow(1);
  // The script reads nothing until told to, so a request larger than the socket's buffers is stuck
  // partway through its write. The welcome allows 16 MiB, which keeps the 12 MiB request within
  // the limit.
  Fixture f(
      [readNow](Peer& p, base::Chan<std::string>& reqs) {
        (void)readNow.Recv({});
        record(p, reqs);
      },
      WelcomeJSON(16 << 20));
  auto c = f.open();
  std::string big = "\"" + std::string(12 << 20, 'z') + "\"";
  auto [ctx, cancel] = base::WithCancel({});
  // Cancels while the write is stalled, so the caller leaves with its frame partly on the wire.
  base::Go([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = c->InvokeRaw(ctx, "big", big);
  ASSERT_FALSE(r);
  // The caller gets its own context's error, not a connection error, since the connection lives
  // on.
  EXPECT_EQ(r.error(), base::ErrCanceled);
  base::Chan<bool> next(1);
  // Started before the server reads, so this call has to queue behind the unfinished frame; bytes
  // of its own in the middle of that frame would corrupt the stream. It gets no answer and ends
  // with CloseNow, hence the separate task.
  base::Go([c, next] { (void)next.TrySend(bool(c->InvokeRaw({}, "small", ""))); });
  (void)readNow.TrySend(1);
  auto first = f.requests.Recv({});
  ASSERT_TRUE(first);
  EXPECT_EQ(idOf(*first), "control-1");
  // Larger than the argument alone, so the abandoned request arrived complete and not cut off at
  // the cancellation.
  EXPECT_GT(first->size(), size_t(12 << 20));
  auto second = f.requests.Recv({});
  ASSERT_TRUE(second);
  EXPECT_EQ(idOf(*second), "control-2");
  c->CloseNow();
}

TEST(ControlClient, TooLargeRequestLeavesTheConnectionOpen) {
  Fixture f([](Peer& p, base::Chan<std::string>& reqs) {
    for (;;) {
      auto m = p.Read();
      if (!m) return;
      (void)reqs.TrySend(m->data);
      (void)p.WriteText(response(idOf(m->data), "7"));
    }
  }, WelcomeJSON(65536));
  auto c = f.open();
  // With its quotes the argument is 70002 bytes, past the 65536 that the welcome allows. The
  // client refuses it before writing, and the error is distinct from a closed connection.
  auto r = c->InvokeRaw({}, "big", "\"" + std::string(70000, 'a') + "\"");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrControlMessageTooLarge));
  EXPECT_FALSE(base::Is(r.error(), ErrControlClosed));
  auto ok = c->InvokeRaw({}, "small", "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "7");
  // The refused call had already taken control-1, yet the first request the server saw is
  // control-2. A call refused for its revision, by contrast, takes no number.
  EXPECT_EQ(idOf(*f.requests.Recv({})), "control-2");
}

TEST(ControlClient, CallerContextEndsWhileWaiting) {
  Fixture f([](Peer& p, base::Chan<std::string>& reqs) {
    auto a = p.Read();
    if (!a) return;
    auto b = p.Read();  // answers the second request, then the first late
    if (!b) return;
    (void)p.WriteText(response(idOf(b->data), "2"));
    (void)p.WriteText(response(idOf(a->data), "1"));
    (void)reqs.TrySend("done");
    (void)p.Read();
  });
  auto c = f.open();
  // The script does not answer "slow" until it has read a second request, and that is sent only
  // after this call has returned, so the 50 ms always run out.
  auto [ctx, cancel] = base::WithTimeout({}, 50ms);
  auto r = c->InvokeRaw(ctx, "slow", "");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrDeadlineExceeded);
  // The answer to the abandoned call arrives after this one's and finds no waiter; it must neither
  // be given to another call nor end the connection.
  auto second = c->InvokeRaw({}, "next", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "2");
  (void)f.requests.Recv({});
  // Checked after the script has reported "done", when both answers have been written.
  EXPECT_FALSE(c->Done().IsClosed());
}

// Translation for an older server, with a registry of the test's own.
struct History {
  compat::Registry reg;
  static compat::Registry make() {
    compat::Config cfg;
    cfg.Min = 0;
    cfg.Current = 3;
    // Maps each name to the revision that introduced it. Both changes below are at revision 2, so
    // a server at 1 needs them applied and one at 3 does not.
    cfg.Since = {{"new.method", 2}, {"new_event", 2}, {"thing", 0}, {"obj.get", 0}, {"other", 0}};
    auto gone = std::make_shared<compat::Rewrite>();
    gone->Revision = 2;
    gone->Doc = "new.method and new_event appear";
    gone->Names = {"new.method", "new_event"};
    // The same failure serves in both directions: a request by one of these names is refused, and
    // an event by one of them is dropped.
    gone->Up = [](const compat::Message&) -> base::Result<compat::Message> {
      return base::Unexpected(compat::ErrMessageDoesNotExist);
    };
    gone->Down = gone->Up;
    cfg.Changes.push_back(gone);
    auto up = std::make_shared<compat::Rewrite>();
    up->Revision = 2;
    up->Doc = "thing gains a member";
    up->Names = {"thing", "obj.get"};
    // Up converts what an older server sent, answers and events, to the current shape; Down
    // converts requests to the older one. Each puts in a fixed body whatever it was given, so
    // {"v":2} or {"old":true} in a test proves that the conversion ran.
    up->Up = [](const compat::Message& m) -> base::Result<compat::Message> {
      compat::Message out = m;
      out.Body = compat::MakeBody(R"({"v":2})");
      return out;
    };
    up->Down = [](const compat::Message& m) -> base::Result<compat::Message> {
      compat::Message out = m;
      out.Body = compat::MakeBody(R"({"old":true})");
      return out;
    };
    cfg.Changes.push_back(up);
    return compat::Must(compat::New(cfg));
  }
  History() : reg(make()) {}
};

TEST(Translation, ForAnOlderServer) {
  // Declared before the fixture because the connection is given the address of h.reg: locals are
  // destroyed in reverse order, so the registry outlives the client.
  History h;
  Fixture f([](Peer& p, base::Chan<std::string>& reqs) {
    (void)p.WriteText(R"({"type":"event","seq":1,"payload":{"type":"new_event","payload":{}}})");
    (void)p.WriteText(R"({"type":"event","seq":2,"payload":{ "type" : "thing",  "payload":{"v":1} , "x":1}})");
    (void)p.WriteText(R"({"type":"event","seq":3,"payload":{"type":"other","payload":{"v":1}}})");
    (void)p.WriteText(R"({"type":"event","seq":4,"payload":{"payload":{"v":1},"type":"thing"}})");
    (void)p.WriteText(
        R"({"type":"event","seq":5,"payload":{"type":"session_event","payload":{"session_id":"s","event":{"type":"th\u0069ng","payload":[]}}}})");
    for (;;) {
      auto m = p.Read();
      if (!m) return;
      (void)reqs.TrySend(m->data);
      (void)p.WriteText(response(idOf(m->data), R"({"v":1})"));
    }
  }, WelcomeJSON(1 << 20, 1));
  auto c = f.open({testing::WithRegistry(&h.reg)});
  ASSERT_EQ(c->Revision(), compat::Revision(1));

  // Refused on the client's side by name and revision; the request never reaches the script.
  auto tooNew = c->InvokeRaw({}, "new.method", "{}");
  ASSERT_FALSE(tooNew);
  EXPECT_EQ(tooNew.error().message(), "method \"new.method\" needs API revision 2, but the server uses revision 1");

  auto got = c->InvokeRaw({}, "obj.get", R"({"new":1})");
  ASSERT_TRUE(got) << got.error().message();
  // Both directions at once: the server answered {"v":1} and the caller sees {"v":2}, while the
  // request went out as {"old":true} in place of {"new":1}.
  EXPECT_EQ(*got, R"({"v":2})");
  auto sent = f.requests.Recv({});
  EXPECT_EQ(idOf(*sent), "control-1") << "the refused call took no number";
  EXPECT_NE(sent->find(R"("payload":{"old":true})"), std::string::npos) << *sent;

  // new_event did not exist at revision 1: dropped, a gap in seq.
  auto e2 = c->ReadEvent({});
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->Seq, 2u);
  // Only the inner payload value is replaced. The odd spacing and the extra member "x" survive, so
  // the rest of the text is carried over as it came and not serialized again.
  EXPECT_EQ(e2->Payload.text, R"({ "type" : "thing",  "payload":{"v":2} , "x":1})");
  // "other" has no change registered, so its text stays as sent.
  auto e3 = c->ReadEvent({});
  EXPECT_EQ(e3->Payload.text, R"({"type":"other","payload":{"v":1}})");
  auto e4 = c->ReadEvent({});
  EXPECT_EQ(e4->Payload.text, R"({"payload":{"v":1},"type":"thing"})") << "payload before type: untranslated";
  // A session_event wraps another event, and it is the inner one that gets translated. Its type is
  // recognized although it is written with an escape, and the escape stays in the output.
  auto e5 = c->ReadEvent({});
  EXPECT_EQ(e5->Payload.text,
            R"({"type":"session_event","payload":{"session_id":"s","event":{"type":"th\u0069ng","payload":{"v":2}}}})");
}

// The built-in history, which a connection builds only once a message needs
// translating, refuses what the older server cannot take.
TEST(Translation, BuiltInHistoryForAnOlderServer) {
  // No registry is passed, so the built-in one applies; the second argument makes the server one
  // revision older than server.pairing.open.
  Fixture f(record, WelcomeJSON(1 << 20, 29));
  auto c = f.open();
  ASSERT_EQ(c->Revision(), compat::Revision(29));
  auto r = c->InvokeRaw({}, "server.pairing.open", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "method \"server.pairing.open\" needs API revision 30, but the server uses revision 29");
  // The script never answers, so this call runs in its own task until CloseNow fails it.
  base::Go([c] { (void)c->InvokeRaw({}, "session.list", "{}"); });
  auto sent = f.requests.Recv({});
  ASSERT_TRUE(sent);
  EXPECT_EQ(idOf(*sent), "control-1") << *sent;
  c->CloseNow();
}

// Calls written behind the hello: those whose answers stand are handed out
// with their replies; one an older server would read in another shape, one
// it lacks, one too long for the smallest limit, and every one on a resumed
// connection wait for their turn, where they go out as any call does.
TEST(EarlyCalls, StandOnlyWhereTheServerReadsThemAsSent) {
  struct earlyCase {
    std::string name;
    int revision;                   // the welcome's
    std::vector<EarlyCall> early;   // in the order given
    std::vector<ControlOption> more;
    std::vector<std::string> taken;  // methods TakeEarly hands out, in order
    std::vector<std::string> wire;   // "id method payload" of what reached the server, in order
  };
  // In the case that uses it, this call stays back and so does the one after it, though that one
  // is short: early calls keep their order, and the first that cannot go ends the run.
  const std::string big(70000, 'x');
  // taken and wire differ where a call went out early but its answer does not stand. At revision 1
  // all three are written unchanged, before the revision is known, yet only "other" is handed out.
  const std::vector<earlyCase> cases = {
      {"the newest revision: every call stands", 3,
       {{"obj.get", R"({"new":1})"}, {"other", "{}"}}, {},
       {"obj.get", "other"},
       {R"(control-1 obj.get {"new":1})", "control-2 other {}"}},
      {"an older revision: only the call it reads as sent", 1,
       {{"obj.get", R"({"new":1})"}, {"other", "{}"}, {"new.method", "{}"}}, {},
       {"other"},
       {R"(control-1 obj.get {"new":1})", "control-2 other {}", "control-3 new.method {}"}},
      {"a call past the smallest limit stops the early ones", 3,
       {{"other", "{}"}, {"obj.get", "\"" + big + "\""}, {"other", "[]"}}, {},
       {"other"},
       {"control-1 other {}"}},
      {"a resumed client sends none early", 3,
       {{"other", "{}"}}, {WithReconnectToken(apitypes::data::Secret(apitypes::data::Secret::Bytes{1, 2, 3}))},
       {},
       {}},
  };
  for (const earlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    History h;
    Fixture f([](Peer& p, base::Chan<std::string>& reqs) {
      for (;;) {
        auto m = p.Read();
        if (!m) return;
        (void)reqs.TrySend(m->data);
        // The answer names the request it answers.
        (void)p.WriteText(response(idOf(m->data), "\"" + idOf(m->data) + "\""));
      }
    }, WelcomeJSON(1 << 20, c.revision));
    std::vector<ControlOption> opts = {testing::WithRegistry(&h.reg), WithEarlyCalls(c.early)};
    for (const ControlOption& o : c.more) opts.push_back(o);
    auto control = f.open(opts);
    ASSERT_TRUE(control);
    auto taken = control->TakeEarly();
    std::vector<std::string> methods;
    for (auto& e : taken) {
      methods.push_back(e.call.method);
      auto got = control->AwaitRaw({}, e.started);
      ASSERT_TRUE(got) << got.error().message();
      // Each stands with the answer to its own early request.
      size_t at = 0;
      while (c.early[at].method != e.call.method || c.early[at].args != e.call.args) ++at;
      // The number follows the position in the early list and not in the taken list: at revision 1
      // "other" is the only call taken, but it sits at index 1, so its answer is "control-2".
      EXPECT_EQ(*got, fmt::format("\"control-{}\"", at + 1));
    }
    EXPECT_EQ(methods, c.taken);
    EXPECT_TRUE(control->TakeEarly().empty()) << "handed out once";
    // The next call is numbered after every early one, and goes out as any
    // call would at this revision.
    auto next = control->InvokeRaw({}, "other", "{}");
    ASSERT_TRUE(next) << next.error().message();
    // Early calls that were sent but not handed out still used their numbers: with three on the
    // wire this one is control-4, and for the resumed client, which sent none, control-1.
    EXPECT_EQ(*next, fmt::format("\"control-{}\"", c.wire.size() + 1));
    std::vector<std::string> wire;
    // Runs one past the expected early requests, to take in the call just made as well. It is
    // checked and removed below before the rest is compared.
    for (size_t i = 0; i <= c.wire.size(); ++i) {
      auto m = f.requests.Recv({});
      ASSERT_TRUE(m);
      apitypes::StreamRequest req;
      ASSERT_FALSE(base::json::Unmarshal(*m, req));
      wire.push_back(req.ID + " " + req.Method + " " + req.Payload.text);
    }
    EXPECT_EQ(wire.back(), fmt::format("control-{} other {{}}", c.wire.size() + 1));
    wire.pop_back();
    EXPECT_EQ(wire, c.wire);
    control->CloseNow();
  }
}

// An early call's answer read before the call is taken (a check of the
// connection) is read again by its taker, an error answer as well; no call
// of its own goes out for it. A call that did not go early, or whose answer
// would not stand, or one taken already, has no such answer.
TEST(EarlyCalls, AnAnswerReadAheadIsKeptForItsTaker) {
  struct readCase {
    std::string name;
    int revision;
    EarlyCall asked;
    bool takenFirst = false;
    // Tells the two kinds of case apart: when unset, EarlyAnswer must report nothing. When fails
    // is set, only its presence counts and the text is not compared.
    std::optional<std::string> answer;  // nothing: no early answer
    bool fails = false;                 // an error answer, the same for both readers
  };
  // The order fixes the ids: obj.get is control-1, other is control-2 and fails is control-3.
  const std::vector<EarlyCall> early = {{"obj.get", R"({"new":1})"}, {"other", "{}"}, {"fails", "{}"}};
  const std::vector<readCase> cases = {
      {"an answer", 3, {"other", "{}"}, false, "\"control-2\""},
      {"an error answer", 3, {"fails", "{}"}, false, "", true},
      {"other arguments", 3, {"other", "[]"}, false, std::nullopt},
      {"a call that did not go early", 3, {"session.list", "{}"}, false, std::nullopt},
      {"a call read in another shape by an older server", 1, {"obj.get", R"({"new":1})"}, false, std::nullopt},
      {"a call taken already", 3, {"other", "{}"}, true, std::nullopt},
  };
  for (const readCase& c : cases) {
    SCOPED_TRACE(c.name);
    History h;
    Fixture f([](Peer& p, base::Chan<std::string>& reqs) {
      for (;;) {
        auto m = p.Read();
        if (!m) return;
        (void)reqs.TrySend(m->data);
        const std::string id = idOf(m->data);
        // The error branch is chosen by the method's text in the raw request, so that one early
        // call fails while the others are answered with their own id.
        if (m->data.find(R"("method":"fails")") != std::string::npos) {
          (void)p.WriteText(fmt::format(
              R"({{"type":"response","id":"{}","error":{{"code":"not_found","message":"gone","status":404}}}})", id));
          continue;
        }
        (void)p.WriteText(response(id, "\"" + id + "\""));
      }
    }, WelcomeJSON(1 << 20, c.revision));
    auto control = f.open({testing::WithRegistry(&h.reg), WithEarlyCalls(early)});
    ASSERT_TRUE(control);
    std::vector<ControlClient::EarlyStarted> taken;
    if (c.takenFirst) taken = control->TakeEarly();
    auto [ctx, cancel] = base::WithTimeout({}, std::chrono::seconds(5));
    // The result has two layers: an empty optional means there is no early answer to read, while a
    // present one holds either the answer or the call's error. That is why the answer is reached
    // with **read.
    auto read = control->EarlyAnswer(ctx, c.asked.method, c.asked.args);
    cancel();
    if (!c.answer) {
      EXPECT_FALSE(read.has_value());
      control->CloseNow();
      continue;
    }
    ASSERT_TRUE(read.has_value());
    if (!c.fails) {
      ASSERT_TRUE(*read) << read->error().message();
      EXPECT_EQ(**read, *c.answer);
    } else {
      ASSERT_FALSE(*read);
      EXPECT_NE(base::As<apitypes::StreamResponseError>(read->error()), nullptr) << read->error().message();
    }
    // Reading ahead does not use the call up; it must still be in the list handed out, with a
    // started call that can be awaited.
    taken = control->TakeEarly();
    auto it = std::find_if(taken.begin(), taken.end(), [&](const ControlClient::EarlyStarted& e) {
      return e.call.method == c.asked.method && e.call.args == c.asked.args;
    });
    ASSERT_NE(it, taken.end()) << "still handed out";
    auto [tctx, tcancel] = base::WithTimeout({}, std::chrono::seconds(5));
    auto again = control->AwaitRaw(tctx, it->started);
    tcancel();
    if (!c.fails) {
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(*again, *c.answer);
    } else {
      ASSERT_FALSE(again);
      // The taker gets the same error as the earlier reader, not a complaint that the answer has
      // already been consumed.
      EXPECT_EQ(again.error().message(), read->error().message());
    }
    // What reached the server: the early calls and nothing else.
    auto next = control->InvokeRaw({}, "other", "[]");
    ASSERT_TRUE(next) << next.error().message();
    // Three early calls make this control-4. Had reading ahead sent a request of its own, the
    // number would be higher.
    EXPECT_EQ(*next, fmt::format("\"control-{}\"", early.size() + 1));
    control->CloseNow();
  }
}

// An early call's answer comes right behind the welcome and may be read
// with it, before the handshake raises the read limit from the welcome's
// 64 KiB: a long one must still arrive whole. The welcome itself stays
// held to that limit, as without early calls.
TEST(EarlyCalls, ALongAnswerRightBehindTheWelcomeArrivesWhole) {
  struct limitCase {
    std::string name;
    std::string welcome;
    std::string err;  // empty: the early answer arrives
    size_t answer = 70000;
  };
  // The last case inserts a 70000-byte member just after the welcome's opening brace, which takes
  // the welcome itself past the limit of 65536 bytes; the client must then refuse to connect.
  const std::vector<limitCase> cases = {
      {"a 70 KB answer", WelcomeJSON(1 << 20), ""},
      {"a 300 KB answer", WelcomeJSON(1 << 20), "", 300000},
      {"a welcome past 64 KiB", WelcomeJSON(1 << 20).insert(1, "\"pad\":\"" + std::string(70000, 'p') + "\","),
       "reading API control welcome: reading control message: read limited at 65536 bytes"},
  };
  for (const limitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before srv because the handler captures it by reference and runs as long as the
    // server does.
    const std::string big(c.answer, 'x');
    Server srv;
    // Sets up the server directly because Fixture writes the welcome before its script runs, and
    // here the early request has to be read first.
    srv.OnControl([&](Peer& p) {
      if (!p.Read()) return;
      // Possible only because the client writes early calls without waiting for the welcome;
      // otherwise each side would wait for the other here.
      auto req = p.Read();
      if (!req) return;
      // Back to back: the client may read both in one go.
      std::string payload = "\"" + big + "\"";
      if (p.WriteText(c.welcome)) return;
      if (p.WriteText(response(idOf(req->data), payload))) return;
      while (p.Read()) {
      }
    });
    Client client = *NewConfig({.HTTPClient = UnixSocketHTTPClient(srv.SocketPath())});
    auto control = client.Control({}, {WithEarlyCalls({{"obj.get", "{}"}})});
    if (!c.err.empty()) {
      ASSERT_FALSE(control);
      EXPECT_EQ(control.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(control) << control.error().message();
    auto taken = (*control)->TakeEarly();
    ASSERT_EQ(taken.size(), 1u);
    auto got = (*control)->AwaitRaw({}, taken[0].started);
    ASSERT_TRUE(got) << got.error().message();
    // The two extra bytes are the quotes around the string: 70000 gives 70002.
    EXPECT_EQ(got->size(), big.size() + 2);
    (*control)->CloseNow();
  }
}

TEST(Translation, NoneAtTheNewestRevision) {
  // The same registry as in the older-server test, but the welcome now gives revision 3, its
  // current one, so the changes at 2 must not be applied to events or requests.
  History h;
  Fixture f([](Peer& p, base::Chan<std::string>& reqs) {
    (void)p.WriteText(R"({"type":"event","seq":1,"payload":{"type":"thing","payload":{"v":1}}})");
    record(p, reqs);
  }, WelcomeJSON(1 << 20, 3));
  auto c = f.open({testing::WithRegistry(&h.reg)});
  auto ev = c->ReadEvent({});
  ASSERT_TRUE(ev);
  // Would read {"v":2} if Up had run; likewise the request below would carry {"old":true} if Down
  // had.
  EXPECT_EQ(ev->Payload.text, R"({"type":"thing","payload":{"v":1}})");
  base::Go([c] { (void)c->InvokeRaw({}, "obj.get", R"({"new":1})"); });
  auto sent = f.requests.Recv({});
  EXPECT_NE(sent->find(R"("payload":{"new":1})"), std::string::npos);
  c->CloseNow();
}

}  // namespace
}  // namespace sdk::apiclient
