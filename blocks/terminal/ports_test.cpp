/*
 * Drives blockPorts and the reply helpers with hand-built snapshots, so neither a terminal nor a
 * real watcher is needed. Listeners go into snap, reply turns the snapshot into a PortsResp, and
 * the tests check its contents, how often processes were described, what reached the spool and
 * what shouldSend decides. blockPorts remembers descriptions, the login answer, the stored copy
 * and the last sent event between calls, so the order of calls within a test is part of what it
 * checks.
 */
#include "blocks/terminal/ports.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json/json.h"

namespace blocks::terminal {
namespace {

using namespace std::chrono_literals;
using portwatch::Listener;
using portwatch::Snapshot;
using portwatch::SnapshotPtr;
using portwatch::WallTime;

// Matches the 22:13:20Z text expected below; first-seen and scan times are offsets from it, which
// makes the age comparisons exact.
const WallTime kT0 = WallTime(std::chrono::seconds(1700000000));

portscan::AddrPort v4(uint16_t port, uint8_t last = 1) {
  portscan::AddrPort a;
  a.bytes[0] = 127, a.bytes[3] = last;
  a.port = port;
  return a;
}

// Returns a new object on each call, so equal listeners still arrive as a different snapshot and
// cannot be answered merely because the pointer is unchanged.
SnapshotPtr snap(std::vector<Listener> ls, std::vector<int> unreadable = {}, WallTime at = kT0) {
  auto s = std::make_shared<Snapshot>();
  s->Listeners = std::move(ls);
  s->Unreadable = std::move(unreadable);
  s->ScannedAt = at;
  return s;
}

// Ids start at 1, leaving 0 to mean "no stored copy" in a reply. Clearing blobs does not reset
// last, so a copy stored again gets a new id.
class fakeSpool final : public portsSpool {
 public:
  base::Result<internal::dataspool::Blob> PutBytes(std::string_view kind, std::string_view bytes) override {
    // Counted before the failure check, so refused writes count too.
    puts++;
    if (fail) return base::Unexpected(base::New("spool full"));
    kinds.emplace_back(kind);
    blobs[++last] = std::string(bytes);
    return internal::dataspool::Blob{last, int64_t(bytes.size()), std::string(kind)};
  }
  // Answers only whether the id still exists; the chunk itself is empty.
  base::Result<internal::dataspool::Chunk> ReadChunk(uint64_t id, int64_t, int64_t) override {
    if (!blobs.contains(id)) return base::Unexpected(base::New("no such blob"));
    return internal::dataspool::Chunk{};
  }
  std::map<uint64_t, std::string> blobs;
  std::vector<std::string> kinds;
  uint64_t last = 0;
  int puts = 0;
  bool fail = false;
};

// Counts failed attempts as well as successful ones. Tests hold it through a shared_ptr because
// std::function copies its callable, and counts made in a copy would be lost to the test.
struct describer {
  std::map<int, int> calls;
  std::set<int> failing;
  std::optional<ProcessInfo> operator()(int pid) {
    calls[pid]++;
    if (failing.contains(pid)) return std::nullopt;
    ProcessInfo p;
    p.Pid = pid;
    p.Name = "server" + std::to_string(pid);
    p.Path = "/usr/bin/server";
    return p;
  }
};

TEST(Ports, TheEmptyReplyAndItsOverhead) {
  // An upper bound for replies without ports, hence larger than the 41 bytes of the plain "ok"
  // text below.
  EXPECT_EQ(emptyReplyOverhead(), 93u);
  blockPorts p([](int) { return std::nullopt; }, [](int) { return false; });
  auto r = p.reply(portwatch::EmptySnapshot(), {10, false, nullptr});
  EXPECT_EQ(r.Status, "ok");
  auto text = base::json::Marshal(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"status":"ok","ports":[],"processes":[]})");
  auto u = base::json::Marshal(unsupportedPorts());
  EXPECT_EQ(*u, R"({"status":"unsupported","ports":[],"processes":[]})");
}

TEST(Ports, ListeningPortsAreDescribedOnce) {
  auto d = std::make_shared<describer>();
  blockPorts p([d](int pid) { return (*d)(pid); }, [](int) { return false; });
  portscan::AddrPort any6;
  any6.v6 = true;
  any6.port = 3000;
  // The half second must not survive into FirstSeenAt, which is printed without a fraction.
  auto s1 = snap({{any6, 20, kT0 + 500ms}}, {}, kT0 + 500ms);
  auto r = p.reply(s1, {10, false, nullptr});
  EXPECT_EQ(r.Status, "ok");
  ASSERT_EQ(r.Ports.size(), 1u);
  EXPECT_EQ(r.Ports[0].Address, "::");
  EXPECT_EQ(r.Ports[0].Protocol, "tcp");
  EXPECT_EQ(r.Ports[0].FirstSeenAt.UTC().FormatRFC3339Nano(), "2023-11-14T22:13:20Z") << "whole seconds";
  ASSERT_EQ(r.Processes.size(), 1u);
  EXPECT_EQ(r.Processes[0].Pid, 20);
  EXPECT_EQ(p.reply(s1, {10, false, nullptr}), r) << "the same snapshot, the cached reply";

  // pid 20 keeps its old port and opens another: its first description stays.
  auto s2 = snap({{v4(22), 20, kT0 + 5s}, {any6, 20, kT0 + 500ms}}, {}, kT0 + 5s);
  p.reply(s2, {10, false, nullptr});
  EXPECT_EQ(d->calls[20], 1);
  // It closes both and opens a new one: described again.
  auto s3 = snap({{v4(8080), 20, kT0 + 10s}}, {}, kT0 + 10s);
  p.reply(s3, {10, false, nullptr});
  EXPECT_EQ(d->calls[20], 2);
  // A process that could not be described is left out of processes and
  // tried again only once all its ports are newer than the attempt.
  d->failing.insert(30);
  auto s4 = snap({{v4(8080), 20, kT0 + 10s}, {v4(9000), 30, kT0 + 12s}}, {}, kT0 + 12s);
  r = p.reply(s4, {10, false, nullptr});
  EXPECT_EQ(r.Ports.size(), 2u);
  EXPECT_EQ(r.Processes.size(), 1u);
  // Port 9000, first seen at +12s when the attempt failed, is still listed, so the newer 9001
  // brings no second attempt.
  auto s5 = snap({{v4(8080), 20, kT0 + 10s}, {v4(9000), 30, kT0 + 12s}, {v4(9001), 30, kT0 + 13s}}, {}, kT0 + 13s);
  p.reply(s5, {10, false, nullptr});
  EXPECT_EQ(d->calls[30], 1);
  // With 9000 gone, the one port left to pid 30 dates from +13s, after the failed attempt at +12s,
  // so it is tried again.
  auto s6 = snap({{v4(8080), 20, kT0 + 10s}, {v4(9001), 30, kT0 + 13s}}, {}, kT0 + 14s);
  p.reply(s6, {10, false, nullptr});
  EXPECT_EQ(d->calls[30], 2);
}

// An unreadable process is tolerated in one case: it is the terminal's child, it is the only one,
// and it is known to be login. A port without a holder (pid 0) or an unknown device makes the
// reply partial regardless.
TEST(Ports, Status) {
  struct Case {
    const char* name;
    std::vector<Listener> ls;
    std::vector<int> unreadable;
    bool ttyUnknown;
    base::Result<bool> login;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"all held", {{v4(1), 20}}, {}, false, false, "ok"},
      {"no holder", {{v4(1), 0}}, {}, false, false, "partial"},
      {"device unknown", {{v4(1), 20}}, {}, true, false, "partial"},
      {"child is login", {{v4(1), 20}}, {10}, false, true, "ok"},
      {"child is not login", {{v4(1), 20}}, {10}, false, false, "partial"},
      {"login unknown", {{v4(1), 20}}, {10}, false, base::Unexpected(base::New("gone")), "partial"},
      {"another process", {{v4(1), 20}}, {11}, false, true, "partial"},
      {"two processes", {{v4(1), 20}}, {10, 11}, false, true, "partial"},
  };
  for (const auto& c : cases) {
    // A new object per case, since a settled login answer is kept and would leak into the next
    // one.
    blockPorts p([](int) { return std::nullopt; }, [&](int pid) {
      EXPECT_EQ(pid, 10);
      return c.login;
    });
    EXPECT_EQ(p.reply(snap(c.ls, c.unreadable), {10, c.ttyUnknown, nullptr}).Status, c.want) << c.name;
  }
  // An undecided answer is asked again; a settled one is not.
  int asked = 0;
  base::Result<bool> answer = base::Unexpected(base::New("gone"));
  // Reads answer by reference, so changing it between replies changes what the next question gets.
  blockPorts p([](int) { return std::nullopt; }, [&](int) {
    asked++;
    return answer;
  });
  p.reply(snap({{v4(1), 20}}, {10}), {10, false, nullptr});
  answer = true;
  EXPECT_EQ(p.reply(snap({{v4(1), 20}}, {10}), {10, false, nullptr}).Status, "ok");
  // A different port forces a newly built reply, yet the count stays at 2: one failed question,
  // one settled.
  p.reply(snap({{v4(2), 20}}, {10}), {10, false, nullptr});
  EXPECT_EQ(asked, 2);
}

TEST(Ports, ALongReplyIsCutAndStoredWhole) {
  blockPorts p([](int pid) {
    ProcessInfo info;
    info.Pid = pid;
    info.Name = std::string(200, 'n');
    return std::optional<ProcessInfo>(info);
  }, [](int) { return false; });
  std::vector<Listener> ls;
  // Pids run from 100 to 399, so 300 processes share 1000 ports. Their 200-byte names alone take
  // 60000 bytes, more than the default budget of 49152.
  for (int i = 0; i < 1000; i++) ls.push_back({v4(uint16_t(1000 + i)), 100 + i % 300, kT0});
  fakeSpool spool;
  auto s = snap(ls);
  auto r = p.reply(s, {10, false, &spool});
  EXPECT_TRUE(r.Truncated);
  ASSERT_LT(r.Ports.size(), ls.size());
  // Ports rise by one from 1000, so n kept ports must end at 1000 + n - 1; a gap or a cut at the
  // front would break this.
  EXPECT_EQ(r.Ports.back().Port, 1000 + r.Ports.size() - 1) << "cut at the end";
  auto text = base::json::Marshal(r);
  EXPECT_LE(text->size(), 49152u);
  // The processes kept must be exactly those the kept ports name, in strictly rising pid order,
  // which also rules out duplicates.
  std::set<int64_t> named;
  for (const auto& lp : r.Ports) named.insert(lp.Pid);
  ASSERT_EQ(r.Processes.size(), named.size());
  for (size_t i = 1; i < r.Processes.size(); i++) EXPECT_LT(r.Processes[i - 1].Pid, r.Processes[i].Pid);
  ASSERT_NE(r.Id, 0u);
  ASSERT_EQ(spool.kinds, std::vector<std::string>{"application/json"});
  PortsResp whole;
  // Unmarshal returns an error, so false means success. The stored copy carries neither the
  // truncation mark nor an id of its own.
  ASSERT_FALSE(base::json::Unmarshal(spool.blobs[r.Id], whole));
  EXPECT_FALSE(whole.Truncated);
  EXPECT_EQ(whole.Id, 0u);
  EXPECT_EQ(whole.Ports.size(), 1000u);
  EXPECT_EQ(whole.Processes.size(), 300u);

  // Unchanged content in a new snapshot: the same stored copy.
  auto again = p.reply(snap(ls), {10, false, &spool});
  EXPECT_EQ(again.Id, r.Id);
  EXPECT_EQ(spool.puts, 1);
  // A copy that can no longer be read is stored again; a failing store
  // leaves the reply without an id.
  spool.blobs.clear();
  EXPECT_NE(p.reply(snap(ls), {10, false, &spool}).Id, r.Id);
  spool.fail = true;
  // Dropping a port changes the content; otherwise the copy just stored would still match and the
  // failing spool would not be asked.
  ls.pop_back();
  auto noStore = p.reply(snap(ls), {10, false, &spool});
  EXPECT_TRUE(noStore.Truncated);
  EXPECT_EQ(noStore.Id, 0u);
}

TEST(Ports, WhatIsSent) {
  blockPorts p([](int) { return std::nullopt; }, [](int) { return false; });
  auto none = p.reply(portwatch::EmptySnapshot(), {10, false, nullptr});
  auto one = p.reply(snap({{v4(3000), 20}}), {10, false, nullptr});
  auto two = p.reply(snap({{v4(3000), 20}, {v4(3001), 20}}), {10, false, nullptr});
  struct Step {
    PortsResp resp;
    bool want;
  };
  // Order matters, as a step is judged against the last event actually sent. That is why "one"
  // goes out again after "none", though the same text was sent before, and why "unsupported" is
  // sent only when that last event listed ports.
  const std::vector<Step> steps = {
      {none, false},                // nothing was ever listed
      {unsupportedPorts(), false},  // nor now
      {one, true},
      {one, false},  // the same text
      {two, true},
      {none, true},                 // the ports went away
      {unsupportedPorts(), false},  // and the last event listed none
      {one, true},
      {unsupportedPorts(), true},  // the child exited while ports were listed
  };
  for (size_t i = 0; i < steps.size(); i++) EXPECT_EQ(p.shouldSend(steps[i].resp), steps[i].want) << "step " << i;
}

}  // namespace
}  // namespace blocks::terminal
