// Which TCP sockets in the listen state are held by the processes of each
// terminal.
//
// The listener table comes from the kernel's sock_diag netlink interface
// (it filters by state and alone gives an IPv6 link-local address its
// interface), or from /proc/net/tcp and tcp6 when that socket is refused.
// A socket is attributed to a terminal when one of the terminal's processes
// holds a descriptor of it ("socket:[inode]" under /proc/PID/fd).
//
// Only the server's own network namespace is seen: a program in another
// namespace (a container) shows none of its listeners.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::pty {
class Primary;
class ProcessTable;
}  // namespace internal::pty

namespace blocks::terminal::internal::portscan {

extern const base::Sentinel ErrUnsupported;    // "portscan: unsupported on this platform"
extern const base::Sentinel ErrInvalidTarget;  // "portscan: invalid target"

// An IP address with an optional zone, and a port.
struct AddrPort {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;
  uint16_t port = 0;

  // The address as an IP literal without brackets ("127.0.0.1", "fe80::1%2").
  std::string Addr() const;
  bool operator==(const AddrPort&) const = default;
};
// IPv4 before IPv6, then by bytes, no zone before a zone, zones in text
// order; compareAddrPort compares the port first.
int compareAddr(const AddrPort& a, const AddrPort& b);
int compareAddrPort(const AddrPort& a, const AddrPort& b);

struct Target {
  int PID = 0;
  uint64_t TTY = 0;
  uint64_t CgroupID = 0;
  std::shared_ptr<::internal::pty::Primary> Primary;
};

struct Listener {
  AddrPort Addr;
  int PID = 0;
  bool operator==(const Listener&) const = default;
};

struct Result {
  std::vector<Listener> Listeners;
  std::vector<int> Unreadable;
  base::Error Err;
  bool Incomplete() const { return !Unreadable.empty(); }
};

// One listening socket of the table.
struct Row {
  AddrPort addr;
  uint64_t inode = 0;
  uint32_t uid = 0;
};

// ParseProcNetTCP appends the listening rows (state 0A) of one
// /proc/net/tcp (v6 false) or tcp6 (v6 true) text. A line that is not of
// the table's form fails the whole text.
base::Error ParseProcNetTCP(std::string_view text, bool v6, std::vector<Row>& rows);
// ParseDiag appends the rows of one recvmsg buffer of sock_diag answers;
// done is set at NLMSG_DONE. A truncated or malformed message fails.
base::Error ParseDiag(std::span<const uint8_t> buf, std::vector<Row>& rows, bool& done);
// Link-local zones and IPv4-mapped addresses, the same for both readers.
void normalize(AddrPort& a, uint32_t ifindex);

// TableReader reads both families' listening sockets into rows.
using TableReader = std::function<base::Error(std::vector<Row>& rows)>;
// The netlink reader, falling back to /proc/net/tcp{,6} of procRoot when the
// netlink socket is refused.
TableReader SystemTable(std::string procRoot = "/proc");
TableReader ProcNetTable(std::string procRoot = "/proc");
TableReader DiagTable();

// Members lists a target's processes.
using Members = std::function<base::Error(const Target&, std::vector<uint32_t>& pids,
                                          ::internal::pty::ProcessTable* table)>;

struct Options {
  std::string procRoot = "/proc";
  TableReader table;  // empty: SystemTable(procRoot)
  Members members;    // empty: the target's Primary's AppendProcessIDs
};

bool Supported();

class Scanner {
 public:
  Scanner();
  explicit Scanner(Options opts);
  ~Scanner();
  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;
  // Scan appends one Result per target, in target order. Only the table
  // read fails the whole scan ("portscan: tcp table: %w"); results are then
  // returned unchanged. The table is read only when a member holds a
  // socket or cannot be looked into: without, no member can hold a
  // listener.
  base::Result<std::vector<Result>> Scan(std::vector<Result> results, std::span<const Target> targets);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

base::Error validate(const Target& t);

}  // namespace blocks::terminal::internal::portscan
