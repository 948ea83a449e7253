// Program resume in the terminal block: a fake record store under a block
// over a real pty, on a fake clock where timing matters.
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "base/json/json.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/resume.h"
#include "blocks/terminal/testing.h"
#include "internal/programresume/resumerules/fixture_test.h"

namespace blocks::terminal {
namespace {

using namespace testing;
using RuleLines = resumerules::testing::Lines;

// Serves the records and the pick a case sets, whatever foreground pid it is asked with, and notes
// the calls the block makes. The block calls it from its sender task while the case changes it, so
// the mutex guards everything but opts.
class FakeResumeStore final : public ResumeStore {
 public:
  // Filled in by StartStore and not locked. It holds the callbacks the block handed over, which
  // Change uses.
  ResumeStoreOptions opts;

  void Set(std::vector<resumestore::Record> records, int picked) {
    std::lock_guard lock(mu_);
    records_ = std::move(records);
    picked_ = picked;
  }
  // The function runs with mu_ held, so it must not call the store's own methods: std::mutex can't
  // be locked twice by one thread.
  template <class F>
  void Edit(F f) {
    std::lock_guard lock(mu_);
    f(records_);
  }
  // Announces a change without making one; the records stay as they are, so a Clear here removes
  // nothing. It runs without mu_, so the callback is free to read the store.
  void Change(resumestore::Reason r) { opts.onChange(resumestore::Change{r, std::nullopt, {}}); }
  std::vector<base::Time> detects() const {
    std::lock_guard lock(mu_);
    return detects_;
  }
  int checkOwners() const {
    std::lock_guard lock(mu_);
    return checkOwners_;
  }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Accepts no report, so cases put records in through Set and Edit instead.
  std::pair<int, bool> Apply(std::string_view, base::Time) override { return {0, false}; }
  void CheckOwners() override {
    std::lock_guard lock(mu_);
    ++checkOwners_;
  }
  void CheckBackgroundOwners(int) override {}
  void Detect(int, base::Time now) override {
    std::lock_guard lock(mu_);
    detects_.push_back(now);
  }
  // With this fixed to false, a new rule set can start a pass only through rules that detect.
  bool HasDetected() const override { return false; }
  std::optional<resumestore::Record> Pick(int) override {
    std::lock_guard lock(mu_);
    for (const auto& r : records_)
      if (r.Pid == picked_) return r;
    return std::nullopt;
  }
  std::pair<std::vector<resumestore::Record>, int> List(int) override {
    std::lock_guard lock(mu_);
    return {records_, picked_};
  }
  // Looks the verdict up by pid among the current records and ignores the one inside the argument,
  // so an edit made after the pick shows in what is saved.
  resumerules::Verdict Verdict(const resumestore::Record& record) const override {
    std::lock_guard lock(mu_);
    for (const auto& r : records_)
      if (r.Pid == record.Pid) return r.Verdict;
    return {};
  }
  bool Has(int pid) const override {
    std::lock_guard lock(mu_);
    for (const auto& r : records_)
      if (r.Pid == pid) return true;
    return false;
  }
  size_t Len() const override {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<resumestore::Record> records_;
  int picked_ = 0;
  std::vector<base::Time> detects_;
  int checkOwners_ = 0;
  bool stopped_ = false;
};

class FakeProgramResume final : public ProgramResume {
 public:
  // Shared with the block, which subscribes to it. Calling Store on it in a case is how a new rule
  // set reaches the block.
  std::shared_ptr<resumerules::Current> rules = std::make_shared<resumerules::Current>();
  std::shared_ptr<FakeResumeStore> store = std::make_shared<FakeResumeStore>();

  bool Enabled(bool) override { return true; }
  std::string NewToken() override { return "token"; }
  std::shared_ptr<resumerules::Current> Rules() override { return rules; }
  // Hands out the store that already exists, so the fixture can hold a reference to it before the
  // block is built.
  std::shared_ptr<ResumeStore> StartStore(ResumeStoreOptions o) override {
    store->opts = std::move(o);
    return store;
  }
};

resumestore::Record ResumeRec(int pid, std::vector<std::string> args, int64_t at) {
  resumestore::Record r;
  r.Pid = pid;
  r.Args = std::move(args);
  r.Time = base::Unix(at, 0);
  // A made-up identity that is not meant to match a real process, so these records are listed with
  // an empty owner name.
  r.StartID = "1";
  return r;
}

resumerules::Verdict TrustedVerdict(std::string rule, std::vector<std::string> command, std::vector<std::string> env = {}) {
  resumerules::Verdict v;
  v.Trusted = true;
  v.Rule = std::move(rule);
  v.Command = std::move(command);
  v.Env = std::move(env);
  return v;
}

resumerules::Verdict UntrustedVerdict(std::string reason) {
  resumerules::Verdict v;
  v.Reason = std::move(reason);
  return v;
}

// Has no detect rule, so it starts no passes. The fake store doesn't apply rules to its records;
// verdicts in these cases are set by hand, and a stored set serves to trigger the block's
// reaction.
std::shared_ptr<const resumerules::Set> PlainRules() {
  return RuleLines().Set(1, "resume.defaults", "false").Set(2, "resume.trust.vim", R"({"command":["vim"]})").Compile();
}
// The same setup with one rule that asks for detection, which is what turns on the passes and
// their timers.
std::shared_ptr<const resumerules::Set> DetectingRules() {
  return RuleLines()
      .Set(1, "resume.defaults", "false")
      .Set(2, "resume.trust.serve", R"({"command":["srv","serve"],"detect":true})")
      .Compile();
}

struct ResumeFixture {
  // Declared first and so destroyed last, because the block's settings hold its address.
  base::FakeClock clock;
  std::shared_ptr<FakeProgramResume> service = std::make_shared<FakeProgramResume>();
  // Bound through service, which therefore has to be declared above it.
  FakeResumeStore& store = *service->store;
  std::shared_ptr<Block> block;

  explicit ResumeFixture(std::shared_ptr<const resumerules::Set> rules = PlainRules()) {
    // Stored before the block is built, so the block finds a rule set when it starts.
    service->rules->Store(std::move(rules));
    BlockSettings s;
    // The token and the service are both needed; with either missing the block starts no store.
    s.resumeToken = "token";
    s.resume = service;
    s.clock = &clock;
    // A program that prints nothing starts no foreground check, and the
    // tracker is told to start none, so only the cases move the foreground.
    block = NewTestBlock({"/bin/sleep", "1000"}, std::move(s));
    if (block) block->foregroundForTest().setManual(true);
  }
  ~ResumeFixture() {
    if (block) (void)block->Close();
  }
  std::vector<std::string> Changed(Collector& got) { return got.Payloads("program_resume_changed"); }
  // Waits for the nth program_resume_changed event; a "clear" change
  // serves as a marker that everything queued before it has run.
  bool WaitChanged(Collector& got, size_t n) {
    return WaitFor([&] { return Changed(got).size() >= n; });
  }
  size_t Checkpoints(Collector& got) {
    auto names = got.Names();
    return size_t(std::count(names.begin(), names.end(), "checkpoint"));
  }
  std::string Records() {
    auto r = block->programResumeRecordsAPI(base::Background(), {});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "";
    auto text = base::json::Marshal(*r);
    return text ? *text : text.error().message();
  }
};

TEST(ResumeBlockTest, WithoutATokenTheListIsEmptyAndNoEventIsSent) {
  // Default settings carry no token, so the block has no store and each path below has to cope
  // with that.
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  block->foregroundForTest().setManual(true);
  Collector got;
  block->SetEmitter(got.ch());
  ASSERT_TRUE(got.WaitName("process_changed"));
  block->programResumeReportForTest("pid=1:time=1:argv=dmlt:mac=00");
  auto r = block->programResumeRecordsAPI(base::Background(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*base::json::Marshal(*r), R"({"records":[]})");
  EXPECT_FALSE(block->programResumeToSaveForTest().has_value());
  // A context that is already cancelled gives an error, even where the list would be empty.
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(block->programResumeRecordsAPI(done, {}));
  // The checks a foreground change makes find nothing to do.
  block->programResumeForegroundChangedForTest();
  // Waits a bounded time for something that must not come, so this case always takes that long
  // when it passes.
  EXPECT_FALSE(got.WaitName("program_resume_changed", 300ms));
  (void)block->Close();
}

TEST(ResumeBlockTest, PendingReasonsAndRuleChanges) {
  ResumeFixture f;
  ASSERT_TRUE(f.block);
  auto vim = ResumeRec(10, {"vim", "a.txt"}, 100);
  vim.Verdict = UntrustedVerdict("no_rule");
  // No emitter is attached in this case; the events are built by hand through
  // programResumeChangedForTest, which makes the pending reason visible step by step.
  f.store.Set({vim}, 10);

  // A report and a new rule set both pending: one event, "report".
  f.store.Change(resumestore::Reason::Report);
  // The slot already holds 1 from the report, so the rules mark isn't stored and the next event
  // says "report".
  f.service->rules->Store(PlainRules());
  auto ev = f.block->programResumeChangedForTest();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Reason, "report");
  ASSERT_EQ(ev->Records.size(), 1u);
  EXPECT_EQ(ev->Records[0].UntrustedReason, "no_rule");
  EXPECT_TRUE(ev->Records[0].Chosen);
  // The first call exchanged the reason for 0, and 0 gives no event.
  EXPECT_FALSE(f.block->programResumeChangedForTest()) << "the reason was taken";

  // A rule set that changes no verdict sends nothing.
  f.service->rules->Store(PlainRules());
  // The reason is "rules_changed" this time, but the verdicts equal those of the last listing, so
  // the event is dropped.
  EXPECT_FALSE(f.block->programResumeChangedForTest());

  // One that makes the record trusted does.
  f.store.Edit([](auto& rs) { rs[0].Verdict = TrustedVerdict("vim", {"vim", "a.txt"}); });
  // The edit above changed trust, rule, reason and command, so the comparison fails and the event
  // goes out.
  f.service->rules->Store(PlainRules());
  ev = f.block->programResumeChangedForTest();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Reason, "rules_changed");
  EXPECT_TRUE(ev->Records[0].Trusted);
  EXPECT_EQ(ev->Records[0].Rule, "vim");

  // Every reason of the store, and one it does not know.
  const std::vector<std::pair<uint8_t, std::string>> reasons = {
      {1, "report"}, {2, "clear"}, {3, "rejected"}, {4, "owner_exited"}, {5, "detected"}, {6, "rules_changed"}};
  for (const auto& [code, name] : reasons) {
    f.store.Change(static_cast<resumestore::Reason>(code));
    ev = f.block->programResumeChangedForTest();
    // Code 6 sends nothing here because the verdicts haven't changed since the last event. Codes 1
    // to 5 are sent with the same equal verdicts.
    ASSERT_TRUE(ev || name == "rules_changed") << name;
    if (ev) { EXPECT_EQ(ev->Reason, name); }
  }
  f.store.Change(static_cast<resumestore::Reason>(7));
  // Code 7 maps to an empty reason, which is taken from the slot but sends nothing.
  EXPECT_FALSE(f.block->programResumeChangedForTest());
}

TEST(ResumeBlockTest, AttachingSendsTheListOnlyWhenThereAreRecords) {
  {
    ResumeFixture f;
    ASSERT_TRUE(f.block);
    Collector got;
    f.block->SetEmitter(got.ch());
    f.store.Change(resumestore::Reason::Clear);
    ASSERT_TRUE(f.WaitChanged(got, 1));
    // Attaching with an empty store queues no list, so the marker is the first and only event.
    EXPECT_EQ(f.Changed(got), std::vector<std::string>{R"({"records":[],"reason":"clear"})"});
  }
  ResumeFixture f;
  ASSERT_TRUE(f.block);
  f.store.Set({ResumeRec(10, {"vim"}, 100)}, 0);
  Collector got;
  f.block->SetEmitter(got.ch());
  // The list sent on attaching must be out before the marker follows. A Clear that came earlier
  // would overwrite the pending "report", and the two could merge into one event.
  ASSERT_TRUE(f.WaitChanged(got, 1));
  f.store.Change(resumestore::Reason::Clear);
  ASSERT_TRUE(f.WaitChanged(got, 2));
  auto changed = f.Changed(got);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_NE(changed[0].find(R"("reason":"report")"), std::string::npos) << changed[0];
  EXPECT_NE(changed[0].find(R"("owner":{"pid":10,"name":""},"program":"vim")"), std::string::npos) << changed[0];
  EXPECT_EQ(changed[0].find("command"), std::string::npos) << "events leave commands out";
}

TEST(ResumeBlockTest, ForegroundChangesGiveImmediateAndTimedDetection) {
  ResumeFixture f(DetectingRules());
  ASSERT_TRUE(f.block);
  Collector got;
  f.block->SetEmitter(got.ch());
  // Waiting here keeps this pass from merging with the one the first foreground change asks for.
  ASSERT_TRUE(WaitFor([&] { return f.store.detects().size() == 1; })) << "attaching asks for a pass";
  const base::Time start = base::FromSysTime(f.clock.Now());
  // Starts at 0 because the store is empty, so attaching sent no event that would have to be
  // counted.
  size_t markers = 0;
  // Everything queued before a marker event has run once it arrives.
  auto settle = [&] {
    f.store.Change(resumestore::Reason::Clear);
    EXPECT_TRUE(f.WaitChanged(got, ++markers));
    return f.store.detects().size();
  };

  for (int i = 0; i < 3; ++i) {
    if (i > 0) f.clock.Advance(300ms);
    f.block->programResumeForegroundChangedForTest();
    // Each pass has to run before the next change, or the two requests could share one queue
    // entry. The counts go 2, 3, 4.
    ASSERT_TRUE(WaitFor([&] { return f.store.detects().size() == size_t(2 + i); }));
  }
  EXPECT_EQ(f.store.checkOwners(), 3);
  // The last change came at 600 ms and replaced the timers armed at 0 and 300 ms. This step
  // reaches 1599 ms, and the next millisecond fires the timer at 1600.
  f.clock.Advance(999ms);
  EXPECT_EQ(settle(), 4u) << "nothing before a second after the last change";
  f.clock.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return f.store.detects().size() == 5; }));
  // The second timer counts from 1600 ms, so this reaches 5599 ms and the next millisecond is the
  // 5-second mark of the last change.
  f.clock.Advance(3999ms);
  EXPECT_EQ(settle(), 5u);
  f.clock.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return f.store.detects().size() == 6; }));
  f.clock.Advance(30s);
  EXPECT_EQ(settle(), 6u) << "two timed passes per change";
  auto d = f.store.detects();
  // Pass 0 came from attaching and passes 1 to 3 from the three changes, so 4 and 5 are the timed
  // ones: 600 + 1000 and 600 + 5000 ms.
  EXPECT_EQ(d[4].Sub(start), 1600ms);
  EXPECT_EQ(d[5].Sub(start), 5600ms);

  // After the block closes nothing is scheduled and the store is stopped.
  (void)f.block->Close();
  EXPECT_TRUE(f.store.stopped());
  // An equal count of waiting timers before and after shows that the change armed none, since
  // closing set the stopped flag.
  const int64_t waiters = f.clock.Waiters();
  f.block->programResumeForegroundChangedForTest();
  EXPECT_EQ(f.clock.Waiters(), waiters);
}

TEST(ResumeBlockTest, ANewRuleSetStartsAPassOnlyWhenItDetects) {
  ResumeFixture f;
  ASSERT_TRUE(f.block);
  Collector got;
  f.block->SetEmitter(got.ch());
  f.service->rules->Store(PlainRules());
  f.store.Change(resumestore::Reason::Clear);
  // The new rule set sends no event of its own, because the empty list of verdicts is unchanged.
  // The marker is therefore event 1, and by then a pass queued by the rule set would have run.
  ASSERT_TRUE(f.WaitChanged(got, 1));
  EXPECT_TRUE(f.store.detects().empty());
  f.service->rules->Store(DetectingRules());
  ASSERT_TRUE(WaitFor([&] { return f.store.detects().size() == 1; }));
}

TEST(ResumeBlockTest, WithoutDetectRulesAForegroundChangeSchedulesNoPass) {
  ResumeFixture f;
  ASSERT_TRUE(f.block);
  Collector got;
  f.block->SetEmitter(got.ch());
  const int64_t waiters = f.clock.Waiters();
  f.block->programResumeForegroundChangedForTest();
  EXPECT_EQ(f.clock.Waiters(), waiters);
  // Well past both timed marks, so a series armed by mistake would have fired.
  f.clock.Advance(10s);
  f.store.Change(resumestore::Reason::Clear);
  ASSERT_TRUE(f.WaitChanged(got, 1));
  EXPECT_TRUE(f.store.detects().empty());
  // Owners are checked on each foreground change, with or without detect rules.
  EXPECT_EQ(f.store.checkOwners(), 1);
}

TEST(ResumeBlockTest, HowRecordsAreListed) {
  ResumeFixture f;
  ASSERT_TRUE(f.block);
  // Each record takes another branch of the listing. This one has a rule that rewrote its command,
  // so both commands and the environment appear.
  auto rewritten = ResumeRec(11, {"/usr/bin/tool", "--x"}, 200);
  rewritten.Verdict = TrustedVerdict("tool", {"tool", "--resume", "7"}, {"A=1"});
  rewritten.Dir = "/w";
  rewritten.DirReported = true;
  auto same = ResumeRec(12, {"vim", "a"}, 190);
  same.Verdict = TrustedVerdict("vim", {"vim", "a"});
  // Detected and untrusted: only the first argument is shown, and the verdict's own reason is
  // kept.
  auto detected = ResumeRec(13, {"srv"}, 180);
  detected.Detected = true;
  detected.Verdict = UntrustedVerdict("no_rule");
  auto detectedTrusted = ResumeRec(14, {"srv", "serve"}, 170);
  detectedTrusted.Detected = true;
  detectedTrusted.Verdict = TrustedVerdict("serve", {"srv", "serve"});
  // Its verdict is left at the default, without a reason, so the listing fills in "wrapped".
  auto wrapped = ResumeRec(15, {"htop"}, 160);
  wrapped.Wrapped = true;
  f.store.Set({rewritten, same, detected, detectedTrusted, wrapped}, 11);
  // Compared as exact text, so the order of fields and the leaving out of empty ones count too.
  // The times are seconds from 1970: 200 is 00:03:20 and 160 is 00:02:40. Only pid 11, the pick,
  // is marked as chosen.
  EXPECT_EQ(f.Records(),
            R"({"records":[)"
            R"({"owner":{"pid":11,"name":""},"program":"tool","cwd":"/w","reported_at":"1970-01-01T00:03:20Z",)"
            R"("chosen":true,"trusted":true,"rule":"tool","command":["tool","--resume","7"],)"
            R"("reported_command":["/usr/bin/tool","--x"],"env":["A=1"]},)"
            R"({"owner":{"pid":12,"name":""},"program":"vim","reported_at":"1970-01-01T00:03:10Z","trusted":true,)"
            R"("rule":"vim","command":["vim","a"]},)"
            R"({"owner":{"pid":13,"name":""},"program":"srv","reported_at":"1970-01-01T00:03:00Z",)"
            R"("source":"detected","untrusted_reason":"no_rule","command":["srv"]},)"
            R"({"owner":{"pid":14,"name":""},"program":"srv","reported_at":"1970-01-01T00:02:50Z",)"
            R"("source":"detected","trusted":true,"rule":"serve","command":["srv","serve"]},)"
            R"({"owner":{"pid":15,"name":""},"program":"htop","reported_at":"1970-01-01T00:02:40Z",)"
            R"("untrusted_reason":"wrapped","command":["htop"]}]})");
  // Listing leaves the pick alone.
  EXPECT_FALSE(f.block->programResumeToSaveForTest().has_value());
}

TEST(ResumeBlockTest, OwnerNamesFollowTheStartIdentity) {
  ResumeFixture f;
  ASSERT_TRUE(f.block);
  // The test's own process is certain to be alive, so its name and start identity can be read for
  // real.
  const int self = ::getpid();
  auto start = resumestore::SystemFacts().Start(self);
  ASSERT_TRUE(start);
  auto live = ResumeRec(self, {"x"}, 1);
  live.StartID = *start;
  f.store.Set({live}, 0);
  // This listing also puts the name in the cache, which the next two have to refuse.
  const std::string named = f.Records();
  EXPECT_EQ(named.find(R"("name":"")"), std::string::npos) << named;
  // The same pid now belongs to another process: no name, cached or read.
  auto reused = live;
  // Differs from both the cached identity and the one a fresh read gives, so neither source may
  // supply the name.
  reused.StartID = *start + "0";
  f.store.Set({reused}, 0);
  EXPECT_NE(f.Records().find(R"("owner":{"pid":)" + std::to_string(self) + R"(,"name":""})"), std::string::npos);
  // A record whose owner is gone is not read at all.
  auto gone = live;
  // Another changed identity, so the cached name doesn't match; the time in GoneSince then keeps
  // the pid from being read.
  gone.StartID = *start + "1";
  gone.GoneSince = base::Unix(5, 0);
  f.store.Set({gone}, 0);
  EXPECT_NE(f.Records().find(R"(,"name":""})"), std::string::npos);
}

TEST(ResumeBlockTest, ThePickAsksForASaveOnlyWhenTheEntryChanges) {
  ResumeFixture f;
  ASSERT_TRUE(f.block);
  Collector got;
  auto vim = ResumeRec(10, {"vim", "a"}, 100);
  vim.Dir = "/w";
  vim.Verdict = UntrustedVerdict("no_rule");
  // Set before the emitter is attached, so attaching sends the list as event 1.
  f.store.Set({vim}, 10);
  f.block->SetEmitter(got.ch());
  ASSERT_TRUE(f.WaitChanged(got, 1));
  f.store.Change(resumestore::Reason::Clear);
  ASSERT_TRUE(f.WaitChanged(got, 2));
  // The pick exists by now, but an untrusted record gives no entry, and no entry before and after
  // is no change.
  EXPECT_EQ(f.Checkpoints(got), 0u) << "an untrusted pick saves nothing";
  EXPECT_FALSE(f.block->programResumeToSaveForTest());

  f.store.Edit([](auto& rs) { rs[0].Verdict = TrustedVerdict("vim", {"vim", "a"}, {"A=1"}); });
  f.service->rules->Store(PlainRules());
  // The edited verdict turns the rule change into event 3, and the same listing gives the pick its
  // first entry, which asks for one checkpoint.
  ASSERT_TRUE(f.WaitChanged(got, 3));
  ASSERT_TRUE(WaitFor([&] { return f.Checkpoints(got) == 1; }));
  auto saved = f.block->programResumeToSaveForTest();
  ASSERT_TRUE(saved);
  // DirSource is "process" because the record has a directory but DirReported is not set; Source
  // stays empty for a reported record.
  EXPECT_EQ(*saved, (internal::savedstate::Resume{.Command = {"vim", "a"},
                                                  .Dir = "/w",
                                                  .DirSource = "process",
                                                  .Rule = "vim",
                                                  .Time = 100,
                                                  .Source = "",
                                                  .Env = {"A=1"}}));

  // A new report of the same command differs only in time.
  f.store.Edit([](auto& rs) { rs[0].Time = base::Unix(160, 0); });
  f.store.Change(resumestore::Reason::Report);
  f.store.Change(resumestore::Reason::Clear);
  // The two changes above may share one event or give two, so the waits ask for at least this many
  // instead of an exact count.
  ASSERT_TRUE(WaitFor([&] { return f.Changed(got).size() >= 4; }));
  f.store.Change(resumestore::Reason::Clear);
  ASSERT_TRUE(WaitFor([&] { return f.Changed(got).size() >= 5; }));
  EXPECT_EQ(f.Checkpoints(got), 1u);
  // The time caused no checkpoint, yet it was kept with the pick, so a save made for another
  // reason carries 160.
  EXPECT_EQ(f.block->programResumeToSaveForTest()->Time, 160);

  // The store no longer holds the picked process.
  f.store.Set({}, 0);
  // The block still remembers its pick, but the store denies having the pid, and that is enough to
  // save nothing.
  EXPECT_FALSE(f.block->programResumeToSaveForTest());
}

TEST(ResumeBlockTest, AFloodOfChangesKeepsOneEventWaiting) {
  ResumeFixture f;
  ASSERT_TRUE(f.block);
  f.store.Set({ResumeRec(10, {"vim"}, 100)}, 0);
  // Nobody receives: the first action's send waits, and everything after
  // it waits in the queue.
  base::Chan<sdk::block::action::Action> stuck(0);
  f.block->SetEmitter(stuck);
  for (int i = 0; i < 5000; ++i) f.store.Change(resumestore::Reason::Report);
  // If the changes didn't coalesce, about 5000 entries would wait. The limit is above 1 because
  // other kinds of actions may wait as well.
  EXPECT_LE(f.block->actionsWaitingForTest(), 8u);
  (void)f.block->Close();
}

}  // namespace
}  // namespace blocks::terminal
