#include "sdk/compat/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <thread>

namespace sdk::compat {
namespace {

// A change that appends a mark to the body, so a translation's result shows
// which changes ran, in which order.
ChangePtr Mark(Revision at, std::vector<std::string> names, std::string tag) {
  auto rw = std::make_shared<Rewrite>();
  rw->Revision = at;
  rw->Doc = "mark " + tag;
  rw->Names = std::move(names);
  rw->Up = [tag](const Message& m) -> base::Result<Message> {
    return Message{m.Kind, m.Name, MakeBody(*m.Body + " +" + tag)};
  };
  rw->Down = [tag](const Message& m) -> base::Result<Message> {
    return Message{m.Kind, m.Name, MakeBody(*m.Body + " -" + tag)};
  };
  return rw;
}

ChangePtr Doc(Revision at, std::vector<std::string> names) {
  auto rw = std::make_shared<Rewrite>();
  rw->Revision = at;
  rw->Doc = "meaning changed";
  rw->Names = std::move(names);
  return rw;
}

// The drop of names added at a revision: older peers lack them.
ChangePtr Drop(Revision at, std::vector<std::string> names) {
  auto rw = std::make_shared<Rewrite>();
  rw->Revision = at;
  rw->Doc = "added";
  rw->Names = std::move(names);
  rw->Down = [](const Message&) -> base::Result<Message> { return base::Unexpected(ErrMessageDoesNotExist); };
  return rw;
}

ChangePtr Fail(Revision at, std::vector<std::string> names, std::string why) {
  auto rw = std::make_shared<Rewrite>();
  rw->Revision = at;
  rw->Doc = "fails";
  rw->Names = std::move(names);
  auto f = [why](const Message&) -> base::Result<Message> { return base::Unexpected(base::New(why)); };
  rw->Up = f;
  rw->Down = f;
  return rw;
}

ChangePtr RenameTo(Revision at, std::vector<std::string> names, std::string down_name, std::string up_name) {
  auto rw = std::make_shared<Rewrite>();
  rw->Revision = at;
  rw->Doc = "renames";
  rw->Names = std::move(names);
  rw->Up = [up_name](const Message& m) -> base::Result<Message> { return Message{m.Kind, up_name, m.Body}; };
  rw->Down = [down_name](const Message& m) -> base::Result<Message> { return Message{m.Kind, down_name, m.Body}; };
  return rw;
}

// A fusable change: a run of these fuses into one function that appends all
// their marks, or, when any of them is marked to fail, fails without saying
// which.
class FuseMark final : public Fuser {
 public:
  FuseMark(Revision at, std::string name, std::string tag, bool fails = false, std::atomic<int>* fuses = nullptr)
      : at_(at), names_{std::move(name)}, tag_(std::move(tag)), fails_(fails), fuses_(fuses) {}
  std::span<const std::string> Affects() const override { return names_; }
  Revision At() const override { return at_; }
  std::string Describe() const override { return "fuse " + tag_; }
  base::Result<Message> Downgrade(const Message& m) const override { return One(m, "-"); }
  base::Result<Message> Upgrade(const Message& m) const override { return One(m, "+"); }
  Fused Fuse(std::span<const ChangePtr> changes, Direction d) const override {
    if (fuses_) fuses_->fetch_add(1);
    std::vector<const FuseMark*> run;
    for (const ChangePtr& c : changes) {
      auto* f = dynamic_cast<const FuseMark*>(c.get());
      if (!f) break;
      run.push_back(f);
    }
    if (run.size() < 2) return {};
    std::string sign = d == DirectionUp ? "+" : "-";
    return {[run, sign](const Message& m) -> base::Result<Message> {
              std::string body = *m.Body;
              for (const FuseMark* f : run) {
                if (f->fails_) return base::Unexpected(base::New("fused run failed"));
                body += " " + sign + f->tag_;
              }
              return Message{m.Kind, m.Name, MakeBody(body + " (fused)")};
            },
            run.size()};
  }

 private:
  base::Result<Message> One(const Message& m, const std::string& sign) const {
    if (fails_) return base::Unexpected(base::New("broken " + tag_));
    return Message{m.Kind, m.Name, MakeBody(*m.Body + " " + sign + tag_)};
  }
  Revision at_;
  std::vector<std::string> names_;
  std::string tag_;
  bool fails_;
  std::atomic<int>* fuses_;
};

Message Msg(std::string name, std::string body = "x") { return {KindRequest, std::move(name), MakeBody(std::move(body))}; }

// The registry most cases use: Current 31.
//   a: marks at 2 (a2), 5 (a5 then a5b), 12 (a12); a documentation rewrite at 20
//   b: exists from 9 (dropped at 9), marked at 12 (b12)
//   doc1, doc2: one documentation rewrite at 7 between them
Registry Sample() {
  Config c;
  c.Current = 31;
  c.Min = 0;
  c.Since = {{"a", 0}, {"b", 9}, {"doc1", 0}, {"doc2", 0}};
  c.Changes = {Mark(12, {"a"}, "a12"), Mark(5, {"a"}, "a5"), Mark(2, {"a"}, "a2"), Mark(5, {"a"}, "a5b"),
               Doc(20, {"a"}),         Drop(9, {"b"}),       Mark(12, {"b"}, "b12"), Doc(7, {"doc1", "doc2"})};
  return Must(New(c));
}

TEST(Registry, Translations) {
  Registry reg = Sample();
  struct Case {
    std::string name;
    Direction dir;
    Revision rev;
    std::string want;  // empty: the very body given
    bool missing = false;
  } cases[] = {
      // Two changes at one revision: both for a peer below it, down the later first, up the earlier first.
      {"a", DirectionDown, 4, "x -a12 -a5b -a5"},
      {"a", DirectionUp, 4, "x +a5 +a5b +a12"},
      {"a", DirectionDown, 5, "x -a12"},
      {"a", DirectionDown, 1, "x -a12 -a5b -a5 -a2"},
      {"a", DirectionUp, 0, "x +a2 +a5 +a5b +a12"},
      // Only the documentation rewrite lies above 12: nothing to do.
      {"a", DirectionDown, 12, ""},
      {"a", DirectionUp, 19, ""},
      // At or above Current there is no chain.
      {"a", DirectionDown, 31, ""},
      {"a", DirectionUp, 40, ""},
      // Unknown names pass both ways.
      {"zzz", DirectionDown, 0, ""},
      {"zzz", DirectionUp, 0, ""},
      // b exists from 9: upgrading from 8 fails before any change; the
      // downgrade runs b12, then meets the drop.
      {"b", DirectionUp, 8, "", true},
      {"b", DirectionDown, 8, "x -b12", true},  // the message that met the drop
      {"b", DirectionUp, 9, "x +b12"},
      {"b", DirectionDown, 9, "x -b12"},
      {"doc1", DirectionDown, 0, ""},
      {"doc2", DirectionUp, 0, ""},
  };
  for (const auto& c : cases) {
    Message in = Msg(c.name);
    Translation got = c.dir == DirectionUp ? reg.Upgrade(c.rev, in) : reg.Downgrade(c.rev, in);
    std::string what = c.name + " " + c.dir.String() + " " + c.rev.String();
    if (c.missing) {
      EXPECT_EQ(got.error, ErrMessageDoesNotExist) << what << ": " << got.error.message();
      if (c.want.empty()) {
        EXPECT_EQ(got.message.Body, in.Body) << what;
      } else {
        EXPECT_EQ(*got.message.Body, c.want) << what;
      }
      continue;
    }
    ASSERT_FALSE(got.error) << what << ": " << got.error.message();
    if (c.want.empty()) {
      EXPECT_EQ(got.message.Body, in.Body) << what << ": a copy or a change came back";
    } else {
      EXPECT_EQ(*got.message.Body, c.want) << what;
    }
    EXPECT_EQ(got.message.Name, c.name) << what;
  }
}

TEST(Registry, ChainsAndLookups) {
  Registry reg = Sample();
  struct Case {
    Revision rev;
    std::string name;
    std::vector<std::string> want;  // descriptions, newest first; empty: no chain
  } cases[] = {
      {0, "a", {"meaning changed", "mark a12", "mark a5b", "mark a5", "mark a2"}},
      {2, "a", {"meaning changed", "mark a12", "mark a5b", "mark a5"}},
      {5, "a", {"meaning changed", "mark a12"}},  // an equal bound is passed over
      {19, "a", {"meaning changed"}},
      {20, "a", {}},
      {30, "a", {}},
      {31, "a", {}},
      {0, "b", {"mark b12", "added"}},
      {0, "nope", {}},
  };
  for (const auto& c : cases) {
    const Chain* ch = reg.Chain(c.rev, c.name);
    std::vector<std::string> got;
    for (const ChangePtr& x : All(ch)) got.push_back(x->Describe());
    EXPECT_EQ(got, c.want) << c.name << " at " << c.rev.String();
    EXPECT_EQ(Len(ch), c.want.size());
    EXPECT_EQ(ch == nullptr, c.want.empty());
  }
  // Names whose changes are the same share one chain.
  EXPECT_EQ(reg.Chain(0, "doc1"), reg.Chain(0, "doc2"));
  EXPECT_NE(reg.Chain(0, "doc1"), nullptr);
  EXPECT_NE(reg.Chain(0, "a"), reg.Chain(2, "a"));
  EXPECT_EQ(reg.Chain(3, "a"), reg.Chain(2, "a"));

  EXPECT_EQ(reg.Since("b"), Revision(9));
  EXPECT_EQ(reg.Since("nope"), Revision(0));
  EXPECT_TRUE(reg.Exists(9, "b"));
  EXPECT_FALSE(reg.Exists(8, "b"));
  EXPECT_TRUE(reg.Exists(0, "nope"));
  EXPECT_EQ(reg.Range(), (Range{0, 31}));

  std::vector<std::string> between;
  for (const ChangePtr& c : reg.Changes(2, 9)) between.push_back(c->Describe() + "@" + c->At().String());
  // Sorted by revision, changes of one revision in their given order.
  EXPECT_EQ(between, (std::vector<std::string>{"mark a5@5", "mark a5b@5", "meaning changed@7", "added@9"}));
  EXPECT_TRUE(reg.Changes(20, 31).size() == 0);
  EXPECT_EQ(reg.Changes(0, 31).size(), 8u);
}

TEST(Registry, Negotiate) {
  Registry reg = Sample();
  struct Case {
    Range theirs;
    std::optional<uint32_t> want;
  } cases[] = {{{3, 40}, 31}, {{0, 12}, 12}, {{32, 40}, std::nullopt}};
  for (const auto& c : cases) {
    auto got = reg.Negotiate(c.theirs);
    auto free = Negotiate(reg.Range(), c.theirs);
    if (!c.want) {
      ASSERT_FALSE(got);
      auto* e = base::As<RangeError>(got.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Ours, (Range{0, 31}));
      EXPECT_EQ(e->Theirs, c.theirs);
      EXPECT_EQ(got.error().message(), "compat: no common revision: ours 0..31, theirs 32..40");
      EXPECT_FALSE(free);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value(), *c.want);
    EXPECT_EQ(free->value(), *c.want);
  }
}

TEST(Registry, NewReportsEveryProblemInOrder) {
  struct Case {
    std::string what;
    Config config;
    std::string want;
  } cases[] = {
      {"change at Min",
       {31, 5, {{"m", 0}}, {Mark(5, {"m"}, "m5")}},
       "compat: change at revision 5 (mark m5) is outside (5, 31]"},
      {"added without a change",
       {31, 0, {{"m", 7}}, {}},
       "compat: m was added at revision 7 but no change at 7 affects it, so older peers cannot handle it (add one, "
       "such as jsonchange.Drop)"},
      {"several together",
       {3, 4, {{"z", 9}, {"a", 2}, {"m", 0}},
        {Mark(9, {"m"}, "late"), nullptr, Mark(2, {"q"}, "q2"), Mark(1, {}, "none"), Mark(1, {"a"}, "early")}},
       "compat: Min 4 is above Current 3\n"
       "compat: nil Change\n"
       "compat: z is since revision 9, above Current 3\n"
       "compat: change at revision 1 (mark none) is outside (4, 3]\n"
       "compat: change at revision 1 (mark none) affects no names\n"
       "compat: change at revision 1 (mark early) is outside (4, 3]\n"
       "compat: change at revision 1 (mark early) affects a, which exists only from revision 2\n"
       "compat: change at revision 2 (mark q2) is outside (4, 3]\n"
       "compat: change at revision 2 (mark q2) affects unknown name \"q\"\n"
       "compat: change at revision 9 (mark late) is outside (4, 3]"},
      {"added at Min needs no change", {31, 3, {{"m", 3}}, {}}, ""},
  };
  for (const auto& c : cases) {
    auto got = New(c.config);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }
}

TEST(Registry, FailuresAndRenames) {
  Config c;
  c.Current = 10;
  c.Since = {{"f", 0}, {"r", 0}, {"new", 0}, {"old", 0}};
  c.Changes = {
      std::make_shared<FuseMark>(3, "f", "f3"),
      std::make_shared<FuseMark>(4, "f", "f4", /*fails=*/true),
      std::make_shared<FuseMark>(5, "f", "f5"),
      Mark(2, {"r"}, "r2"),
      RenameTo(3, {"r"}, "old", "new"),
      Mark(4, {"r"}, "r4"),
      Fail(6, {"r"}, "r6 broke"),
  };
  Registry reg = Must(New(c));

  // The fused run fails without naming a change; the one-by-one rerun names
  // f4, with its revision and description, and the message returned is the
  // one that entered the step.
  Message in = Msg("f");
  for (Direction d : {DirectionUp, DirectionDown}) {
    Translation t = d == DirectionUp ? reg.Upgrade(0, in) : reg.Downgrade(0, in);
    EXPECT_EQ(t.error.message(), "compat: change at revision 4 (fuse f4): broken f4") << d.String();
    EXPECT_EQ(t.message.Body, in.Body) << d.String();
  }

  struct Case {
    Direction dir;
    Revision rev;
    std::string name, want_name, want_body, want_err;
  } cases[] = {
      // The rename ends the translation: r2 does not run after it, down.
      {DirectionDown, 5, "r", "r", "x", "compat: change at revision 6 (fails): r6 broke"},
      {DirectionDown, 6, "r", "r", "x", ""},
      {DirectionDown, 3, "r", "r", "x", "compat: change at revision 6 (fails): r6 broke"},
      {DirectionUp, 0, "r", "new", "x +r2", ""},  // r4 and r6 are not reached
      {DirectionUp, 3, "r", "r", "x +r4", "compat: change at revision 6 (fails): r6 broke"},
  };
  for (const auto& k : cases) {
    Message m = Msg(k.name);
    Translation t = k.dir == DirectionUp ? reg.Upgrade(k.rev, m) : reg.Downgrade(k.rev, m);
    std::string what = k.dir.String() + " " + k.rev.String();
    EXPECT_EQ(t.error ? t.error.message() : "", k.want_err) << what;
    EXPECT_EQ(t.message.Name, k.want_name) << what;
    if (k.want_err.empty()) {
      EXPECT_EQ(*t.message.Body, k.want_body) << what;
    } else {
      // The message that entered the failing step.
      EXPECT_EQ(*t.message.Body, k.want_body) << what;
    }
  }
}

TEST(Registry, DowngradeThroughRenameStops) {
  Config c;
  c.Current = 10;
  c.Since = {{"r", 0}};
  c.Changes = {Mark(2, {"r"}, "r2"), RenameTo(3, {"r"}, "old", "new"), Mark(4, {"r"}, "r4")};
  Registry reg = Must(New(c));
  Translation t = reg.Downgrade(0, Msg("r"));
  ASSERT_FALSE(t.error);
  EXPECT_EQ(t.message.Name, "old");
  EXPECT_EQ(*t.message.Body, "x -r4");  // r2 is not applied under the new name
}

TEST(Registry, FusedRunsAcrossDocumentationRewrites) {
  Config c;
  c.Current = 10;
  c.Since = {{"f", 0}};
  c.Changes = {std::make_shared<FuseMark>(3, "f", "f3"), Doc(4, {"f"}), std::make_shared<FuseMark>(5, "f", "f5")};
  Registry reg = Must(New(c));
  EXPECT_EQ(*reg.Downgrade(0, Msg("f")).message.Body, "x -f5 -f3 (fused)");
  EXPECT_EQ(*reg.Upgrade(0, Msg("f")).message.Body, "x +f3 +f5 (fused)");
  EXPECT_EQ(Len(reg.Chain(0, "f")), 3u);
}

TEST(Registry, StepsAreBuiltOncePerChain) {
  std::atomic<int> fuses{0};
  Config c;
  c.Current = 10;
  c.Since = {{"f", 0}, {"g", 0}};
  auto f3 = std::make_shared<FuseMark>(3, "f", "f3", false, &fuses);
  auto f5 = std::make_shared<FuseMark>(5, "f", "f5", false, &fuses);
  c.Changes = {f3, f5};
  Registry reg = Must(New(c));
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int k = 0; k < 50; ++k) {
        Translation t = (i + k) % 2 ? reg.Upgrade(0, Msg("f")) : reg.Downgrade(0, Msg("f"));
        const std::string want = (i + k) % 2 ? "x +f3 +f5 (fused)" : "x -f5 -f3 (fused)";
        if (t.error || *t.message.Body != want) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // One Fuse per direction, for the one chain all of them went through.
  EXPECT_EQ(fuses.load(), 2);
}

}  // namespace
}  // namespace sdk::compat
