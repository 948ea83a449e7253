/*
 * Tests the path from emitEvent to the subscribers, the reading of damaged encodings, and the life
 * cycle of a listener set. The emission tests subscribe through capture, which copies out what
 * each event delivered, and compare the copies after emitEvent returns; this works because
 * delivery is synchronous. The limit is tested from both sides by building events of an exact
 * encoded length. The set tests cover closing, removing and concurrent emitting, and the death
 * tests at the end exist only in builds without NDEBUG, where the delivery check is compiled in.
 */
#include "internal/server/requests/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/chan.h"

namespace internal::server {
namespace {

namespace apitypes = sdk::apitypes;

// The encoding of a hosts_changed event whose hash makes it exactly size bytes.
apitypes::Event hostsChangedOfSize(size_t size) {
  // The encoding with an empty hash is the fixed cost, and each 'h' adds one byte since it needs
  // no JSON escape. size must be at least that cost, or the unsigned subtraction below wraps
  // around.
  const size_t overhead = marshalEvent(apitypes::HostsChanged{}).value().size();
  return apitypes::HostsChanged{std::string(size - overhead, 'h')};
}

// payloadBytes counts only the text inside the payload. The JSON around it comes on top, so
// passing kMaxEventBytes is enough to exceed the limit.
apitypes::Event bigBlockEvent(const apitypes::SessionID& s, const apitypes::BlockID& b, size_t payloadBytes) {
  apitypes::BlockEvent be;
  be.BlockID = b;
  be.CreatorName = "com.brindlewharf.terminal";
  be.Name = "bell";
  be.Payload = base::json::Raw("{\"text\":\"" + std::string(payloadBytes, 'x') + "\"}");
  apitypes::SessionEvent se;
  se.SessionID = s;
  se.Event = apitypes::SessionEventPayload(be);
  return se;
}

// The three vectors grow together: index i in each belongs to the same event.
struct captured {
  std::vector<std::string> encoded;
  std::vector<apitypes::Event> values;
  std::vector<base::Error> errs;
};

// out is held by reference and must outlive the subscription.
RemoveFunc capture(listenerSet& set, captured& out) {
  return set.addFunc([&out](const apitypes::Event& ev, wireEvent& wire) {
    out.values.push_back(ev);
    // Copies the bytes, with an empty string for a null encoding so that the indexes stay aligned.
    out.encoded.push_back(wire.encoded() ? *wire.encoded() : std::string());
    out.errs.push_back(wire.err());
  });
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the caller compares against a default EventDropped. Messages show only the first 200 bytes, as
// an encoding can be about a megabyte.
apitypes::EventDropped decodeDropped(const std::string& encoded) {
  auto ev = apitypes::DecodeEvent(encoded);
  EXPECT_TRUE(ev.has_value()) << encoded.substr(0, 200);
  auto* d = ev ? std::get_if<apitypes::EventDropped>(&*ev) : nullptr;
  EXPECT_NE(d, nullptr) << encoded.substr(0, 200);
  return d ? *d : apitypes::EventDropped{};
}

TEST(EmitEvent, SizesAtTheLimit) {
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink, .timestamps = false});
  listenerSet set;
  captured got;
  auto remove = capture(set, got);

  auto atLimit = hostsChangedOfSize(kMaxEventBytes);
  // Checks the helper itself, as the test would prove nothing about the boundary if the size were
  // off by one.
  ASSERT_EQ(marshalEvent(atLimit).value().size(), kMaxEventBytes);
  emitEvent(log, marshalEvent, set, atLimit);
  auto overLimit = hostsChangedOfSize(kMaxEventBytes + 1);
  emitEvent(log, marshalEvent, set, overLimit);

  ASSERT_EQ(got.encoded.size(), 2u);
  EXPECT_EQ(got.encoded[0], marshalEvent(atLimit).value());
  auto d = decodeDropped(got.encoded[1]);
  // Size is that of the encoding that was dropped, 1,048,522 + 1, not that of its replacement.
  EXPECT_EQ(d, (apitypes::EventDropped{.EventType = "hosts_changed", .Size = 1048523}));
  // In-process subscribers see the event itself.
  EXPECT_EQ(got.values[1], overLimit);
  EXPECT_FALSE(got.errs[1]);
  // One warning, for the replaced event only.
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN dropped an event too large to send, sending event_dropped instead"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("event_type=hosts_changed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("size=1048523 limit=1048522"), std::string::npos) << lines[0];
}

TEST(EmitEvent, OversizedBlockEventIsDescribed) {
  base::Logger log;
  listenerSet set;
  captured got;
  auto remove = capture(set, got);
  std::vector<apitypes::Event> saved;
  // A second subscriber on the same set, which sees only event values, to show that they stay
  // whole when the bytes are replaced.
  auto removeSaver = Listen(set, [&](const apitypes::Event& ev) { saved.push_back(ev); });

  auto s = apitypes::NewSessionID();
  auto b = apitypes::NewBlockID();
  auto ev = bigBlockEvent(s, b, kMaxEventBytes);
  emitEvent(log, marshalEvent, set, ev);

  ASSERT_EQ(got.encoded.size(), 1u);
  auto d = decodeDropped(got.encoded[0]);
  EXPECT_EQ(d.EventType, "block_event");
  EXPECT_EQ(d.SessionID, s);
  EXPECT_EQ(d.BlockID, b);
  EXPECT_EQ(d.CreatorName, "com.brindlewharf.terminal");
  EXPECT_EQ(d.BlockEventName, "bell");
  // Encodes the event again to get the original length, which describeDroppedEvent took from the
  // text it was given.
  EXPECT_EQ(static_cast<size_t>(d.Size), marshalEvent(ev).value().size());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], ev);
}

TEST(EmitEvent, EncodingFailureReachesSubscribers) {
  base::Logger log;
  listenerSet set;
  captured got;
  auto remove = capture(set, got);
  const base::Error boom = base::New("boom");
  // Stands in for marshalEvent and always fails, so encodeEvent returns before it looks at a size.
  MarshalEventFunc failing = [&](const apitypes::Event&) -> base::Result<std::string> {
    return base::Unexpected(boom);
  };
  emitEvent(log, failing, set, apitypes::HostsChanged{"x"});
  // The subscriber is still called once, with the error in the record in place of bytes.
  ASSERT_EQ(got.errs.size(), 1u);
  EXPECT_TRUE(base::Is(got.errs[0], boom));

  // A record built by hand, without a set: payloadAt must return the stored error even for
  // revision 0, which is older than the registry's current revision 1.
  wireEvent wire(nullptr, boom);
  auto reg = sdk::compat::Must(sdk::compat::New({.Current = 1}));
  auto at = wire.payloadAt(reg, 0);
  ASSERT_FALSE(at.has_value());
  EXPECT_TRUE(base::Is(at.error(), boom));
}

// describeDroppedEvent on damaged and hostile encodings: never a crash, and
// only what can be read is filled in.
TEST(DescribeDroppedEvent, DamagedEncodings) {
  const std::string sid = apitypes::NewSessionID().String();
  const std::string bid = apitypes::NewBlockID().String();
  // Both arguments are raw JSON inserted as they are, so a caller adds the quotes around an id
  // itself and can also pass a number or a broken object.
  auto sessionEvent = [&](std::string sessionID, std::string event) {
    return R"({"type":"session_event","payload":{"session_id":)" + sessionID + R"(,"event":)" + event + "}}";
  };
  struct row {
    std::string name;
    std::string in;
    apitypes::EventDropped want;  // Size is filled in below
  };
  auto S = [](const std::string& text) { return apitypes::ParseSessionID(text).value(); };
  auto B = [](const std::string& text) { return apitypes::ParseBlockID(text).value(); };
  const std::string blockPayload =
      R"({"block_id":")" + bid + R"(","creator_name":"com.brindlewharf.terminal","name":"bell"})";
  // The rows move inwards, from text that is no envelope to damage inside a block payload, and
  // each want holds what was read before the scan stopped. A bad id costs only its own field: with
  // "session:nope" the inner type window_created is still found. A failed scan costs the whole
  // level, so the truncated row loses its type although the type comes before the cut.
  std::vector<row> rows = {
      {"empty", "", {}},
      {"not json", "not json", {}},
      {"array", R"([{"type":"hosts_changed"}])", {}},
      {"truncated", R"({"type":"hosts_changed","payload":{)", {}},
      {"type not a string", R"({"type":5,"payload":{}})", {}},
      {"no type", R"({"payload":{}})", {}},
      {"server event", R"({"type":"hosts_changed","payload":{"hash":"x"}})", {.EventType = "hosts_changed"}},
      {"escaped type", R"({"type":"hosts\u005fchanged","payload":{}})", {.EventType = "hosts_changed"}},
      {"repeated type, last wins", R"({"type":"a","type":"b","payload":{}})", {.EventType = "b"}},
      {"session event without payload", R"({"type":"session_event"})", {.EventType = "session_event"}},
      {"session payload not an object", R"({"type":"session_event","payload":[1]})", {.EventType = "session_event"}},
      {"unparsable session id", sessionEvent(R"("session:nope")", R"({"type":"window_created","payload":{}})"),
       {.EventType = "window_created"}},
      {"session id a number", sessionEvent("7", R"({"type":"window_created","payload":{}})"),
       {.EventType = "window_created"}},
      {"inner event missing", R"({"type":"session_event","payload":{"session_id":")" + sid + R"("}})",
       {.EventType = "session_event", .SessionID = S(sid)}},
      {"inner type not a string", sessionEvent('"' + sid + '"', R"({"type":null,"payload":{}})"),
       {.EventType = "session_event", .SessionID = S(sid)}},
      {"block event", sessionEvent('"' + sid + '"', R"({"type":"block_event","payload":)" + blockPayload + "}"),
       {.EventType = "block_event",
        .SessionID = S(sid),
        .BlockID = B(bid),
        .CreatorName = "com.brindlewharf.terminal",
        .BlockEventName = "bell"}},
      {"block event, damaged members",
       sessionEvent('"' + sid + '"',
                    R"({"type":"block_event","payload":{"block_id":"block:x","creator_name":3,"name":["bell"]}})"),
       {.EventType = "block_event", .SessionID = S(sid)}},
      {"block event payload not an object", sessionEvent('"' + sid + '"', R"({"type":"block_event","payload":"x"})"),
       {.EventType = "block_event", .SessionID = S(sid)}},
  };
  for (auto& r : rows) {
    // Size is expected even where nothing else can be read, and is 0 for the empty row.
    r.want.Size = static_cast<int64_t>(r.in.size());
    EXPECT_EQ(describeDroppedEvent(r.in), r.want) << r.name;
  }
}

TEST(ListenerSet, ClosedSetRunsCloseAtOnce) {
  listenerSet set;
  set.close();
  int closes = 0, emits = 0;
  auto remove = set.addFunc([&](const apitypes::Event&, wireEvent&) { ++emits; }, [&] { ++closes; });
  // The close function has already run by the time addFunc returns.
  EXPECT_EQ(closes, 1);
  // Calls emit directly with null bytes; the closed set has no entries, so the subscriber is not
  // reached.
  set.emit(apitypes::HostsChanged{}, nullptr, {});
  EXPECT_EQ(emits, 0);
  remove();

  base::Chan<apitypes::Event> q(4);
  auto removeQ = EventListener(set, q);
  base::Context ctx = base::Background();
  // Returns at once because subscribing to a closed set closed the queue. q sees it since copies
  // of a Chan share one channel.
  auto got = q.Recv(ctx);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrChanClosed));
}

TEST(ListenerSet, RemoveDoesNotCloseTheQueueClosingTheSetDoes) {
  base::Logger log;
  listenerSet set;
  // kept has room for one event, so "a" fills it and "b" finds it full.
  base::Chan<apitypes::Event> removed(4), kept(1);
  auto r1 = EventListener(set, removed);
  auto r2 = EventListener(set, kept);
  r1();
  r1();  // twice is harmless
  emitEvent(log, marshalEvent, set, apitypes::HostsChanged{"a"});
  emitEvent(log, marshalEvent, set, apitypes::HostsChanged{"b"});  // kept is full: dropped for it only
  // ErrWouldBlock means empty but still open, ErrChanClosed means closed; the test tells removal
  // from closing by this difference.
  EXPECT_TRUE(base::Is(removed.TryRecv().error(), base::ErrWouldBlock));
  EXPECT_EQ(kept.TryRecv().value(), apitypes::Event(apitypes::HostsChanged{"a"}));
  EXPECT_TRUE(base::Is(kept.TryRecv().error(), base::ErrWouldBlock));
  set.close();
  // The second call returns early, so the queue's close function is not run again.
  set.close();
  EXPECT_TRUE(base::Is(kept.TryRecv().error(), base::ErrChanClosed));
  EXPECT_TRUE(base::Is(removed.TryRecv().error(), base::ErrWouldBlock));
  EXPECT_EQ(set.size(), 0u);
}

// The remove function holds a weak reference, finds the state gone and returns.
TEST(ListenerSet, RemoveOutlivesTheSet) {
  RemoveFunc remove;
  {
    listenerSet set;
    remove = set.addFunc([](const apitypes::Event&, wireEvent&) {});
  }
  remove();
}

// How the two emitters interleave differs from run to run, so the test does not expect a
// particular order, only that the 8 subscribers saw the same one. Each should have 2 × 200 = 400
// events.
TEST(ListenerSet, ConcurrentEmittersGiveOneOrder) {
  base::Logger log;
  listenerSet set;
  constexpr int kSubscribers = 8, kEmitters = 2, kEach = 200;
  std::vector<std::vector<std::string>> seen(kSubscribers);
  std::vector<RemoveFunc> removes;
  for (int i = 0; i < kSubscribers; ++i) {
    // The vectors need no lock of their own: emits run one at a time under the set's mu, and the
    // main thread reads only after the joins.
    removes.push_back(set.addFunc([&seen, i](const apitypes::Event&, wireEvent& w) { seen[i].push_back(*w.encoded()); }));
  }
  std::vector<std::thread> emitters;
  for (int e = 0; e < kEmitters; ++e) {
    emitters.emplace_back([&, e] {
      for (int n = 0; n < kEach; ++n) {
        emitEvent(log, marshalEvent, set, apitypes::HostsChanged{std::to_string(e) + "/" + std::to_string(n)});
      }
    });
  }
  for (auto& t : emitters) t.join();
  ASSERT_EQ(seen[0].size(), static_cast<size_t>(kEmitters * kEach));
  for (int i = 1; i < kSubscribers; ++i) EXPECT_EQ(seen[i], seen[0]) << i;
}

#ifndef NDEBUG
TEST(ListenerSetDeathTest, SubscriberThatEmitsAborts) {
  // This style runs the test binary afresh for the child process instead of continuing in a bare
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        base::Logger log;
        listenerSet set;
        auto remove = set.addFunc(
            [&](const apitypes::Event&, wireEvent&) { emitEvent(log, marshalEvent, set, apitypes::HostsChanged{}); });
        emitEvent(log, marshalEvent, set, apitypes::HostsChanged{});
      },
      "subscriber called an emit while it was receiving an event");
  // The inner addFunc gets an empty function, but addEntry checks the marker before it does
  // anything else, so the abort comes first. The expected text must match the name that addEntry
  // passes to checkNotDelivering.
  EXPECT_DEATH(
      {
        listenerSet set;
        auto remove = set.addFunc([&](const apitypes::Event&, wireEvent&) { (void)set.addFunc({}); });
        set.emit(apitypes::HostsChanged{}, nullptr, {});
      },
      "subscriber called a subscribe");
}
#endif

}  // namespace
}  // namespace internal::server
