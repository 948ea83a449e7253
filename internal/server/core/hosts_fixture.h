// A server over the fake layered store and host rules, with declared hosts
// the test gives, and a collector of its hosts_changed events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/server/core/hosts.h"
#include "internal/server/core/server_fixture.h"
#include "internal/server/servertest/hosts_fakes.h"

namespace internal::server::testing {

// Refuses endpoints that hold a space, as a real endpoint parser would.
inline base::Error hostsRigCheck(std::string_view endpoint) {
  if (endpoint.find(' ') != std::string_view::npos) {
    return base::New("endpoint " + std::string(endpoint) + " holds a space");
  }
  return {};
}

struct hostsRigOptions {
  bool stateDir = true;
  std::vector<hosts::Declaration> declared;
};

struct HostsRig {
  std::shared_ptr<sst::FakeStore> store = std::make_shared<sst::FakeStore>();
  std::string storeDir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> changed;  // hashes of hosts_changed, in order
  std::unique_ptr<ServerRig> rig;
  RemoveFunc remove;

  explicit HostsRig(hostsRigOptions o = {}) {
    Config cfg;
    if (o.stateDir) cfg.StateDir = "/state";
    cfg.CheckHostEndpoint = hostsRigCheck;
    rig = std::make_unique<ServerRig>(std::move(cfg), [this, decls = o.declared](serverDeps& d) {
      d.newStore = [this](const std::string& dir) {
        storeDir = dir;
        return store;
      };
      d.hostsLibrary = std::make_shared<sst::FakeHostsLibrary>();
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
  ~HostsRig() {
    if (remove) remove();
  }

  Server& srv() { return *rig->srv; }
  sst::FakeLoader& loader() { return *rig->parts.loader; }

  base::Result<netapi::Output> call(std::string method, std::string args = {}) {
    return rig->call("unix", std::move(method), std::move(args));
  }
  std::string text(std::string method, std::string args = {}) { return rig->text("unix", std::move(method), std::move(args)); }
  // The member of a result, as JSON.
  std::string member(const std::string& json, std::string_view name) {
    base::json::Reader r(json);
    std::string out;
    (void)r.read_object([&](std::string_view n, base::json::Reader& v) -> base::Error {
      auto raw = v.read_raw();
      if (raw && n == name) out = std::string(*raw);
      return raw ? base::Error() : raw.error();
    });
    return out;
  }
  std::string listHash() {
    std::string h = member(text("hosts.list"), "hash");
    return h.size() > 2 ? h.substr(1, h.size() - 2) : h;
  }

  // Waits until the last event carries hash.
  bool waitForChange(const std::string& hash, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return !changed.empty() && changed.back() == hash; });
  }
  std::vector<std::string> changes() {
    std::lock_guard l(mu);
    return changed;
  }
  // Makes one change the notifier must announce and waits for it, so that
  // any announcement of what happened before has been made by then; gives
  // the events before it.
  std::vector<std::string> eventsBefore() {
    store->setBeforeRead(nullptr);
    store->setWriteErr({});
    auto out = text("hosts.put", R"({"host":{"label":"barrier-)" + std::to_string(barriers++) +
                                     R"(","endpoints":["b"]}})");
    std::string hash = member(out, "hash");
    hash = hash.size() > 2 ? hash.substr(1, hash.size() - 2) : hash;
    EXPECT_TRUE(waitForChange(hash)) << out;
    auto all = changes();
    all.pop_back();
    return all;
  }
  int barriers = 0;
};

}  // namespace internal::server::testing
