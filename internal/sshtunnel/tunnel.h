// A supervised ssh forward from a local Unix socket to a socket on another
// host.
//
// Open starts `ssh -N -T ... -L <local>:<remote> <destination>`, waits until
// the local end accepts connections and hands back the tunnel. From then on
// it starts ssh again with growing delays whenever ssh exits, kills an ssh
// whose host went silent, and reports its state, its state changes, its
// last classified failure, refused forwards and what ssh printed.
//
//   JOV_ASSIGN_OR_RETURN(auto t, sshtunnel::Tunnel::Open(ctx, {.Destination = "ann@box",
//                                                               .RemoteSocket = "/run/user/1000/jov/server.sock"}));
//   JOV_ASSIGN_OR_RETURN(base::Fd conn, t->Dial(ctx));
//
// The local end is a socket in RuntimeDir (or the runtime root's "ssh"
// directory) whose name follows from the destination and the remote socket,
// so LocalAddr knows it before anything opens. Two tunnels of one spec cannot
// run at once: the second Open fails with kind in use.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/log.h"
#include "base/sync/chan.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "base/time.h"
#include "internal/sshtunnel/command.h"
#include "internal/sshtunnel/errors.h"

namespace internal::sshtunnel {

enum State : int {
  StateStarting = 0,
  StateReady = 1,
  StateReconnecting = 2,
  StateClosed = 3,
};
// "starting", "ready", "reconnecting", "closed", or "State(N)".
std::string String(State s);

// One state change of a tunnel.
struct Event {
  sshtunnel::State State = StateStarting;
  base::Error Err;
  base::Time Time;
};

class Tunnel;
struct Spec;
void setHostCheck(Spec& s, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout);
void setClock(Spec& s, base::Clock* clock);

// What one tunnel forwards, and how. A duration of 0 or less takes its
// default.
struct Spec {
  std::string Destination;
  std::string RemoteSocket;  // absolute path on the remote host
  std::string RuntimeDir;    // where the local end goes, made 0700 when missing; empty: the runtime root's "ssh" dir
  sshtunnel::Prompt Prompt;
  std::vector<std::string> Options;  // "Keyword=value" each
  std::string SSHPath;               // empty: found on PATH
  base::Logger Logger;
  std::chrono::nanoseconds ReadyTimeout{};  // 30s
  std::function<std::shared_ptr<LoginWatcher>()> WatchLogin;
  std::chrono::nanoseconds MinRetryDelay{};  // 1s
  std::chrono::nanoseconds MaxRetryDelay{};  // 30s, never below MinRetryDelay

  // The path of the local end Open will use; the checks' error for a spec
  // that cannot open. Creates nothing.
  base::Result<std::string> LocalAddr() const;

  // Set only inside this package (and its tests): callers get the defaults.
  class internals {
    std::chrono::nanoseconds hostCheckInterval{};  // 15s
    std::chrono::nanoseconds hostCheckTimeout{};   // 75s
    base::Clock* clock = nullptr;                  // the back-off and the host watch
    friend class Tunnel;
    friend struct normalizedSpec;
    friend void setHostCheck(Spec&, std::chrono::nanoseconds, std::chrono::nanoseconds);
    friend void setClock(Spec&, base::Clock*);
  };
  internals internal_{};
};

// The longest path a Unix socket address holds.
inline constexpr size_t kMaxSocketPath = 107;

// connectUnix opens a connection to the Unix socket at path, giving up
// after limit.
base::Result<base::Fd> connectUnix(const std::string& path, std::chrono::nanoseconds limit);

// The words after the ssh program for one start of a tunnel whose local
// end is local.
std::vector<std::string> tunnelWords(const Spec& s, const std::string& local, bool batch);

struct tunnelCore;

class Tunnel {
 public:
  // The context bounds only the first start.
  static base::Result<std::unique_ptr<Tunnel>> Open(const base::Context& ctx, Spec spec);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The local end: network "unix" and its path.
  sshtunnel::Addr Addr() const;
  // A new connection through the tunnel to the remote socket.
  base::Result<base::Fd> Dial(const base::Context& ctx) const;
  sshtunnel::State State() const;
  // State changes; the oldest is dropped when 32 wait unread. Closed after
  // the closed event.
  base::Chan<Event> Events() const;
  // When the tunnel last became ready; zero while it is not ready.
  base::Time ReadyTime() const;
  // The last classified failure; never cleared.
  base::Error LastError() const;
  // Why the last ssh that had been ready ended (its exit and what it
  // printed); nil until one did. Later failed restarts leave it alone.
  base::Error LastLoss() const;
  // Receives a value when the host refused a forwarded connection; at most
  // one waits.
  base::Chan<bool> ForwardFailed() const;
  // The last 64 lines any of the tunnel's ssh processes printed.
  std::vector<std::string> Stderr() const;
  // Stops supervising and ssh; later calls do nothing.
  base::Error Close();

  // For tests: the current ssh process, the host checks that answered, and
  // a state change as the supervisor makes them.
  pid_t pid() const;
  int64_t hostChecks() const;
  void setState(sshtunnel::State s, base::Error err);

 private:
  explicit Tunnel(std::shared_ptr<tunnelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<tunnelCore> core_;
};

}  // namespace internal::sshtunnel
