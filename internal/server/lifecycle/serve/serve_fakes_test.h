// Fakes shared by the run loop and controller tests of this folder.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync/signal.h"
#include "internal/server/identity/identity.h"
#include "internal/server/lifecycle/claim.h"
#include "internal/server/lifecycle/unixlisten.h"
#include "internal/server/lifecycle/serve/run.h"
#include "internal/server/lifecycle/serve/tailscale.h"

namespace internal::server::lifecycle::servefakes {

// A shared, ordered record of what the fakes were asked to do.
class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& s) const {
    for (const auto& l : Lines()) {
      if (l == s) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Sessions final : public ActivitySource {
 public:
  std::pair<int, base::SignalView> Activity() const override {
    std::lock_guard lock(mu_);
    return {count_, changed_};
  }
  void Set(int n) {
    std::lock_guard lock(mu_);
    count_ = n;
    base::Signal old = changed_;
    changed_ = base::Signal();
    old.Close();
  }

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  base::Signal changed_;
};

// Answers every request with 200 and its path.
inline httpserver::Handler EchoHandler() {
  return [](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    w.WriteHeader(200);
    (void)w.Write("ok " + r.Path);
  };
}

class Server final : public ServerObject {
 public:
  explicit Server(Journal* j) : journal_(j), sessions_(std::make_shared<servefakes::Sessions>()) {}
  void SetRuntimeInfo(RuntimeFacts f) override {
    std::lock_guard lock(mu_);
    if (f.InstanceID.empty()) f.InstanceID = "instance-1";
    facts_ = std::move(f);
  }
  RuntimeFacts RuntimeInfo() const override {
    std::lock_guard lock(mu_);
    return facts_;
  }
  std::shared_ptr<const ActivitySource> Sessions() override { return sessions_; }
  void SetStopController(StopControllerFunc s) override {
    std::lock_guard lock(mu_);
    stop_ = std::move(s);
  }
  void SetTailscaleController(std::shared_ptr<tailnetController> c) override {
    std::lock_guard lock(mu_);
    tailscale_ = std::move(c);
  }
  void SetPairingController(std::shared_ptr<PairingController> c) override {
    std::lock_guard lock(mu_);
    pairing_ = std::move(c);
  }
  void MarkReady() override {
    journal_->Add("mark ready");
    ready_.Close();
  }
  base::Error Close() override {
    journal_->Add("server close");
    return closeErr;
  }
  base::Result<httpserver::Handler> Transport(const TransportSettings& s) override {
    std::lock_guard lock(mu_);
    settings_ = s;
    return EchoHandler();
  }

  StopControllerFunc stopController() {
    std::lock_guard lock(mu_);
    return stop_;
  }
  TransportSettings settings() {
    std::lock_guard lock(mu_);
    return settings_;
  }
  std::shared_ptr<tailnetController> tailscale() {
    std::lock_guard lock(mu_);
    return tailscale_;
  }

  base::Error closeErr;
  base::Signal ready_;
  std::shared_ptr<servefakes::Sessions> sessions() { return sessions_; }

 private:
  Journal* journal_;
  mutable std::mutex mu_;
  RuntimeFacts facts_;
  std::shared_ptr<servefakes::Sessions> sessions_;
  StopControllerFunc stop_;
  std::shared_ptr<tailnetController> tailscale_;
  std::shared_ptr<PairingController> pairing_;
  TransportSettings settings_;
};

// A Unix-socket NetListener in dir, for listeners that bind nothing real.
inline std::unique_ptr<NetListener> ListenIn(const std::string& path) {
  auto ep = ParseListenEndpoint(path);
  auto l = ListenUnix(base::Background(), 0600, *ep);
  return l ? std::move(*l) : nullptr;
}

// An extra listener: binds a Unix socket at path, or fails or cancels.
class Extra final : public Listener {
 public:
  Extra(std::string path, Journal* j) : path_(std::move(path)), journal_(j) {}
  base::Context Accept(const base::Context& c, const base::Fd&) override { return c; }
  sdk::apitypes::ServerListenerAdmission Admission() const override {
    return sdk::apitypes::ServerListenerAdmissionAnonymous;
  }
  ::internal::server::lifecycle::Endpoint Endpoint() const override { return *ParseListenEndpoint(path_); }
  base::Result<identity::Principal> Identify(const Request& r) const override {
    return identity::Principal{.Transport = "tcp", .RemoteAddr = r.RemoteAddr, .Display = "anonymous", .Path = {},
                               .Identity = identity::Anonymous{}};
  }
  base::Result<std::unique_ptr<NetListener>> Listen(const base::Context& ctx, const base::Logger&) override {
    journal_->Add("listen " + path_);
    if (onListen) {
      if (base::Error err = onListen(ctx)) return base::Unexpected(err);
    }
    auto l = ListenIn(path_);
    net = l.get();
    return l;
  }
  sdk::apitypes::PrincipalTransport Transport() const override { return sdk::apitypes::PrincipalTransportTCP; }

  std::function<base::Error(const base::Context&)> onListen;
  std::atomic<NetListener*> net{nullptr};

 private:
  std::string path_;
  Journal* journal_;
};

// Sends a GET over the Unix socket at path and gives the first line back.
inline std::string GetOver(const std::string& path, const std::string& target = "/x") {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: jov\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace internal::server::lifecycle::servefakes
