/*
 * Opens many control connections against one fixture server, makes each call a method and read a
 * pushed event, holds them through keepalive pings, then closes them and checks counters and log
 * lines. Client work is split over a few worker threads, phase by phase. The task pool's thread
 * count is read before the server starts and again after it is gone, so threads that outlive their
 * connections show up. The descriptor limit and the pool's idle settings belong to the whole
 * process, so they are set again at the end.
 */
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/task.h"
#include "internal/server/http/routes_fixture.h"
#include "sdk/apiclient/control.h"

namespace internal::server::http {
namespace {

using routestest::RoutesServer;

TEST(ControlLoad, ThousandConnectionsCallReceiveAndCloseCleanly) {
#if defined(__SANITIZE_THREAD__)
  // Each connection's threads run several times slower under
  // ThreadSanitizer: a thousand outlast the calls' two minutes there, and a
  // quarter of them still crowd the server.
  constexpr int kConns = 250;
#else
  constexpr int kConns = 1000;
#endif
  constexpr int kWorkers = 16;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Client and server share this process, so a connection costs descriptors at both ends. For 1000
  // connections this asks for 3512, for 250 it asks for 1262.
  rlim_t want = 3 * kConns + 512;
  if (rl.rlim_cur < want) {
    rlimit raised = rl;
    // The soft limit may rise only to the hard one, so the value is capped and then read back. A
    // hard limit that is too low skips the test.
    raised.rlim_cur = std::min<rlim_t>(want, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &raised);
    if (raised.rlim_cur < want) GTEST_SKIP() << "cannot raise the descriptor limit to " << want;
  }
  // Every idle thread times out, the kept ones too.
  base::SetTaskIdleKeep(0);
  base::SetTaskIdleTimeout(std::chrono::milliseconds(200));
  // Longer than the 200 ms idle timeout, so threads left idle by earlier tests are gone before the
  // baseline is read. A baseline taken too early would be too high and hide leftovers.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t startThreads = base::GetTaskPoolStats().threads;
  {
    // Pings every 500 ms: two seconds of holding are several keepalive rounds.
    RoutesServer s(servertest::renameHistory(),
                   {.keepalive = {.Interval = std::chrono::milliseconds(500), .Timeout = std::chrono::seconds(10)},
                    .level = base::Level::kInfo});
    s.api->handle("fake.echo", [](const base::Context&, const netapi::Request& req) {
      return base::Result<netapi::Output>(netapi::Output::Raw(req.Args));
    });
    auto client = s.client();
    std::vector<std::shared_ptr<sdk::apiclient::ControlClient>> conns(kConns);
    std::atomic<int> opened{0}, called{0}, received{0}, closedClean{0};
    auto each = [&](auto fn) {
      std::vector<std::thread> ws;
      for (int w = 0; w < kWorkers; ++w) {
        ws.emplace_back([&, w] {
          // Worker 3 takes connections 3, 19, 35 and so on. The strides don't overlap, so a slot
          // of conns is written by one thread, and the joins publish it to the next phase.
          for (int i = w; i < kConns; i += kWorkers) fn(i);
        });
      }
      for (auto& t : ws) t.join();
    };
    auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(120)).ctx;
    each([&](int i) {
      auto c = client.Control(ctx, {});
      if (!c) {
        ADD_FAILURE() << "connection " << i << ": " << c.error().message();
        return;
      }
      conns[i] = *c;
      opened.fetch_add(1);
    });
    // The later phases dereference every slot of conns, so a connection that failed to open must
    // stop the test here.
    ASSERT_EQ(opened.load(), kConns);

    std::map<std::string, std::shared_ptr<servertest::FakeControlStream>> byID;
    for (const auto& st : s.api->streams()) byID[st->WelcomeClient().ID.String()] = st;
    ASSERT_EQ(byID.size(), size_t(kConns));
    each([&](int i) {
      std::string args = "{\"n\":" + std::to_string(i) + "}";
      auto got = conns[i]->InvokeRaw(ctx, "fake.echo", args);
      if (got && *got == args) called.fetch_add(1);
      auto st = byID[conns[i]->Welcome().Client->ID.String()];
      if (!st->subscribed().WaitFor(std::chrono::seconds(30))) return;
      st->pushEvent("{\"type\":\"fake_event\",\"n\":" + std::to_string(i) + "}");
      auto ev = conns[i]->ReadEvent(ctx);
      // The closing brace is part of the search text: without it, "n":1 would also match "n":12.
      if (ev && ev->Payload.text.find("\"n\":" + std::to_string(i) + "}") != std::string::npos) received.fetch_add(1);
    });
    EXPECT_EQ(called.load(), kConns);
    EXPECT_EQ(received.load(), kConns);

    std::this_thread::sleep_for(std::chrono::seconds(2));
    each([&](int i) {
      if (base::Error err = conns[i]->Close(1000, "")) {
        ADD_FAILURE() << "close " << i << ": " << err.message();
        return;
      }
      closedClean.fetch_add(1);
    });
    EXPECT_EQ(closedClean.load(), kConns);
    // The server logs a close on its own tasks, possibly after the client's Close returned, so
    // this polls for up to 20 seconds.
    for (int i = 0; i < 1000 && s.log.matching({"INFO control closed"}).size() < size_t(kConns); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(s.log.matching({"INFO control closed"}).size(), size_t(kConns));
    int suspended = 0, closed = 0;
    for (const auto& [id, st] : byID) {
      suspended += st->suspended.load();
      closed += st->closed.load();
    }
    EXPECT_EQ(suspended, 0);
    EXPECT_EQ(closed, kConns);
    EXPECT_TRUE(s.log.matching({"WARN"}).empty()) << s.log.matching({"WARN"}).front();
    EXPECT_TRUE(s.log.matching({"ERROR"}).empty());
    conns.clear();
  }
  int64_t threads = 0;
  // Threads leave only after 200 ms of idling, so the count falls gradually; the wait is at most
  // 10 seconds.
  for (int i = 0; i < 500; ++i) {
    threads = base::GetTaskPoolStats().threads;
    if (threads <= startThreads) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(threads, startThreads);
  base::SetTaskIdleTimeout(std::chrono::seconds(10));
  base::SetTaskIdleKeep(-1);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace
}  // namespace internal::server::http
