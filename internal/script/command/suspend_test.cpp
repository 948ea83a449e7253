// jov.exec in an action body that may suspend, over a runtime that plays
// the host: Suspend runs the suspension's Await on a task of its own and
// then its Resume, as the host does for a suspended body.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/script/command/library.h"
#include "internal/script/script.h"
#include "lua/lib/lib.h"

namespace internal::script::command {
namespace {

using namespace std::chrono_literals;

class suspendingRuntime final : public lualib::Runtime {
 public:
  suspendingRuntime() {
    lua::lib::OpenLibs(L_);
    jov_ = lua::Pinned(L_->G, lua::LValue(L_->NewTable()));
    L_->SetGlobal("jov", jov_.get());
  }
  ~suspendingRuntime() override { done_.Close(); }

  base::Error Call(const lua::LValue&, std::string_view) override { return {}; }
  overlay::Source CallSite() override { return {}; }
  bool CanSuspend(lua::LState*) override { return true; }
  base::SignalView Done() override { return done_; }
  int Fail(lua::LState* L, std::string_view, std::string_view message) override {
    L->Push(lua::LNil);
    L->Push(lua::LValue(L->NewString(message)));
    return 2;
  }
  bool Loading() override { return false; }
  base::Logger Logger() override { return {}; }
  void Post(std::move_only_function<void()>) override { posts_++; }
  void Report(::sdk::apitypes::ConfigDiagnostic) override {}
  void Set(std::string_view name, const lua::LValue& value) override {
    L_->RawSetField(jov_.get().AsTable(), name, value);
  }
  lua::LState* State() override { return L_; }
  bool Stop(lua::LState*, int) override { return false; }
  int Suspend(lua::LState* L, std::shared_ptr<lualib::Suspension> s) override {
    suspended_++;
    bool ready = false;
    std::thread awaiter([&] { ready = s->Await(base::Background()); });
    awaiter.join();
    if (!ready) L->RaiseError("context deadline exceeded");
    auto values = s->Resume(L);
    for (auto& v : values) L->Push(v.get());
    return static_cast<int>(values.size());
  }
  void Warn(std::string_view) override {}
  base::Error Work(std::function<base::Error(lua::LState*)> fn) override { return fn(L_); }
  base::Context WorkContext(lua::LState*) override { return base::Background(); }

  base::Error run(const std::string& code) {
    if (auto e = L_->DoString(code)) return base::New(e->Error());
    return {};
  }
  int suspended() const { return suspended_; }

 private:
  lua::StatePtr state_ = lua::NewState(lua::Options{.SkipOpenLibs = true});
  lua::LState* L_ = state_.get();
  lua::Pinned jov_;
  base::Signal done_;
  std::atomic<int> posts_{0};
  int suspended_ = 0;
};

TEST(ExecSuspendTest, WaitsSuspendTheBody) {
  // The first script of the process installs the interpreter's compiler.
  auto warm = NewContext(base::Background(), WithSandbox(false));
  ASSERT_TRUE(warm);
  EXPECT_FALSE((*warm)->Close());
  suspendingRuntime rt;
  library lib;
  ASSERT_FALSE(lib.Install(rt));
  const char* cases[] = {
      // The body's jov.exec suspends and resumes with the table and nil.
      R"lua(local r, e = jov.exec{"printf", "x"}
         assert(r.stdout == "x" and r.ok and e == nil))lua",
      // A wait limit: nil and "timeout"; the command runs on.
      R"lua(local h = jov.exec.start{"sleep", "0.3"}
         local r, e = h:wait(0.05)
         assert(r == nil and e == "timeout", tostring(e))
         local a = h:wait()
         assert(a.ok and h:wait() == a))lua",
      // Chunks still queued reach their function before the result.
      R"lua(local out = ""
         local h = jov.exec.start({"sh", "-c", "echo a; echo b"}, {stdout = function(s) out = out .. s end})
         assert(h:wait().ok and out == "a\nb\n", out))lua",
  };
  for (const char* c : cases) {
    base::Error err = rt.run(c);
    EXPECT_FALSE(err) << c << "\n" << err.message();
  }
  EXPECT_GE(rt.suspended(), 4);
  lib.Stop();
}

}  // namespace
}  // namespace internal::script::command
