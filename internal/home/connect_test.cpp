/*
 * Runs Choose and Connect against a scripted server on a local socket, with each test's Account
 * supplying its own environment and home file. The Choose tests follow a record from the server's
 * status answer into the file, then check that a failed choice leaves the old file as it was. The
 * Connect tests go the other way, from file or default to a connection, and check which error and
 * which Record come back when nothing answers. The fake's count of accepted connections and the
 * client's close status show what reached the server and how the client left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/text/format.h"
#include "internal/apitest/apitest.h"
#include "internal/home/home.h"
#include "internal/home/testenv_test.h"
#include "internal/server/lifecycle/connect.h"

namespace internal::home {
namespace {

namespace lc = ::internal::server::lifecycle;
using testing::Account;
using testing::ReadAll;

// A scripted server that answers server.status with status (raw JSON, or
// with a leading '!' an error) and remembers how the client closed.
class FakeHome {
 public:
  explicit FakeHome(std::string status) {
    // The handler runs once the client connects: it waits for the client's first message, sends
    // the welcome, then serves calls. If either of the first two steps ends it early, closeStatus_
    // keeps its initial -2.
    srv_.OnControl([this, status](apitest::Peer& p) {
      if (!p.Read()) return;
      if (p.WriteText(apitest::WelcomeJSON())) return;
      p.ServeCalls({{"server.status", status}});
      closeStatus_ = p.ClientCloseStatus();
    });
  }
  const std::string& socket() const { return srv_.SocketPath(); }
  int accepted() const { return srv_.Accepted(); }
  // The client's close status once its handler ended.
  int closeStatus() {
    // Polls for at most 1000 waits of 10 ms, about ten seconds, so a client that never closes
    // fails the comparison instead of hanging the test.
    for (int i = 0; i < 1000 && srv_.Running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return closeStatus_.load();
  }

 private:
  apitest::Server srv_;
  std::atomic<int> closeStatus_{-2};
};

// Call this after changing acct.vars, as the tests do, so that the config is built from the
// changed environment.
ConnectConfig ConfigFor(const Account& acct) {
  ConnectConfig cfg;
  cfg.Environment = acct.env();
  return cfg;
}

std::string SockName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

TEST(HomeChoose, StoresTheEndpointAsTypedWithTheServersHostID) {
  Account acct;
  FakeHome fake(R"({"pid":7,"host_id":"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b"})");
  // The endpoint is stored as typed, not in its canonical unix:// form.
  auto rec = Choose(base::Background(), ConfigFor(acct), fake.socket(), "Studio");
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->Endpoint, fake.socket());
  EXPECT_EQ(rec->HostID, "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  EXPECT_EQ(rec->Label, "Studio");
  EXPECT_EQ(String(rec->Source), "file");
  EXPECT_EQ(rec->Path, acct.homeFile());
  // Compares the whole file, so key order, the two-space indent and the final newline are all part
  // of what is checked. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(ReadAll(acct.homeFile()),
            fmt::format("{{\n  \"version\": 1,\n  \"endpoint\": {},\n  \"host_id\": "
                        "\"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b\",\n  \"label\": \"Studio\"\n}}\n",
                        base::Quote(fake.socket())));
  // 1000 is the WebSocket code for a normal closure, so Choose must finish the connection properly
  // and not just drop it.
  EXPECT_EQ(fake.closeStatus(), 1000);
  auto back = Resolve(acct.env());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->HostID, rec->HostID);
}

TEST(HomeChoose, AServerWithoutAStateDirectoryGivesNoHostID) {
  Account acct;
  FakeHome fake(R"({"pid":7})");
  auto rec = Choose(base::Background(), ConfigFor(acct), fake.socket(), "");
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->HostID, "");
  // An empty label falls back to the file name of the socket path, and that name is also what gets
  // stored.
  EXPECT_EQ(rec->Label, SockName(fake.socket()));
  // With no host ID the key is left out of the file, not written as an empty string.
  EXPECT_EQ(ReadAll(acct.homeFile()), fmt::format("{{\n  \"version\": 1,\n  \"endpoint\": {},\n  \"label\": {}\n}}\n",
                                                  base::Quote(fake.socket()), base::Quote(SockName(fake.socket()))));
  EXPECT_EQ(fake.closeStatus(), 1000);
}

TEST(HomeChoose, NothingChangesUnlessTheHomeAnswers) {
  Account acct;
  const std::string old = "{\n  \"version\": 1,\n  \"endpoint\": \"https://old\"\n}\n";
  testing::WriteRaw(acct.homeFile(), old);

  {
    FakeHome fake(R"({})");
    auto bad = Choose(base::Background(), ConfigFor(acct), "bogus://x", "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "home was not changed: " + lc::ParseEndpoint("bogus://x").error().message());
    // The variable is set only for this one call. Left in place, it would make the later cases
    // fail with ErrSetByEnv before they reached their own errors.
    acct.vars["JOV_HOME"] = "https://env";
    auto env = Choose(base::Background(), ConfigFor(acct), fake.socket(), "");
    acct.vars.erase("JOV_HOME");
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().message(),
              "home was not changed: the home is set by JOV_HOME, unset it to change home.json");
    EXPECT_TRUE(base::Is(env.error(), ErrSetByEnv));
    // The fake was a working home here, so zero connections shows that the environment check comes
    // before any dialing.
    EXPECT_EQ(fake.accepted(), 0);
  }
  {
    // Connecting succeeds and only the status call fails, so the message speaks of asking Studio
    // and not of an unreachable home.
    FakeHome fake(R"(!{"code":"internal","message":"status broke","status":500})");
    auto failed = Choose(base::Background(), ConfigFor(acct), fake.socket(), "Studio");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message().starts_with("home was not changed: asking Studio for its status: "))
        << failed.error().message();
    EXPECT_NE(failed.error().message().find("status broke"), std::string::npos) << failed.error().message();
    EXPECT_EQ(fake.closeStatus(), 1000);
  }
  {
    // Nothing listens at this path, so the failure comes from connecting and carries an
    // UnreachableError with the record that was being chosen.
    const std::string down = acct.dir() + "/run/jov/down.sock";
    auto unreachable = Choose(base::Background(), ConfigFor(acct), down, "Far");
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().message().starts_with("home was not changed: home Far is unreachable: "))
        << unreachable.error().message();
    const auto* u = base::As<UnreachableError>(unreachable.error());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Endpoint, down);
    EXPECT_EQ(u->Record.Label, "Far");
  }
  EXPECT_EQ(ReadAll(acct.homeFile()), old);
}

TEST(HomeConnect, ThisMachineIsTheDefaultEndpointNeverJovServer) {
  Account acct;
  FakeHome fake(R"({})");
  std::filesystem::create_directories(acct.dir() + "/run/jov");
  std::filesystem::permissions(acct.dir() + "/run/jov", std::filesystem::perms::owner_all);
  // The link puts the fake at the default socket path, while JOV_SERVER names a socket that does
  // not exist. Connect can succeed only by ignoring that variable.
  std::filesystem::create_symlink(fake.socket(), acct.dir() + "/run/jov/server.sock");
  acct.vars["JOV_SERVER"] = acct.dir() + "/run/jov/elsewhere.sock";

  Record rec;
  // The old label must be gone afterwards, which shows that Connect replaces the caller's record
  // instead of merging into it.
  rec.Label = "stale";
  auto conn = Connect(base::Background(), ConfigFor(acct), &rec);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(conn->Endpoint.String(), "unix://" + acct.dir() + "/run/jov/server.sock");
  EXPECT_EQ(String(rec.Source), "default");
  EXPECT_EQ(rec.Label, "");
  EXPECT_EQ(rec.Path, acct.homeFile());
  (void)conn->Close();
  EXPECT_EQ(fake.accepted(), 1);
}

TEST(HomeConnect, ARemoteHomeIsNeverStarted) {
  Account acct;
  // Inside the runtime root, where this machine's own server could be
  // started, so only the rule against starting a home keeps it from that.
  const std::string down = acct.dir() + "/run/jov/other.sock";
  std::atomic<int> factoryCalls{0};
  ConnectConfig cfg = ConfigFor(acct);
  cfg.Autostart = true;
  // Counts calls and returns an error, so an attempted start is noticed without launching a
  // process.
  cfg.CommandFactory = [&](const lc::Endpoint&, bool) -> base::Result<base::Cmd> {
    ++factoryCalls;
    return base::Unexpected(base::New("the factory was called"));
  };

  // The empty label makes the error name the home other.sock, after its socket file; the second
  // case uses Far as given.
  for (const std::string label : {"", "Far"}) {
    SCOPED_TRACE(label);
    testing::WriteRaw(acct.homeFile(),
                      fmt::format(R"({{"version":1,"endpoint":{},"label":{}}})", base::Quote(down), base::Quote(label)));
    Record rec;
    auto conn = Connect(base::Background(), cfg, &rec);
    ASSERT_FALSE(conn.has_value());
    const std::string name = label.empty() ? "other.sock" : label;
    EXPECT_TRUE(conn.error().message().starts_with("home " + name + " is unreachable: ")) << conn.error().message();
    const auto* u = base::As<UnreachableError>(conn.error());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Endpoint, down);
    EXPECT_EQ(u->Record.Endpoint, down);
    // Autostart is true in cfg, yet the error chain holds AutostartDisabledError: a home taken
    // from the file overrides the caller's setting.
    EXPECT_NE(base::As<lc::AutostartDisabledError>(conn.error()), nullptr) << conn.error().message();
    // The record is filled in even though connecting failed, so a caller can still tell which home
    // was meant and where it came from.
    EXPECT_EQ(rec.Endpoint, down);
    EXPECT_EQ(String(rec.Source), "file");
  }
  EXPECT_EQ(factoryCalls.load(), 0);

  // A record that cannot be read is an error of its own, with no record.
  testing::WriteRaw(acct.homeFile(), R"({"version":3})");
  Record rec;
  rec.Endpoint = "stale";
  auto conn = Connect(base::Background(), cfg, &rec);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(base::As<UnreachableError>(conn.error()), nullptr);
  // A failed read clears the caller's record, so the stale endpoint cannot be mistaken for the
  // current home.
  EXPECT_EQ(rec.Endpoint, "");
  EXPECT_EQ(factoryCalls.load(), 0);
}

TEST(HomeConnect, ThisMachineStoppedNamesThisMachine) {
  Account acct;
  Record rec;
  auto conn = Connect(base::Background(), ConfigFor(acct), &rec);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().message().starts_with("home this machine is unreachable: ")) << conn.error().message();
  EXPECT_EQ(base::As<UnreachableError>(conn.error())->Endpoint, "unix://" + acct.dir() + "/run/jov/server.sock");
}

}  // namespace
}  // namespace internal::home
