/*
 * Tests the focus history at three levels: thousands of random steps against a plain list, small
 * cases on the history itself, and whole requests through a registry with real sessions. The
 * random test replaces the session side with a resolver of its own, so it checks list order,
 * numbering and filtering alone. The later tests also check that the session's focus really moved.
 */
#include <random>
#include <set>

#include "internal/server/registry/registry_fixture.h"

namespace internal::server {
namespace {

using namespace testing;

// The history as a plain list, for comparison.
struct listModel {
  std::vector<focusVisit> visits;
  uint64_t next = 0;
  // Follows the same rules as the real push: zero blocks are ignored, a repeat of the newest keeps
  // its number, and any other push takes a new one.
  void push(const focusPlace& p) {
    if (p.block.IsZero()) return;
    if (!visits.empty() && visits.back().place.block == p.block) {
      visits.back().place = p;
      return;
    }
    auto it = std::find_if(visits.begin(), visits.end(), [&](const auto& v) { return v.place.block == p.block; });
    if (it != visits.end()) {
      visits.erase(it);
    } else if (visits.size() == 64) {
      // The limit of 64 is written out here, so a changed limit in the real history shows up as a
      // mismatch.
      visits.erase(visits.begin());
    }
    visits.push_back({++next, p});
  }
};

TEST(FocusHistory, MatchesAListModel) {
  // The fixed seed replays the same steps on each run with the same standard library, so a
  // reported step number can be reproduced.
  std::mt19937 rng(64);
  // Gives an index from 0 to n - 1. n must not be 0, or n - 1 wraps round to the largest size_t.
  auto pick = [&](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  std::vector<SessionID> sessions = {apitypes::NewSessionID(), apitypes::NewSessionID(), apitypes::NewSessionID()};
  std::vector<WindowID> windows;
  for (int i = 0; i < 6; i++) windows.push_back(apitypes::NewWindowID());
  std::vector<BlockID> blocks;
  // With 90 blocks for 64 places, both evictions and returns to a block still listed come up.
  for (int i = 0; i < 90; i++) blocks.push_back(apitypes::NewBlockID());
  auto place = [&] {
    size_t w = pick(windows.size());
    // The remainder ties each window to one session, so windows 1 and 4 both belong to session 1.
    // About one place in twenty has no block.
    return focusPlace{sessions[w % 3], windows[w], pick(20) == 0 ? BlockID{} : blocks[pick(blocks.size())]};
  };

  focusHistory h;
  listModel m;
  std::set<BlockID> gone;          // blocks the resolver no longer finds
  focusPlace focused = place();    // where focus is in the fake server
  for (int step = 0; step < 4000; step++) {
    // About three steps in four record a visit; the rest reverse.
    if (pick(4) != 0) {
      focusPlace p = place();
      h.record(p);
      m.push(p);
    } else {
      if (pick(3) == 0) gone.insert(blocks[pick(blocks.size())]);
      focusFilter f;
      switch (pick(5)) {
        case 0: f.SessionID = sessions[pick(3)]; break;
        case 1: f.NotSessionID = sessions[pick(3)]; break;
        case 2: f.WindowID = windows[pick(windows.size())]; break;
        case 3: f.NotWindowID = windows[pick(windows.size())]; break;
        default: break;
      }
      // The check for an empty list comes before the inner pick, which needs at least one visit.
      // Otherwise about half the cursors are 0 and half name a listed visit.
      uint64_t cursor = pick(2) == 0 || m.visits.empty() ? 0 : m.visits[pick(m.visits.size())].seq;
      // A copy, since focused changes further down while the resolver has to report the focus held
      // before this step.
      focusPlace before = focused;
      auto resolve = [&](const focusPlace& p) -> base::Result<focusHistory::resolved> {
        if (gone.count(p.block)) return focusHistory::resolved{};
        return focusHistory::resolved{before, p, true};
      };
      auto got = h.reverse(resolve, cursor, f);
      ASSERT_TRUE(got);
      // The model's walk.
      focusHistory::reverseResult want;
      if (!m.visits.empty()) {
        focusPlace current = m.visits.back().place;
        // Pushing alters m.visits, so the walk needs its own copy to keep its iterators valid.
        std::vector<focusVisit> walk(m.visits.begin(), m.visits.end() - 1);
        for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
          if ((cursor != 0 && it->seq >= cursor) || !f.matches(it->place) || gone.count(it->place.block)) continue;
          bool same = it->place.session == current.session;
          if (same && before == it->place) continue;
          if (same && !before.block.IsZero()) m.push(before);
          m.push(it->place);
          // The number of the visit found, not the new one that the push has just given to the
          // same block.
          want = {it->seq, it->place, true};
          break;
        }
      }
      ASSERT_EQ(got->reversed, want.reversed) << step;
      if (want.reversed) {
        EXPECT_EQ(got->seq, want.seq);
        EXPECT_EQ(got->place, want.place);
        // Focus moves only when a reversal succeeded, which makes this the starting place of the
        // next one.
        focused = want.place;
      }
    }
    auto visits = h.visits();
    ASSERT_EQ(visits.size(), m.visits.size()) << step;
    ASSERT_LE(visits.size(), 64u);
    for (size_t i = 0; i < visits.size(); i++) {
      // Comparing the numbers too catches a push too many or too few, even where the places happen
      // to agree.
      ASSERT_EQ(visits[i].seq, m.visits[i].seq) << step;
      ASSERT_EQ(visits[i].place, m.visits[i].place) << step;
    }
  }
}

TEST(FocusHistory, RecordingTheSameBlockTwiceKeepsOneVisit) {
  focusHistory h;
  SessionID s = apitypes::NewSessionID();
  BlockID b = apitypes::NewBlockID();
  WindowID w1 = apitypes::NewWindowID(), w2 = apitypes::NewWindowID();
  h.record({s, w1, b});
  // The same block in another window keeps number 1 and only takes over the window.
  h.record({s, w2, b});
  h.record({s, w2, {}});
  auto v = h.visits();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].seq, 1u);
  EXPECT_EQ(v[0].place.window, w2);
  // The first 63 new blocks fill the list to 64, the next one evicts b, and the last evicts the
  // oldest of the new ones.
  for (int i = 0; i < 65; i++) h.record({s, w1, apitypes::NewBlockID()});
  EXPECT_EQ(h.visits().size(), 64u);
  EXPECT_NE(h.visits().front().place.block, b);
}

TEST(FocusHistory, AnonymousAndMissingCallersHaveNone) {
  focusHistories all;
  EXPECT_EQ(all.forKey(""), nullptr);
  EXPECT_EQ(all.forKey("anonymous"), nullptr);
  EXPECT_EQ(all.forKey("peer:1"), all.forKey("peer:1"));
  Registry r;
  // An empty context carries no client; that is an answer with Reversed false, not an error.
  auto out = r.s->reverseFocus({}, {});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->Reversed);
}

TEST(FocusHistory, ABCThroughASession) {
  Registry r;
  Client c;
  SessionPtr s = r.create({}, 3);
  auto view = s->View();
  // Reads the view taken at the start, so it can still name a block after that block is closed.
  auto placeOf = [&](int i) {
    return focusPlace{s->ID(), view.Windows[size_t(i)].WindowID, view.Windows[size_t(i)].FocusedBlockID};
  };
  std::string key = c.record->Principal().Key();
  for (int i = 0; i < 3; i++) r.s->recordFocus(key, placeOf(i));  // A, B, C; C holds focus

  auto first = r.s->reverseFocus(c.ctx, {});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->Reversed);
  EXPECT_EQ(first->BlockID, placeOf(1).block);
  EXPECT_EQ(first->WindowID, placeOf(1).window);
  EXPECT_EQ(first->Cursor, 2u);
  EXPECT_EQ(s->FocusedPlace().BlockID, placeOf(1).block);
  auto order = [&] {
    std::vector<BlockID> ids;
    for (const auto& v : r.s->focus().forKey(key)->visits()) ids.push_back(v.place.block);
    return ids;
  };
  // The visits A1 B2 C3 have become A1 C3 B4: the place left, C, keeps its number and B takes a
  // new one.
  EXPECT_EQ(order(), (std::vector<BlockID>{placeOf(0).block, placeOf(2).block, placeOf(1).block}));

  apitypes::FocusHistoryReverseInput withCursor;
  // Cursor 2 passes over C3 and reaches A1. Without it the request would have gone back to C.
  withCursor.Cursor = first->Cursor;
  auto toA = r.s->reverseFocus(c.ctx, withCursor);
  ASSERT_TRUE(toA && toA->Reversed);
  EXPECT_EQ(toA->BlockID, placeOf(0).block);

  // The list is now C3 B4 A5 and the cursor is 0 again, so the newest visit before A is B.
  auto back = r.s->reverseFocus(c.ctx, {});
  ASSERT_TRUE(back && back->Reversed);
  EXPECT_EQ(back->BlockID, placeOf(1).block);

  // A block closed since is skipped.
  ASSERT_TRUE(s->CloseBlock(placeOf(2).block));
  auto skip = r.s->reverseFocus(c.ctx, {});
  ASSERT_TRUE(skip && skip->Reversed);
  EXPECT_EQ(skip->BlockID, placeOf(0).block);
}

TEST(FocusHistory, BlockCloseRecordsWhereFocusWent) {
  Registry r;
  Client c;
  auto blocks = std::make_shared<Blocks>(r.s, base::Logger());
  SessionPtr s = r.create({}, 2);
  BlockID second = s->View().Windows[1].FocusedBlockID;
  ASSERT_TRUE(blocks->close(c.ctx, {s->ID(), second, {}, false, false}));
  auto visits = r.s->focus().forKey(c.record->Principal().Key())->visits();
  // The single visit is the block that took over the focus; the closed block leaves none.
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].place.block, s->FocusedPlace().BlockID);
}

}  // namespace
}  // namespace internal::server
