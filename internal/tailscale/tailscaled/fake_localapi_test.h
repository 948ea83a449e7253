// A scripted local API of the host's Tailscale daemon, served over HTTP on a
// Unix socket, for the tests of the listeners that ask it.
#pragma once

#include <atomic>
#include <chrono>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/httpserver/httpserver.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::tailscale::tailscaled::testing {

// One scripted reply. The delay passes before the header is written, so a test can outlast its
// caller's timeout.
struct FakeAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// The constructor binds the socket before it starts the serving thread, so clients can connect as
// soon as it returns. Answers may be changed while the server runs.
class FakeLocalAPI {
 public:
  explicit FakeLocalAPI(std::string path) : path_(std::move(path)) {
    auto ln = unixsocket::Listen(path_, 0600);
    if (!ln) throw std::runtime_error(ln.error().message());
    auto adapter = std::make_shared<listenerAdapter>(std::move(*ln));
    server_ = std::make_unique<httpserver::Server>(
        httpserver::Config{.Handler = [this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
          serve(w, r);
        }});
    // The lambda holds its own reference to the adapter, which therefore lives at least as long as
    // Serve uses it.
    done_ = std::thread([this, adapter] { (void)server_->Serve(adapter); });
  }
  ~FakeLocalAPI() {
    (void)server_->Close();
    // Close does not wait for a handler still running, which reads this.
    (void)server_->Shutdown(base::Background());
    // Close has made Serve return by now; destroying a thread that was not joined would end the
    // process.
    done_.join();
  }

  const std::string& Path() const { return path_; }

  void SetStatus(FakeAnswer a) {
    std::lock_guard lock(mu_);
    status_ = std::move(a);
  }
  // The answer to a who-is of the address (as sent, port included or not);
  // unknown addresses get 404.
  void SetWhoIs(std::string addr, FakeAnswer a) {
    std::lock_guard lock(mu_);
    whois_[std::move(addr)] = std::move(a);
  }
  int StatusCalls() const { return status_calls_; }
  int WhoIsCalls() const { return whois_calls_; }

 private:
  // Gives the Unix socket listener the interface that httpserver::Server accepts from, and owns
  // it.
  struct listenerAdapter final : httpserver::Listener {
    explicit listenerAdapter(std::unique_ptr<unixsocket::Listener> l) : ln(std::move(l)) {}
    base::Result<base::Fd> Accept(const base::Context& ctx) override { return ln->Accept(ctx); }
    base::Error Close() override { return ln->Close(); }
    std::unique_ptr<unixsocket::Listener> ln;
  };

  // "%3A" becomes ":". A % with fewer than two characters behind it is kept as it is; two that are
  // not hex make stoi throw.
  static std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  // "1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1".
  static std::string hostOf(const std::string& addr) {
    if (addr.starts_with('[')) return addr.substr(1, addr.find(']') - 1);
    // A bare "::1" has two colons and is returned whole.
    if (std::count(addr.begin(), addr.end(), ':') == 1) return addr.substr(0, addr.find(':'));
    return addr;
  }

  void serve(httpserver::ResponseWriter& w, const httpserver::Request& r) {
    FakeAnswer a{.status = 404, .body = "no match"};
    if (r.Target == "/localapi/v0/status?peers=false") {
      status_calls_++;
      std::lock_guard lock(mu_);
      a = status_;
    } else if (r.Target.starts_with("/localapi/v0/whois?proto=tcp&addr=")) {
      whois_calls_++;
      // 34 is the length of the prefix matched above.
      std::string addr = unescape(std::string_view(r.Target).substr(34));
      std::lock_guard lock(mu_);
      auto it = whois_.find(addr);
      if (it == whois_.end()) it = whois_.find(hostOf(addr));
      if (it != whois_.end()) a = it->second;
    }
    // The answer was copied and mu_ released before this sleep, so a slow reply blocks neither the
    // setters nor another handler on the lock.
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  std::string path_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread done_;
  // Guards status_ and whois_, which tests change while handlers read them. The counters are
  // atomic, so they can be read without it.
  std::mutex mu_;
  FakeAnswer status_;
  std::map<std::string, FakeAnswer> whois_;
  std::atomic<int> status_calls_{0};
  std::atomic<int> whois_calls_{0};
};

}  // namespace internal::tailscale::tailscaled::testing
