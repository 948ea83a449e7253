// The host list against real `jov server run` processes: the home at a
// socket named by JOV_HOME and this machine's own server at the default
// endpoint. A change made while the home is stopped is held, and the first
// listing after it restarts delivers it, unknown members and all.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/sync/context.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/home/home.h"
#include "internal/home/hostlist.h"
#include "internal/overlay/cache.h"
#include "internal/server/lifecycle/connect.h"

namespace {

namespace home = ::internal::home;
namespace lc = ::internal::server::lifecycle;
using namespace std::chrono_literals;

// Whether a connection to the server at endpoint is made.
bool connects(const std::string& endpoint) {
  // Only the server address is set; the rest of the config keeps its defaults. A connection that
  // is made is closed at once, which makes this fit to be asked repeatedly as the readiness check
  // of startHome and startLocal.
  lc::Config c;
  c.Server = endpoint;
  auto conn = lc::Connect(base::Background(), c);
  if (conn) (void)conn->Close();
  return conn.has_value();
}

// Two servers share one temporary directory but not their state: this machine's server uses /run
// and /state, the home uses /runhome and /statehome. The test plays the client in its own process,
// through the library calls and config(), so it can look at results that a command would only
// print.
class HostListProcess : public jovproc::ProcessTest {
 protected:
  // The base class goes first, because the paths made here are built on its dir_.
  void SetUp() override {
    ProcessTest::SetUp();
    privateDir("/run");
    privateDir("/runhome");
    homeSock_ = dir_ + "/runhome/home.sock";
  }

  // The client's environment. startLocal uses the same map without JOV_HOME, so the library calls
  // and that server agree on the runtime directory and with it on the default endpoint.
  std::map<std::string, std::string> vars() const {
    return {{"HOME", dir_},
            {"XDG_RUNTIME_DIR", dir_ + "/run"},
            {"XDG_STATE_HOME", dir_ + "/state"},
            {"JOV_HOME", homeSock_}};
  }
  // The fixed entries come first and those of v are appended without a check for duplicates, so v
  // should not name one of the fixed variables.
  std::vector<std::string> childEnv(const std::map<std::string, std::string>& v) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "SHELL=/bin/sh", "ASAN_OPTIONS=detect_leaks=0",
                                    "XDG_CONFIG_HOME=" + dir_ + "/config"};
    for (const auto& [k, val] : v) env.push_back(k + "=" + val);
    return env;
  }
  home::HostsConfig config() const {
    home::HostsConfig cfg;
    auto v = vars();
    // The lookup holds its own copy of the map, since the returned config outlives v. A name that
    // is not in the map reads as unset, so the environment of the test process does not reach the
    // calls under test.
    cfg.Connect.Environment.getenv = [v](std::string_view name) -> std::optional<std::string> {
      auto it = v.find(std::string(name));
      if (it == v.end()) return std::nullopt;
      return it->second;
    };
    cfg.Timeout = 30s;
    return cfg;
  }

  // The home: its own runtime and state directories, always the same ones.
  void startHome() {
    // A restarted home has to find the studio record that was put before it was stopped, which is
    // why both starts must use the same /statehome.
    startServerChild(home_, {"--listen", homeSock_},
                     childEnv({{"HOME", dir_}, {"XDG_RUNTIME_DIR", dir_ + "/runhome"},
                               {"XDG_STATE_HOME", dir_ + "/statehome"}}),
                     "home", [&] { return connects(homeSock_); });
  }
  void stopHome() { stopServerChild(home_); }
  // This machine's own server at the default endpoint.
  void startLocal() {
    auto v = vars();
    // This server is not told of the home. JOV_HOME steers just the calls that the test makes with
    // config().
    v.erase("JOV_HOME");
    startServerChild(local_, {}, childEnv(v), "local", [&] { return connects(dir_ + "/run/jov/server.sock"); });
  }
  // The home's own hosts.list, asked directly.
  std::vector<std::string> homeRecords() {
    lc::Config c;
    c.Server = homeSock_;
    auto conn = lc::Connect(base::Background(), c);
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    // An ASSERT would not compile in a function that returns a value, so the failure is recorded
    // above and an empty list returned.
    if (!conn) return {};
    base::json::Raw raw;
    base::Error err = conn->Control->Invoke(base::Background(), "hosts.list", "", &raw);
    (void)conn->Close();
    EXPECT_FALSE(err) << err.message();
    home::hostsListReply reply;
    EXPECT_FALSE(base::json::Unmarshal(raw.text, reply));
    std::vector<std::string> out;
    // The records are kept as raw JSON text, so members that no struct here has a field for can
    // still be looked for.
    for (const auto& r : reply.Hosts) out.push_back(r.text);
    return out;
  }
  // Resolved from the same environment that ListHosts gets, so the test inspects the very copy and
  // waiting file that those calls use.
  std::string dataDir() const {
    auto rec = home::Resolve(config().Connect.Environment);
    return *home::DataDir(*rec, config().Connect.Environment);
  }

  std::string homeSock_;
  std::unique_ptr<jovproc::fileChild> home_, local_;
};

TEST_F(HostListProcess, AChangeHeldWhileTheHomeIsStoppedIsDeliveredAfterItRestarts) {
  startLocal();
  startHome();
  const base::Context ctx = base::Background();

  // A record with a member this version does not know, put on the home
  // directly, and a host on this machine's own server.
  {
    lc::Config c;
    c.Server = homeSock_;
    auto conn = lc::Connect(ctx, c);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    // The edit made later changes this record's icon. If the client rebuilt the record from the
    // fields it knows, "future" would be lost on the way back to the home.
    const std::string rec = R"({"id":"host:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b","label":"studio",)"
                            R"("endpoints":["ssh://studio"],"future":{"x":[1,2]}})";
    ASSERT_FALSE(conn->Control->Invoke(ctx, "hosts.put", R"({"host":)" + rec + "}"));
    (void)conn->Close();
  }
  {
    lc::Config c;
    c.Server = dir_ + "/run/jov/server.sock";
    auto conn = lc::Connect(ctx, c);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    ASSERT_FALSE(conn->Control->Invoke(
        ctx, "hosts.put", R"({"host":{"label":"laptop","endpoints":["ssh://laptop"]}})"));
    (void)conn->Close();
  }

  // This listing does two jobs: it merges the hosts of both servers, and it saves the copy of the
  // home's list that is needed once the home is stopped.
  auto first = home::ListHosts(ctx, config());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->Reached);
  // The order matters to the checks by index: laptop, from this machine's server, comes before
  // studio, from the home.
  ASSERT_EQ(first->Hosts.size(), 2u);
  EXPECT_EQ(first->Hosts[0].Record.Label, "laptop");
  EXPECT_EQ(first->Hosts[0].Origin, home::OriginThisMachine);
  EXPECT_EQ(first->Hosts[1].Origin, home::OriginHome);
  auto cache = internal::overlay::NewCache(dataDir());
  auto copy = cache->Get(internal::overlay::HostsAddress());
  ASSERT_TRUE(copy && *copy);
  // Kept as the reference for two later checks: the listing without the home must report exactly
  // this time, and the copy saved after the restart must be newer.
  const auto firstSeen = (*copy)->Seen;

  stopHome();

  // Home away: the copy is shown, the changes are held.
  auto added = home::AddHost(ctx, config(), "attic", {"ssh://attic"}, "", "");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(added->Held);
  // Of the three optional changes just the last has a value. It is the icon that the home's record
  // must show at the end.
  auto edited = home::EditHost(ctx, config(), "studio", std::nullopt, std::nullopt, "mac");
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  EXPECT_TRUE(edited->Held);
  // This file exists while changes wait for the home, so its removal after the restart shows that
  // nothing is still held.
  const std::string heldFile = dataDir() + "/hosts/everywhere.waiting.json";
  EXPECT_TRUE(std::filesystem::exists(heldFile));
  auto away = home::ListHosts(ctx, config());
  ASSERT_TRUE(away.has_value()) << away.error().message();
  EXPECT_FALSE(away->Reached);
  EXPECT_EQ(away->HomeEndpoint, homeSock_);
  EXPECT_EQ(away->CopyTime, firstSeen);
  // Three hosts: laptop from the running local server, studio from the copy and attic from the
  // held addition.
  ASSERT_EQ(away->Hosts.size(), 3u);

  // The final check wants a strictly later time, and a quick restart within the same second could
  // leave both times equal.
  std::this_thread::sleep_for(1100ms);  // the copy's "seen" has whole-second steps at worst
  startHome();
  auto back = home::ListHosts(ctx, config());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->Reached);
  // One addition and one edit were held, which makes two.
  EXPECT_EQ(back->Delivery.Sent, 2);
  EXPECT_FALSE(back->Delivery.Err) << back->Delivery.Err.message();
  EXPECT_TRUE(back->Delivery.Refused.empty());
  EXPECT_FALSE(std::filesystem::exists(heldFile));
  ASSERT_EQ(back->Hosts.size(), 3u);
  for (const auto& h : back->Hosts) EXPECT_FALSE(h.Held) << h.Record.Label;

  auto records = homeRecords();
  // The listing shows three hosts but the home stores two, since laptop belongs to this machine's
  // own server and must not be sent along.
  ASSERT_EQ(records.size(), 2u);
  bool sawStudio = false, sawAttic = false;
  for (const auto& r : records) {
    if (r.find("\"studio\"") != std::string::npos) {
      sawStudio = true;
      EXPECT_NE(r.find(R"("future":{"x":[1,2]})"), std::string::npos) << r;
      EXPECT_NE(r.find(R"("icon":"mac")"), std::string::npos) << r;
    }
    if (r.find("\"attic\"") != std::string::npos) sawAttic = true;
  }
  EXPECT_TRUE(sawStudio);
  EXPECT_TRUE(sawAttic);
  // Read again from the cache, because the value fetched earlier describes the copy from before
  // the stop.
  copy = cache->Get(internal::overlay::HostsAddress());
  ASSERT_TRUE(copy && *copy);
  EXPECT_GT((*copy)->Seen, firstSeen);
}

}  // namespace
