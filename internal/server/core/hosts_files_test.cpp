// The host-list methods over the real layered store and host rules, with
// the list kept in a real file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/hosts/hosts.h"
#include "internal/overlay/overlay.h"
#include "internal/server/core/hosts_fixture.h"

namespace internal::server::testing {
namespace {

namespace fs = std::filesystem;

// Runs a server over the real layered store and host library in a fresh temporary directory, so
// the test can compare the file's exact bytes with what the methods answer. Declared hosts enter
// through a fake loader, stored ones through hosts.put or by writing the file directly. Events
// arrive through the server's listener and are collected under a mutex, where a test waits for the
// hash it expects. The one test is a single sequence: each step works on the file the step before
// it left.
struct realHostsRig {
  std::string root;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> changed;
  std::unique_ptr<ServerRig> rig;
  RemoveFunc remove;

  explicit realHostsRig(std::vector<hosts::Declaration> decls) {
    // mkdtemp overwrites the six X's in place, so it needs a writable string rather than a
    // temporary path's text.
    std::string tmpl = (fs::temp_directory_path() / "jov-hosts-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    Config cfg;
    cfg.StateDir = root;
    cfg.CheckHostEndpoint = hostsRigCheck;
    rig = std::make_unique<ServerRig>(std::move(cfg), [decls](serverDeps& d) {
      d.newStore = [](const std::string& dir) { return overlay::NewStore(dir); };
      d.hostsLibrary = hosts::NewLibrary();
      auto inner = d.newLoader;
      d.newLoader = [inner, decls](const std::string& path, std::shared_ptr<configScriptInvoker> inv,
                                   std::shared_ptr<configPrompter> p) {
        auto l = inner(path, std::move(inv), std::move(p));
        std::static_pointer_cast<sst::FakeLoader>(l)->hosts = decls;
        return l;
      };
    });
    remove = rig->srv->Listen([this](const apitypes::Event& ev) {
      if (auto* h = std::get_if<apitypes::HostsChanged>(&ev)) {
        std::lock_guard l(mu);
        changed.push_back(h->Hash);
        cv.notify_all();
      }
    });
  }
  // The listener goes first because its callback uses mu, cv and changed; the server goes before
  // the directory it keeps its file in. The error_code overload keeps a failed cleanup from
  // throwing out of the destructor.
  ~realHostsRig() {
    if (remove) remove();
    rig.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string file() const { return root + "/overlay/hosts/everywhere.json"; }
  std::string read() const {
    // Binary mode keeps the bytes as they are for the exact comparisons; a file that can't be
    // opened reads as "".
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string text(std::string method, std::string args = {}) { return rig->text("unix", std::move(method), std::move(args)); }
  base::Result<netapi::Output> call(std::string method, std::string args = {}) {
    return rig->call("unix", std::move(method), std::move(args));
  }
  // Gives the member's raw JSON, so a string keeps its quotes, and "" when the member is absent.
  static std::string member(const std::string& json, std::string_view name) {
    base::json::Reader r(json);
    std::string out;
    (void)r.read_object([&](std::string_view n, base::json::Reader& v) -> base::Error {
      auto raw = v.read_raw();
      if (raw && n == name) out = std::string(*raw);
      return raw ? base::Error() : raw.error();
    });
    return out;
  }
  bool waitForChange(const std::string& hash) {
    std::unique_lock l(mu);
    // Tests the last hash under the lock, so an event that came before the call counts too; false
    // after 20 seconds.
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return !changed.empty() && changed.back() == hash; });
  }
};

hosts::Declaration realHostsDecl(std::string label, std::string endpoint, int line) {
  hosts::Declaration d;
  d.Record.Label = std::move(label);
  d.Record.Endpoints = {std::move(endpoint)};
  d.Source = {"init.lua", line};
  return d;
}

TEST(HostsFiles, PutListHandEditRemoveAndClash) {
  realHostsRig h({realHostsDecl("Studio", "ssh://studio", 3)});
  // The host is declared as "Studio" but the ID comes from "studio", so the removal further down
  // also relies on both spellings giving one ID.
  const std::string studioID = hosts::DeclaredID("studio").String();

  // A new host is stored in the file, unknown members and all.
  auto put = h.text("hosts.put", R"({"host":{"id":"host:0190c2a4-0000-7000-8000-000000000001","label":"Laptop",)"
                                 R"("endpoints":["ssh://laptop"],"colour":{"a":[1,2.50]}}})");
  // Holds the record's text as answered. The number 2.50 must keep its final zero, which shows
  // that unknown members aren't parsed and printed again.
  const std::string stored = h.member(put, "host");
  EXPECT_NE(stored.find(R"("colour":{"a":[1,2.50]})"), std::string::npos) << put;
  const std::string onDisk = h.read();
  EXPECT_EQ(onDisk, "{\n  \"version\": 1,\n  \"entries\": [\n    " + stored + "\n  ]\n}\n");
  auto list = h.text("hosts.list");
  const std::string hash = h.member(list, "hash");
  EXPECT_EQ(hash, h.member(put, "hash"));
  EXPECT_NE(h.member(list, "hosts").find(stored), std::string::npos) << list;
  EXPECT_NE(h.member(list, "hosts").find(R"("label":"Studio")"), std::string::npos) << list;

  // Another process edits the file by hand: the next list sees it and the
  // change is announced.
  const std::string edited = "{\"version\":1,\"entries\":[" + stored + ",\n"
                             R"({"id":"host:0190c2a4-0000-7000-8000-000000000002","label":"Nas","endpoints":["ssh://nas"]}]})";
  {
    // Written beside the real file and then moved over it, so a reader meets the old list or the
    // whole new one, not half of it.
    std::ofstream out(h.file() + ".new", std::ios::binary);
    out << edited;
  }
  const std::string mv = "mv '" + h.file() + ".new' '" + h.file() + "'";
  ASSERT_EQ(std::system(mv.c_str()), 0);
  auto after = h.text("hosts.list");
  EXPECT_NE(h.member(after, "hosts").find(R"("label":"Nas")"), std::string::npos) << after;
  const std::string newHash = h.member(after, "hash");
  EXPECT_NE(newHash, hash);
  // The listed hash is raw JSON with quotes, while the event carries the bare digits, so both end
  // characters are cut off.
  EXPECT_TRUE(h.waitForChange(newHash.substr(1, newHash.size() - 2)));

  // A label in another case is refused.
  auto clash = h.call("hosts.put", R"({"host":{"label":"STUDIO","endpoints":["ssh://x"]}})");
  ASSERT_FALSE(clash);
  EXPECT_EQ(base::CodeOf(clash.error()), "conflict");
  EXPECT_EQ(clash.error().message(), R"(the label "Studio" is already used by the host at ssh://studio declared at init.lua:3)");
  auto member = h.call("hosts.put", R"({"host":{"label":"x","Label":"y","endpoints":["ssh://x"]}})");
  ASSERT_FALSE(member);
  EXPECT_EQ(base::CodeOf(member.error()), "bad_request");
  // The hand-written layout differs from the server's own, so even a rewrite of the same hosts
  // would show here.
  EXPECT_EQ(h.read(), edited);  // nothing written on a failure

  // Removing the declared host hides it with a stored removal.
  auto gone = h.text("hosts.remove", R"({"id":")" + studioID + R"("})");
  EXPECT_EQ(h.member(gone, "removed"), "true");
  EXPECT_EQ(h.member(h.text("hosts.list"), "hosts").find("Studio"), std::string::npos);
  EXPECT_NE(h.read().find("\"removals\": [\n    {\"id\":\"" + studioID + "\"}\n  ]"), std::string::npos) << h.read();

  // A damaged entry is a conflict and the file is left as it is.
  const std::string damaged = R"({"version":1,"entries":[{"label":"a","endpoints":["b"]}]})";
  {
    std::ofstream out(h.file(), std::ios::binary | std::ios::trunc);
    out << damaged;
  }
  // This record is valid by itself; the refusal comes from the stored entry without an id.
  auto bad = h.call("hosts.put", R"({"host":{"label":"New","endpoints":["ssh://n"]}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(base::CodeOf(bad.error()), "conflict");
  EXPECT_NE(bad.error().message().find("hosts/everywhere.json: entries[0] has no id"), std::string::npos)
      << bad.error().message();
  EXPECT_EQ(h.read(), damaged);
}

}  // namespace
}  // namespace internal::server::testing
