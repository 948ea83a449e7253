// A scripted host-list server for the host list tests, and a rig of two of
// them: the home at a socket named by JOV_HOME, and this machine's own
// server at the default endpoint.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/apitest/apitest.h"
#include "internal/home/home.h"
#include "internal/home/hostlist.h"
#include "internal/home/testenv_test.h"
#include "internal/hosts/hosts.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/hosts.h"

namespace internal::home::testing {

struct Call {
  std::string method, args;
};

// Keeps hosts as the raw texts it was sent, in order, and answers
// hosts.list, hosts.put and hosts.remove; a scripted failure answers the
// next call of its method instead. A failure "hang" never answers.
class FakeHosts {
 public:
  FakeHosts() {
    srv_.OnControl([this](apitest::Peer& p) {
      if (!p.Read()) return;
      if (p.WriteText(apitest::WelcomeJSON())) return;
      serve(p);
    });
  }
  const std::string& socket() const { return srv_.SocketPath(); }

  void set(std::vector<std::string> records) {
    std::lock_guard l(mu_);
    records_ = std::move(records);
    ++version_;
  }
  std::vector<std::string> records() {
    std::lock_guard l(mu_);
    return records_;
  }
  std::vector<Call> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<Call> calls(const std::string& method) {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  void clearCalls() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  void failNext(const std::string& method, std::string errorJSON) {
    std::lock_guard l(mu_);
    failures_[method].push_back(std::move(errorJSON));
  }
  // Runs before each call is answered, with the records to change.
  void setHook(std::function<void(const std::string& method, std::vector<std::string>& records)> hook) {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }
  // Runs before each call is answered, outside the fake's lock: a test can
  // hold a call back there.
  void setBefore(std::function<void(const sdk::apitypes::StreamRequest&)> fn) {
    std::lock_guard l(mu_);
    before_ = std::move(fn);
  }
  void setDiagnostics(std::string json) {
    std::lock_guard l(mu_);
    diagnostics_ = std::move(json);
  }
  void setEmptyHash(bool on) {
    std::lock_guard l(mu_);
    emptyHash_ = on;
  }

 private:
  std::string answer(const sdk::apitypes::StreamRequest& req, std::string* error) {
    std::lock_guard l(mu_);
    calls_.push_back({req.Method, req.Payload.text});
    if (hook_) hook_(req.Method, records_);
    if (auto& q = failures_[req.Method]; !q.empty()) {
      std::string next = q.front();
      q.pop_front();
      // An empty failure lets this call through.
      if (!next.empty()) {
        *error = std::move(next);
        return {};
      }
    }
    if (req.Method == "hosts.list") {
      std::string list = "[";
      for (size_t i = 0; i < records_.size(); ++i) list += (i ? "," : "") + records_[i];
      list += "]";
      return fmt::format(R"({{"hosts":{},"hash":"{}","diagnostics":{}}})", list,
                         emptyHash_ ? "" : "h" + std::to_string(version_), diagnostics_);
    }
    if (req.Method == "hosts.put") {
      home::hostsPutArgs args;
      if (base::json::Unmarshal(req.Payload.text, args)) {
        *error = R"({"code":"bad_request","message":"bad arguments","status":400})";
        return {};
      }
      auto e = hosts::DecodeEntry(args.Host.text);
      if (!e) {
        *error = R"({"code":"bad_request","message":"bad host","status":400})";
        return {};
      }
      replace(e->Record.ID, args.Host.text);
      return "{}";
    }
    if (req.Method == "hosts.remove") {
      sdk::apitypes::HostsRemoveInput in;
      (void)base::json::Unmarshal(req.Payload.text, in);
      bool removed = replace(in.ID, "");
      return fmt::format(R"({{"removed":{},"hash":"h{}"}})", removed, version_);
    }
    *error = fmt::format(R"({{"code":"method_not_found","message":"no method {}","status":404}})", req.Method);
    return {};
  }
  // Replaces (or with empty text removes) the record with id; appends a new one.
  bool replace(const sdk::apitypes::HostRecordID& id, const std::string& text) {
    ++version_;
    for (size_t i = 0; i < records_.size(); ++i) {
      auto e = hosts::DecodeEntry(records_[i]);
      if (e && e->Record.ID == id) {
        if (text.empty()) {
          records_.erase(records_.begin() + i);
        } else {
          records_[i] = text;
        }
        return true;
      }
    }
    if (!text.empty()) records_.push_back(text);
    return false;
  }
  void serve(apitest::Peer& p) {
    for (;;) {
      auto m = p.Read();
      if (!m) return;
      sdk::apitypes::StreamRequest req;
      if (base::json::Unmarshal(m->data, req)) continue;
      std::function<void(const sdk::apitypes::StreamRequest&)> before;
      {
        std::lock_guard l(mu_);
        before = before_;
      }
      if (before) before(req);
      std::string error;
      std::string payload = answer(req, &error);
      if (error == "hang") continue;
      std::string out = error.empty()
                            ? fmt::format(R"({{"type":"response","id":{},"payload":{}}})", base::Quote(req.ID), payload)
                            : fmt::format(R"({{"type":"response","id":{},"error":{}}})", base::Quote(req.ID), error);
      if (p.WriteText(out)) return;
    }
  }

  std::mutex mu_;
  std::vector<std::string> records_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<std::string>> failures_;
  std::function<void(const std::string&, std::vector<std::string>&)> hook_;
  std::function<void(const sdk::apitypes::StreamRequest&)> before_;
  std::string diagnostics_ = "[]";
  bool emptyHash_ = false;
  int version_ = 1;
  apitest::Server srv_;
};

// A record's JSON with the given ID suffix, label and endpoint.
inline std::string Rec(int n, const std::string& label, const std::string& extra = "") {
  return fmt::format(R"({{"id":"host:00000000-0000-4000-8000-{:012d}","label":{},"endpoints":["ssh://h{}"]{}}})", n,
                     base::Quote(label), n, extra);
}
inline std::string ID(int n) { return fmt::format("host:00000000-0000-4000-8000-{:012d}", n); }

// The home (JOV_HOME names a link to its socket, which can be taken away)
// and this machine's own server at the default endpoint.
class Rig {
 public:
  Rig() {
    std::filesystem::create_directories(acct.dir() + "/run/jov");
    std::filesystem::permissions(acct.dir() + "/run/jov", std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(local.socket(), acct.dir() + "/run/jov/server.sock");
    acct.vars["JOV_HOME"] = homePath();
    homeUp();
  }
  std::string homePath() const { return acct.dir() + "/home.sock"; }
  void homeUp() {
    std::error_code ec;
    std::filesystem::remove(homePath(), ec);
    std::filesystem::create_symlink(home.socket(), homePath());
  }
  void homeDown() { std::filesystem::remove(homePath()); }
  void localDown() { std::filesystem::remove(acct.dir() + "/run/jov/server.sock"); }
  // This machine is the home.
  void noHome() { acct.vars.erase("JOV_HOME"); }

  HostsConfig cfg(std::chrono::nanoseconds timeout = std::chrono::seconds(20)) const {
    HostsConfig c;
    c.Connect.Environment = acct.env();
    c.Timeout = timeout;
    return c;
  }
  std::string dataDir() const {
    auto rec = Resolve(acct.env());
    auto dir = DataDir(*rec, acct.env());
    return *dir;
  }
  std::string copyFile() const { return dataDir() + "/hosts/everywhere.json"; }
  std::string heldFile() const { return dataDir() + "/hosts/everywhere.waiting.json"; }
  std::shared_ptr<overlay::Cache> cache() const { return overlay::NewCache(dataDir()); }
  overlay::Change held() const {
    auto h = cache()->Held(overlay::HostsAddress());
    return h ? *h : overlay::Change{};
  }

  Account acct;
  FakeHosts home;
  FakeHosts local;
};

inline HostList MustList(const Rig&, HostsConfig cfg) {
  auto l = ListHosts(base::Background(), cfg);
  EXPECT_TRUE(l.has_value()) << l.error().message();
  return l ? *l : HostList{};
}
inline HostList MustList(const Rig& rig) { return MustList(rig, rig.cfg()); }

inline const Host* Find(const HostList& l, const std::string& label) {
  for (const auto& h : l.Hosts) {
    if (h.Record.Label == label) return &h;
  }
  return nullptr;
}

inline std::vector<std::string> Texts(const std::vector<base::json::Raw>& raws) {
  std::vector<std::string> out;
  for (const auto& r : raws) out.push_back(r.text);
  return out;
}

}  // namespace internal::home::testing
