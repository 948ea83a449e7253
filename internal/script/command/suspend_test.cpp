// jov.exec in an action body that may suspend: first over a runtime that
// plays the host (Suspend runs the suspension's Await on a task of its own
// and then its Resume), then in the real host, where the body gives the
// script's task back and resumes later through the script's queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/fs/removetree.h"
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

// The configuration file's host as the loader builds it: unsandboxed, with
// an invoker that can defer, so action bodies suspend for real and the
// script's task serves other requests meanwhile.
class deferringInvoker final : public DeferredInvoker {
 public:
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view, std::string_view) override {
    return base::Unexpected(base::New("no server in this test"));
  }
  base::Result<base::Chan<Reply>> InvokeDeferred(const base::Context&, std::string_view, std::string_view) override {
    return base::Unexpected(base::New("no server in this test"));
  }
};

class ExecBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/jovexecbody.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
    (void)base::RemoveTree(dir_);
  }

  // Loads init.lua with the actions of src; DIR in src is the test's
  // directory.
  void load(std::string src, std::vector<Option> more = {}) {
    for (size_t at; (at = src.find("DIR")) != std::string::npos;) src.replace(at, 3, dir_);
    std::vector<Option> opts = {WithSandbox(false), WithLibrary(NewLibrary()),
                                WithInvoker(std::make_shared<deferringInvoker>()),
                                WithSource(dir_ + "/init.lua", src)};
    for (auto& o : more) opts.push_back(std::move(o));
    auto r = NewContext(base::Background(), std::move(opts));
    ASSERT_TRUE(r) << r.error().message();
    s_ = *r;
  }
  std::future<std::string> start(std::string name, base::Context ctx = base::Background()) {
    return std::async(std::launch::async, [this, name, ctx] {
      auto r = s_->Invoke(ctx, {.Name = name});
      return r ? r->Result : "error: " + r.error().message();
    });
  }
  std::string invoke(std::string name) { return start(std::move(name)).get(); }
  // The process ID a command wrote to DIR/pid, once it has.
  pid_t pidWritten() {
    for (int i = 0; i < 2000; i++) {
      std::ifstream in(dir_ + "/pid");
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }
  static bool gone(pid_t pid) {
    for (int i = 0; i < 2000; i++) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string dir_;
  std::shared_ptr<Script> s_;
};

// Each command waits for DIR/go, which only the action "release" makes:
// the waiting body must have given the script's task back for "release"
// to run, so a wait that blocked or resumed at once cannot pass. "release"
// also collects garbage, so a handle that only its userdata held would be
// gone by the time the body resumes.
TEST_F(ExecBodyTest, ASuspendedWaitResumesWithTheCommandsResult) {
  load(R"lua(
    local wait = "while [ ! -e DIR/go ]; do sleep 0.01; done; "
    local function report(r, e)
      if not r then return {err = e} end
      return {code = r.code, out = r.stdout, signal = r.signal, timed_out = r.timed_out}
    end
    jov.action{name = "plain", title = "Plain", run = function()
      return report(jov.exec({"sh", "-c", wait .. "echo hi; exit 3"}))
    end}
    jov.action{name = "input", title = "Input", run = function()
      return report(jov.exec({"sh", "-c", wait .. "cat; exit 3"}, {stdin = "hi\n"}))
    end}
    jov.action{name = "in_time", title = "In time", run = function()
      return report(jov.exec({"sh", "-c", wait .. "echo hi; exit 3"}, {timeout = 60}))
    end}
    jov.action{name = "too_long", title = "Too long", run = function()
      return report(jov.exec({"sh", "-c", wait .. "exec sleep 30"}, {timeout = 1}))
    end}
    jov.action{name = "dropped_handle", title = "Dropped handle", run = function()
      return report(jov.exec.start({"sh", "-c", wait .. "echo hi; exit 3"}):wait())
    end}
    jov.action{name = "release", title = "Release", run = function()
      collectgarbage("collect")
      io.open("DIR/go", "w"):close()
      return "released"
    end}
  )lua");
  struct row {
    std::string action, want;
  };
  const row rows[] = {
      {"plain", R"({"code":3,"out":"hi\n"})"},
      {"input", R"({"code":3,"out":"hi\n"})"},
      {"in_time", R"({"code":3,"out":"hi\n"})"},
      {"too_long", R"({"code":-1,"out":"","signal":"SIGTERM","timed_out":true})"},
      {"dropped_handle", R"({"code":3,"out":"hi\n"})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.action);
    std::filesystem::remove(dir_ + "/go");
    auto waiting = start(r.action);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(invoke("release"), R"("released")");
    EXPECT_EQ(waiting.get(), r.want);
  }
}

// A body that ends while it waits (its caller gives up, its time limit
// passes, the script closes as a reload closes the old one) ends its
// command too.
TEST_F(ExecBodyTest, TheEndOfAWaitingBodyEndsItsCommand) {
  const std::string src = R"lua(
    jov.action{name = "hang", title = "Hang", run = function()
      local r, e = jov.exec({"sh", "-c", "echo $$ > DIR/pid.tmp; mv DIR/pid.tmp DIR/pid; exec sleep 30"})
      return {code = r and r.code, err = e}
    end}
  )lua";
  enum class end_ { cancel, limit, close };
  struct row {
    std::string name;
    end_ how;
    std::string want;
  };
  const row rows[] = {
      {"cancel", end_::cancel, "error: action \"hang\": context canceled"},
      {"limit", end_::limit, "error: action \"hang\": context deadline exceeded"},
      {"close", end_::close, "error: action \"hang\": context canceled"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(dir_ + "/pid");
    std::vector<Option> more;
    if (r.how == end_::limit) more.push_back(WithActionTimeout(2s));
    load(src, std::move(more));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto waiting = start("hang", ctx);
    pid_t pid = pidWritten();
    ASSERT_GT(pid, 0);
    if (r.how == end_::cancel) cancel();
    if (r.how == end_::close) (void)s_->Close();
    EXPECT_EQ(waiting.get(), r.want);
    EXPECT_TRUE(gone(pid)) << "the command " << pid << " outlived its body";
    cancel();
    (void)s_->Close();
    s_.reset();
  }
}

}  // namespace
}  // namespace internal::script::command
