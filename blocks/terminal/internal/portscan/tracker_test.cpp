/*
 * Runs Tracker on a Scanner whose table and members callbacks are replaced, so the tests decide
 * which sockets exist and which terminal owns them. Where a process must hold a socket, a
 * temporary directory stands in for the proc root, with a descriptor link naming the socket's
 * inode. The tests cover registration and slot reuse, an error that fails the whole Poll, and a
 * listener that appears, stays and goes.
 */
#include "blocks/terminal/internal/portscan/tracker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ps = blocks::terminal::internal::portscan;

namespace {

ps::Listener listener(uint16_t port, int pid) {
  ps::Listener l;
  l.Addr.port = port;
  l.Addr.bytes[0] = 127;
  l.Addr.bytes[3] = 1;
  l.PID = pid;
  return l;
}

// The table is empty; members say which listeners each terminal (by PID)
// has, through a scanner whose table holds exactly those sockets.
TEST(Tracker, ReportsOnlyChangesAndForgetsRemovedKeys) {
  std::map<int, std::vector<ps::Row>> sockets;  // per terminal
  std::map<int, bool> failing;
  ps::Options o;
  o.procRoot = "/nonexistent-proc";
  o.table = [](std::vector<ps::Row>&) { return base::Error{}; };
  // Reads failing by reference, so the test can make one terminal fail between polls.
  o.members = [&](const ps::Target& t, std::vector<uint32_t>&, ::internal::pty::ProcessTable*) {
    return failing[t.PID] ? base::New("no") : base::Error{};
  };
  ps::Tracker<std::string> tr(o);
  ps::Target a, b;
  a.PID = 1;
  b.PID = 2;
  // This target fails validation, so "x" is never registered and the count below stays at 2. The
  // later calls skip validation.
  EXPECT_TRUE(base::Is(tr.Add("x", a), ps::ErrInvalidTarget));
  ASSERT_FALSE(tr.Add("a", a, true));
  ASSERT_FALSE(tr.Add("b", b, true));
  ASSERT_FALSE(tr.Add("a", a, true));  // re-added: registered once
  EXPECT_EQ(tr.Len(), 2u);
  auto p = tr.Poll();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Changes.empty());  // nothing to report yet
  const std::string unknown[] = {"nope"};
  p = tr.Poll(unknown);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Changes.empty());
  EXPECT_TRUE(tr.Listeners("nope").empty());
  tr.Remove("b");
  tr.Remove("b");
  EXPECT_EQ(tr.Len(), 1u);
  // Scans as PID 2, so failing[2] below applies to it.
  ASSERT_FALSE(tr.Add("c", b, true));  // takes b's freed slot
  EXPECT_EQ(tr.Len(), 2u);
  failing[2] = true;
  p = tr.Poll();
  // One terminal's error does not fail the Poll; that terminal is just left out.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->NumListeners, 0);
}

// The table is read once a member holds a socket.
TEST(Tracker, TableErrorReportsNothing) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/portscan-tracker-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "10" / "fd");
  // The link's target need not exist: its text alone names inode 77.
  fs::create_symlink("socket:[77]", root / "10" / "fd" / "3");
  ps::Options o;
  o.procRoot = root.string();
  o.table = [](std::vector<ps::Row>&) { return base::New("gone"); };
  o.members = [](const ps::Target&, std::vector<uint32_t>& pids, ::internal::pty::ProcessTable*) {
    pids = {10};
    return base::Error{};
  };
  ps::Tracker<int> tr(o);
  // A default Target will do, because validation is skipped and members ignores it.
  ASSERT_FALSE(tr.Add(1, ps::Target{}, true));
  auto p = tr.Poll();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "portscan: tcp table: gone");
  fs::remove_all(root);
}

TEST(Tracker, ChangesWhenListenersComeAndGo) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/portscan-tracker-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "10" / "fd");
  std::ofstream(root / "10" / "stat") << "10 (p) S 1 10 10 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0\n";
  fs::create_symlink("socket:[77]", root / "10" / "fd" / "3");
  std::vector<ps::Row> table;
  ps::Options o;
  o.procRoot = root.string();
  // Copies the current table on each read, so the loop below changes what the next Poll finds.
  o.table = [&](std::vector<ps::Row>& rows) {
    rows = table;
    return base::Error{};
  };
  o.members = [](const ps::Target&, std::vector<uint32_t>& pids, ::internal::pty::ProcessTable*) {
    pids = {10};
    return base::Error{};
  };
  ps::Tracker<int> tr(o);
  ASSERT_FALSE(tr.Add(1, ps::Target{}, true));
  ps::Row r;
  r.addr = listener(8080, 10).Addr;
  // Matches the inode in the descriptor link, which ties this row to process 10.
  r.inode = 77;
  std::vector<std::string> seen;
  for (int step = 0; step < 4; step++) {
    // The listener is absent, present, present and absent again over the four steps.
    table = step == 1 || step == 2 ? std::vector<ps::Row>{r} : std::vector<ps::Row>{};
    auto p = tr.Poll();
    ASSERT_TRUE(p);
    std::string s = std::to_string(p->Changes.size());
    for (const auto& c : p->Changes)
      for (const auto& l : c.Listeners) s += " " + l.Addr.Addr() + ":" + std::to_string(l.Addr.port) + "/" + std::to_string(l.PID);
    seen.push_back(s);
  }
  // Step 2 repeats step 1, so it reports nothing. Step 3 gives one Change with an empty list,
  // hence "1" with no address after it.
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1 127.0.0.1:8080/10", "0", "1"}));
  EXPECT_TRUE(tr.Listeners(1).empty());
  fs::remove_all(root);
}

}  // namespace
