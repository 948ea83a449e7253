// The 1025th timer in a script whose host can stop it: reported with the
// caller's position, then the script is stopped with status 1.
#include <gtest/gtest.h>

#include "internal/script/script.h"
#include "internal/script/timer/timer.h"
#include "lua/lib/lib.h"

namespace internal::script::timer {
namespace {

// A bare runtime for the test: most hooks do nothing, Stop ends the script by raising, and Set
// stores what the library installs in the global jov table.
class stoppingRuntime final : public lualib::Runtime {
 public:
  stoppingRuntime() {
    lua::lib::OpenLibs(L_);
    jov_ = lua::Pinned(L_->G, lua::LValue(L_->NewTable()));
    L_->SetGlobal("jov", jov_.get());
  }
  base::Error Call(const lua::LValue&, std::string_view) override { return {}; }
  overlay::Source CallSite() override { return {}; }
  bool CanSuspend(lua::LState*) override { return false; }
  base::SignalView Done() override { return done_; }
  int Fail(lua::LState* L, std::string_view, std::string_view message) override {
    L->Push(lua::LNil);
    L->Push(lua::LValue(L->NewString(message)));
    return 2;
  }
  bool Loading() override { return false; }
  base::Logger Logger() override { return {}; }
  void Post(std::move_only_function<void()>) override {}
  void Report(::sdk::apitypes::ConfigDiagnostic) override {}
  void Set(std::string_view name, const lua::LValue& value) override {
    L_->RawSetField(jov_.get().AsTable(), name, value);
  }
  lua::LState* State() override { return L_; }
  // Stores the code before raising, because RaiseError does not return and the test reads stopCode
  // afterwards.
  bool Stop(lua::LState* L, int code) override {
    stopCode = code;
    L->RaiseError("script stopped");
  }
  int Suspend(lua::LState* L, std::shared_ptr<lualib::Suspension>) override { L->RaiseError("cannot suspend"); }
  void Warn(std::string_view) override {}
  base::Error Work(std::function<base::Error(lua::LState*)> fn) override { return fn(L_); }
  base::Context WorkContext(lua::LState*) override { return base::Background(); }

  // Gives the error text of the run, or an empty string when the script ended normally.
  std::string run(const std::string& code) {
    auto e = L_->DoString(code);
    return e ? e->ObjectText : std::string();
  }
  int stopCode = -1;

 private:
  // The order of these fields matters: L_ is taken from state_, and jov_, declared after both, is
  // destroyed before the interpreter it is pinned in.
  lua::StatePtr state_ = lua::NewState(lua::Options{.SkipOpenLibs = true});
  lua::LState* L_ = state_.get();
  lua::Pinned jov_;
  base::Signal done_;
};

TEST(TimerStopTest, The1025thTimerStopsTheScriptWithStatus1) {
  // The first script of the process installs the interpreter's compiler.
  auto warm = NewContext(base::Background(), WithSandbox(false));
  ASSERT_TRUE(warm);
  EXPECT_FALSE((*warm)->Close());

  // This clock is never advanced, so no 60 s timer goes off and the first 1024 stay live.
  base::FakeClock clock;
  std::vector<std::string> errors;
  auto lib = NewLibrary([&](const base::Error& err) { errors.push_back(err.message()); }, clock);
  stoppingRuntime rt;
  ASSERT_FALSE(lib->Install(rt));
  EXPECT_EQ(rt.run("for i = 1, 1024 do jov.every(60, function() end) end\n"
                   "jov.every(60, function() end)\n"),
            "<string>:2: script stopped");
  EXPECT_EQ(rt.stopCode, 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "<string>:2: jov.every: too many timers: a script may have at most 1024 at once");
  lib->Stop();
  EXPECT_EQ(lib->Len(), 0);
}

}  // namespace
}  // namespace internal::script::timer
