// What the saver's unit tests share: a creator whose blocks write a counter
// into "state" at every snapshot, a server that offers it, the store's open
// options, and a wait for a condition.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/persist/persist.h"
#include "internal/server/core/server_fixture.h"

namespace internal::persist::saverfixture {

inline std::shared_ptr<::internal::session::sessiontest::FakeCreator> counterCreator(
    std::shared_ptr<std::atomic<int>> counter) {
  ::internal::session::sessiontest::FakeBlockConfig bc;
  bc.record = false;
  bc.snapshot = [counter](const base::Context&, ::sdk::fsx::CreateFS& files) -> base::Error {
    auto f = files.Create("state");
    if (!f) return f.error();
    if (auto n = (*f)->Write(std::to_string(++*counter)); !n) return n.error();
    return (*f)->Close();
  };
  return std::make_shared<::internal::session::sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc);
}

inline server::Config rigConfig(const std::shared_ptr<::internal::session::sessiontest::FakeCreator>& c) {
  server::Config cfg;
  cfg.Creators = {{"test.fake", c}};
  return cfg;
}

inline snapshot::Options openOptions() {
  snapshot::Options o;
  o.HostID = "host-a";
  o.Build = "1.2.3";
  return o;
}

inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace internal::persist::saverfixture
