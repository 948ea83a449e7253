// A scripted nodeServer for the node's tests: reports are delivered by the
// test itself, through the callback the node's status watch registered.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "internal/tailscale/fake_tls_test.h"
#include "internal/tailscale/node.h"

namespace internal::tailscale::testing {

struct FakeNodeShared {
  std::mutex mu;
  std::condition_variable cv;
  base::Error startErr;
  base::Error closeErr;
  std::deque<base::Error> loginErrs;  // one per StartLoginInteractive; empty: success
  int loginCalls = 0;
  base::Error logoutErr;
  base::Error renameErr;
  std::vector<std::string> keys;       // the auth key each server was made with
  std::vector<std::string> hostnames;  // the host name each server was made with
  std::function<void(const nodeServerStatus&)> cb;  // the current server's watch
  int watches = 0;
  int closes = 0;
  std::map<std::string, whois::Result> whois;
  base::Signal tlsReady;  // ListenTLS waits for it
  base::Error tlsErr;
  std::string certName;
  // When set, ListenTLS serves loopback TLS with it (its address in
  // tlsAddr); otherwise a listener that accepts nothing.
  std::optional<TestCertificate> tlsCert;
  std::string tlsAddr;

  newServerFunc factory();

  // Waits until a watch is registered; false after 5 s.
  bool waitWatch(int atLeast) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return watches >= atLeast && cb; });
  }
  // Delivers one report on the test's thread.
  void report(const nodeServerStatus& st) {
    std::function<void(const nodeServerStatus&)> f;
    {
      std::lock_guard lock(mu);
      f = cb;
    }
    if (f) f(st);
  }
};

class FakeNodeServer final : public nodeServer {
 public:
  explicit FakeNodeServer(std::shared_ptr<FakeNodeShared> sh) : sh_(std::move(sh)) {}
  base::Error Close() override {
    std::lock_guard lock(sh_->mu);
    sh_->closes++;
    return sh_->closeErr;
  }
  base::Result<std::string> FetchCert(const base::Context&) override {
    std::lock_guard lock(sh_->mu);
    return sh_->certName;
  }
  base::Result<std::unique_ptr<server::lifecycle::NetListener>> ListenTLS(const base::Context& ctx, std::string_view,
                                                                          std::string_view) override;
  base::Error Logout(const base::Context&) override {
    std::lock_guard lock(sh_->mu);
    return sh_->logoutErr;
  }
  base::Error SetHostname(const base::Context&, std::string_view) override {
    std::lock_guard lock(sh_->mu);
    return sh_->renameErr;
  }
  base::Error Start() override {
    std::lock_guard lock(sh_->mu);
    return sh_->startErr;
  }
  base::Error StartLoginInteractive(const base::Context&) override {
    std::lock_guard lock(sh_->mu);
    sh_->loginCalls++;
    if (sh_->loginErrs.empty()) return {};
    base::Error err = sh_->loginErrs.front();
    sh_->loginErrs.pop_front();
    return err;
  }
  base::Error WatchStatus(const base::Context& ctx, const std::function<void(const nodeServerStatus&)>& cb) override {
    {
      std::lock_guard lock(sh_->mu);
      sh_->cb = cb;
      sh_->watches++;
    }
    sh_->cv.notify_all();
    ctx.Done().Wait();
    return ctx.Err();
  }
  base::Result<whois::Result> WhoIs(const base::Context& ctx, std::string_view address) override {
    if (address == "100.64.0.99:1") {  // hangs until its context ends
      ctx.Done().Wait();
      return base::Unexpected(ctx.Err());
    }
    std::lock_guard lock(sh_->mu);
    auto it = sh_->whois.find(std::string(address));
    if (it == sh_->whois.end()) return base::Unexpected(base::New("no such peer"));
    return it->second;
  }

 private:
  std::shared_ptr<FakeNodeShared> sh_;
};

// A listener that accepts nothing until closed.
class idleNetListener final : public server::lifecycle::NetListener {
 public:
  base::Result<base::Fd> Accept(const base::Context& ctx) override {
    base::WaitAny({ctx, closed_});
    return base::Unexpected(base::New("use of closed network connection"));
  }
  base::Error Close() override {
    closed_.Close();
    closes++;
    return {};
  }
  std::string Addr() const override { return "100.64.0.1:443"; }
  std::atomic<int> closes{0};

 private:
  base::Signal closed_;
};

inline base::Result<std::unique_ptr<server::lifecycle::NetListener>> FakeNodeServer::ListenTLS(
    const base::Context& ctx, std::string_view, std::string_view) {
  if (base::WaitAny({ctx, sh_->tlsReady}) == 0) return base::Unexpected(ctx.Err());
  std::lock_guard lock(sh_->mu);
  if (sh_->tlsErr) return base::Unexpected(sh_->tlsErr);
  if (sh_->tlsCert) {
    auto ln = ListenLoopbackTLS(*sh_->tlsCert);
    if (ln) sh_->tlsAddr = (*ln)->Addr();
    return ln;
  }
  return std::make_unique<idleNetListener>();
}

inline newServerFunc FakeNodeShared::factory() {
  return [this](nodeServerConfig cfg) -> std::unique_ptr<nodeServer> {
    {
      std::lock_guard lock(mu);
      keys.push_back(cfg.authKey.Take());
      hostnames.push_back(cfg.hostname);
      cb = nullptr;
    }
    // The shared state outlives the servers: tests keep it.
    return std::make_unique<FakeNodeServer>(std::shared_ptr<FakeNodeShared>(std::shared_ptr<void>(), this));
  };
}

}  // namespace internal::tailscale::testing
