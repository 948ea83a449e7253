// Many ssh runs to one destination riding on a few logged-in master
// connections (OpenSSH's ControlMaster).
//
// A Share holds up to 16 slots, each a control socket path. A run takes a
// lease before it starts ssh and adds the lease's options to ssh's words:
// the first user of a slot makes ssh start the master ("ControlMaster=auto"),
// later users wait until the master answers and then multiplex over it. A
// host that refuses more sessions on one master lowers the slot's limit, so
// later runs fill the next slot.
//
//   auto share = sshtunnel::NewShare({.Destination = "ann@box", .Dir = dir, .Name = "m"});
//   Command c{.Destination = "ann@box", .Args = {...}, .Share = *share};
//   ...
//   (*share)->Close();  // stops the masters, removes the sockets
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"

namespace internal::sshtunnel {

inline constexpr int kShareSlots = 16;

struct ShareConfig {
  std::string Destination;
  std::string SSHPath;               // empty: found on PATH
  std::vector<std::string> Options;  // the commands' "Keyword=value" options
  std::string Dir;                   // made 0700 when missing
  std::string Name;                  // slot i's control path is Dir/Name.i
  std::chrono::nanoseconds IdleTimeout{};  // how long a master outlives its last session
  base::Logger Logger;
  int Limit = 10;  // sessions one master may carry at first
};

class Share;

struct shareSlot {
  std::string path;
  int users = 0;
  int limit = 0;
  std::optional<base::Signal> starting;  // while the master comes up
  bool probing = false;
};

// A run's hold on one slot. Every operation accepts a null lease.
struct shareLease {
  std::shared_ptr<Share> share;
  shareSlot* slot = nullptr;
  std::optional<base::Signal> starting;  // the slot's signal when this lease made it
  std::once_flag gone;                   // release and a refusal take the lease off once
  std::atomic<bool> login{false};        // this run's ssh logs in itself
};

class Share : public std::enable_shared_from_this<Share> {
 public:
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Whether a run could join a master that is already up.
  bool Joinable() const;
  // Stops every master and removes the control sockets; later calls do
  // nothing.
  base::Error Close();

  // A lease; none (nullptr) when the share is closed or full, or its paths
  // would not fit a socket address; the context's error when it ends while
  // a master comes up.
  base::Result<std::shared_ptr<shareLease>> join(const base::Context& ctx);

  // For tests.
  int limit() const;
  std::vector<std::pair<int, int>> slotUsers() const;  // {users, limit} per slot
  std::string controlPath(int i) const;

 private:
  friend base::Result<std::shared_ptr<Share>> NewShare(ShareConfig config);
  friend void observe(shareLease* l, std::string_view line);
  friend void answered(shareLease* l);
  friend void release(shareLease* l);
  friend std::vector<std::string> options(const shareLease* l);
  explicit Share(ShareConfig c) : c_(std::move(c)), limit_(c_.Limit > 0 ? c_.Limit : 1) {}
  base::Error awaitMaster(const base::Context& ctx, shareSlot* slot, const base::Signal& signal);
  void stopMaster(const std::string& ssh, const std::string& path);
  // Closes and clears the slot's starting signal when it is l's; under mu_.
  static void endStarting(shareLease* l);

  const ShareConfig c_;
  mutable std::mutex mu_;
  int limit_;
  std::vector<std::unique_ptr<shareSlot>> slots_;
  bool closed_ = false;
};

base::Result<std::shared_ptr<Share>> NewShare(ShareConfig config);

// The six ssh words of a lease; none for a null lease.
std::vector<std::string> options(const shareLease* l);
// One line the lease's ssh printed: a refused session makes the slot full.
void observe(shareLease* l, std::string_view line);
// The remote side sent its first data: the master is up.
void answered(shareLease* l);
// The run is over; once per lease.
void release(shareLease* l);
// Whether the lease's ssh logs in itself (true for a null lease).
bool loggedIn(const shareLease* l);

// Whether the control socket at path accepts a connection.
bool masterAnswers(const std::string& path);
// "ControlPath=" and path in double quotes, every "%" doubled.
std::string controlPathOption(std::string_view path);
// "ControlPersist=" and whole seconds, at least 1.
std::string controlPersistOption(std::chrono::nanoseconds idle);

}  // namespace internal::sshtunnel
