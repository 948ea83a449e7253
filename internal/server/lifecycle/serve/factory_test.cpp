// What the server factory does before any block exists.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "blocks/filesystem/fs.h"
#include "internal/server/lifecycle/config.h"
#include "internal/processdir/processdir.h"
#include "internal/programresume/resumerules/resumerules.h"
#include "internal/pty/pty.h"
#include "internal/server/lifecycle/serve/creators.h"
#include "internal/server/lifecycle/serve/server_object.h"
#include "internal/treecopy/treecopy.h"

namespace internal::server::lifecycle {
namespace {

namespace sfs = std::filesystem;

// A staging directory recorded under root by a process that is gone.
std::string deadRecord(const std::string& root, const std::string& dest) {
  auto staging = treecopy::NewStaging(dest);
  EXPECT_TRUE(staging.has_value());
  std::ofstream(*staging + "/half-written") << "partial";
  pid_t pid = ::fork();
  // A child writes the record under its own pid and token, so the record names a real process that
  // has ended by the time waitpid returns.
  if (pid == 0) {
    std::string dir = root + "/" + std::to_string(::getpid()) + "-" + *processdir::tokenOf(::getpid());
    // A true result is an error here; exit status 3 then fails the parent's check.
    if (base::MkdirAll(dir, 0700)) ::_exit(3);
    // The record is a file named after the staging directory's last path element, with the full
    // path as its content. The stream is a temporary, so it is flushed at the end of this
    // statement; _exit would not flush it.
    std::ofstream(dir + "/" + base::Base(*staging)) << *staging;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return *staging;
}

TEST(ServerFactory, RemovesStaleStagingDirectoriesUnlessFileSystemBlocksAreOff) {
  char tmpl[] = "/tmp/jov-factory-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string top = tmpl;
  for (bool noFS : {true, false}) {
    SCOPED_TRACE(noFS);
    std::string state = top + (noFS ? "/off" : "/on"), dest = top + "/dest" + (noFS ? "-off" : "-on");
    sfs::create_directories(dest);
    std::string staging = deadRecord(state + "/fs-staging", dest);
    ServerFactoryConfig cfg;
    cfg.StateRoot = state;
    cfg.NoFS = noFS;
    BuiltServer built = NewServerFactory(cfg)(base::Background(), base::Logger());
    ASSERT_FALSE(built.err);
    ASSERT_TRUE(built.server);
    // With file-system blocks off the staging directory and its record must both stay. With them
    // on both must go, while the fs-staging directory itself remains, empty.
    EXPECT_EQ(sfs::exists(staging), noFS);
    EXPECT_EQ(sfs::is_empty(state + "/fs-staging"), !noFS);
    EXPECT_FALSE(built.server->Close());
  }
  sfs::remove_all(top);
}

TEST(ServerFactory, EachServerHasOneLiveResumeRuleSetForItsTerminals) {
  namespace resumerules = programresume::resumerules;
  // The makers stay registered after the test, so they own what they write.
  auto seen = std::make_shared<std::vector<std::shared_ptr<resumerules::Current>>>();
  RegisterBuiltinCreator(kTerminalCreator, [seen](const BlockCreatorOptions& o) {
    // any_cast on a pointer gives null instead of throwing when the type is another one. That null
    // is recorded, so a wrong type fails the checks below.
    const auto* current = std::any_cast<std::shared_ptr<resumerules::Current>>(&o.ResumeRules);
    seen->push_back(current ? *current : nullptr);
    // Returning null keeps the terminal creator out of the map; the maker is here to observe its
    // options.
    return std::shared_ptr<sdk::block::Creator>();
  });
  for (int i = 0; i < 2; ++i) {
    BuiltServer built = NewServerFactory(ServerFactoryConfig{})(base::Background(), base::Logger());
    ASSERT_FALSE(built.err);
    ASSERT_TRUE(built.server);
    EXPECT_FALSE(built.server->Close());
  }
  // One entry for each build: the terminal's maker must run exactly once per server.
  ASSERT_EQ(seen->size(), 2u);
  ASSERT_NE((*seen)[0], nullptr);
  ASSERT_NE((*seen)[1], nullptr);
  EXPECT_NE((*seen)[0], (*seen)[1]) << "one per server";
  // The server's first configuration load, made as it is built, stored its set.
  EXPECT_NE((*seen)[0]->Load(), nullptr);
  EXPECT_NE((*seen)[1]->Load(), nullptr);
}

// What the factory did, in order, through its seams and the creator makers.
struct factoryTrace {
  std::vector<std::string> steps;
  // Kept as a function and asked after the build, because creators are made before persistence is
  // attached and the answer is not settled until then.
  std::function<bool()> saves;
  std::string journalDir;
  PersistenceOptions persist;
};

std::shared_ptr<sdk::block::Creator> someCreator() { return std::make_shared<blocks::filesystem::Creator>(); }

// Makes a config whose seams each add a step to t in place of the real work. The lambdas share
// ownership of t, since the terminal's maker stays registered after the test that made it.
ServerFactoryConfig tracedConfig(const std::shared_ptr<factoryTrace>& t, base::Error attachErr) {
  RegisterBuiltinCreator(kTerminalCreator, [t](const BlockCreatorOptions& o) {
    // One line is enough for the whole map: BlockCreators runs the terminal's maker, once, before
    // it turns to the other built-ins, as no plug-in has taken the name.
    t->steps.push_back("creators");
    t->saves = o.SavesSessions;
    t->journalDir = o.JournalDir;
    return std::shared_ptr<sdk::block::Creator>();
  });
  ServerFactoryConfig cfg;
  cfg.HostID = "host-1";
  cfg.LoadPlugins = [t](const base::Context&, const base::Logger&, const blockplugin::Config& c) {
    t->steps.push_back("load " + c.HostID);
    // AnyFailed is set while the load as a whole succeeds, which must reach the persistence
    // options as KeepMissingFlavors.
    return base::Result<LoadedPlugins>(LoadedPlugins{
        .Creators = {}, .AnyFailed = true, .Close = [t] {
          t->steps.push_back("close plugins");
          return base::Error();
        }});
  };
  cfg.AgentSockets = [t](const base::Logger&) -> std::pair<std::any, std::function<base::Error()>> {
    t->steps.push_back("agents");
    return {std::any(), [t] {
              t->steps.push_back("close agents");
              return base::Error();
            }};
  };
  // Gives back attachErr when it is set and otherwise true, for a store that was attached.
  cfg.AttachPersistence = [t, attachErr](const base::Context&, const std::shared_ptr<server::Server>& srv,
                                         const std::string& dir, const base::Logger&,
                                         const PersistenceOptions& o) -> base::Result<bool> {
    EXPECT_TRUE(srv);
    t->steps.push_back("attach " + base::Base(dir));
    t->persist = o;
    if (attachErr) return base::Unexpected(attachErr);
    return true;
  };
  return cfg;
}

TEST(ServerFactory, StepsRunInOrderAndTheCleanUpRunsOnceOnEveryWayOut) {
  struct wayOut {
    std::string name;
    bool restore;
    base::Error attachErr;
    std::vector<std::string> steps;
    bool saves;
  };
  // A failed attach still leaves a server and a clean-up, but one that saves no sessions. With
  // restore off the attach step is not reached at all.
  const std::vector<wayOut> ways = {
      {"serving", true, {}, {"load host-1", "agents", "creators", "attach srv"}, true},
      {"persistence fails", true, base::New("store is locked"), {"load host-1", "agents", "creators", "attach srv"},
       false},
      {"--restore=false", false, {}, {"load host-1", "agents", "creators"}, false},
  };
  for (const wayOut& w : ways) {
    SCOPED_TRACE(w.name);
    auto t = std::make_shared<factoryTrace>();
    ServerFactoryConfig cfg = tracedConfig(t, w.attachErr);
    // The directory need not exist, as attaching is replaced here; its last element shows up in
    // the step "attach srv".
    cfg.ServerDir = "/nonexistent/servers/srv";
    cfg.Restore = w.restore;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // 30 s ahead, so the lock wait checked below must come out above 20 s. The 10 s between them
    // allow for a slow build.
    base::Context started = withStartupDeadline(ctx, base::Now().Add(std::chrono::seconds(30)));
    BuiltServer built = NewServerFactory(cfg)(started, base::Logger());
    EXPECT_EQ(t->steps, w.steps);
    // The attach error is handed on beside the server, so a caller must look at err even when
    // server is set.
    EXPECT_EQ(static_cast<bool>(built.err), static_cast<bool>(w.attachErr));
    ASSERT_TRUE(built.server);
    ASSERT_TRUE(built.cleanup);
    ASSERT_TRUE(t->saves);
    EXPECT_EQ(t->saves(), w.saves);
    if (w.restore) {
      EXPECT_EQ(t->persist.HostID, "host-1");
      EXPECT_FALSE(t->persist.Build.empty());
      EXPECT_TRUE(t->persist.KeepMissingFlavors) << "a plug-in failed to load";
      EXPECT_GT(t->persist.LockWait, std::chrono::seconds(20)) << "the time left until the start-up deadline";
    }
    EXPECT_FALSE(built.server->Close());
    // Drops the build's steps, so that what follows holds the clean-up alone.
    t->steps.clear();
    EXPECT_FALSE(built.cleanup());
    // The second call gives no error and adds no step: the list below has each close once,
    // plug-ins before agents.
    EXPECT_FALSE(built.cleanup());
    EXPECT_EQ(t->steps, (std::vector<std::string>{"close plugins", "close agents"}));
    cancel();
  }
}

// The clean-up runs once the server object has closed every terminal, and
// the process exits after it: it waits for the closed terminals' programs.
// One that ignores the hang-up keeps its grace when the stop leaves time
// for it, and is killed at once when the stop's time is short.
TEST(ServerFactory, TheCleanUpEndsTheClosedTerminalsProgramsWithinTheStop) {
  using namespace std::chrono_literals;
  // The clean-up's time must fall in the range from atLeast up to, but not including, below. With
  // 10 s to stop, a program that ignores the hang-up is left running for about 2 s; with 1 s the
  // clean-up must be over within 1.5 s.
  struct stopCase {
    std::string name;
    base::Duration shutdownTimeout;
    base::Duration atLeast, below;
  } cases[] = {
      {"time for the grace", 10s, 1900ms, 3500ms},
      {"no time left", 1s, 0ms, 1500ms},
  };
  // Terminals that other tests closed are none of these cases' time.
  ASSERT_FALSE(pty::WaitClosedJobs(base::Background()));
  for (const stopCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Cmd cmd;
    cmd.path = "/bin/sh";
    // "ready." is printed after the trap is set. The test waits for it, because an earlier hang-up
    // would simply end the shell and there would be no grace to measure.
    cmd.args = {"sh", "-c", "trap '' HUP; echo ready.; while :; do sleep 1; done"};
    auto p = pty::Start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    // A pidfd keeps naming this one process, so the signal and the poll below cannot hit another
    // that was given the same pid.
    base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, (*p)->ChildPID(), 0)));
    ASSERT_TRUE(pidfd);
    // Kills the program on each way out of the round, also when an ASSERT returns early. It
    // borrows pidfd, which is declared before it and so is destroyed after it. If the program has
    // already ended, the failed call is ignored.
    struct killer {
      const base::Fd& fd;
      ~killer() { ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0); }
    } cleanupOnFailure{pidfd};
    std::string out;
    std::vector<char> buf(4096);
    while (out.find("ready.") == std::string::npos) {
      auto n = (*p)->Read(buf);
      ASSERT_TRUE(n) << out;
      out.append(buf.data(), *n);
    }

    auto t = std::make_shared<factoryTrace>();
    ServerFactoryConfig cfg = tracedConfig(t, {});
    cfg.ShutdownTimeout = c.shutdownTimeout;
    auto [ctx, stopServer] = base::WithCancel(base::Background());
    BuiltServer built = NewServerFactory(cfg)(ctx, base::Logger());
    ASSERT_TRUE(built.server);
    ASSERT_TRUE(built.cleanup);
    // The stop begins; the server object closes its terminals.
    stopServer();
    EXPECT_FALSE(built.server->Close());
    // Hangs up the terminal. The shell ignores that and runs on, which leaves its end to the
    // clean-up.
    ASSERT_FALSE((*p)->Close());
    // Started after both closes, so the time measured is the clean-up's alone.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(built.cleanup());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    pollfd exited{pidfd.get(), POLLIN, 0};
    // A pidfd turns readable when its process ends. The zero timeout asks whether that has
    // happened by now and does not wait for it.
    EXPECT_EQ(::poll(&exited, 1, 0), 1) << "the program outlived the clean-up";
    (*p)->WaitChild();
  }
}

// The store opened ahead goes to RunAhead once, right after the plug-ins,
// with nothing when no store is opened ahead; however the function is run
// (on another thread, late, or never), the server built saves through a
// store, and a build never waits for a function dropped unrun.
TEST(ServerFactory, TheStoreOpenedAheadIsOfferedOnceAndAnyWayOfRunningItGivesTheStore) {
  char tmpl[] = "/tmp/jov-factory-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string top = tmpl;
  enum class runs { onAnotherThread, late, never };
  // One way of treating the offered function, with the steps it must leave and whether the server
  // then saves sessions.
  struct offerCase {
    std::string name;
    bool restore;
    bool serverDir;
    runs how;
    std::vector<std::string> steps;
    bool saves;
  };
  const std::vector<offerCase> cases = {
      {"run on another thread", true, true, runs::onAnotherThread, {"load host-1", "ahead", "agents", "creators"}, true},
      {"run late", true, true, runs::late, {"load host-1", "ahead", "agents", "creators"}, true},
      {"dropped unrun", true, true, runs::never, {"load host-1", "ahead", "agents", "creators"}, true},
      {"--restore=false", false, true, runs::onAnotherThread, {"load host-1", "nothing ahead", "agents", "creators"},
       false},
      {"no server directory", true, false, runs::onAnotherThread,
       {"load host-1", "nothing ahead", "agents", "creators"}, false},
  };
  int n = 0;
  for (const offerCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<factoryTrace>();
    ServerFactoryConfig cfg = tracedConfig(t, {});
    cfg.AttachPersistence = nullptr;  // the real store, which alone is opened ahead
    cfg.Restore = c.restore;
    // Each case with a server directory gets a fresh one, 0 to 3, so that no store of an earlier
    // case is found there.
    if (c.serverDir) cfg.ServerDir = top + "/servers/" + std::to_string(n++);
    std::vector<std::thread> runners;
    // c and runners are captured by reference; RunAhead is expected to be called during the build,
    // which is joined before either goes.
    cfg.RunAhead = [t, &c, &runners](std::function<void()> fn) {
      t->steps.push_back(fn ? "ahead" : "nothing ahead");
      // In the never case fn is destroyed unrun when the lambda returns, and the build has to
      // notice that and open the store itself.
      if (!fn || c.how == runs::never) return;
      runners.emplace_back([fn = std::move(fn), late = c.how == runs::late] {
        // 100 ms gives the build time to reach the point where it needs the store before the
        // function has run.
        if (late) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fn();
      });
    };
    // A build that waited for a dropped function would never end.
    std::promise<BuiltServer> done;
    auto got = done.get_future();
    std::thread build([&] { done.set_value(NewServerFactory(cfg)(base::Background(), base::Logger())); });
    // The build is on its own thread so that a hang shows as a timeout. The process then has to
    // exit at once: joining the stuck thread would hang too, and destroying it unjoined would call
    // std::terminate.
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the build waits for the store opened ahead";
      std::_Exit(1);
    }
    build.join();
    // Joined before the first ASSERT below, whose early return would destroy threads that are
    // still joinable and so end the process.
    for (auto& r : runners) r.join();
    BuiltServer built = got.get();
    ASSERT_FALSE(built.err) << built.err.message();
    ASSERT_TRUE(built.server);
    EXPECT_EQ(t->steps, c.steps);
    ASSERT_TRUE(t->saves);
    EXPECT_EQ(t->saves(), c.saves);
    if (c.saves) {
      // Looked for while the server is still open, so the store must be in its final place before
      // the close.
      EXPECT_TRUE(sfs::exists(cfg.ServerDir + "/snapshot")) << "the placed store";
    }
    EXPECT_FALSE(built.server->Close());
    EXPECT_FALSE(built.cleanup());
  }
  (void)base::RemoveTree(top);
}

TEST(ServerFactory, APluginLoadFailureReturnsNoServerAndTouchesNothing) {
  auto t = std::make_shared<factoryTrace>();
  ServerFactoryConfig cfg = tracedConfig(t, {});
  cfg.ServerDir = "/nonexistent/servers/srv";
  // Replaces the traced loader, so not even a "load" step is recorded, and an empty list shows
  // that no later seam was reached.
  cfg.LoadPlugins = [](const base::Context&, const base::Logger&, const blockplugin::Config&) {
    return base::Result<LoadedPlugins>(base::Unexpected(base::New("plug-in x exited with status 3")));
  };
  BuiltServer built = NewServerFactory(cfg)(base::Background(), base::Logger());
  EXPECT_FALSE(built.server);
  // With nothing built there is no clean-up to run, so a caller must check the function before
  // calling it.
  EXPECT_FALSE(built.cleanup);
  ASSERT_TRUE(built.err);
  EXPECT_EQ(built.err.message(), "loading block plugins: plug-in x exited with status 3");
  EXPECT_TRUE(t->steps.empty()) << "no agent directory, no creators, no persistence";
}

TEST(ServerFactory, WithoutFileSystemBlocksThereIsNoStagingPath) {
  for (bool noFS : {false, true}) {
    SCOPED_TRACE(noFS);
    auto t = std::make_shared<factoryTrace>();
    ServerFactoryConfig cfg = tracedConfig(t, {});
    cfg.StateRoot = "/nonexistent/state";
    cfg.NoFS = noFS;
    BuiltServer built = NewServerFactory(cfg)(base::Background(), base::Logger());
    ASSERT_FALSE(built.err);
    // Seen through the options given to the terminal's maker: StateRoot plus "/fs-staging", or
    // empty with NoFS.
    EXPECT_EQ(t->journalDir, noFS ? "" : "/nonexistent/state/fs-staging");
    EXPECT_FALSE(built.server->Close());
    EXPECT_FALSE(built.cleanup());
  }
}

TEST(BlockCreators, APluginNamedLikeABuiltinReplacesItAndNoFSLeavesTheFileSystemOut) {
  auto made = std::make_shared<std::vector<std::string>>();
  // The terminal's maker is left as an earlier test may have set it, so the checks below name
  // single creators and do not count the map.
  for (const char* name : {kTunnelCreator, kFSCreator, kOnboardingCreator}) {
    RegisterBuiltinCreator(name, [made, name](const BlockCreatorOptions&) {
      made->push_back(name);
      return someCreator();
    });
  }
  auto plugin = someCreator();
  for (bool noFS : {false, true}) {
    SCOPED_TRACE(noFS);
    // made is shared by both rounds, and without this the second would count the first one's
    // entries.
    made->clear();
    BlockCreatorOptions opts;
    opts.NoFS = noFS;
    CreatorMap out = BlockCreators({{kTunnelCreator, plugin}}, opts);
    EXPECT_EQ(out.at(kTunnelCreator), plugin);
    // The built-in's maker must not run at all when a plug-in has the name; running it and
    // dropping the result would fail here.
    EXPECT_EQ(std::count(made->begin(), made->end(), std::string(kTunnelCreator)), 0);
    EXPECT_EQ(out.count(kFSCreator), noFS ? 0u : 1u);
    // The same holds for NoFS: the file-system maker is not called, rather than called and its
    // creator left out.
    EXPECT_EQ(std::count(made->begin(), made->end(), std::string(kFSCreator)), noFS ? 0 : 1);
    EXPECT_EQ(out.count(kOnboardingCreator), 1u);
  }
}

}  // namespace
}  // namespace internal::server::lifecycle
