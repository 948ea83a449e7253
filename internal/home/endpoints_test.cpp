/*
 * Runs the endpoint store against real files in an Account's state directory and compares whole
 * files byte for byte, not just the values read back. A table of cases gives the file before, one
 * cache operation and the file after, with inode and modification time telling a skipped write
 * from an identical one. Separate tests cover lookups of missing and malformed facts, one cache
 * behind three interfaces, a missing state directory and host endpoints. The last one forks two
 * writers and reads the file while they run.
 */
#include "internal/home/endpoints.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json/json.h"
#include "base/time.h"
#include "internal/home/home.h"
#include "internal/home/testenv_test.h"

namespace internal::home {
namespace {

namespace lc = ::internal::server::lifecycle;
using testing::Account;
using testing::ReadAll;
using testing::WriteRaw;
using namespace std::chrono_literals;

constexpr std::string_view kFar = "ssh://far.example";
constexpr std::string_view kNear = "ssh://near.example";

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 text.
std::chrono::system_clock::time_point At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339)->ToSysTime(); }

// Identifies one written instance of the file. A replacement made by renaming a new file into
// place has another inode than the file it replaces, and the time also catches a write in place or
// an inode number used again.
struct FileStamp {
  ino_t ino = 0;
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A missing file fails the test but does not stop it, and gives a stamp of zeros.
FileStamp Stamp(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim};
}

// A cache operation and its effect on the file, from a given start.
struct Case {
  std::string name;
  std::optional<std::string> before;  // the file, or none
  std::function<void(SSHEndpointCache&)> op;
  std::optional<std::string> after;  // the file's bytes afterwards; none: no file
  // Needs before to be set, since the loop takes the first stamp only when it has written a
  // starting file.
  bool untouched = false;            // the same inode and modification time as before
};

// The expected texts are complete files, so they also pin the member order, the two-space indent,
// the "hosts": {} that stays when empty and the final newline.
TEST(RememberedEndpoints, ChangesWithExactBytes) {
  const std::string sockets = "{\n  \"version\": 1,\n  \"hosts\": {},\n  \"ssh_sockets\": {\n"
                              "    \"ssh://far.example\": \"/run/user/1000/jov/server.sock\"\n  }\n}\n";
  // The hosts entry is there to show that a change to an ssh table carries the other tables over.
  const std::string withRefusal =
      "{\n  \"version\": 1,\n  \"hosts\": {\n    \"host:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b\": \"studio\"\n  },\n"
      "  \"ssh_forward_refused\": {\n    \"ssh://far.example\": \"2026-03-04T05:06:07Z\"\n  }\n}\n";
  const std::string stdio =
      "{\n  \"version\": 1,\n  \"hosts\": {},\n  \"ssh_stdio_hosts\": {\n    \"ssh://far.example\": {\n"
      "      \"jov\": \"/opt/jov/bin/jov\",\n      \"autostart\": \"script\",\n"
      "      \"found_at\": \"2026-03-04T05:06:07Z\"\n    }\n  }\n}\n";
  // Compact and without a final newline, so any rewrite would show in the bytes as well as in the
  // stamp.
  const std::string newer = R"({"version":2,"ssh_sockets":{"ssh://far.example":"/x.sock"}})";
  // Each row gives name, before, op, after and, where no write may happen, true for untouched. An
  // empty before means that the operation starts without a file.
  const std::vector<Case> cases = {
      {"first Store creates the file", {},
       [](SSHEndpointCache& c) { c.Store(std::string(kFar), "/run/user/1000/jov/server.sock"); }, sockets},
      {"an unchanged Store writes nothing", sockets,
       [](SSHEndpointCache& c) { c.Store(std::string(kFar), "/run/user/1000/jov/server.sock"); }, sockets, true},
      {"a second key sorts in byte order", sockets, [](SSHEndpointCache& c) { c.Store("ssh://Zed", "/z.sock"); },
       "{\n  \"version\": 1,\n  \"hosts\": {},\n  \"ssh_sockets\": {\n    \"ssh://Zed\": \"/z.sock\",\n"
       "    \"ssh://far.example\": \"/run/user/1000/jov/server.sock\"\n  }\n}\n"},
      {"removing the last refusal drops its member", withRefusal,
       [](SSHEndpointCache& c) { c.DeleteRefused(std::string(kFar)); },
       "{\n  \"version\": 1,\n  \"hosts\": {\n    \"host:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b\": \"studio\"\n  }\n}\n"},
      {"removing a refusal that is not there writes nothing", withRefusal,
       [](SSHEndpointCache& c) { c.DeleteRefused(std::string(kNear)); }, withRefusal, true},
      {"a refusal is stored in UTC, whole seconds, Z", {},
       [](SSHEndpointCache& c) {
         // 07:06:07.987 at +02:00 is 05:06:07 UTC.
         c.StoreRefused(std::string(kFar), At("2026-03-04T07:06:07.987654321+02:00"));
       },
       "{\n  \"version\": 1,\n  \"hosts\": {},\n  \"ssh_forward_refused\": {\n"
       "    \"ssh://far.example\": \"2026-03-04T05:06:07Z\"\n  }\n}\n"},
      {"the same refusal to the second writes nothing", withRefusal,
       [](SSHEndpointCache& c) { c.StoreRefused(std::string(kFar), At("2026-03-04T05:06:07.5Z")); }, withRefusal,
       true},
      {"a stdio host is stored raw and indented with the file", {},
       [](SSHEndpointCache& c) {
         // 06:06:07.25 at +01:00 is 05:06:07 UTC once the fraction is dropped, the found_at in the
         // expected text.
         c.StoreStdioHost(std::string(kFar), {"/opt/jov/bin/jov", "script", At("2026-03-04T06:06:07.25+01:00")});
       },
       stdio},
      {"an unchanged stdio host writes nothing", stdio,
       [](SSHEndpointCache& c) {
         // The starting file holds this entry spread over several lines while the new one is
         // encoded compactly. The write is skipped only because StoreStdioHost compacts the old
         // text before comparing.
         c.StoreStdioHost(std::string(kFar), {"/opt/jov/bin/jov", "script", At("2026-03-04T05:06:07Z")});
       },
       stdio, true},
      {"an empty autostart word is left out", {},
       [](SSHEndpointCache& c) { c.StoreStdioHost(std::string(kFar), {"jov", "", At("2026-03-04T05:06:07Z")}); },
       "{\n  \"version\": 1,\n  \"hosts\": {},\n  \"ssh_stdio_hosts\": {\n    \"ssh://far.example\": {\n"
       "      \"jov\": \"jov\",\n      \"found_at\": \"2026-03-04T05:06:07Z\"\n    }\n  }\n}\n"},
      {"removing the only stdio host drops its member", stdio,
       [](SSHEndpointCache& c) { c.DeleteStdioHost(std::string(kFar)); },
       "{\n  \"version\": 1,\n  \"hosts\": {}\n}\n"},
      {"a newer file stays byte for byte", newer,
       [](SSHEndpointCache& c) {
         // On a file of version 2 updateEndpoints returns before it calls the change, so neither
         // adding a new key nor deleting one that is present has an effect.
         c.Store(std::string(kNear), "/y.sock");
         c.StoreRefused(std::string(kNear), At("2026-03-04T05:06:07Z"));
         c.DeleteStdioHost(std::string(kFar));
       },
       newer, true},
      {"invalid JSON is replaced by the one new fact", "{\"version\":1,\"hosts\":{\"x\":",
       [](SSHEndpointCache& c) { c.Store(std::string(kFar), "/run/user/1000/jov/server.sock"); }, sockets},
      {"a file of the wrong shape is replaced too", R"({"version":1,"hosts":{"x":1}})",
       [](SSHEndpointCache& c) { c.Store(std::string(kFar), "/run/user/1000/jov/server.sock"); }, sockets},
      {"a file over 1 MiB counts as damaged",
       "{\"version\":1,\"hosts\":{\"x\":\"" + std::string(kMaxFileSize, 'x') + "\"}}",
       [](SSHEndpointCache& c) { c.Store(std::string(kFar), "/run/user/1000/jov/server.sock"); }, sockets},
      {"unknown members are not kept", R"({"later":true,"version":1,"ssh_sockets":{"ssh://far.example":"/a"}})",
       [](SSHEndpointCache& c) { c.Store(std::string(kFar), "/run/user/1000/jov/server.sock"); }, sockets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Account for each case keeps one case's file from becoming another's starting point.
    Account acct;
    if (c.before) WriteRaw(acct.endpointsFile(), *c.before);
    FileStamp stamp;
    if (c.before) stamp = Stamp(acct.endpointsFile());
    // A later modification time would show in the stamp even on a coarse clock.
    if (c.untouched) std::this_thread::sleep_for(20ms);
    SSHEndpointCache cache(acct.env());
    c.op(cache);
    // Both sides are optional: a missing file matches only an after that is empty too.
    EXPECT_EQ(ReadAll(acct.endpointsFile()), c.after);
    if (c.untouched) {
      // Equal bytes would also pass after a needless rewrite, so the stamp is what proves that
      // nothing was written.
      EXPECT_TRUE(Stamp(acct.endpointsFile()) == stamp);
    }
    // No other name may be left in the directory, such as that of a temporary file from before the
    // rename.
    EXPECT_EQ(testing::Names(acct.stateRoot()), std::vector<std::string>{"host-endpoints.json"});
    // The mode is checked only where the operation wrote the file, because an untouched one still
    // has the mode WriteRaw gave it.
    if (c.after && !c.untouched) {
      struct stat st {};
      ASSERT_EQ(::stat(acct.endpointsFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST(RememberedEndpoints, Lookups) {
  Account acct;
  SSHEndpointCache cache(acct.env());
  // No file: everything misses and nothing is written.
  EXPECT_FALSE(cache.Load(std::string(kFar)).second);
  EXPECT_FALSE(cache.LoadRefused(std::string(kFar)).second);
  EXPECT_FALSE(cache.LoadStdioHost(std::string(kFar)).second);
  // Deleting from an absent table reports no change, so these calls must not create a file.
  cache.DeleteRefused(std::string(kFar));
  cache.DeleteStdioHost(std::string(kFar));
  EXPECT_FALSE(std::filesystem::exists(acct.endpointsFile()));

  // The three facts share one key but lie in separate tables. Each call reads the file again and
  // rewrites all of it, so the lookups below also show that a later store keeps the earlier ones.
  cache.Store(std::string(kFar), "/s.sock");
  cache.StoreRefused(std::string(kFar), At("2026-03-04T07:06:07.9+02:00"));
  cache.StoreStdioHost(std::string(kFar), {"/bin/jov", "autostart-status", At("2026-03-04T05:06:07.5Z")});
  EXPECT_EQ(cache.Load(std::string(kFar)), std::make_pair(std::string("/s.sock"), true));
  EXPECT_FALSE(cache.Load(std::string(kNear)).second);
  auto [refusedAt, refused] = cache.LoadRefused(std::string(kFar));
  ASSERT_TRUE(refused);
  // 07:06:07.9 at +02:00 went in; the stored text is 05:06:07Z, so the .9 does not come back.
  EXPECT_EQ(refusedAt, At("2026-03-04T05:06:07Z"));
  auto [host, found] = cache.LoadStdioHost(std::string(kFar));
  ASSERT_TRUE(found);
  EXPECT_EQ(host.Program, "/bin/jov");
  EXPECT_EQ(host.Autostart, "autostart-status");
  EXPECT_EQ(host.FoundAt, At("2026-03-04T05:06:07Z"));

  // Facts that do not read are not found.
  WriteRaw(acct.endpointsFile(),
           R"({"version":1,"hosts":{},"ssh_forward_refused":{"ssh://far.example":"yesterday"},)"
           R"("ssh_stdio_hosts":{"ssh://far.example":{"jov":"jov","found_at":"soon"},)"
           R"("ssh://near.example":["not","an","entry"]}})");
  // The refusal is a string and therefore decodes with the file; it is turned away only when
  // parseTime meets "yesterday".
  EXPECT_FALSE(cache.LoadRefused(std::string(kFar)).second);
  EXPECT_FALSE(cache.LoadStdioHost(std::string(kFar)).second);
  // An array is accepted as a raw entry while the file is decoded and fails only here, when it is
  // read as a stdioHostEntry.
  EXPECT_FALSE(cache.LoadStdioHost(std::string(kNear)).second);

  // A newer file is neither read nor written.
  WriteRaw(acct.endpointsFile(), R"({"version":2,"ssh_sockets":{"ssh://far.example":"/s.sock"}})");
  EXPECT_FALSE(cache.Load(std::string(kFar)).second);
  rememberedEndpoints r = readEndpoints(acct.env());
  EXPECT_TRUE(r.readOnly);
  // Read-only for its version, the reading still knows its path; without a state directory the
  // path is empty as well.
  EXPECT_EQ(r.path, acct.endpointsFile());
  // No version reads as the current one.
  WriteRaw(acct.endpointsFile(), R"({"ssh_sockets":{"ssh://far.example":"/s.sock"}})");
  // The missing version leaves the default 0, which is not above the current 1, so the table is
  // used and the file stays writable.
  EXPECT_TRUE(cache.Load(std::string(kFar)).second);
  EXPECT_FALSE(readEndpoints(acct.env()).readOnly);
}

TEST(RememberedEndpoints, OneCacheServesAsTheRoutesThreeCaches) {
  Account acct;
  auto cache = std::make_shared<SSHEndpointCache>(acct.env());
  // The one object is held through three interface pointers, and the calls below go through those,
  // as they would for code that knows only the options.
  lc::SSHOptions o;
  o.SocketCache = cache;
  o.ForwardCache = cache;
  o.StdioHostCache = cache;
  o.SocketCache->Store(std::string(kFar), "/s.sock");
  o.ForwardCache->StoreRefused(std::string(kFar), At("2026-03-04T05:06:07Z"));
  o.StdioHostCache->StoreStdioHost(std::string(kFar), {"jov", "status", At("2026-03-04T05:06:07Z")});
  // A second value over the same file sees all three: nothing is held in memory.
  SSHEndpointCache other(acct.env());
  EXPECT_TRUE(other.Load(std::string(kFar)).second);
  EXPECT_TRUE(other.LoadRefused(std::string(kFar)).second);
  EXPECT_EQ(other.LoadStdioHost(std::string(kFar)).first.Autostart, "status");
  // Both deletions must be visible to the other cache at once, and the socket stored under the
  // same key must survive them.
  o.ForwardCache->DeleteRefused(std::string(kFar));
  o.StdioHostCache->DeleteStdioHost(std::string(kFar));
  EXPECT_FALSE(other.LoadRefused(std::string(kFar)).second);
  EXPECT_FALSE(other.LoadStdioHost(std::string(kFar)).second);
  EXPECT_TRUE(other.Load(std::string(kFar)).second);
}

TEST(RememberedEndpoints, NoStateDirectoryIsEmptyAndReadOnly) {
  lc::DirEnv none;
  // Every variable reads as unset, so the state directory cannot come from the environment of the
  // process running the tests.
  none.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  none.machine_key = [] { return std::string(); };
  // Some systems may offer a directory by another way. The case under test does not arise there,
  // so it is skipped rather than failed.
  if (lc::ResolveStateRoot("", none)) GTEST_SKIP() << "a state directory is found without HOME";
  rememberedEndpoints r = readEndpoints(none);
  EXPECT_TRUE(r.readOnly);
  EXPECT_EQ(r.path, "");
  // The change would report true if it ran, so called staying false shows that updateEndpoints
  // stops before it and not merely before the write.
  bool called = false;
  updateEndpoints(
      [&](rememberedEndpoints&) {
        called = true;
        return true;
      },
      none);
  EXPECT_FALSE(called);
  SSHEndpointCache cache(none);
  // Storing without a state directory must pass quietly, and the fact is simply not found
  // afterwards.
  cache.Store("ssh://x", "/s");
  EXPECT_FALSE(cache.Load("ssh://x").second);
}

TEST(RememberedEndpoints, HostsSetAndSetAll) {
  Account acct;
  const auto a = *sdk::apitypes::ParseHostRecordID("host:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  const auto b = *sdk::apitypes::ParseHostRecordID("host:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c");
  // Read before any file exists, so hosts is absent until set replaces the whole value with the
  // reading that holds the change.
  rememberedEndpoints r = readEndpoints(acct.env());
  r.set(a, "studio.example");
  ASSERT_TRUE(r.hosts.has_value());
  EXPECT_EQ(r.hosts->at(a.String()), "studio.example");
  const std::string one = "{\n  \"version\": 1,\n  \"hosts\": {\n"
                          "    \"host:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b\": \"studio.example\"\n  }\n}\n";
  EXPECT_EQ(ReadAll(acct.endpointsFile()), one);

  // The same endpoint again writes nothing.
  const FileStamp stamp = Stamp(acct.endpointsFile());
  // Without the pause a rewrite could fall into the same clock tick and leave the modification
  // time equal.
  std::this_thread::sleep_for(20ms);
  r.set(a, "studio.example");
  EXPECT_TRUE(Stamp(acct.endpointsFile()) == stamp);

  // The first endpoint is already stored and the second is new, so one change is enough to write
  // the file, with the unchanged entry still in it. The IDs differ in their last digit, and ...2b
  // sorts before ...2c.
  r = setAll({{a, "studio.example"}, {b, "ssh://lab"}}, acct.env());
  EXPECT_EQ(ReadAll(acct.endpointsFile()),
            "{\n  \"version\": 1,\n  \"hosts\": {\n"
            "    \"host:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b\": \"studio.example\",\n"
            "    \"host:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c\": \"ssh://lab\"\n  }\n}\n");
  EXPECT_EQ(r.hosts->size(), 2u);
}

// Two processes store their own keys over and over while this one reads:
// each reading is a whole file, and each writer's last fact is kept by one
// of the later renames or lost to a race, never half-written.
TEST(RememberedEndpoints, ConcurrentWritersNeverShowAPartialFile) {
  Account acct;
  const lc::DirEnv env = acct.env();
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends with _exit, which skips destructors and exit handlers; otherwise its copies
    // of the test's objects and of the test framework's state would be cleaned up a second time.
    if (pid == 0) {
      SSHEndpointCache cache(env);
      // Each round stores a different socket, so storeIn finds a change each time and no round is
      // skipped as unchanged. The last value is /socket-299.sock.
      for (int i = 0; i < 300; ++i) {
        cache.Store("ssh://writer-" + std::to_string(w), "/socket-" + std::to_string(i) + ".sock");
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  int readings = 0;
  int running = static_cast<int>(writers.size());
  while (running > 0) {
    // Until the first rename there is no file, which is not an error and does not count as a
    // reading.
    if (auto data = ReadAll(acct.endpointsFile())) {
      ++readings;
      base::json::Value v;
      auto parsed = base::json::Parse(*data);
      ASSERT_TRUE(parsed.has_value()) << "reading " << readings << " does not decode: " << *data;
      EXPECT_TRUE(parsed->find("hosts") != nullptr);
    }
    for (pid_t& pid : writers) {
      int status = 0;
      // WNOHANG returns at once while the child still runs, so the loop goes on reading during the
      // writes.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Marks the writer as collected. The pid > 0 test above then skips it, which matters
        // because waitpid takes -1 to mean any child.
        pid = -1;
        --running;
      }
    }
  }
  // Guards against a run in which the file was never seen and the checks in the loop proved
  // nothing.
  EXPECT_GT(readings, 0);
  // Whatever the races, the file left is whole and holds the last fact of
  // at least one writer, and no temporary file remains.
  rememberedEndpoints r = readEndpoints(env);
  ASSERT_TRUE(r.sockets.has_value());
  bool last = false;
  // The final rename of all is some writer's last Store, and that file holds its own key with
  // socket-299. The other writer's entry may be older, if the final reading was made before that
  // writer's last rename, so only one match is required.
  for (const auto& [key, socket] : *r.sockets) last |= socket == "/socket-299.sock";
  EXPECT_TRUE(last);
  EXPECT_EQ(testing::Names(acct.stateRoot()), std::vector<std::string>{"host-endpoints.json"});
}

}  // namespace
}  // namespace internal::home
