// Key dispatch and action calls into the loaded script: their errors, the
// refusal of calls that come back from the script itself, closing while an
// action runs, and readers racing reloads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/chan.h"
#include "internal/client/script.h"
#include "internal/config/config.h"
#include "internal/config/loader_internal.h"
#include "internal/config/loader_test_util.h"
#include "internal/script/script.h"
#include "sdk/apiclient/invoke.h"

namespace internal::config {
namespace {

using namespace std::chrono_literals;

// An API the configuration file's Lua calls through jov.call: test.started
// reports that an action body runs, test.reenter calls back into the loader
// as the server would for client.action.
class testInvoker final : public ::sdk::apiclient::Invoker {
 public:
  base::Result<std::string> InvokeRaw(const base::Context& ctx, std::string_view method,
                                      std::string_view) override {
    // The send does not wait: once eight signals sit unread, further ones are dropped and the Lua
    // call still returns.
    if (method == "test.started") {
      (void)started.TrySend(true);
      return std::string("null");
    }
    if (method == "test.reenter") {
      // Passes on the context the script runs under, unchanged. It carries the loader's mark, by
      // which Invoke recognises a call from its own script.
      auto out = loader->Invoke(ctx, {.Name = "inner"});
      reentry = out ? base::Error() : out.error();
      if (!out) return base::Unexpected(out.error());
      return out->Result;
    }
    return base::Unexpected(base::New("no such method"));
  }
  // A plain pointer, because the loader already holds this invoker by shared_ptr and a shared
  // handle back would keep both alive forever.
  Loader* loader = nullptr;
  base::Chan<bool> started{8};
  base::Error reentry;
};

class DispatchTest : public LoaderTest {
 public:
  // Writes init.lua, loads it and expects no diagnostics, so a test that starts here knows its Lua
  // was accepted.
  std::shared_ptr<Loader> load(const std::string& text, std::vector<Option> opts = {}) {
    write("init.lua", text);
    inv = std::make_shared<testInvoker>();
    auto l = NewLoader(path(), inv, std::move(opts));
    // Set before Load, so that the pointer is valid from the first moment the file's Lua can run.
    inv->loader = l.get();
    State st = l->Load(base::Background());
    EXPECT_TRUE(st.Layer.Diagnostics.empty()) << st.Layer.Diagnostics[0].Message;
    return l;
  }
  std::shared_ptr<testInvoker> inv;
};

// Without a script, a key is answered with false and no error, while an action call is an error.
// The quotes in the action's name show that the message escapes them.
TEST_F(DispatchTest, NothingToRunBeforeTheFirstLoad) {
  auto l = NewLoader(path(), nullptr);
  EXPECT_FALSE(l->Interested(key("ctrl+t"), {}));
  auto took = l->DispatchKey(base::Background(), key("ctrl+t"), {});
  ASSERT_TRUE(took);
  EXPECT_FALSE(*took);
  auto out = l->Invoke(base::Background(), {.Name = "say \"hi\""});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrNoAction));
  EXPECT_EQ(out.error().message(), "the configuration file defines no action \"say \\\"hi\\\"\"");
}

TEST_F(DispatchTest, KeysReachTheirFunctions) {
  auto l = load(R"(jov.bind('ctrl+t', function() jov.call('test.started') return true end)
jov.bind('ctrl+x>y', function() end)
)");
  EXPECT_TRUE(l->Interested(key("ctrl+t"), {}));
  EXPECT_FALSE(l->Interested(key("ctrl+u"), {}));
  // The binding is ctrl+x followed by y, so y counts after that prefix and not on its own.
  auto prefix = ::sdk::block::input::ParseKeySequence("ctrl+x");
  ASSERT_TRUE(prefix);
  EXPECT_TRUE(l->Interested(key("y"), *prefix));
  EXPECT_FALSE(l->Interested(key("y"), {}));

  auto took = l->DispatchKey(base::Background(), key("ctrl+t"), {});
  ASSERT_TRUE(took) << took.error().message();
  EXPECT_TRUE(*took);
  // DispatchKey waits for the function to end, so the signal is already there. Taking it also
  // empties the channel for the check after the next key.
  EXPECT_TRUE(inv->started.TryRecv());
  // A key the script does not want queues nothing.
  took = l->DispatchKey(base::Background(), key("ctrl+u"), {});
  ASSERT_TRUE(took);
  EXPECT_FALSE(*took);
  EXPECT_FALSE(inv->started.TryRecv());
}

TEST_F(DispatchTest, ActionErrorsNameFilesRelativeToTheDirectory) {
  // The error is raised on the second line of this text, hence init.lua:2 below. The endless loop
  // is cut off by the action limit of 300 ms, the third value given to withTimeouts.
  auto l = load(R"(jov.action{name = 'ok', title = 'Ok', run = function() return 42 end}
jov.action{name = 'fails', title = 'F', run = function() error('it broke') end}
jov.action{name = 'slow', title = 'S', run = function() while true do end end}
)",
                {withTimeouts(5s, 5s, 300ms)});
  auto ok = l->Invoke(base::Background(), {.Name = "ok"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Result, "42");

  auto missing = l->Invoke(base::Background(), {.Name = "nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoAction));
  EXPECT_TRUE(missing.error().message().ends_with(" \"nope\""));

  auto fails = l->Invoke(base::Background(), {.Name = "fails"});
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().message(), "init.lua:2: it broke");
  // The shortened error still unwraps to what the script host gave.
  ASSERT_EQ(fails.error().causes().size(), 1u);
  EXPECT_EQ(fails.error().causes()[0].message(), path() + ":2: it broke");

  // The time limit's error does not begin with a path in the directory, so shortenError hands it
  // back without wrapping it.
  auto slow = l->Invoke(base::Background(), {.Name = "slow"});
  ASSERT_FALSE(slow);
  EXPECT_FALSE(slow.error().message().starts_with("init.lua"));
  EXPECT_EQ(base::As<shortenedError>(slow.error()), nullptr) << slow.error().message();

  struct Case {
    std::string in, want;
  };
  // In order: a path at the start, a path behind the panic words, which stay in front, a path
  // outside the directory, and a text that begins with no path.
  const std::vector<Case> cases = {
      {dir() + "/init.lua:3: boom", "init.lua:3: boom"},
      {"script panic: " + dir() + "/lib/m.lua:1: bad", "script panic: lib/m.lua:1: bad"},
      {"script panic: /elsewhere/x.lua:1: bad", "script panic: /elsewhere/x.lua:1: bad"},
      {"action \"x\": context deadline exceeded", "action \"x\": context deadline exceeded"},
  };
  for (const Case& c : cases) {
    base::Error in = base::New(c.in);
    base::Error got = loaderTestAccess::shortenError(*l, in);
    EXPECT_EQ(got.message(), c.want);
    // Holds for a shortened error through its cause, and for an untouched one because it is the
    // same error.
    EXPECT_TRUE(base::Is(got, in));
  }
}

// The action outer calls test.reenter, which calls Invoke for inner. That is refused before the
// script is asked, and the refusal travels back through Lua as the result of outer.
TEST_F(DispatchTest, CallsFromTheLoadersOwnScriptAreRefused) {
  auto l = load(R"(jov.action{name = 'inner', title = 'I', run = function() return 'inner' end}
jov.action{name = 'outer', title = 'O', run = function()
  local v, err = jov.call('test.reenter')
  return tostring(err)
end}
)");
  const auto start = std::chrono::steady_clock::now();
  auto out = l->Invoke(base::Background(), {.Name = "outer"});
  ASSERT_TRUE(out) << out.error().message();
  // An action may run for 30 seconds by default, so finishing within 10 shows that the inner call
  // was refused and did not wait for that limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(out->Result.find(ErrSelfCall.message()), std::string::npos) << out->Result;
  EXPECT_EQ(inv->reentry, base::Error(ErrSelfCall));

  base::Context own = ::internal::client::WithActiveOwner(base::Background(), l.get());
  EXPECT_EQ(l->Invoke(own, {.Name = "inner"}).error(), base::Error(ErrSelfCall));
  // No key is bound in this file, yet the answer is ErrSelfCall and not false: the owner is
  // compared before the script is looked at.
  EXPECT_EQ(l->DispatchKey(own, key("ctrl+t"), {}).error(), base::Error(ErrSelfCall));

  // Another owner, such as a client's script, is served.
  int other = 0;
  auto served = l->Invoke(::internal::client::WithActiveOwner(base::Background(), &other), {.Name = "inner"});
  ASSERT_TRUE(served) << served.error().message();
  // Results are JSON text, so a Lua string comes back with its quotes.
  EXPECT_EQ(served->Result, "\"inner\"");
}

TEST_F(DispatchTest, CloseDuringAnActionWrapsClosed) {
  auto l = load(R"(jov.action{name = 'spin', title = 'S', run = function() jov.call('test.started') while true do end end}
)");
  auto running = std::async(std::launch::async, [&] { return l->Invoke(base::Background(), {.Name = "spin"}); });
  // Waiting for the signal makes sure that the action body is running, and its script taken,
  // before Close begins.
  ASSERT_TRUE(inv->started.Recv(base::Background()));
  ASSERT_FALSE(l->Close());
  auto out = running.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrClosed)) << out.error().message();
  EXPECT_TRUE(out.error().message().starts_with("configuration loader is closed: ")) << out.error().message();
  // The 2 stands for the colon and space after ErrClosed's text; anything longer proves that the
  // cause follows.
  EXPECT_GT(out.error().message().size(), ErrClosed.message().size() + 2);
}

TEST_F(DispatchTest, ACallerThatGivesUpGetsItsCancellation) {
  auto l = load(R"(jov.action{name = 'spin', title = 'S', run = function() jov.call('test.started') while true do end end}
)");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto running = std::async(std::launch::async, [&, ctx = ctx] { return l->Invoke(ctx, {.Name = "spin"}); });
  ASSERT_TRUE(inv->started.Recv(base::Background()));
  // Cancelled before the close on purpose. With both true, isCloseError sees that the caller's own
  // context has ended and leaves ErrCanceled as it is.
  cancel(base::Error());
  ASSERT_FALSE(l->Close());
  auto out = running.get();
  ASSERT_FALSE(out);
  EXPECT_FALSE(base::Is(out.error(), ErrClosed)) << out.error().message();
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled)) << out.error().message();
}

// ---------------------------------------------------------------- concurrency

TEST_F(DispatchTest, ReadersNeverWaitForALoad) {
  auto l = load("jov.bind('ctrl+t', function() return true end)\njov.action{name = 'a', title = 'A', run = function() return 1 end}\n");
  // Holds the mutex as a load in progress would. A reader that tried to take it would not finish
  // within the wait below.
  std::lock_guard held(loaderTestAccess::loadMu(*l));
  auto readers = std::async(std::launch::async, [&] {
    EXPECT_EQ(l->State().Generation, 1u);
    EXPECT_TRUE(l->Interested(key("ctrl+t"), {}));
    auto took = l->DispatchKey(base::Background(), key("ctrl+t"), {});
    EXPECT_TRUE(took && *took);
    auto out = l->Invoke(base::Background(), {.Name = "a"});
    EXPECT_TRUE(out);
  });
  EXPECT_EQ(readers.wait_for(60s), std::future_status::ready);
}

TEST_F(DispatchTest, ReadersRaceReloadsAndClose) {
  const std::string good =
      "jov.bind('ctrl+t', function() end)\njov.action{name = 'a', title = 'A', run = function() return 1 end}\n";
  auto l = load(good);
  std::atomic<bool> closed{false};
  std::atomic<bool> stop{false};
  std::atomic<int> afterClose{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Read before the calls, not after them. If it is true, Close had returned before they
        // began, so they must report the closed loader; read later, it could misjudge calls that
        // started earlier.
        const bool after = closed.load();
        (void)l->State();
        bool interested = l->Interested(key("ctrl+t"), {});
        auto took = l->DispatchKey(base::Background(), key("ctrl+t"), {});
        auto out = l->Invoke(base::Background(), {.Name = "a"});
        if (after) {
          EXPECT_FALSE(interested);
          ASSERT_FALSE(took);
          EXPECT_EQ(took.error(), base::Error(ErrClosed));
          ASSERT_FALSE(out);
          EXPECT_TRUE(base::Is(out.error(), ErrClosed));
          afterClose++;
        } else if (!out) {
          // A reload closed the script this call had taken.
          EXPECT_TRUE(base::Is(out.error(), script::ErrScriptClosed) || base::Is(out.error(), ErrClosed) ||
                      base::Is(out.error(), base::ErrCanceled))
              << out.error().message();
        }
      }
    });
  }
  for (int i = 0; i < 20; i++) {
    // Rounds 2, 5, 8, 11, 14 and 17 write a file that does not parse, so the previous script must
    // stay. The other rounds append their number, which makes each text different.
    write("init.lua", i % 3 == 2 ? "broken(" : good + "-- " + std::to_string(i) + "\n");
    State st = l->Load(base::Background());
    // The load in the fixture was generation 1, so round 0 gives 2. Failed loads count as well.
    EXPECT_EQ(st.Generation, static_cast<uint64_t>(i + 2));
  }
  ASSERT_FALSE(l->Close());
  closed.store(true);
  // Lets the readers go on until 16 rounds have been checked after the close; the deadline keeps a
  // failure from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (afterClose.load() < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  stop.store(true);
  // The threads use this function's locals by reference, so they must end before it returns.
  for (auto& t : readers) t.join();
  EXPECT_GE(afterClose.load(), 16);
}

}  // namespace
}  // namespace internal::config
