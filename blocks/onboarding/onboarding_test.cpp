/*
 * Exercises the onboarding creator and block much as a session would: create or restore, then JSON
 * method calls, with events read from the emitter's channel. The create and call helpers record a
 * test failure themselves, so the tests can compare JSON text directly. Covered are the creator's
 * description, step changes and their events, ordering under concurrent callers, saving and
 * restoring, and the fallback from damaged state. Saved files live in temporary directories that
 * go away with their guard objects.
 */
#include "blocks/onboarding/onboarding.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/logctx.h"
#include "internal/netapi/netapi.h"
#include "sdk/fsx/fsx.h"

namespace blocks::onboarding {
namespace {

namespace blk = ::sdk::block;

// Makes a fresh directory per object and removes it with its contents in the destructor, so no
// saved state carries over between cases.
struct tempDir {
  std::filesystem::path path;
  tempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/onboarding.XXXXXX";
    path = ::mkdtemp(t);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
  void write(const std::string& text) const { std::ofstream(path / "state.json") << text; }
  std::string read() const {
    std::ifstream in(path / "state.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Goes through Creator::Create so that option decoding is covered too, then casts down to Block.
// Gives null, with the failure already recorded, when creation fails.
std::shared_ptr<Block> create(std::string options = "{}") {
  Creator c;
  auto b = c.Create({}, "onboarding", blk::Options::JSON(std::move(options)));
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return b ? std::dynamic_pointer_cast<Block>(*b) : nullptr;
}

// Calls a method by name with JSON, so the compared strings cover field names and omitempty too.
// An error records a failure and yields an empty string.
std::string call(Block& b, std::string_view method, std::string_view args) {
  auto out = b.API().CallJSON({}, method, args);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  auto text = out ? out->MarshalJSON() : base::Result<std::string>("");
  return text ? *text : "";
}

// The payload of the next step_changed, as JSON; nothing within the limit.
std::optional<std::string> nextEvent(base::Chan<blk::action::Action>& ch,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Bounds the wait, so a test that expects no event ends after the limit instead of blocking for
  // good.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto a = ch.Recv(ctx);
  cancel();
  if (!a) return std::nullopt;
  const auto* t = std::get_if<blk::action::TypedEventAction>(&*a);
  if (t == nullptr) return std::nullopt;
  EXPECT_EQ(t->Name(), "step_changed");
  auto raw = t->ToRaw();
  if (!raw) return std::nullopt;
  return raw->Payload.text;
}

TEST(OnboardingCreator, DescribesItself) {
  Creator c;
  EXPECT_EQ(c.Describe().Title, "Onboarding");
  EXPECT_EQ(c.Describe().Description, "A walkthrough that helps set up Jov, shown by the client.");
  auto f = c.Flavors();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f["onboarding"].Title, "Onboarding");
  EXPECT_EQ(f["onboarding"].Description, "Steps for choosing how Jov looks and migrating an existing setup.");
  EXPECT_FALSE(MethodTable().Resolve()) << "every method's schemas resolve";
  auto api = c.DescribeAPI();
  EXPECT_EQ(api.Methods["state"].Description, "Return the step the walkthrough is on.");
  EXPECT_EQ(api.Methods["set_step"].Description,
            "Move the walkthrough to another step. Emits step_changed when the step changes.");
  EXPECT_EQ(api.Events.count("step_changed"), 1u);

  auto unknown = c.Create({}, "wizard", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown flavor \"wizard\"");
  EXPECT_TRUE(base::Is(unknown.error(), ::internal::netapi::ErrInvalidRequest));
  // Lenient options: unknown members are ignored, trailing data is not.
  EXPECT_TRUE(c.Create({}, "onboarding", blk::Options::JSON(R"({"step":"a","colour":1})")).has_value());
  EXPECT_FALSE(c.Create({}, "onboarding", blk::Options::JSON(R"({"step":"a"} {})")).has_value());
  // A context cancelled before the call must stop Create, even with a valid flavor.
  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  EXPECT_FALSE(c.Create(cancelled.ctx, "onboarding", {}).has_value());
}

TEST(OnboardingBlock, StepChanges) {
  auto b = create(R"({"step":"welcome"})");
  EXPECT_EQ(call(*b, "state", "{}"), R"({"generation":0,"step":"welcome"})");
  // A change before the emitter arrived changes the state; its event is dropped.
  EXPECT_EQ(call(*b, "set_step", R"({"step":"theme"})"), R"({"generation":1,"step":"theme"})");
  // With capacity 0 an action is handed over when somebody receives it, not stored in the channel.
  base::Chan<blk::action::Action> ch(0);
  b->SetEmitter(ch);
  EXPECT_FALSE(nextEvent(ch, std::chrono::milliseconds(100)).has_value());

  // The cases build on each other, starting from theme at generation 1. Repeating theme keeps the
  // generation and emits nothing; migrate makes it 2; an empty step makes it 3 and drops out of
  // the JSON because of omitempty; a second empty step changes nothing.
  struct Case {
    std::string step, result, event;  // event empty: none
  } cases[] = {
      {"theme", R"({"generation":1,"step":"theme"})", ""},
      {"migrate", R"({"generation":2,"step":"migrate"})", R"({"generation":2,"step":"migrate"})"},
      {"", R"({"generation":3})", R"({"generation":3})"},
      {"", R"({"generation":3})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(*b, "set_step", R"({"step":")" + c.step + R"("})"), c.result) << c.step;
    // Waiting for silence costs the whole limit, so it is kept to 100 ms, while an expected event
    // gets up to 10 s.
    auto ev = nextEvent(ch, std::chrono::milliseconds(c.event.empty() ? 100 : 10000));
    if (c.event.empty()) {
      EXPECT_FALSE(ev.has_value()) << c.step;
    } else {
      ASSERT_TRUE(ev.has_value()) << c.step;
      EXPECT_EQ(*ev, c.event);
    }
  }
  // A huge step is just a step.
  std::string huge(1 << 20, 'x');
  // This change is real, so the generation goes from 3 to 4. Its event is left unread, so Close
  // also has to return with nobody receiving.
  EXPECT_NE(call(*b, "set_step", R"({"step":")" + huge + R"("})").find("\"generation\":4"), std::string::npos);
  EXPECT_FALSE(b->Close());
}

TEST(OnboardingBlock, ConcurrentChangesLeaveInGenerationOrder) {
  auto b = create();
  base::Chan<blk::action::Action> ch(0);
  b->SetEmitter(ch);
  // Eight threads make 50 changes each, 400 in all. The steps are all distinct, such as s3-17, so
  // none counts as a repeat and the generations must run from 1 to 400.
  constexpr int kTasks = 8, kEach = 50;
  std::vector<uint64_t> seen;
  std::thread reader([&] {
    while (seen.size() < size_t(kTasks * kEach)) {
      auto ev = nextEvent(ch);
      // Gives up after nextEvent's limit, so a lost event fails the size check below instead of
      // hanging the join.
      if (!ev) return;
      // Takes the number after the first colon; stoull stops at the comma, so
      // {"generation":12,"step":"s0-4"} gives 12.
      seen.push_back(std::stoull(ev->substr(ev->find(':') + 1)));
    }
  });
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) call(*b, "set_step", R"({"step":"s)" + std::to_string(t) + "-" + std::to_string(i) + R"("})");
    });
  }
  for (auto& t : tasks) t.join();
  reader.join();
  ASSERT_EQ(seen.size(), size_t(kTasks * kEach));
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
  (void)b->Close();
}

TEST(OnboardingBlock, SnapshotAndRestore) {
  tempDir dir;
  // Three changes follow the start at generation 0, so the file must show generation 3.
  auto b = create(R"({"step":"start"})");
  call(*b, "set_step", R"({"step":"a"})");
  call(*b, "set_step", R"({"step":"b"})");
  call(*b, "set_step", R"({"step":"theme"})");
  auto fs = sdk::fsx::DirFS(dir.path.string());
  ASSERT_FALSE(b->Snapshot({}, *fs));
  EXPECT_EQ(dir.read(), R"({"generation":3,"step":"theme"})");
  Creator c;
  auto r = c.Restore({}, "onboarding", blk::Options::JSON(R"({"step":"other"})"), fs.get());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(call(*std::dynamic_pointer_cast<Block>(*r), "state", "{}"), R"({"generation":3,"step":"theme"})");

  // Rewrites the file with values the block never had, to show that Restore takes both from the
  // file.
  dir.write(R"({"generation":7,"step":"migrate"})");
  r = c.Restore({}, "onboarding", blk::Options::JSON(R"({"step":"other"})"), fs.get());
  EXPECT_EQ(call(*std::dynamic_pointer_cast<Block>(*r), "state", "{}"), R"({"generation":7,"step":"migrate"})");

  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  // True here means an error: a cancelled context stops Snapshot.
  EXPECT_TRUE(b->Snapshot(cancelled.ctx, *fs));
}

TEST(OnboardingBlock, UnreadableSavedStateIsIgnoredWithAWarning) {
  // Declared before the logger, whose sink refers to both and so must not outlive them.
  std::mutex mu;
  std::string logged;
  base::Logger logger(base::LoggerOptions{.sink = base::FuncSink([&](std::string_view line) {
                                            std::lock_guard lock(mu);
                                            logged += line;
                                          }),
                                          .level = base::Level::kDebug});
  base::Context ctx = base::WithLogger(base::Background(), logger);
  Creator c;
  // In order: generation as a string, a negative one, one past the uint64 range, trailing text, a
  // cut-off object, an array, and a numeric step.
  for (const char* bad : {R"({"generation":"7"})", R"({"generation":-1,"step":"x"})",
                          R"({"generation":99999999999999999999999})", R"({"generation":1} trailing)", "{", R"([1])",
                          R"({"generation":1,"step":7})"}) {
    tempDir dir;
    dir.write(bad);
    auto fs = sdk::fsx::DirFS(dir.path.string());
    {
      std::lock_guard lock(mu);
      logged.clear();
    }
    auto r = c.Restore(ctx, "onboarding", blk::Options::JSON(R"({"step":"opt"})"), fs.get());
    ASSERT_TRUE(r.has_value()) << bad;
    // Nothing of a half-decoded file may show: the last case has a valid generation 1, yet the
    // block starts at 0.
    EXPECT_EQ(call(*std::dynamic_pointer_cast<Block>(*r), "state", "{}"), R"({"generation":0,"step":"opt"})") << bad;
    std::lock_guard lock(mu);
    EXPECT_NE(logged.find("onboarding: ignoring unreadable saved state"), std::string::npos) << bad << logged;
    EXPECT_NE(logged.find("decoding state.json"), std::string::npos) << bad << logged;
  }
  // A missing file is silent.
  tempDir empty;
  auto fs = sdk::fsx::DirFS(empty.path.string());
  {
    std::lock_guard lock(mu);
    logged.clear();
  }
  auto r = c.Restore(ctx, "onboarding", blk::Options::JSON(R"({"step":"opt"})"), fs.get());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(call(*std::dynamic_pointer_cast<Block>(*r), "state", "{}"), R"({"generation":0,"step":"opt"})");
  std::lock_guard lock(mu);
  EXPECT_EQ(logged, "");
}

}  // namespace
}  // namespace blocks::onboarding
