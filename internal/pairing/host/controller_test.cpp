// The controller on a fake clock, with a fake pairing server and serve
// function. devices.json is real: the fake server reads and edits it the
// way the real one does, so the controller's own reads see what it sees.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "internal/pairing/host/controller.h"

namespace internal::pairing::host {

// Controller names this struct as a friend, so it has to sit in the host namespace and not in the
// unnamed one below.
struct controllerTestAccess {
  static void setStatus(Controller& c, State s, const base::Error& err) { c.setStatus(s, err); }
};

namespace {

using namespace std::chrono_literals;

// Polls cond in real time; the code under test runs on its own tasks.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return cond();
}

// Declared early because fakeServer points to a world and a world holds a fakeServer. Start and
// Close use its members, so their bodies follow its definition.
struct world;

// Keeps its window in memory and its devices in the file, and fires its signal on window changes
// and removals as the controller's watch task expects. What happens to it is recorded in the
// shared world, which outlives single servers.
class fakeServer final : public RunServer {
 public:
  fakeServer(world* w, std::string devicesPath) : w_(w), path_(std::move(devicesPath)) {}
  base::Error Start(const base::Context& ctx) override;
  base::SignalView Changed() const override {
    std::lock_guard lock(mu_);
    return changed_;
  }
  base::Result<pairing::Window> OpenWindow(std::string_view name, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    // Each window gets a new token, t1, then t2. Dividing by 1s gives whole seconds, so a 5 minute
    // window expires at 1700000300.
    pairing::Window win{.Link = {.Address = "jvAAAA", .Name = std::string(name), .Token = "t" + std::to_string(++n_)},
                        .Expires = base::Unix(1700000000 + d / 1s, 0)};
    win_ = win;
    fire();
    return win;
  }
  void CloseWindow() override {
    std::lock_guard lock(mu_);
    win_.reset();
    fire();
  }
  std::optional<pairing::Window> Window() const override {
    std::lock_guard lock(mu_);
    return win_;
  }
  std::optional<pairing::Request> Waiting() const override { return std::nullopt; }
  base::Result<pairing::Device> Allow(const key::NodePublic&) override {
    return base::Unexpected(base::Error(pairing::ErrNotWaiting));
  }
  base::Error Refuse(const key::NodePublic&) override { return pairing::ErrNotWaiting; }
  std::vector<pairing::Device> Devices() const override {
    auto d = pairing::ReadDevices(path_);
    // An unreadable list counts as empty here, because this interface has no way to return an
    // error.
    return d ? *d : std::vector<pairing::Device>{};
  }
  bool Connected(const key::NodePublic&) const override { return false; }
  bool Visiting() const override { return visiting.load(); }
  base::Result<bool> Remove(const key::NodePublic& device) override {
    // The file is edited before the signal fires, so a watch task woken by it reads the new list.
    // The signal also fires when nothing was removed.
    auto r = pairing::RemoveDevice(path_, device);
    std::lock_guard lock(mu_);
    fire();
    return r;
  }
  base::Error Close() override;
  // Null is enough, since the fixture's serve function never touches the server it is given.
  std::unique_ptr<server::lifecycle::NetListener> Listener() override { return nullptr; }
  base::Context ConnContext(const base::Context& ctx, const base::Fd&) override { return ctx; }
  httpserver::Handler Handler(httpserver::Handler next) override { return next; }

  // Atomic because a test sets it while the watch task may be reading it.
  std::atomic<bool> visiting{false};

 private:
  // The caller holds mu_. It closes the old signal and puts an open one in its place, just as the
  // controller does with its own.
  void fire() {
    changed_.Close();
    changed_ = base::Signal();
  }
  world* w_;
  std::string path_;
  mutable std::mutex mu_;
  base::Signal changed_;
  std::optional<pairing::Window> win_;
  int n_ = 0;
};

// Script and record in one: startErr and blockStart tell a fake server how to start, and the
// counters, start times and logs show what the controller did. It is shared by all servers of a
// test, so the counts run on across restarts.
struct world {
  base::FakeClock clock;
  std::string dir;
  std::mutex mu;
  base::Error startErr;
  bool blockStart = false;
  std::vector<base::Clock::MonoTime> starts;
  int made = 0, closed = 0, served = 0, stopped = 0;
  std::function<void(base::Error)> fail;
  std::shared_ptr<fakeServer> last;
  std::vector<std::string> logs;

  int startCount() {
    std::lock_guard lock(mu);
    return int(starts.size());
  }
  // Counts log lines that contain msg, one per line however often it occurs. It takes mu itself,
  // so the caller must not hold it.
  int count(std::string_view msg) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : logs) n += l.find(msg) != std::string::npos;
    return n;
  }
};

base::Error fakeServer::Start(const base::Context& ctx) {
  base::Error err;
  bool block = false;
  {
    std::lock_guard lock(w_->mu);
    // Fake time, so a test can compare the gaps between attempts exactly.
    w_->starts.push_back(w_->clock.Monotonic());
    err = w_->startErr;
    block = w_->blockStart;
  }
  // Blocks after letting go of the lock, so startCount and the log sink keep working meanwhile.
  // Cancelling or timing out the context is the one way out.
  if (block) {
    ctx.Done().Wait();
    return ctx.Err();
  }
  return err;
}

base::Error fakeServer::Close() {
  std::lock_guard lock(w_->mu);
  ++w_->closed;
  return {};
}

// Wires a controller to the fakes. Tasks run on real threads but wait on the fake clock, so a test
// waits for a timer to exist before it advances the time.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel test processes out of each other's
    // directories.
    w.dir = (std::filesystem::temp_directory_path() /
             ("jov-pairctl-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    std::filesystem::remove_all(w.dir);
  }
  void TearDown() override {
    // Closing first ends the tasks, which could otherwise still use the directory and the world.
    if (c) (void)c->Close();
    std::filesystem::remove_all(w.dir);
  }

  Config config() {
    Config cfg;
    cfg.Dir = w.dir + "/pairing";
    cfg.Clock = &w.clock;
    // The sink locks w.mu, so nothing may log while holding it.
    cfg.Logger = base::Logger(base::LoggerOptions{.sink = base::FuncSink([this](std::string_view line) {
                                                    std::lock_guard lock(w.mu);
                                                    w.logs.emplace_back(line);
                                                  }),
                                                  .format = base::LogFormat::kJSON,
                                                  .level = base::Level::kDebug});
    cfg.NewServer = [this](pairing::Config pc) -> base::Result<std::shared_ptr<RunServer>> {
      auto s = std::make_shared<fakeServer>(&w, pc.DevicesPath);
      std::lock_guard lock(w.mu);
      ++w.made;
      w.last = s;
      return std::shared_ptr<RunServer>(s);
    };
    // Serves nothing: it keeps the fail callback, so a test can end serving whenever it likes, and
    // returns a stop function that counts its calls.
    cfg.Serve = [this](std::shared_ptr<RunServer>, std::function<void(base::Error)> fail) -> base::Result<StopFunc> {
      std::lock_guard lock(w.mu);
      ++w.served;
      w.fail = std::move(fail);
      return StopFunc([this] {
        std::lock_guard lock(w.mu);
        ++w.stopped;
        return base::Error();
      });
    };
    return cfg;
  }
  void make() {
    auto made = New(base::Background(), config());
    ASSERT_TRUE(made) << made.error().message();
    c = *made;
  }
  std::string devicesPath() const { return w.dir + "/pairing/devices.json"; }
  // Writes the list straight to disk, as if paired in an earlier session, and replaces any list
  // already there. The returned key is the one to remove later.
  key::NodePublic pairDevice() {
    key::NodePublic k = key::NodePrivate::Generate().Public();
    std::filesystem::create_directories(w.dir + "/pairing");
    std::ofstream(devicesPath()) << R"({"devices":[{"key":")" << k.String()
                                 << R"(","name":"phone","paired_at":"2024-01-01T00:00:00Z"}]})";
    return k;
  }
  State state() const { return c->Status().State; }
  std::string errText() const {
    auto e = c->Status().Err;
    return e ? e.message() : "";
  }
  void fail(base::Error err) {
    std::function<void(base::Error)> f;
    {
      // The callback is copied and called without the lock, because it logs and the log sink takes
      // w.mu too.
      std::lock_guard lock(w.mu);
      f = w.fail;
    }
    ASSERT_TRUE(f);
    f(std::move(err));
  }

  world w;
  // Declared after w and so destroyed before it, as the controller uses the clock and the fakes in
  // w.
  std::shared_ptr<Controller> c;
};

// With both fields missing, the error for Dir comes first; Serve is named once Dir is set.
TEST_F(ControllerTest, NewNamesTheFirstMissingField) {
  auto none = New(base::Background(), Config{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "pairing: Config.Dir is empty");
  auto noServe = New(base::Background(), Config{.Dir = w.dir});
  ASSERT_FALSE(noServe);
  EXPECT_EQ(noServe.error().message(), "pairing: Config.Serve is nil");
}

TEST_F(ControllerTest, ResumeWithoutDevicesStartsNothingAndTouchesNoFile) {
  make();
  c->Resume();
  EXPECT_EQ(state(), State::kOff);
  EXPECT_EQ(errText(), "");
  EXPECT_EQ(w.clock.Waiters(), 0);
  EXPECT_EQ(w.made, 0);
  // A missing file reads as an empty list, and reading it does not create the directory.
  EXPECT_FALSE(std::filesystem::exists(w.dir));
  EXPECT_FALSE(c->Server());
}

TEST_F(ControllerTest, ResumeWithAnUnreadableListIsOffWithItsError) {
  std::filesystem::create_directories(w.dir + "/pairing");
  // JSON that breaks off, so parsing fails. An unreadable list must not pass for an empty one,
  // which would leave no error in the status.
  std::ofstream(devicesPath()) << "[1,2";
  make();
  c->Resume();
  EXPECT_EQ(state(), State::kOff);
  EXPECT_NE(errText().find("paired device list"), std::string::npos) << errText();
  EXPECT_EQ(w.count("pairing is off, because the paired device list can't be read"), 1);
  EXPECT_EQ(w.clock.Waiters(), 0);
  EXPECT_EQ(w.made, 0);
}

TEST_F(ControllerTest, FailingStartsWaitLongerEachTimeUpToTwoMinutes) {
  pairDevice();
  {
    std::lock_guard lock(w.mu);
    w.startErr = base::New("no relay answers");
  }
  make();
  c->Resume();
  EXPECT_EQ(state(), State::kStarting);
  // The wait after each failed attempt: it doubles from 2 seconds, and 128 is cut to 120, which
  // then repeats.
  const std::vector<std::chrono::seconds> waits = {2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s};
  for (size_t i = 0; i <= waits.size(); ++i) {
    // The line is logged after start has returned and released its own 30 second timer, so the one
    // waiter left to look for is the retry's sleep.
    ASSERT_TRUE(eventually([&] { return w.count("couldn't come online, trying again later") == int(i + 1); }))
        << "attempt " << i;
    EXPECT_EQ(state(), State::kStarting);
    EXPECT_EQ(errText(), "pairing: starting the tunnel: no relay answers");
    if (i == waits.size()) break;
    // Without this the clock could move before the sleep has set its timer, and the timer would
    // then fire too late.
    ASSERT_TRUE(w.clock.BlockUntilFor(1, 20s));
    // Stops 1 ms short to prove that the timer is still pending, then goes the last step.
    w.clock.Advance(waits[i] - 1ms);
    EXPECT_EQ(w.clock.Waiters(), 1) << "fired early at attempt " << i;
    w.clock.Advance(1ms);
  }
  std::lock_guard lock(w.mu);
  ASSERT_EQ(w.starts.size(), waits.size() + 1);
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(w.starts[i + 1] - w.starts[i], waits[i]) << i;
  // One run, reused by every attempt.
  EXPECT_EQ(w.made, 1);
}

TEST_F(ControllerTest, ServingFailuresBringTheTunnelBackAfterAGrowingWait) {
  pairDevice();
  make();
  c->Resume();
  ASSERT_TRUE(eventually([&] { return state() == State::kOn; }));
  EXPECT_EQ(w.count("pairing: the tunnel is up"), 1);

  // After two minutes of service the wait starts again at 2 s.
  w.clock.Advance(120s);
  fail(base::New("link lost"));
  ASSERT_TRUE(eventually([&] { return w.count("bringing the tunnel online again") == 1; }));
  EXPECT_EQ(state(), State::kStarting);
  EXPECT_EQ(errText(), "link lost");
  EXPECT_EQ(w.stopped, 1);
  EXPECT_EQ(w.closed, 1);
  // Each new run fails without any fake time spent serving, so the delay doubles from one round to
  // the next.
  for (auto wait : {2s, 4s, 8s}) {
    ASSERT_TRUE(w.clock.BlockUntilFor(1, 20s));
    int before = w.startCount();
    w.clock.Advance(wait - 1ms);
    EXPECT_EQ(w.startCount(), before);
    w.clock.Advance(1ms);
    ASSERT_TRUE(eventually([&] { return state() == State::kOn; })) << wait.count();
    EXPECT_EQ(w.startCount(), before + 1);
    // Read before the failure, so the check below waits for this round's line and not for an
    // earlier one.
    int restarts = w.count("bringing the tunnel online again");
    fail(base::New("link lost"));
    ASSERT_TRUE(eventually([&] { return w.count("bringing the tunnel online again") == restarts + 1; }));
  }
  // The first run and one for each of the three waits; the last failure leaves its restart pending
  // at 16 seconds.
  EXPECT_EQ(w.made, 4);
}

// The window is still open when serving fails, yet the run ends: restart asks for paired devices
// alone. The error stays readable in the off state.
TEST_F(ControllerTest, AServingFailureWithNoDeviceTurnsPairingOff) {
  make();
  auto win = c->OpenWindow(base::Background(), "desk", 5min);
  ASSERT_TRUE(win) << win.error().message();
  ASSERT_EQ(state(), State::kOn);
  fail(base::New("link lost"));
  ASSERT_TRUE(eventually([&] { return state() == State::kOff; }));
  EXPECT_EQ(errText(), "link lost");
  EXPECT_FALSE(c->Server());
  EXPECT_EQ(w.count("serving the tunnel failed"), 1);
  EXPECT_EQ(w.count("bringing the tunnel online again"), 0);
  // Far past the longest wait, so a restart scheduled by mistake would show up as a second start.
  w.clock.Advance(10min);
  EXPECT_EQ(w.startCount(), 1);
}

TEST_F(ControllerTest, AWindowWhileTheTunnelCannotStart) {
  struct row {
    const char* name;
    bool paired;
  };
  for (row r : {row{"no device", false}, row{"a paired device", true}}) {
    SCOPED_TRACE(r.name);
    // The controller of the previous row has to be gone before its directory is removed and the
    // record is reset.
    if (c) (void)c->Close();
    std::filesystem::remove_all(w.dir);
    {
      std::lock_guard lock(w.mu);
      w.starts.clear();
      w.startErr = base::New("relay refused");
    }
    if (r.paired) pairDevice();
    make();
    auto win = c->OpenWindow(base::Background(), "desk", 5min);
    ASSERT_FALSE(win);
    EXPECT_EQ(win.error().message(), "pairing: starting the tunnel: relay refused");
    EXPECT_EQ(errText(), "pairing: starting the tunnel: relay refused");
    // With no device paired, the failed start also ends the run and leaves no timer behind.
    if (!r.paired) {
      EXPECT_EQ(state(), State::kOff);
      EXPECT_FALSE(c->Server());
      EXPECT_EQ(w.clock.Waiters(), 0);
      continue;
    }
    EXPECT_EQ(state(), State::kStarting);
    ASSERT_TRUE(w.clock.BlockUntilFor(1, 20s));
    w.clock.Advance(2s - 1ms);
    // The one start so far is OpenWindow's own attempt; the second is due when the full 2 seconds
    // have passed.
    EXPECT_EQ(w.startCount(), 1);
    w.clock.Advance(1ms);
    ASSERT_TRUE(eventually([&] { return w.startCount() == 2; }));
  }
}

// The run exists but never came online, so the removal goes through its server and removedLocked
// then stops it. The sleeping retry is not cancelled; it finds the empty list when it wakes.
TEST_F(ControllerTest, RemovingTheLastDeviceWhileDownEndsThePendingRetry) {
  key::NodePublic k = pairDevice();
  {
    std::lock_guard lock(w.mu);
    w.startErr = base::New("no relay answers");
  }
  make();
  c->Resume();
  ASSERT_TRUE(eventually([&] { return w.count("couldn't come online") == 1; }));
  ASSERT_TRUE(w.clock.BlockUntilFor(1, 20s));
  auto removed = c->Remove(k);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(state(), State::kOff);
  EXPECT_EQ(errText(), "");
  EXPECT_FALSE(c->Server());
  // Wakes the retry, which sees no device and no run and returns without starting or setting
  // another timer.
  w.clock.Advance(2s);
  ASSERT_TRUE(eventually([&] { return w.clock.Waiters() == 0; }));
  w.clock.Advance(10min);
  EXPECT_EQ(w.startCount(), 1);
  EXPECT_EQ(pairing::ReadDevices(devicesPath())->size(), 0u);
}

// Removing the last device makes the run idle in the first row alone. In the others an open window
// or a visiting device keeps it up.
TEST_F(ControllerTest, RemovingTheLastDeviceWhileOnGoesOfflineUnlessSomethingIsLeft) {
  struct row {
    const char* name;
    bool window, visiting;
  };
  for (row r : {row{"nothing left", false, false}, row{"a window open", true, false},
                row{"an unpaired device connected", false, true}}) {
    SCOPED_TRACE(r.name);
    if (c) (void)c->Close();
    std::filesystem::remove_all(w.dir);
    key::NodePublic k = pairDevice();
    make();
    c->Resume();
    ASSERT_TRUE(eventually([&] { return state() == State::kOn; }));
    std::shared_ptr<fakeServer> srv;
    {
      std::lock_guard lock(w.mu);
      srv = w.last;
    }
    if (r.window) { ASSERT_TRUE(c->OpenWindow(base::Background(), "desk", 5min)); }
    // Set before the removal, since that fires the signal on which the watch task checks for
    // idleness.
    srv->visiting = r.visiting;
    auto removed = c->Remove(k);
    ASSERT_TRUE(removed && *removed);
    if (!r.window && !r.visiting) {
      ASSERT_TRUE(eventually([&] { return state() == State::kOff; }));
      EXPECT_EQ(w.count("no device is paired, so the tunnel is going offline"), 1);
      EXPECT_FALSE(c->Server());
      continue;
    }
    // Give the watch task its pass; the run stays.
    auto sig = c->Changed();
    srv->CloseWindow();  // a change the watch sees ...
    if (r.window) { ASSERT_TRUE(c->OpenWindow(base::Background(), "desk", 5min)); }
    ASSERT_TRUE(sig.WaitFor(20s));
    // A stop that should not happen gives nothing to poll for, so a wrong one gets a short time to
    // show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(state(), State::kOn);
    EXPECT_TRUE(c->Server());
  }
}

TEST_F(ControllerTest, RemovalWithoutARunEditsTheFile) {
  key::NodePublic k = pairDevice();
  make();
  // A key that is not in the list is no error: the result is false, and the paired device stays.
  auto other = c->Remove(key::NodePrivate::Generate().Public());
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto removed = c->Remove(k);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(w.count("removed a device while the tunnel was down"), 1);
  EXPECT_TRUE(pairing::ReadDevices(devicesPath())->empty());
  // Both removals worked on the file alone and made no server.
  EXPECT_EQ(w.made, 0);
  EXPECT_EQ(state(), State::kOff);
}

TEST_F(ControllerTest, TheSameStateAndErrorTextFireNothing) {
  make();
  auto sig = c->Changed();
  controllerTestAccess::setStatus(*c, State::kStarting, base::New("x"));
  EXPECT_TRUE(sig.IsClosed());
  sig = c->Changed();
  // A different error object with the same text, so neither the status nor the signal changes.
  controllerTestAccess::setStatus(*c, State::kStarting, base::New("x"));
  EXPECT_FALSE(sig.IsClosed());
  controllerTestAccess::setStatus(*c, State::kStarting, base::New("y"));
  EXPECT_TRUE(sig.IsClosed());
  sig = c->Changed();
  // The text stays the same here and the state differs, which is enough to fire.
  controllerTestAccess::setStatus(*c, State::kOff, base::New("y"));
  EXPECT_TRUE(sig.IsClosed());
}

TEST_F(ControllerTest, CloseDuringAStartCancelsIt) {
  pairDevice();
  {
    std::lock_guard lock(w.mu);
    w.blockStart = true;
  }
  make();
  c->Resume();
  ASSERT_TRUE(eventually([&] { return w.startCount() == 1; }));
  // The blocked start holds the operation lock, so this returns because Close cancels the start
  // before asking for that lock. An empty error means a clean stop.
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(state(), State::kOff);
  auto win = c->OpenWindow(base::Background(), "desk", 5min);
  ASSERT_FALSE(win);
  EXPECT_TRUE(base::Is(win.error(), ErrShuttingDown));
  // The device is still in the file, but a closed controller takes no retry, so no timer and no
  // start follow.
  c->Resume();
  EXPECT_EQ(w.clock.Waiters(), 0);
  EXPECT_EQ(w.startCount(), 1);
}

TEST_F(ControllerTest, AStartPastThirtySecondsFails) {
  {
    std::lock_guard lock(w.mu);
    w.blockStart = true;
  }
  make();
  std::atomic<bool> done{false};
  base::Result<pairing::Window> win = base::Unexpected(base::New("not yet"));
  // OpenWindow blocks until the start ends, so it needs its own thread while the test moves the
  // clock.
  std::thread t([&] {
    win = c->OpenWindow(base::Background(), "desk", 5min);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return w.startCount() == 1; }));
  // The one waiter is the deadline of the start; advancing 30 seconds reaches it exactly.
  ASSERT_TRUE(w.clock.BlockUntilFor(1, 20s));
  w.clock.Advance(30s);
  // The join also makes it safe to read win, which the thread writes.
  t.join();
  ASSERT_FALSE(win);
  EXPECT_EQ(win.error().message(), "pairing: starting the tunnel: context deadline exceeded");
  EXPECT_EQ(state(), State::kOff);
}

TEST(MakePrivateDirTest, MakesParentsPrivateAndKeepsAnExistingDirectorysRights) {
  auto root = std::filesystem::temp_directory_path() / ("jov-pairctl-dir-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::string made = (root / "a" / "pairing").string();
  ASSERT_FALSE(makePrivateDir(made));
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((root / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::string open = (root / "open").string();
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, for example to 0700 under 077; chmod sets exactly 0755, so a
  // changed mode would be noticed.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_FALSE(makePrivateDir(open));
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  std::string file = (root / "file").string();
  // A plain file in the way is an error, unlike the existing directory above.
  std::ofstream(file) << "x";
  EXPECT_TRUE(makePrivateDir(file));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace internal::pairing::host
