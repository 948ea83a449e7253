// The terminal block's side of port discovery: registration with the
// process-wide port watcher, the ports reply cut to one message, and the
// decision whether a ports_changed event is worth sending.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "blocks/terminal/command.h"
#include "blocks/terminal/internal/dataspool/dataspool.h"
#include "blocks/terminal/internal/portwatch/portwatch.h"
#include "blocks/terminal/records.h"

namespace internal::pty {
class Primary;
}

namespace blocks::terminal {

namespace portwatch = ::blocks::terminal::internal::portwatch;
namespace portscan = ::blocks::terminal::internal::portscan;

// The watcher every terminal of the process shares; never destroyed.
portwatch::Watcher& sharedPortWatcher();
// For tests: blocks started from now on use w instead (none: the shared one).
void setPortWatcherForTest(portwatch::Watcher* w);

// Whether pid runs the system login program, whose sockets the server's
// user may not read without that making a reply partial.
base::Result<bool> childIsLogin(int pid);

// Where whole copies of truncated replies are kept.
class portsSpool {
 public:
  virtual ~portsSpool() = default;
  virtual base::Result<internal::dataspool::Blob> PutBytes(std::string_view kind, std::string_view bytes) = 0;
  virtual base::Result<internal::dataspool::Chunk> ReadChunk(uint64_t id, int64_t offset, int64_t length) = 0;
};

struct replyOptions {
  int childPID = 0;
  bool ttyUnknown = false;
  portsSpool* store = nullptr;
  int64_t budget = 49152;
};

// The JSON length of the largest reply without ports: the fixed cost of
// every reply when fitting it to its budget.
size_t emptyReplyOverhead();

struct sizedPort {
  ListeningPort port;
  size_t size = 0;
};
sizedPort newSizedPort(const portwatch::Listener& l);

struct describedProcess {
  std::optional<ProcessInfo> info;
  size_t size = 0;
  portwatch::WallTime at{};
};

// Fits ports (in order) and their processes to budget bytes of JSON.
PortsResp fit(std::string status, const std::vector<const sizedPort*>& ports,
              const std::map<int, describedProcess>& processes, int64_t budget);

PortsResp unsupportedPorts();

class blockPorts {
 public:
  using DescribeFn = std::function<std::optional<ProcessInfo>(int pid)>;
  using IsLoginFn = std::function<base::Result<bool>(int pid)>;

  blockPorts();
  blockPorts(DescribeFn describe, IsLoginFn isLogin);

  // Registers the target once; none after close.
  std::shared_ptr<portwatch::Terminal> watch(portwatch::Watcher& w, portscan::Target target, base::SignalView reaped,
                                             std::function<void()> changed, bool ttyUnknown);
  // Hints the watch whenever the job's processes change (once).
  void watchProcesses(const std::shared_ptr<::internal::pty::Primary>& primary);
  std::shared_ptr<portwatch::Terminal> terminal();
  bool ttyUnknown();
  void end();
  void close();

  PortsResp reply(const portwatch::SnapshotPtr& snap, const replyOptions& opts);
  // Whether resp differs enough from what was last sent; records it if so.
  bool shouldSend(const PortsResp& resp);

 private:
  struct portKey {
    portscan::AddrPort addr;
    int pid = 0;
    portwatch::WallTime firstSeen{};
    bool operator<(const portKey& o) const;
  };
  enum class loginState { undecided, login, notLogin };
  struct storedPorts {
    uint64_t id = 0;
    std::string data;
  };
  struct portsSent {
    bool valid = false;
    uint64_t hash = 0;
    bool hadPorts = false;
  };

  bool scanComplete(const portwatch::Snapshot& snap, int child);
  void describeAll(const portwatch::Snapshot& snap);
  uint64_t store(const std::string& data, portsSpool* spool);

  DescribeFn describe_;
  IsLoginFn isLogin_;

  std::mutex mu_;
  std::shared_ptr<portwatch::Terminal> terminal_;
  bool ttyUnknown_ = false;
  bool closed_ = false;
  bool processWatchTried_ = false;
  std::function<void()> stopProcessWatch_;

  std::mutex build_;
  portwatch::SnapshotPtr builtFrom_;
  bool built_ = false;
  PortsResp resp_;
  std::map<portKey, sizedPort> entries_;
  std::map<int, describedProcess> processes_;
  loginState login_ = loginState::undecided;
  storedPorts stored_;
  portsSent sent_;
};

}  // namespace blocks::terminal
