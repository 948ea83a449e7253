// jov forward ls and jov forward close through the built program against a
// real `jov server run`. The forwards are tunnel blocks that control
// connections of the test make through the API; a connection that drops
// leaves its blocks away, and orphaned once the server gives up on it (the
// reconnect grace is shortened through the test timers).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/jov/control_test_util.h"
#include "cmd/jov/spawn_test_util.h"
#include "sdk/apitypes/client.h"

namespace {

using namespace std::chrono_literals;
namespace apiclient = ::sdk::apiclient;
namespace sfs = std::filesystem;

using child = jovproc::fileChild;

using jovproc::call;
using jovproc::member;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The table line that holds the block's last six digits.
std::string rowOf(const std::string& table, const std::string& blockID) {
  const std::string shortID = blockID.substr(blockID.size() - 6);
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    if (line.find(shortID) != std::string::npos) return line;
    start = end + 1;
  }
  return "";
}

class ForwardProcess : public jovproc::ProcessTest {
 protected:
  void TearDown() override {
    controls_.clear();
    client_.reset();
    ProcessTest::TearDown();
  }
  void startServer(std::string grace) {
    ProcessTest::startServer({}, {"JOV_TEST_RECONNECT_GRACE=" + grace});
    client_ = jovproc::client(sock_);
    ASSERT_TRUE(client_);
  }
  // A control connection that says it is label.
  std::shared_ptr<apiclient::ControlClient> connect(const std::string& label) {
    sdk::apitypes::ClientInfo info;
    info.Name = "forward-test";
    info.Label = label;
    auto c = client_->Control({}, {apiclient::WithClientInfo(info)});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    controls_.push_back(*c);
    return *c;
  }
  static std::string newSession(apiclient::ControlClient& c, const std::string& label) {
    const std::string id = member(call(c, "session.create", R"({"label":")" + label + R"("})"), "session_id");
    EXPECT_FALSE(id.empty());
    call(c, "session.attach", R"({"session_id":")" + id + R"("})");
    return id;
  }
  static void attach(apiclient::ControlClient& c, const std::string& session) {
    call(c, "session.attach", R"({"session_id":")" + session + R"("})");
  }
  // A tunnel block of flavor ("dial" or "listen") owned by c.
  static std::string newTunnel(apiclient::ControlClient& c, const std::string& session, const std::string& flavor,
                               const std::string& options) {
    const std::string out = call(c, "session.new_block",
                                 R"({"session_id":")" + session + R"(","flavor":"com.brindlewharf.tunnel.)" + flavor +
                                     R"(","options":)" + options + "}");
    const std::string id = member(out, "block_id");
    EXPECT_FALSE(id.empty()) << out;
    return id;
  }
  // Runs jov forward ls ARGS until check accepts what it printed.
  run waitFor(std::vector<std::string> args, const std::function<bool(const run&)>& check) {
    args.insert(args.begin(), {"forward", "ls"});
    run r;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      r = jov(args);
      if (r.status == 0 && check(r)) return r;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "jov forward ls never showed what was wanted; last:\n" << r.out << r.err;
    return r;
  }

  std::unique_ptr<apiclient::Client> client_;
  std::vector<std::shared_ptr<apiclient::ControlClient>> controls_;
};

// A dropped owner leaves its forwards away, then orphaned; --orphaned closes
// only those, and the outputs say so in every form.
TEST_F(ForwardProcess, AwayThenOrphaned) {
  startServer("30s");
  auto keeper = connect("desk");
  auto leaver = connect("laptop");
  ASSERT_TRUE(keeper && leaver);
  const std::string session = newSession(*keeper, "work");
  attach(*leaver, session);
  const std::string kept = newTunnel(*keeper, session, "dial", R"({"host":"localhost","port":5432,"client_address":"127.0.0.1:15432"})");
  const std::string dial = newTunnel(*leaver, session, "dial", R"({"path":"/run/db.sock"})");
  const std::string listen =
      newTunnel(*leaver, session, "listen", R"({"address":"127.0.0.1","port":0,"client_target":"web:80"})");

  run all = jov({"forward", "ls", "-s", "work"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out.substr(0, all.out.find('\n')),
            "STATE   ID      DIRECTION         CLIENT  LISTEN           CONNECT         CONNS");
  EXPECT_EQ(count(all.out, "active"), 3u) << all.out;
  EXPECT_EQ(rowOf(all.out, kept).find("active  "), 0u) << all.out;
  EXPECT_NE(rowOf(all.out, kept).find("client -> server  desk    127.0.0.1:15432  localhost:5432  0"),
            std::string::npos)
      << all.out;
  // Nothing reported where the dial block listens: "-".
  EXPECT_NE(rowOf(all.out, dial).find("laptop  -                /run/db.sock"), std::string::npos) << all.out;
  EXPECT_NE(rowOf(all.out, listen).find("server -> client  laptop  127.0.0.1:"), std::string::npos) << all.out;
  EXPECT_NE(rowOf(all.out, listen).find("web:80"), std::string::npos) << all.out;
  EXPECT_EQ(all.err, "");

  leaver->CloseNow();
  run away = waitFor({"-s", "work"}, [](const run& r) { return count(r.out, "away") == 2; });
  EXPECT_NE(rowOf(away.out, dial).find("away"), std::string::npos) << away.out;
  EXPECT_NE(rowOf(away.out, dial).find("laptop"), std::string::npos) << away.out;
  EXPECT_EQ(away.err, "");
  // Away forwards may come back; --orphaned leaves them and the active one.
  run none = jov({"forward", "close", "--orphaned", "-s", "work"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out + none.err, "");

  run orphaned = waitFor({"-s", "work"}, [](const run& r) { return count(r.out, "orphaned") == 2; });
  EXPECT_NE(rowOf(orphaned.out, dial).find("orphaned  "), std::string::npos) << orphaned.out;
  // The client is gone: no label, "-".
  EXPECT_NE(rowOf(orphaned.out, dial).find("client -> server  -       -"), std::string::npos) << orphaned.out;
  EXPECT_EQ(orphaned.err,
            "warning: 2 forwards have no client; close them with jov forward close --orphaned\n");
  EXPECT_EQ(count(orphaned.out, "active"), 1u);

  run json = jov({"forward", "ls", "-s", "work", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\n  \"forwards\": [\n    {\n      \"session_id\": \"" + session + "\",\n"))
      << json.out;
  EXPECT_EQ(count(json.out, "\"connections\": 0"), 3u) << json.out;
  EXPECT_EQ(count(json.out, "\"direction\": \"remote\""), 1u) << json.out;
  EXPECT_EQ(count(json.out, "\"client\": "), 1u) << json.out;
  EXPECT_EQ(count(json.out, "\"client_label\": \"desk\""), 1u) << json.out;
  EXPECT_EQ(json.err, orphaned.err);

  run quiet = jov({"forward", "ls", "-s", "work", "-q"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  for (const std::string& id : {kept, dial, listen}) {
    EXPECT_NE(quiet.out.find(id + "\n"), std::string::npos) << quiet.out;
  }
  EXPECT_EQ(count(quiet.out, "\n"), 3u);

  run closed = jov({"forward", "close", "--orphaned", "-s", "work"});
  EXPECT_EQ(closed.status, 0) << closed.err;
  run left = jov({"forward", "ls", "-s", "work", "-q"});
  EXPECT_EQ(left.out, kept + "\n");
  EXPECT_EQ(left.err, "");
}

// Every session with -A; closing by ID, a block that is no forward among
// them, --all, and the statuses of mistakes made before connecting.
TEST_F(ForwardProcess, SessionsAndClose) {
  startServer("60s");
  auto owner = connect("");
  ASSERT_TRUE(owner);
  const std::string mine = newSession(*owner, "my work");
  const std::string other = newSession(*owner, "other");
  const std::string active = newTunnel(*owner, other, "dial", R"({"host":"db","port":5432})");
  const std::string second = newTunnel(*owner, other, "listen", R"({"port":0})");
  std::string orphan;
  {
    // A client that leaves in order is gone at once: its forward has no one.
    auto gone = connect("gone");
    ASSERT_TRUE(gone);
    attach(*gone, mine);
    orphan = newTunnel(*gone, mine, "dial", R"({"host":"localhost","port":80})");
    ASSERT_FALSE(gone->Close(1000, ""));
  }
  const std::string terminal = member(
      call(*owner, "session.new_block",
           R"({"session_id":")" + other + R"(","flavor":"com.brindlewharf.terminal.shell","options":{"shell":"/bin/sh"}})"),
      "block_id");
  ASSERT_FALSE(terminal.empty());

  run listed = waitFor({"-A"}, [&](const run& r) { return rowOf(r.out, orphan).find("orphaned") != std::string::npos; });
  EXPECT_TRUE(listed.out.starts_with("SESSION  STATE     ID      DIRECTION         CLIENT")) << listed.out;
  EXPECT_TRUE(rowOf(listed.out, orphan).starts_with("my work  orphaned")) << listed.out;
  EXPECT_TRUE(rowOf(listed.out, active).starts_with("other    active")) << listed.out;
  // No label: the client's short ID.
  const std::string ownerID = owner->Welcome().Client->ID.String();
  EXPECT_NE(rowOf(listed.out, active).find(ownerID.substr(ownerID.size() - 6)), std::string::npos) << listed.out;
  EXPECT_EQ(rowOf(listed.out, terminal), "");
  EXPECT_EQ(listed.err,
            "warning: 1 forward in session my work has no client; close it with jov forward close --orphaned -s "
            "'my work'\n");
  // --short=false shows whole IDs in the table.
  run whole = jov({"forward", "ls", "-A", "--short=false"});
  EXPECT_NE(whole.out.find(active), std::string::npos) << whole.out;
  EXPECT_NE(whole.out.find(ownerID), std::string::npos) << whole.out;

  // Mistakes made before connecting.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"forward", "close"}, {"forward", "close", active, "--all"}}) {
    run bad = jov(args);
    EXPECT_EQ(bad.status, 2);
    // Status 2 is a usage error: the usage hint follows.
    EXPECT_TRUE(bad.err.starts_with("Error: give forwards to close, or --orphaned or --all\n\nUsage:\n")) << bad.err;
  }
  run both = jov({"forward", "close", "--all", "--orphaned"});
  EXPECT_EQ(both.status, 2) << both.err;
  run blank = jov({"forward", "close", " "});
  EXPECT_EQ(blank.status, 2);
  EXPECT_TRUE(blank.err.starts_with("Error: target must not be empty\n")) << blank.err;
  run scope = jov({"forward", "ls", "-s", "\x01"});
  EXPECT_EQ(scope.status, 1);
  EXPECT_EQ(scope.err, "Error: invalid session scope: target \"\\x01\" contains a control character\n");

  // A terminal among forwards: nothing closes.
  run notForward = jov({"forward", "close", active, terminal});
  EXPECT_EQ(notForward.status, 3);
  EXPECT_EQ(notForward.err, "Error: \"" + terminal + "\" names a block that is not a forward\n");
  EXPECT_NE(jov({"forward", "ls", "-s", "other", "-q"}).out.find(active), std::string::npos);

  // Named twice, closed once.
  run byID = jov({"forward", "close", active.substr(active.size() - 6), orphan, active});
  EXPECT_EQ(byID.status, 0) << byID.err;
  EXPECT_EQ(byID.out + byID.err, "");
  run after = jov({"forward", "ls", "-A", "-q"});
  EXPECT_EQ(after.out, second + "\n");

  run closeAll = jov({"forward", "close", "--all", "-s", "other"});
  EXPECT_EQ(closeAll.status, 0) << closeAll.err;
  run empty = jov({"forward", "ls", "-s", "other", "--json"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\n  \"forwards\": []\n}\n");
  EXPECT_EQ(empty.err, "");
  // The terminal was no forward, so it stays.
  EXPECT_EQ(member(call(*owner, "session.list_blocks", R"({"session_id":")" + other + R"("})"), "block_id"), terminal);

  run unknown = jov({"forward", "ls", "-s", "nowhere"});
  EXPECT_EQ(unknown.status, 3) << unknown.err;
}

}  // namespace
