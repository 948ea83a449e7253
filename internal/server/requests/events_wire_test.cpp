/*
 * Checks how one encoded event is rewritten for older revisions: which bytes change, which buffers
 * are shared and how often the work is done. Each test builds a small registry whose changes are
 * wrapped, so that one counter records the downgrade steps. That counter and the buffers'
 * addresses show whether a result was cached or made anew. Expected texts are compared byte for
 * byte, since a parsed comparison would miss changed spacing or member order. Two tests go through
 * emitEvent and a listenerSet, one at the size limit and one with many threads; the others use a
 * wireEvent directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/requests/events.h"
#include "sdk/compat/jsonchange/jsonchange.h"

namespace internal::server {
namespace {

namespace apitypes = sdk::apitypes;
namespace compat = sdk::compat;

// A change that counts its downgrades.
class counted final : public compat::Change {
 public:
  counted(compat::ChangePtr inner, std::shared_ptr<std::atomic<int>> n) : inner_(std::move(inner)), n_(std::move(n)) {}
  std::span<const std::string> Affects() const override { return inner_->Affects(); }
  compat::Revision At() const override { return inner_->At(); }
  std::string Describe() const override { return inner_->Describe(); }
  base::Result<compat::Message> Downgrade(const compat::Message& m) const override {
    // Counted before the inner change runs, so a downgrade that fails counts as well.
    ++*n_;
    return inner_->Downgrade(m);
  }
  base::Result<compat::Message> Upgrade(const compat::Message& m) const override { return inner_->Upgrade(m); }

 private:
  compat::ChangePtr inner_;
  std::shared_ptr<std::atomic<int>> n_;
};

constinit const base::Sentinel kBoom{"boom"};

// A small registry, revisions 0 to 6:
//   block_event: "/payload/extra" hidden below 3, "/creator_name" hidden below 5;
//   window_label_changed: called window_renamed below 4;
//   session_label_changed: cannot be downgraded below 2;
//   keymap_changed: one byte longer below 6.
struct fixture {
  // Must stand before reg: members are initialised in the order of declaration, and build copies
  // this pointer into each change.
  std::shared_ptr<std::atomic<int>> downgrades = std::make_shared<std::atomic<int>>(0);
  compat::Registry reg = build(downgrades);

  static compat::Registry build(const std::shared_ptr<std::atomic<int>>& n) {
    auto c = [&](compat::ChangePtr inner) { return std::make_shared<counted>(std::move(inner), n); };
    auto rename = std::make_shared<compat::Rewrite>();
    rename->Revision = 4;
    rename->Doc = "window_renamed became window_label_changed";
    rename->Names = {"window_label_changed"};
    rename->Down = [](const compat::Message& m) -> base::Result<compat::Message> {
      return compat::Message{m.Kind, "window_renamed", m.Body};
    };
    auto failing = std::make_shared<compat::Rewrite>();
    failing->Revision = 2;
    failing->Doc = "session_label_changed cannot go below 2";
    failing->Names = {"session_label_changed"};
    failing->Down = [](const compat::Message&) -> base::Result<compat::Message> { return base::Unexpected(kBoom); };
    auto longer = std::make_shared<compat::Rewrite>();
    longer->Revision = 6;
    longer->Doc = "keymap_changed grew";
    longer->Names = {"keymap_changed"};
    // A trailing space is legal JSON whitespace, so the value means the same and is exactly one
    // byte longer.
    longer->Down = [](const compat::Message& m) -> base::Result<compat::Message> {
      return compat::Message{m.Kind, m.Name, compat::MakeBody(*m.Body + " ")};
    };
    compat::Config cfg;
    cfg.Current = 6;
    cfg.Min = 0;
    for (const char* name : {"block_event", "window_label_changed", "session_label_changed", "keymap_changed"})
      cfg.Since[name] = 0;
    cfg.Changes = {c(compat::jsonchange::Hide(3, "block_event", {"/payload/extra"})),
                   c(compat::jsonchange::Hide(5, "block_event", {"/creator_name"})), c(rename), c(failing), c(longer)};
    return compat::Must(compat::New(cfg));
  }
};

EventBytes bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

const std::string kSID = "session:01234567-89ab-cdef-0123-456789abcde1";
const std::string kBID = "block:01234567-89ab-cdef-0123-456789abcde2";

// A session event written with spaces, the payload before the type in the
// inner event, and a member after the envelope's own.
std::string spacedBlockEvent() {
  return R"({ "type" : "session_event", "payload" : { "session_id" : ")" + kSID +
         R"(", "event" : { "payload" : {"block_id":")" + kBID +
         R"(","creator_name":"c","name":"n","payload":{"extra":1,"keep":2}}, "type" : "block_event" } }, "z" : [ 1 ] })";
}

TEST(WireEvent, SpliceKeepsEveryOtherByte) {
  fixture f;
  wireEvent w(bytes(spacedBlockEvent()));
  auto loc = w.location();
  EXPECT_EQ(loc.name, "block_event");

  struct row {
    compat::Revision rev;
    std::string body;
  };
  // head and tail are the bytes around the inner payload, with the odd spaces and the "z" member,
  // so a row needs only the body expected between them.
  const std::string head = R"({ "type" : "session_event", "payload" : { "session_id" : ")" + kSID +
                           R"(", "event" : { "payload" : )";
  const std::string tail = R"(, "type" : "block_event" } }, "z" : [ 1 ] })";
  // Revision 6 is current and changes nothing. 4 lies below the hide at 5 and loses creator_name.
  // 1 lies below both hides and also loses extra, which sits in the body's own payload member.
  std::vector<row> rows = {
      {6, R"({"block_id":")" + kBID + R"(","creator_name":"c","name":"n","payload":{"extra":1,"keep":2}})"},
      {4, R"({"block_id":")" + kBID + R"(","name":"n","payload":{"extra":1,"keep":2}})"},
      {1, R"({"block_id":")" + kBID + R"(","name":"n","payload":{"keep":2}})"},
  };
  for (const auto& r : rows) {
    auto got = w.payloadAt(f.reg, r.rev);
    ASSERT_TRUE(got.has_value()) << r.rev.value() << ": " << got.error().message();
    EXPECT_EQ(**got, head + r.body + tail) << r.rev.value();
  }
}

TEST(WireEvent, NoChainGivesTheSameBuffer) {
  fixture f;
  auto enc = bytes(spacedBlockEvent());
  wireEvent w(enc);
  // Addresses are compared, not text: with no change to apply, the caller must get the emitted
  // buffer itself. The hide at 5 acts below 5, so revision 5 is still untouched.
  EXPECT_EQ(w.payloadAt(f.reg, 5).value().get(), enc.get());
  EXPECT_EQ(w.payloadAt(f.reg, 6).value().get(), enc.get());
  auto other = bytes(R"({"type":"hosts_changed","payload":{"hash":"x"}})");
  wireEvent w2(other);
  EXPECT_EQ(w2.payloadAt(f.reg, 0).value().get(), other.get());
  EXPECT_EQ(*f.downgrades, 0);
}

TEST(WireEvent, OneDowngradePerChain) {
  fixture f;
  wireEvent w(bytes(spacedBlockEvent()));
  // Revisions 3 and 4 share the chain {hide@5}; 4 costs nothing more.
  auto a = w.payloadAt(f.reg, 3).value();
  auto b = w.payloadAt(f.reg, 4).value();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(*f.downgrades, 1);
  // Revisions 0 to 2 share {hide@5, hide@3}: a second chain, two more steps.
  auto c = w.payloadAt(f.reg, 1).value();
  auto d = w.payloadAt(f.reg, 0).value();
  EXPECT_EQ(c.get(), d.get());
  EXPECT_NE(c.get(), a.get());
  // One step for {hide@5} and two for {hide@5, hide@3}: 1 + 2 = 3, though four revisions were
  // asked for.
  EXPECT_EQ(*f.downgrades, 3);
  EXPECT_EQ(w.translationCount(), 2u);
}

TEST(WireEvent, FailedDowngradeIsCached) {
  fixture f;
  wireEvent w(bytes(R"({"type":"session_event","payload":{"session_id":")" + kSID +
                    R"(","event":{"type":"session_label_changed","payload":{"label":"x"}}}})"));
  // Revisions 0 and 1 both lie below the failing change at 2 and share its chain, so the second
  // call answers from the stored error and the counter stays at 1.
  auto a = w.payloadAt(f.reg, 0);
  auto b = w.payloadAt(f.reg, 1);
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(a.error(), kBoom));
  EXPECT_TRUE(base::Is(b.error(), kBoom));
  EXPECT_EQ(*f.downgrades, 1);
}

TEST(WireEvent, RenameWritesTheNewNameAsAString) {
  fixture f;
  const std::string in = R"({"type":"session_event","payload":{"session_id":")" + kSID +
                         R"(","event":{"type":"window_label_changed","payload":{"label":"x"}}}})";
  wireEvent w(bytes(in));
  auto got = w.payloadAt(f.reg, 3).value();
  // The rename at 4 applies at revision 3. The new name has 14 characters against 20, so the bytes
  // behind it move forward and must all survive.
  EXPECT_EQ(*got, R"({"type":"session_event","payload":{"session_id":")" + kSID +
                      R"(","event":{"type":"window_renamed","payload":{"label":"x"}}}})");
}

TEST(WireEvent, EscapedTypeIsLocatedUnderItsDecodedName) {
  fixture f;
  const std::string in = R"({"type":"session_event","payload":{"session_id":")" + kSID +
                         R"(","event":{"type":"window_label\u005fchanged","payload":{"label":"x"}}}})";
  wireEvent w(bytes(in));
  EXPECT_EQ(w.location().name, "window_label_changed");
  EXPECT_EQ(*w.payloadAt(f.reg, 3).value(), R"({"type":"session_event","payload":{"session_id":")" + kSID +
                                                R"(","event":{"type":"window_renamed","payload":{"label":"x"}}}})");
  // Unrenamed, the raw value is kept as written.
  wireEvent w2(bytes(R"({"type":"keymap\u005fchanged","payload":{"generation":1}})"));
  // The change at 6 added the space before the last brace, while the escaped type was copied from
  // the encoding.
  EXPECT_EQ(*w2.payloadAt(f.reg, 5).value(), R"({"type":"keymap\u005fchanged","payload":{"generation":1} })");
}

TEST(WireEvent, UnlocatableEventsPassUnchanged) {
  fixture f;
  // Revision 0 lies below changes for keymap_changed and window_label_changed, so the rows with
  // those names pass untouched because they can't be located, not for want of a change. The last
  // row has both members but lacks its closing brace.
  const std::vector<std::string> rows = {
      "",
      "[]",
      "not json",
      R"({"type":"keymap_changed"})",
      R"({"payload":{}})",
      R"({"type":7,"payload":{}})",
      R"({"type":"session_event","payload":{"session_id":"x"}})",
      R"({"type":"session_event","payload":{"event":{"type":"window_label_changed"}}})",
      R"({"type":"session_event","payload":{"event":{"type":1,"payload":{}}}})",
      R"({"type":"session_event","payload":[]})",
      R"({"type":"keymap_changed","payload":{"generation":1})",
  };
  for (const auto& in : rows) {
    auto enc = bytes(in);
    wireEvent w(enc);
    auto got = w.payloadAt(f.reg, 0);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(got->get(), enc.get()) << in;
  }
  EXPECT_EQ(*f.downgrades, 0);
}

TEST(WireEvent, TranslationsAtTheLimit) {
  fixture f;
  // keymap_changed grows by one byte below revision 6.
  auto ofSize = [](size_t size) {
    const std::string head = R"({"type":"keymap_changed","payload":{"hash":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'k') + tail;
  };
  {
    // 1048521 bytes grow to 1048522, exactly the limit, which still passes.
    wireEvent w(bytes(ofSize(kMaxEventBytes - 1)));
    auto got = w.payloadAt(f.reg, 5);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->size(), kMaxEventBytes);
  }
  {
    wireEvent w(bytes(ofSize(kMaxEventBytes)));
    auto got = w.payloadAt(f.reg, 5);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), compat::ErrMessageDoesNotExist));
    EXPECT_EQ(got.error().message(), "compat: message does not exist at this revision: keymap_changed is 1048523 "
                                     "bytes at revision 5, limit is 1048522");
    // Kept: a second client of that chain gets the same answer.
    EXPECT_FALSE(w.payloadAt(f.reg, 4).has_value());
    // One step for each of the two wire events; the call at revision 4 found the stored error and
    // added none.
    EXPECT_EQ(*f.downgrades, 2);
  }
}

TEST(WireEvent, EmittedAndTranslatedAtTheLimit) {
  // The same limits through the listener set: an encoding of exactly the
  // limit is delivered, and its translation one byte over it is not.
  fixture f;
  base::Logger log;
  listenerSet set;
  std::vector<base::Result<EventBytes>> got;
  auto remove = set.addFunc([&](const apitypes::Event&, wireEvent& w) { got.push_back(w.payloadAt(f.reg, 5)); });
  // The size of the event with an empty hash, to which each 'k' adds one byte. The first emit has
  // 1048521 bytes and the second 1048522, and the translation for revision 5 adds one to both.
  const size_t overhead = marshalEvent(apitypes::KeymapChanged{}).value().size();
  emitEvent(log, marshalEvent, set, apitypes::KeymapChanged{.Hash = std::string(kMaxEventBytes - overhead - 1, 'k')});
  emitEvent(log, marshalEvent, set, apitypes::KeymapChanged{.Hash = std::string(kMaxEventBytes - overhead, 'k')});
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ((*got[0])->size(), kMaxEventBytes);
  ASSERT_FALSE(got[1].has_value());
  EXPECT_TRUE(base::Is(got[1].error(), compat::ErrMessageDoesNotExist));
}

TEST(WireEvent, ReferencesOutliveReset) {
  fixture f;
  wireEvent w(bytes(spacedBlockEvent()));
  auto old = w.payloadAt(f.reg, 1).value();
  // A separate copy to compare with: old shares its buffer with the wire event's cache, which the
  // resets below empty ten times.
  const std::string copy = *old;
  for (int i = 0; i < 10; ++i) {
    w.reset(bytes(R"({"type":"session_event","payload":{"event":{"type":"block_event","payload":{"n":)" +
                  std::to_string(i) + "}}}}"),
            {});
    (void)w.payloadAt(f.reg, 1);
  }
  EXPECT_EQ(*old, copy);
}

// Four emitters and 64 subscribers at mixed revisions: every subscriber sees
// one order, and the bytes it keeps from the first emit stay its own while
// a thousand more emits go by.
TEST(WireEvent, ConcurrentFanOutAtMixedRevisions) {
  fixture f;
  base::Logger log;
  listenerSet set;
  constexpr int kSubscribers = 64, kEmitters = 4, kEach = 251;
  struct sub {
    compat::Revision rev;
    std::vector<std::string> order;
    EventBytes first;
    std::string firstCopy;
  };
  // Sized once, before the callbacks take references to the elements; growing the vector later
  // would leave them dangling.
  std::vector<sub> subs(kSubscribers);
  std::vector<RemoveFunc> removes;
  for (int i = 0; i < kSubscribers; ++i) {
    // i % 7 runs through revisions 0 to 6, so subscribers with no chain, with the short one and
    // with the long one all hear the same emit.
    subs[i].rev = static_cast<uint32_t>(i % 7);
    removes.push_back(set.addFunc([&f, &s = subs[i]](const apitypes::Event& ev, wireEvent& w) {
      auto* se = std::get_if<apitypes::SessionEvent>(&ev);
      auto* be = se ? std::get_if<apitypes::BlockEvent>(&*se->Event) : nullptr;
      s.order.push_back(be ? be->Name : "?");
      EventBytes b = s.rev == 6 ? w.encoded() : w.payloadAt(f.reg, s.rev).value();
      if (!s.first) {
        // Both are kept, the pointer to the shared buffer and a private copy of its text, and they
        // must still agree after the threads end.
        s.first = b;
        s.firstCopy = *b;
      }
    }));
  }
  std::vector<std::thread> emitters;
  for (int e = 0; e < kEmitters; ++e) {
    emitters.emplace_back([&, e] {
      for (int n = 0; n < kEach; ++n) {
        apitypes::BlockEvent be;
        be.BlockID = apitypes::ParseBlockID(kBID).value();
        be.CreatorName = "c";
        // Unique per emit, such as "2-17", so that equal order vectors prove one order and not
        // just the same number of calls.
        be.Name = std::to_string(e) + "-" + std::to_string(n);
        be.Payload = base::json::Raw(R"({"extra":)" + std::to_string(n) + "}");
        apitypes::SessionEvent se;
        se.SessionID = apitypes::ParseSessionID(kSID).value();
        se.Event = apitypes::SessionEventPayload(be);
        emitEvent(log, marshalEvent, set, se);
      }
    });
  }
  for (auto& t : emitters) t.join();
  for (int i = 0; i < kSubscribers; ++i) {
    ASSERT_EQ(subs[i].order.size(), static_cast<size_t>(kEmitters * kEach));
    EXPECT_EQ(subs[i].order, subs[0].order) << i;
    EXPECT_EQ(*subs[i].first, subs[i].firstCopy) << i;
  }
  // One translation per chain and emit: two chains below revision 5.
  EXPECT_EQ(*f.downgrades, kEmitters * kEach * 3);
}

}  // namespace
}  // namespace internal::server
