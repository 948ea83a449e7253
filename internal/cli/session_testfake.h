// A scripted server for the tests of the workspace commands: per method a
// list of replies used in turn (the last one repeats), and event frames sent
// right after a method's reply. Every request is recorded.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <thread>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/apitest/apitest.h"
#include "internal/cli/clitest/clitest.h"
#include "sdk/apitypes/control.h"

namespace internal::cli {

class sequenceFake {
 public:
  // replies: "" for an empty result, a leading '!' for an error object.
  sequenceFake(std::map<std::string, std::vector<std::string>> replies,
               std::map<std::string, std::vector<std::string>> eventsAfter = {})
      : replies_(std::move(replies)), events_(std::move(eventsAfter)) {
    srv_.OnControl([this](apitest::Peer& p) { serve(p); });
  }
  ~sequenceFake() = default;

  const std::string& SocketPath() const { return srv_.SocketPath(); }
  std::vector<clitest::Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int LastClientClose() const {
    std::lock_guard lock(mu_);
    return lastClose_;
  }
  // Answers the first request of method held only once a request of
  // method until has come, and after answering that one: a client that
  // waits for the one answer before it sends the other request never gets
  // it.
  void HoldUntil(std::string held, std::string until) {
    std::lock_guard lock(mu_);
    held_ = std::move(held);
    until_ = std::move(until);
  }
  // Writes the welcome only once a request of method has come, and names
  // API revision revision in it: a client that waits for the welcome
  // before it sends that request never gets it.
  void WelcomeAfter(std::string method, int revision = 31) {
    std::lock_guard lock(mu_);
    welcomeAfter_ = std::move(method);
    revision_ = revision;
  }

 private:
  // What serving goes on with after an answer.
  enum class next { goOn, stop, end };

  void serve(apitest::Peer& p) {
    if (!p.Read()) return;
    std::string welcomeAfter;
    int revision = 31;
    {
      std::lock_guard lock(mu_);
      welcomeAfter = welcomeAfter_;
      revision = revision_;
    }
    // The messages read before the welcome, served once it is out.
    std::deque<std::string> early;
    while (!welcomeAfter.empty()) {
      auto m = p.Read();
      if (!m) return;
      early.push_back(m->data);
      sdk::apitypes::StreamRequest req;
      if (!base::json::Unmarshal(m->data, req) && req.Method == welcomeAfter) break;
    }
    if (p.WriteText(apitest::WelcomeJSON(1 << 20, revision))) return;
    std::optional<sdk::apitypes::StreamRequest> waiting;
    bool awaitedCame = false;
    for (;;) {
      std::optional<std::string> data;
      if (!early.empty()) {
        data = std::move(early.front());
        early.pop_front();
      } else if (auto m = p.Read()) {
        data = std::move(m->data);
      }
      if (!data) break;
      sdk::apitypes::StreamRequest req;
      if (base::json::Unmarshal(*data, req)) continue;
      bool hold = false, release = false;
      {
        std::lock_guard lock(mu_);
        calls_.push_back({req.Method, req.Payload.text});
        if (!held_.empty() && req.Method == held_ && !awaitedCame && !waiting) hold = true;
        if (!held_.empty() && req.Method == until_) {
          awaitedCame = true;
          release = waiting.has_value();
        }
      }
      if (hold) {
        waiting = std::move(req);
        continue;
      }
      next n = answer(p, req);
      if (n == next::goOn && release) {
        n = answer(p, *waiting);
        waiting.reset();
      }
      if (n == next::stop) break;
      if (n == next::end) return;
    }
    std::lock_guard lock(mu_);
    lastClose_ = p.ClientCloseStatus();
  }

  next answer(apitest::Peer& p, const sdk::apitypes::StreamRequest& req) {
    std::string body;
    bool found = false;
    std::vector<std::string> after;
    {
      std::lock_guard lock(mu_);
      if (auto it = replies_.find(req.Method); it != replies_.end() && !it->second.empty()) {
        found = true;
        body = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
      if (auto it = events_.find(req.Method); it != events_.end()) after = it->second;
    }
    const std::string id = base::Quote(req.ID);
    std::string out;
    if (!found) {
      out = fmt::format(R"({{"type":"response","id":{},"error":{{"code":"method_not_found","message":"no method {}","status":404}}}})",
                        id, req.Method);
    } else if (!body.empty() && body[0] == '!') {
      out = fmt::format(R"({{"type":"response","id":{},"error":{}}})", id, body.substr(1));
    } else if (body.empty()) {
      out = fmt::format(R"({{"type":"response","id":{}}})", id);
    } else {
      out = fmt::format(R"({{"type":"response","id":{},"payload":{}}})", id, body);
    }
    if (p.WriteText(out)) return next::stop;
    for (const std::string& f : after) {
      if (f == "drop") {
        p.Drop();
        return next::end;
      }
      if (f.starts_with("close ")) {
        (void)p.Close(1001, f.substr(6));
        return next::end;
      }
      if (p.WriteText(f)) break;
    }
    return next::goOn;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> replies_;
  std::map<std::string, std::vector<std::string>> events_;
  std::vector<clitest::Call> calls_;
  int lastClose_ = -1;
  std::string held_, until_;
  std::string welcomeAfter_;
  int revision_ = 31;
  apitest::Server srv_;  // last: its handler threads end before the rest goes
};

// Short fixed IDs for tables.
inline std::string sessionTestID(std::string_view kind, int n) {
  return fmt::format("{}:00000000-0000-4000-8000-{:012d}", kind, n);
}

}  // namespace internal::cli

namespace internal::cli {

// The close status of the run's connection, once the fake has seen it end.
template <class F>
int sessionTestCloseOf(const F& fake) {
  for (int i = 0; i < 300 && fake.LastClientClose() == -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fake.LastClientClose();
}

}  // namespace internal::cli
