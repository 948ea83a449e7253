// Fakes for the node's tests: a relay library whose server ends live in the
// process and hand out socket-pair connections tagged with device keys, a
// relay list under the test's control, and a log.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/task.h"
#include "internal/pairing/tunnel/node.h"

namespace internal::pairing::tunnel {

struct nodeTestAccess {
  static void check(Node& n, const base::Context& ctx) { n.check(ctx); }
  static std::chrono::nanoseconds jitter(Node& n, std::chrono::nanoseconds d) { return n.jitter(d); }
  // Changes the address's relays as a check's plan would.
  static void setRelays(Node& n, std::vector<int> relays) {
    nodeState st;
    {
      std::lock_guard lock(n.mu_);
      st = n.state_;
    }
    st.Relays = std::move(relays);
    n.setState(st);
  }
};

namespace fake {

template <class F>
bool waitFor(F&& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The device's side of a fake tunnel connection. Dropping it ends the
// tunnel's side the way the bridge does: both directions, then End.
struct DeviceSide {
  base::Fd fd;
  std::shared_ptr<relay::ConnEnd> end;
  DeviceSide() = default;
  DeviceSide(DeviceSide&&) = default;
  DeviceSide& operator=(DeviceSide&&) = default;
  ~DeviceSide() {
    if (end) {
      ::shutdown(fd.get(), SHUT_RDWR);
      end->End();
    }
  }
  // The next line, or "" at the end of the stream or after limit.
  std::string readLine(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const {
    std::string line;
    timeval tv{long(limit.count() / 1000), long(limit.count() % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    while (::read(fd.get(), &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }
  // True when the stream ends (or fails) within limit.
  bool endsWithin(std::chrono::milliseconds limit) const {
    timeval tv{long(limit.count() / 1000), long(limit.count() % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) continue;
      if (n == 0) return true;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
};

class Library;

class Server final : public relayServer {
 public:
  Server(Library* lib, relay::ServerConfig cfg) : lib_(lib), cfg(std::move(cfg)) {}
  base::Error Start(const base::Context& ctx) override;
  void Close() override {
    std::vector<std::shared_ptr<relay::ConnEnd>> ends;
    {
      std::lock_guard lock(mu);
      closed = true;
      for (auto& [k, e] : conns) ends.push_back(e);
      conns.clear();
    }
    for (auto& e : ends) e->Shutdown();
  }
  bool DisconnectDevice(const key::NodePublic& device) override {
    std::vector<std::shared_ptr<relay::ConnEnd>> ends;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->first == device.Raw32()) {
          ends.push_back(it->second);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : ends) e->Shutdown();
    return !ends.empty();
  }

  Library* lib_;
  relay::ServerConfig cfg;
  std::mutex mu;
  bool started = false, closed = false;
  std::multimap<key::Bytes32, std::shared_ptr<relay::ConnEnd>> conns;
};

class Library final : public relayLibrary {
 public:
  std::shared_ptr<relayServer> NewServer(relay::ServerConfig cfg) override {
    auto s = std::make_shared<Server>(this, std::move(cfg));
    std::lock_guard lock(mu);
    servers.push_back(s);
    return s;
  }
  base::Error Probe(const base::Context&, const relay::Region& region, std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(mu);
    ++probes;
    probeTimeout = timeout;
    auto it = probeFail.find(region.RegionID);
    return it == probeFail.end() ? base::Error() : it->second;
  }
  base::Result<int> Nearest(const base::Context&, const std::vector<relay::Region>& regions,
                            std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    measured.emplace_back();
    for (auto& r : regions) measured.back().push_back(r.RegionID);
    if (nearestErr) return base::Unexpected(nearestErr);
    for (int id : prefer) {
      for (auto& r : regions) {
        if (r.RegionID == id) return id;
      }
    }
    return regions.front().RegionID;
  }

  // The running server end at relay id, or nullptr.
  std::shared_ptr<Server> running(int id) {
    std::lock_guard lock(mu);
    for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
      std::lock_guard sl((*it)->mu);
      if ((*it)->cfg.Region.RegionID == id && (*it)->started && !(*it)->closed) return *it;
    }
    return nullptr;
  }
  int startedAt(int id) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& s : servers) {
      std::lock_guard sl(s->mu);
      if (s->cfg.Region.RegionID == id && s->started) ++n;
    }
    return n;
  }

  // A device connecting through relay id to port; skipAdmission names no
  // key (a connection the server end cannot name). Fails when the relay has
  // no server end or the admission test refuses.
  base::Result<DeviceSide> dial(int id, uint16_t port, const key::NodePublic& device, bool unnamed = false,
                                int sendBuffer = 0) {
    auto s = running(id);
    if (!s) return base::Unexpected(base::New("no server end at this relay"));
    if (!unnamed && !s->cfg.AllowDevice(device)) return base::Unexpected(base::New("refused"));
    relay::Handler h = s->cfg.HandlerFor(port);
    if (!h) return base::Unexpected(base::New("no handler"));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Unexpected(base::New("socketpair"));
    if (sendBuffer > 0) ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    DeviceSide d;
    d.fd = base::Fd(sv[1]);
    d.end = std::make_shared<relay::ConnEnd>(sv[1]);
    {
      std::lock_guard lock(s->mu);
      s->conns.emplace(device.Raw32(), d.end);
    }
    relay::Conn c{base::Fd(sv[0]), unnamed ? key::NodePublic() : device, port, d.end};
    ++handlersRunning;  // before the task starts: the test waits for none
    base::Go("fake-handler", [h, c = std::move(c), this]() mutable {
      h(std::move(c));
      --handlersRunning;
    });
    return d;
  }

  std::mutex mu;
  std::vector<std::shared_ptr<Server>> servers;
  std::map<int, base::Error> startFail;
  std::map<int, base::Error> probeFail;
  int probes = 0;
  std::chrono::nanoseconds probeTimeout{0};
  std::vector<int> prefer;
  base::Error nearestErr;
  std::vector<std::vector<int>> measured;
  std::atomic<int> handlersRunning{0};
};

inline base::Error Server::Start(const base::Context&) {
  {
    std::lock_guard lock(lib_->mu);
    auto it = lib_->startFail.find(cfg.Region.RegionID);
    if (it != lib_->startFail.end()) return it->second;
  }
  std::lock_guard lock(mu);
  started = true;
  return {};
}

class List final : public RelayList {
 public:
  base::Result<relaylist::Result> Get(const base::Context&) override {
    std::lock_guard lock(mu);
    ++gets;
    if (getErr) return base::Unexpected(getErr);
    return relaylist::Result{list, {}, {}};
  }
  base::Result<relaylist::Result> Refresh(const base::Context&) override {
    std::lock_guard lock(mu);
    ++refreshes;
    if (refreshErr) return base::Unexpected(refreshErr);
    return relaylist::Result{refreshed ? *refreshed : list, {}, {}};
  }
  void set(std::vector<relaylist::Relay> relays) {
    std::lock_guard lock(mu);
    list.Relays = std::move(relays);
  }
  int getCount() {
    std::lock_guard lock(mu);
    return gets;
  }
  int refreshCount() {
    std::lock_guard lock(mu);
    return refreshes;
  }

  std::mutex mu;
  relaylist::List list;
  std::optional<relaylist::List> refreshed;
  base::Error getErr, refreshErr;
  int gets = 0, refreshes = 0;
};

class Log {
 public:
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  int count(std::string_view part) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

inline relaylist::Relay relayOf(int id, relaylist::State st = relaylist::State::kActive,
                                std::string host = "") {
  relaylist::Relay r;
  r.ID = id;
  r.Name = "relay " + std::to_string(id);
  r.Host = host.empty() ? "r" + std::to_string(id) + ".example" : host;
  r.State = st;
  return r;
}

}  // namespace fake
}  // namespace internal::pairing::tunnel
