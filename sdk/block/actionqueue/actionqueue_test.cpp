#include "sdk/block/actionqueue/actionqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/select.h"
#include "base/sync/signal.h"

namespace sdk::block::actionqueue {
namespace {

using namespace std::chrono_literals;
using action::CheckpointAction;
using action::CloseAction;
using action::EventAction;
using action::RawEventAction;

struct Title {
  std::string Text;
  JOV_JSON_FIELDS(field(&Title::Text, "text"))
};
struct Pwd {
  std::string Dir;
  JOV_JSON_FIELDS(field(&Pwd::Dir, "dir"))
};
// A block's own kind of action, to give builder entries a kind of their own.
struct ResumeAction : Action {
  explicit ResumeAction(Action a) : Action(std::move(a)) {}
};

// How a received action reads in the tests: its kind and its name.
std::string Label(const Action& a) {
  if (std::holds_alternative<CloseAction>(a)) return "close";
  if (std::holds_alternative<CheckpointAction>(a)) return "checkpoint";
  if (auto raw = action::ToRawEvent(a)) return raw->Name;
  return "?";
}

Action Ev(std::string name) { return RawEventAction{std::move(name), {}}; }

// Receives one action, or fails the test after a long real-time wait
// (which only a hang reaches).
std::string Recv(const base::Chan<Action>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto a = ch.Recv(ctx);
  cancel();
  if (!a) return "<" + a.error().message() + ">";
  return Label(*a);
}

// Emits a builder and waits until the sender task has built it and offers
// the action ("blocker") to the emitter ch. From then on whatever is emitted
// next waits in the queue. (Having built it is not enough: until the send
// is offered, an emitter changed meanwhile would get the blocker instead.)
void Block(Queue& q, const base::Chan<Action>& ch) {
  base::Signal built;
  q.Emit(Func<Action>([built] {
    built.Close();
    return Ev("blocker");
  }));
  ASSERT_TRUE(built.WaitFor(10s));
  ASSERT_EQ(base::WaitAny({ch.Readable()}, 10s), 0);
}

// Emits a marker and expects it next: nothing else was on its way.
void ExpectNothingMore(Queue& q, const base::Chan<Action>& ch) {
  q.Emit(Static(Ev("marker")));
  EXPECT_EQ(Recv(ch), "marker");
}

TEST(Queue, DropsWithoutEmitter) {
  base::Chan<Action> ch;
  Queue q;
  q.Emit(Static(Ev("early")));
  q.SetEmitter(ch);
  q.Emit(Static(Ev("late")));
  EXPECT_EQ(Recv(ch), "late");
  q.Close();
}

// With nothing queued, a receiver that waits already takes a ready action
// from Emit itself; a builder, or anything behind a send in progress, still
// goes through the sender in order.
TEST(Queue, WaitingReceiverTakesAReadyActionAtOnce) {
  base::Chan<Action> ch;
  Queue q;
  q.SetEmitter(ch);
  std::vector<std::string> got;
  std::thread receiver([&] {
    for (int i = 0; i < 3; ++i) got.push_back(Recv(ch));
  });
  ASSERT_EQ(base::WaitAny({ch.Writable()}, 10s), 0);
  q.Emit(Static(Ev("direct")));
  EXPECT_FALSE(q.Sending());
  EXPECT_EQ(q.Waiting(), 0u);
  ASSERT_EQ(base::WaitAny({ch.Writable()}, 10s), 0);
  base::Signal started, go;
  q.Emit(Func<Action>([started, go] {
    started.Close();
    go.Wait();
    return Ev("built");
  }));
  ASSERT_TRUE(started.WaitFor(10s));
  q.Emit(Static(Ev("behind")));
  EXPECT_EQ(q.Waiting(), 1u);
  go.Close();
  receiver.join();
  EXPECT_EQ(got, (std::vector<std::string>{"direct", "built", "behind"}));

  // The session closed its end: dropped at once, nothing left to send.
  while (q.Sending()) std::this_thread::yield();
  ch.Close();
  q.Emit(Static(Ev("after the end")));
  EXPECT_FALSE(q.Sending());
  EXPECT_EQ(q.Waiting(), 0u);
  q.Close();
}

TEST(Queue, LatestCollapsesOnlyAtTheTail) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> emits;  // name (its kind: the part before '#'), latest
    std::vector<std::string> want;
  };
  auto entry = [](const std::string& label) -> Entry {
    std::string kind = label.substr(0, label.find('#'));
    if (kind == "checkpoint") return Static(CheckpointAction{});
    if (kind == "title") return Static(EventAction<Title>{label, {}});
    return Static(EventAction<Pwd>{label, {}});
  };
  const Case cases[] = {
      {"three latest checkpoints arrive as one",
       {{"checkpoint", true}, {"checkpoint", true}, {"checkpoint", true}},
       {"checkpoint"}},
      {"three plain checkpoints arrive as three",
       {{"checkpoint", false}, {"checkpoint", false}, {"checkpoint", false}},
       {"checkpoint", "checkpoint", "checkpoint"}},
      {"A B A keeps all three", {{"title#1", true}, {"pwd#1", true}, {"title#2", true}}, {"title#1", "pwd#1", "title#2"}},
      {"latest after a plain entry of its kind is appended", {{"title#1", false}, {"title#2", true}}, {"title#1", "title#2"}},
      {"event actions of one payload type are one kind, whatever their names",
       {{"title#1", true}, {"title#2", true}, {"pwd#1", true}, {"pwd#2", true}},
       {"title#2", "pwd#2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Chan<Action> ch;
    Queue q;
    q.SetEmitter(ch);
    Block(q, ch);
    for (const auto& [label, latest] : c.emits) {
      if (latest) {
        q.Emit(entry(label), Latest());
      } else {
        q.Emit(entry(label));
      }
    }
    EXPECT_EQ(Recv(ch), "blocker");
    for (const auto& want : c.want) EXPECT_EQ(Recv(ch), want);
    ExpectNothingMore(q, ch);
    q.Close();
  }
}

TEST(Queue, BuildersRunAtTheirTurn) {
  base::Chan<Action> ch;
  Queue q;
  q.SetEmitter(ch);
  Block(q, ch);
  std::atomic<int> builds{0};
  std::string state = "old";
  auto title = [&] {
    ++builds;
    return EventAction<Title>{"title:" + state, {}};
  };
  q.Emit(Func<EventAction<Title>>(title), Latest());
  q.Emit(Func<EventAction<Title>>(title), Latest());
  // A ready action of the declared type is the same kind, so it merges too.
  q.Emit(Static(EventAction<Title>{"ready", {}}), Latest());
  q.Emit(Func<EventAction<Title>>(title), Latest());
  q.Emit(Func<ResumeAction>([] { return ResumeAction(Ev("resume")); }), Latest());
  q.Emit(Func<ResumeAction>([] { return std::optional<ResumeAction>(); }), Latest());
  q.Emit(Func<CheckpointAction>([] { return std::optional<CheckpointAction>(); }));
  state = "new";
  EXPECT_EQ(builds.load(), 0);
  EXPECT_EQ(Recv(ch), "blocker");
  EXPECT_EQ(Recv(ch), "title:new");
  EXPECT_EQ(builds.load(), 1);
  // The second resume builder replaced the first and builds nothing; so does the checkpoint's.
  ExpectNothingMore(q, ch);
  q.Close();
}

TEST(Queue, FollowsTheEmitter) {
  base::Chan<Action> x, y;
  Queue q;
  q.SetEmitter(x);
  Block(q, x);
  q.Emit(Static(Ev("second")));
  q.SetEmitter(y);
  EXPECT_EQ(Recv(y), "blocker");
  EXPECT_EQ(Recv(y), "second");
  EXPECT_EQ(x.TryRecv().error(), base::ErrWouldBlock);

  // Replaced by none: the blocked send and everything after it is dropped.
  Block(q, y);
  q.Emit(Static(Ev("after")));
  q.Emit(Static(Ev("after2")));
  q.SetEmitter(std::nullopt);
  q.Emit(Static(Ev("while none")));
  while (q.Sending()) std::this_thread::yield();
  q.SetEmitter(x);
  ExpectNothingMore(q, x);
  EXPECT_EQ(y.TryRecv().error(), base::ErrWouldBlock);
  q.Close();
}

TEST(Queue, CloseEndsABlockedSend) {
  base::Chan<Action> ch;
  Queue q;
  q.SetEmitter(ch);
  Block(q, ch);
  q.Emit(Static(Ev("waiting")));
  q.Close();
  q.Emit(Static(Ev("after close")));
  q.SetEmitter(base::Chan<Action>());
  EXPECT_EQ(ch.TryRecv().error(), base::ErrWouldBlock);
  EXPECT_EQ(q.Waiting(), 0u);
  q.Close();  // again: only waits
}

TEST(Queue, ClosedEmitterChannelDropsTheAction) {
  base::Chan<Action> ch;
  Queue q;
  q.SetEmitter(ch);
  Block(q, ch);
  ch.Close();
  base::Chan<Action> next;
  q.SetEmitter(next);
  ExpectNothingMore(q, next);
  q.Close();
}

TEST(Queue, BoundedWhileTheEmitterIsSlow) {
  auto sink = std::make_shared<base::MemorySink>();
  base::Chan<Action> ch;
  Queue q(3, base::Logger(base::LoggerOptions{.sink = sink, .timestamps = false}));
  q.SetEmitter(ch);
  Block(q, ch);
  q.Emit(Static(Ev("1")));
  q.Emit(Static(Ev("2")));
  q.Emit(Static(EventAction<Title>{"t1", {}}), Latest());
  q.Emit(Static(Ev("dropped")));
  q.Emit(Static(EventAction<Title>{"t2", {}}), Latest());  // still merges into the tail
  q.Emit(Static(CheckpointAction{}), Latest());             // dropped: nothing to merge with
  q.Emit(Static(CloseAction{}));                            // never dropped
  EXPECT_EQ(q.Waiting(), 4u);
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(sink->Lines().size(), 1u) << sink->Text();
  EXPECT_EQ(Recv(ch), "blocker");
  EXPECT_EQ(Recv(ch), "1");
  EXPECT_EQ(Recv(ch), "2");
  EXPECT_EQ(Recv(ch), "t2");
  EXPECT_EQ(Recv(ch), "close");

  // A second burst is logged again.
  Block(q, ch);
  for (int i = 0; i < 5; ++i) q.Emit(Static(Ev("x")));
  EXPECT_EQ(q.Dropped(), 4u);
  EXPECT_EQ(sink->Lines().size(), 2u) << sink->Text();
  q.Close();
}

// Random latest and plain entries of several kinds, builders among them, into
// an emitter that takes nothing until all are queued: what arrives is what a
// plain model of the rules predicts, in its order.
TEST(Queue, MatchesAModelOfItsRules) {
  constexpr size_t kLimit = 24;
  std::mt19937 rng(20240611);
  base::Chan<Action> ch;
  Queue q(kLimit);
  q.SetEmitter(ch);
  Block(q, ch);

  struct Expected {
    std::string kind;
    bool latest;
    std::string label;
  };
  std::vector<Expected> model;
  uint64_t model_dropped = 0;
  std::atomic<int> builds{0};
  int builders_kept = 0;
  std::vector<bool> is_builder;

  for (int i = 0; i < 600; ++i) {
    int pick = int(rng() % 11);
    bool latest = rng() % 3 != 0;
    std::string label = std::to_string(i);
    std::string kind;
    Entry e;
    bool builder = false;
    switch (pick) {
      case 0: case 1: kind = "checkpoint"; label = "checkpoint"; e = Static(CheckpointAction{}); break;
      case 2: case 3: kind = "title"; e = Static(EventAction<Title>{label, {}}); break;
      case 4: case 5: kind = "title"; builder = true;
        e = Func<EventAction<Title>>([label, &builds] { ++builds; return EventAction<Title>{label, {}}; });
        break;
      case 6: case 7: kind = "pwd"; e = Static(EventAction<Pwd>{label, {}}); break;
      case 8: kind = "resume"; builder = true;
        e = Func<ResumeAction>([label, &builds] { ++builds; return ResumeAction(Ev(label)); });
        break;
      case 9: kind = "raw"; e = Static(Ev(label)); break;
      default: kind = "close"; label = "close"; latest = false; e = Static(CloseAction{}); break;
    }
    if (latest) {
      q.Emit(std::move(e), Latest());
    } else {
      q.Emit(std::move(e));
    }
    if (latest && !model.empty() && model.back().latest && model.back().kind == kind) {
      model.back().label = label;
      is_builder.back() = builder;
      continue;
    }
    if (model.size() >= kLimit && kind != "close") {
      ++model_dropped;
      continue;
    }
    model.push_back({kind, latest, label});
    is_builder.push_back(builder);
  }
  q.Emit(Static(CloseAction{}));
  model.push_back({"close", false, "close"});
  is_builder.push_back(false);
  for (bool b : is_builder) builders_kept += b;

  size_t non_close = 0;
  for (const auto& m : model) non_close += m.kind != "close";
  EXPECT_LE(non_close, kLimit);
  EXPECT_EQ(q.Waiting(), model.size());
  EXPECT_EQ(q.Dropped(), model_dropped);
  EXPECT_GT(model_dropped, 0u);

  EXPECT_EQ(Recv(ch), "blocker");
  for (const auto& m : model) {
    std::this_thread::sleep_for(50us);  // a slow emitter
    ASSERT_EQ(Recv(ch), m.label);
  }
  EXPECT_EQ(builds.load(), builders_kept);
  ExpectNothingMore(q, ch);
  q.Close();
}

// ---------------------------------------------------------------- Throttle

// A queue whose emitter buffers, so a passed entry arrives without a reader.
struct ThrottleFixture {
  base::FakeClock clock;
  base::Chan<Action> ch{64};
  Queue q;
  ThrottleFixture() { q.SetEmitter(ch); }
  ~ThrottleFixture() { q.Close(); }
  // Everything passed so far, up to a marker emitted now.
  std::vector<std::string> Drain() {
    q.Emit(Static(Ev("marker")));
    std::vector<std::string> out;
    for (;;) {
      out.push_back(Recv(ch));
      if (out.back() == "marker" || out.back().starts_with("<")) return out;
    }
  }
};

Entry TitleEntry(std::string name) { return Static(EventAction<Title>{std::move(name), {}}); }

TEST(Throttle, OneEntryOfAKindPerInterval) {
  ThrottleFixture f;
  Throttle t(f.q, 100ms, f.clock);
  t.Emit(TitleEntry("t0"));
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"t0", "marker"}));
  f.clock.Advance(10ms);
  t.Emit(TitleEntry("t10"));
  f.clock.Advance(10ms);
  t.Emit(TitleEntry("t20"));
  t.Emit(Static(EventAction<Pwd>{"pwd20", {}}));  // another kind passes at once
  f.clock.Advance(10ms);
  t.Emit(TitleEntry("t30"));
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"pwd20", "marker"}));
  f.clock.Advance(69ms);
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"marker"}));
  f.clock.Advance(1ms);  // 100 ms
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"t30", "marker"}));
  f.clock.Advance(150ms);  // 250 ms
  t.Emit(TitleEntry("t250"));
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"t250", "marker"}));
}

TEST(Throttle, ZeroOrNegativeIntervalPassesEverything) {
  for (std::chrono::nanoseconds interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5ms)}) {
    ThrottleFixture f;
    Throttle t(f.q, interval, f.clock);
    t.Emit(TitleEntry("a"));
    t.Emit(TitleEntry("b"));
    t.Emit(TitleEntry("c"));
    EXPECT_EQ(f.Drain(), (std::vector<std::string>{"a", "b", "c", "marker"}));
  }
}

TEST(Throttle, CloseDropsWhatItHolds) {
  ThrottleFixture f;
  Throttle t(f.q, 100ms, f.clock);
  t.Emit(TitleEntry("first"));
  t.Emit(TitleEntry("held"));
  t.Close();
  t.Emit(TitleEntry("after close"));
  f.clock.Advance(1s);
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"first", "marker"}));
}

TEST(Throttle, ReleasedEntryMergesIntoAWaitingOne) {
  base::FakeClock clock;
  base::Chan<Action> ch;
  Queue q;
  q.SetEmitter(ch);
  Block(q, ch);
  Throttle t(q, 100ms, clock);
  t.Emit(TitleEntry("t0"));  // passes, plain: waits behind the blocker
  t.Emit(TitleEntry("t1"));
  clock.Advance(100ms);      // released with the latest mark
  t.Emit(TitleEntry("t2"));
  clock.Advance(100ms);      // merges into t1, still waiting
  EXPECT_EQ(Recv(ch), "blocker");
  EXPECT_EQ(Recv(ch), "t0");
  EXPECT_EQ(Recv(ch), "t2");
  ExpectNothingMore(q, ch);
  t.Close();
  q.Close();
}

}  // namespace
}  // namespace sdk::block::actionqueue
