/*
 * Tests candidate discovery, reachability, the status report and the dial errors. Servers are
 * played by apitest::Server on a Unix socket with canned replies, and state goes to temporary
 * directories. The status tests replace the environment lookup, so variables set on the test
 * machine cannot redirect them.
 */
#include "internal/server/lifecycle/dial.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "internal/apitest/apitest.h"
#include "internal/server/lifecycle/status.h"
#include "sdk/apitypes/control.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;

// Each row pairs a typed address with the candidates expected, in order. The flag is
// StartsWithPrevious, so "host" expects both https addresses in one group and the http one in the
// next. Order matters, since the vectors are compared whole.
TEST(DiscoveryCandidates, Table) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, bool>> want;
  } cases[] = {
      {"host", {{"https://host", false}, {"https://host:7297", true}, {"http://host:7297", false}}},
      {"host:8080", {{"https://host:8080", false}, {"http://host:8080", false}}},
      {"https://host", {{"https://host", false}, {"https://host:7297", true}}},
      {"https://host/p", {{"https://host/p", false}}},
      {"https://host:9", {{"https://host:9", false}}},
      {"[fe80::1]", {{"https://[fe80::1]", false}, {"https://[fe80::1]:7297", true}, {"http://[fe80::1]:7297", false}}},
      {"/run/x.sock", {{"unix:///run/x.sock", false}}},
  };
  for (const auto& c : cases) {
    auto got = Candidates(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    std::vector<std::pair<std::string, bool>> have;
    for (const auto& cand : *got) have.emplace_back(cand.String(), cand.StartsWithPrevious());
    EXPECT_EQ(have, c.want) << c.text;
  }
}

// The context is cancelled before the first check. The others cover a missing socket file, a named
// pipe, and a TCP port on which nothing is expected to listen.
TEST(EndpointReachable, OwnTimeBoundAndKinds) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  apitest::Server srv;
  auto ep = ParseEndpoint(srv.SocketPath());
  ASSERT_TRUE(ep.has_value());
  EXPECT_TRUE(endpointReachable(ctx, 200ms, *ep));  // an ended caller does not cut it short
  EXPECT_FALSE(endpointReachable(base::Background(), 200ms, *ParseEndpoint("/nonexistent/x.sock")));
  EXPECT_FALSE(endpointReachable(base::Background(), 200ms, *ParseEndpoint("//./pipe/jov-x")));
  EXPECT_FALSE(endpointReachable(base::Background(), 300ms, *ParseEndpoint("http://127.0.0.1:1")));
}

// Answers the client's first message with a welcome, then serves fixed replies for the three
// calls. The "future" member stands for a field this client does not know, and listeners decides
// whether the status names its listeners.
void ServeStatus(apitest::Server& srv, bool listeners) {
  srv.OnControl([listeners](apitest::Peer& p) {
    if (!p.Read()) return;
    (void)p.WriteText(apitest::WelcomeJSON());
    std::string status = R"({"pid":42,"instance_id":"i-1","host_id":"h","started_at":"2026-01-02T03:04:05Z",)"
                         R"("exit_empty":false,"session_count":2,"tailscale":{"state":"disabled","allow_tailnet_members":false,"future":1},)"
                         R"("config":{"generation":1,"hash":""})";
    if (listeners) status += R"(,"listeners":[{"endpoint":"unix:///x","transport":"unix","primary":true}])";
    status += "}";
    p.ServeCalls({{"server.status", status},
                  {"server.version", R"({"jov_version":"9.9","platform":"linux_amd64","dirty":false})"},
                  {"server.whoami", R"({"principal":{"kind":"peer","transport":"unix","display":"uid 1","uid":1,"gid":1,"new":true}})"}});
  });
}

TEST(Status, ReportOverALocalServer) {
  // The second pass leaves "listeners" out of the reply; the report must then have no listeners
  // and empty ListenersJSON.
  for (bool listeners : {true, false}) {
    apitest::Server srv;
    ServeStatus(srv, listeners);
    char t[] = "/tmp/jovs.XXXXXX";
    std::string dir = ::mkdtemp(t);
    Config cfg;
    cfg.Server = srv.SocketPath();
    cfg.StateDir = dir;
    cfg.Environment.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto ep = ParseEndpoint(cfg.Server);
    // No log yet: LogPath stays empty.
    auto st = Status(base::Background(), cfg);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->PID, 42);
    EXPECT_EQ(st->InstanceID, "i-1");
    EXPECT_EQ(st->SessionCount, 2);
    EXPECT_EQ(st->JovVersion, "9.9");
    // The canned server.version reply carries no API revision, so the field keeps its zero.
    EXPECT_EQ(st->APIRevision, 0);
    // Unknown fields must survive in the raw JSON even though the decoded types have no place for
    // them.
    EXPECT_NE(st->TailscaleJSON.find("\"future\":1"), std::string::npos) << st->TailscaleJSON;
    EXPECT_NE(st->YouJSON.find("\"new\":true"), std::string::npos) << st->YouJSON;
    EXPECT_EQ(st->Listeners.size(), listeners ? 1u : 0u);
    EXPECT_EQ(st->ListenersJSON.empty(), !listeners);
    EXPECT_EQ(st->LogPath, "");
    auto log = logPathFor(dir, *ep);
    EXPECT_FALSE(base::MkdirAll(base::Dir(*log), 0700));
    { std::ofstream(*log) << "x"; }
    // The same call now finds the log file just written, so LogPath is filled in.
    st = Status(base::Background(), cfg);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->LogPath, *log);
    (void)base::RemoveTree(dir);
  }
}

// Autostart is on, yet Status must report ErrNotRunning instead of starting a server.
TEST(Status, NoServerStartsNone) {
  char t[] = "/tmp/jovs.XXXXXX";
  std::string dir = ::mkdtemp(t);
  Config cfg;
  cfg.RuntimeDir = dir;
  cfg.Autostart = true;
  cfg.Environment.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // A path that does not exist keeps a shared server on the test machine out of the result.
  cfg.Environment.system_socket = dir + "/no-system.sock";
  auto st = Status(base::Background(), cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrNotRunning)) << st.error().message();
  (void)base::RemoveTree(dir);
}

TEST(DialServer, OneCandidateWrapsTheError) {
  auto ep = ParseEndpoint("/nonexistent/x.sock");
  auto c = dialServer(base::Background(), "/nonexistent/x.sock", {}, *ep);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().message().starts_with("connecting to Jov server unix:///nonexistent/x.sock: "))
      << c.error().message();
  EXPECT_EQ(noAnswerError(base::ErrDeadlineExceeded, *ep).message(),
            "Jov server at unix:///nonexistent/x.sock did not answer: context deadline exceeded");
}

}  // namespace
}  // namespace internal::server::lifecycle
