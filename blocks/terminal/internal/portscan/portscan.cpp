#include "blocks/terminal/internal/portscan/portscan.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "base/fs/files.h"
#include "internal/procinfo/procinfo.h"
#include "internal/pty/pty.h"

namespace blocks::terminal::internal::portscan {

// Never destroyed: the port watcher's task may still hand them out while
// the process exits.
constinit const base::Sentinel ErrUnsupported{"portscan: unsupported on this platform"};
constinit const base::Sentinel ErrInvalidTarget{"portscan: invalid target"};

bool Supported() { return true; }

base::Error validate(const Target& t) {
  if (!t.Primary) return base::Errorf("{}: no pty", ErrInvalidTarget);
  return {};
}

std::string AddrPort::Addr() const {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone.empty()) s += "%" + zone;
  return s;
}

int compareAddr(const AddrPort& a, const AddrPort& b) {
  if (a.v6 != b.v6) return a.v6 ? 1 : -1;
  const int c = std::memcmp(a.bytes.data(), b.bytes.data(), a.v6 ? 16 : 4);
  if (c != 0) return c < 0 ? -1 : 1;
  const int z = a.zone.compare(b.zone);
  return z < 0 ? -1 : z > 0 ? 1 : 0;
}

int compareAddrPort(const AddrPort& a, const AddrPort& b) {
  if (a.port != b.port) return a.port < b.port ? -1 : 1;
  return compareAddr(a, b);
}

void normalize(AddrPort& a, uint32_t ifindex) {
  if (!a.v6) return;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), mapped, 12) == 0) {
    std::array<uint8_t, 16> v4{};
    std::memcpy(v4.data(), a.bytes.data() + 12, 4);
    a.bytes = v4;
    a.v6 = false;
    a.zone.clear();
    return;
  }
  const uint16_t first = uint16_t(a.bytes[0] << 8 | a.bytes[1]);
  const bool linkLocal = (first & 0xffc0) == 0xfe80 || (first & 0xff0f) == 0xff02 || (first & 0xff0f) == 0xff01;
  a.zone = (linkLocal && ifindex != 0) ? std::to_string(ifindex) : std::string();
}

namespace {

bool hexValue(std::string_view s, uint64_t& out, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | uint64_t(d);
  }
  out = v;
  return true;
}

bool decValue(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t n = v * 10 + uint64_t(c - '0');
    if (n / 10 != v) return false;
    v = n;
  }
  out = v;
  return true;
}

// The kernel prints each 32-bit word of an address as %08X of its value in
// host order.
bool parseLocal(std::string_view s, bool v6, AddrPort& a) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = s.substr(0, colon), port = s.substr(colon + 1);
  if (port.size() != 4 || addr.size() != (v6 ? 32u : 8u)) return false;
  uint64_t p;
  if (!hexValue(port, p, 4)) return false;
  a.v6 = v6;
  a.port = uint16_t(p);
  for (size_t w = 0; w < addr.size() / 8; w++) {
    uint64_t word;
    if (!hexValue(addr.substr(w * 8, 8), word, 8)) return false;
    const uint32_t host = uint32_t(word);
    std::memcpy(a.bytes.data() + w * 4, &host, 4);
  }
  return true;
}

}  // namespace

base::Error ParseProcNetTCP(std::string_view text, bool v6, std::vector<Row>& rows) {
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (lineNo++ == 0) continue;  // the header
    std::string_view f[10];
    size_t n = 0;
    size_t i = 0;
    while (n < 10) {
      while (i < line.size() && line[i] == ' ') i++;
      if (i >= line.size()) break;
      const size_t start = i;
      while (i < line.size() && line[i] != ' ') i++;
      f[n++] = line.substr(start, i - start);
    }
    if (n == 0) continue;
    if (n < 10 || f[0].back() != ':') return base::Errorf("line {}: not a socket line", lineNo);
    uint64_t state;
    if (!hexValue(f[3], state, 2)) return base::Errorf("line {}: bad state {:?}", lineNo, std::string(f[3]));
    Row r;
    if (!parseLocal(f[1], v6, r.addr)) return base::Errorf("line {}: bad local address {:?}", lineNo, std::string(f[1]));
    AddrPort remote;
    if (!parseLocal(f[2], v6, remote)) return base::Errorf("line {}: bad remote address {:?}", lineNo, std::string(f[2]));
    uint64_t uid, inode;
    if (!decValue(f[7], uid) || uid > UINT32_MAX) return base::Errorf("line {}: bad uid {:?}", lineNo, std::string(f[7]));
    if (!decValue(f[9], inode)) return base::Errorf("line {}: bad inode {:?}", lineNo, std::string(f[9]));
    if (state != 0x0A) continue;
    r.uid = uint32_t(uid);
    r.inode = inode;
    normalize(r.addr, 0);
    rows.push_back(std::move(r));
  }
  return {};
}

base::Error ParseDiag(std::span<const uint8_t> buf, std::vector<Row>& rows, bool& done) {
  size_t off = 0;
  while (off < buf.size()) {
    if (buf.size() - off < sizeof(nlmsghdr)) return base::New("netlink message shorter than its header");
    nlmsghdr h;
    std::memcpy(&h, buf.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buf.size() - off)
      return base::Errorf("netlink message of {} bytes in {} left", h.nlmsg_len, buf.size() - off);
    const uint8_t* body = buf.data() + off + sizeof(nlmsghdr);
    const size_t bodyLen = h.nlmsg_len - sizeof(nlmsghdr);
    if (h.nlmsg_type == NLMSG_DONE) {
      done = true;
      return {};
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      if (bodyLen < sizeof(int)) return base::New("netlink error message too short");
      std::memcpy(&e.error, body, sizeof(int));
      // The kernel sends a negative errno; anything else is no errno at all
      // (and INT_MIN has no magnitude to take).
      const int code = e.error < 0 && e.error >= -4095 ? -e.error : e.error > 0 && e.error <= 4095 ? e.error : EINVAL;
      return base::Wrap(base::Errno(code), "sock_diag");
    }
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (bodyLen < sizeof(inet_diag_msg)) return base::New("sock_diag message too short");
      inet_diag_msg m;
      std::memcpy(&m, body, sizeof m);
      if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6)
        return base::Errorf("sock_diag family {}", int(m.idiag_family));
      if (m.idiag_state == TCP_LISTEN) {
        Row r;
        r.addr.v6 = m.idiag_family == AF_INET6;
        std::memcpy(r.addr.bytes.data(), m.id.idiag_src, r.addr.v6 ? 16 : 4);
        r.addr.port = ntohs(m.id.idiag_sport);
        r.inode = m.idiag_inode;
        r.uid = m.idiag_uid;
        normalize(r.addr, m.id.idiag_if);
        rows.push_back(std::move(r));
      }
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return {};
}

TableReader ProcNetTable(std::string procRoot) {
  return [procRoot](std::vector<Row>& rows) -> base::Error {
    for (bool v6 : {false, true}) {
      const std::string path = procRoot + (v6 ? "/net/tcp6" : "/net/tcp");
      auto text = base::ReadFile(path);
      if (!text) {
        // A kernel without IPv6 has no tcp6.
        if (v6 && base::Is(text.error(), base::ErrNotExist)) continue;
        return text.error();
      }
      if (auto err = ParseProcNetTCP(*text, v6, rows)) return base::Errorf("{}: {}", path, err);
      std::this_thread::yield();
    }
    return {};
  };
}

namespace {

constexpr size_t kDiagBuffer = 65536;

base::Error diagFamily(int fd, uint8_t family, std::vector<Row>& rows, uint8_t* buf) {
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&nl), sizeof nl) < 0)
    return base::Wrap(base::Errno(errno), "sock_diag send");
  for (;;) {
    const ssize_t n = recv(fd, buf, kDiagBuffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrap(base::Errno(errno), "sock_diag receive");
    }
    if (n == 0) return base::New("sock_diag: answer ended early");
    bool done = false;
    if (auto err = ParseDiag(std::span(buf, size_t(n)), rows, done)) return err;
    if (done) return {};
  }
}

}  // namespace

TableReader DiagTable() {
  // Left unwritten: an answer of a few listeners is some hundred bytes,
  // and a zeroed buffer brought in all 16 of its pages as each scanner was
  // made, the port watcher's first poll waiting on them.
  auto buf = std::make_shared_for_overwrite<uint8_t[]>(kDiagBuffer);
  return [buf](std::vector<Row>& rows) -> base::Error {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return base::Wrap(base::Errno(errno), "sock_diag socket");
    base::Error err;
    for (uint8_t fam : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
      err = diagFamily(fd, fam, rows, buf.get());
      // A kernel without IPv6 refuses that family alone.
      if (err && fam == AF_INET6 && base::ErrnoOf(err) == ENOENT) err = {};
      if (err) break;
      std::this_thread::yield();
    }
    close(fd);
    return err;
  };
}

TableReader SystemTable(std::string procRoot) {
  auto diag = DiagTable();
  auto proc = ProcNetTable(procRoot);
  auto refused = std::make_shared<bool>(false);
  return [diag, proc, refused](std::vector<Row>& rows) -> base::Error {
    if (!*refused) {
      const size_t before = rows.size();
      auto err = diag(rows);
      if (!err) return {};
      const int e = base::ErrnoOf(err);
      if (e != EACCES && e != EPERM && e != EAFNOSUPPORT && e != EPROTONOSUPPORT && e != EINVAL) return err;
      *refused = true;
      rows.resize(before);
    }
    return proc(rows);
  };
}

namespace {

// Walking a terminal's trees reads its leader, their children lists and
// what the reapers adopted: a few processes for each terminal. The whole
// table reads every process once for all terminals together, so it is the
// cheaper one only for many terminals at once; both find the same.
bool walkIsCheaper(size_t targets, const std::string& procRoot) {
  constexpr size_t kAlwaysWalk = 16;
  if (targets <= kAlwaysWalk) return true;
  DIR* d = opendir(procRoot.c_str());
  if (!d) return false;
  size_t processes = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') processes++;
  }
  closedir(d);
  return 3 * targets + 64 < processes;
}

}  // namespace

struct Scanner::State {
  Options opts;
  ::internal::pty::ProcessTable processes;
  std::vector<Row> rows;
  std::vector<uint32_t> pids;
  std::vector<std::pair<uint32_t, int>> members;  // pid, target
  std::unordered_map<uint64_t, uint32_t> byInode;  // inode -> row
  struct Hit {
    int target;
    uint32_t row;
    uint64_t start;
    int pid;
  };
  std::vector<Hit> hits;
  std::vector<char> claimed;  // per row
  struct Denied {
    int target;
    int pid;
    uint32_t euid;
  };
  std::vector<Denied> denied;
  // What one member process holds, read before the table: its sockets'
  // inodes, sockets[first, last), or that it could not be looked into.
  struct Holder {
    uint32_t pid;
    size_t members;  // where its run in members starts
    size_t first, last;
    bool denied;
    uint32_t euid;
  };
  std::vector<Holder> holders;
  std::vector<uint64_t> sockets;
  int calls = 0;
  bool customMembers = false;
  std::string path;

  void syscall() {
    if (++calls >= 32) {
      calls = 0;
      std::this_thread::yield();
    }
  }
};

Scanner::Scanner() : Scanner(Options{}) {}
Scanner::Scanner(Options opts) : s_(std::make_unique<State>()) {
  if (!opts.table) opts.table = SystemTable(opts.procRoot);
  s_->customMembers = bool(opts.members);
  if (!opts.members)
    opts.members = [](const Target& t, std::vector<uint32_t>& pids, ::internal::pty::ProcessTable* table) {
      return t.Primary->AppendProcessIDs(pids, table);
    };
  s_->opts = std::move(opts);
  s_->processes.SetRootForTest(s_->opts.procRoot);
  // The walk's reads count toward the yields as the scan's own calls do:
  // a new terminal's walk reads some thirty files just as its shell starts.
  s_->processes.AfterRead = [s = s_.get()] {
    for (int i = 0; i < 3; i++) s->syscall();
  };
}
Scanner::~Scanner() = default;
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;

base::Result<std::vector<Result>> Scanner::Scan(std::vector<Result> results, std::span<const Target> targets) {
  State& s = *s_;
  // A terminal's first scan comes as its program starts, and the files of
  // a process that is starting or ending cost more to read and wait on it:
  // whatever else is ready to run goes first, as after each table read.
  std::this_thread::yield();
  s.calls = 0;
  const size_t base = results.size();
  results.resize(base + targets.size());
  s.members.clear();
  s.processes.Reset();
  s.processes.Walk = walkIsCheaper(targets.size(), s.opts.procRoot);
  for (size_t t = 0; t < targets.size(); t++) {
    Result& r = results[base + t];
    r.Listeners.clear();
    r.Unreadable.clear();
    r.Err = {};
    if (!s.customMembers) {
      if (auto err = validate(targets[t])) {
        r.Err = err;
        continue;
      }
    }
    s.pids.clear();
    auto err = s.opts.members(targets[t], s.pids, &s.processes);
    s.syscall();
    if (err) {
      if (base::Is(err, base::ErrUnsupported)) continue;
      r.Err = base::Errorf("portscan: processes of the terminal: {}", err);
      continue;
    }
    for (uint32_t pid : s.pids) s.members.emplace_back(pid, int(t));
  }
  std::sort(s.members.begin(), s.members.end());
  s.members.erase(std::unique(s.members.begin(), s.members.end()), s.members.end());

  // The members' descriptors come first: a process that holds no socket
  // at all, as a shell that has just started, holds no listener either,
  // and when none does (and none is closed to us) the table is not read.
  const std::string& root = s.opts.procRoot;
  s.holders.clear();
  s.sockets.clear();
  bool anyDenied = false;
  // A directory that fails to open for want of descriptors or memory says
  // nothing of the process: the table is read then, so that a scan that
  // could not look fails as it did when the table came first, rather than
  // finding no listeners.
  bool unsure = false;
  for (size_t i = 0; i < s.members.size();) {
    const uint32_t pid = s.members[i].first;
    State::Holder h{pid, i, s.sockets.size(), s.sockets.size(), false, 0};
    while (i < s.members.size() && s.members[i].first == pid) i++;
    s.path = root + "/" + std::to_string(pid) + "/fd";
    const int dfd = open(s.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    s.syscall();
    if (dfd < 0) {
      if (errno == EACCES || errno == EPERM) {
        struct stat st;
        const std::string dir = root + "/" + std::to_string(pid);
        // Gone since, when its directory is too.
        if (stat(dir.c_str(), &st) == 0) {
          h.denied = anyDenied = true;
          h.euid = st.st_uid;
        }
        s.syscall();
      } else if (errno != ENOENT && errno != ESRCH) {
        unsure = true;
      }
    } else if (DIR* d = fdopendir(dfd); !d) {
      close(dfd);
      unsure = true;
    } else {
      char link[64];
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = readlinkat(dfd, e->d_name, link, sizeof link - 1);
        s.syscall();
        if (n <= 9) continue;
        const std::string_view l(link, size_t(n));
        if (!l.starts_with("socket:[") || l.back() != ']') continue;
        uint64_t inode;
        if (decValue(l.substr(8, l.size() - 9), inode)) s.sockets.push_back(inode);
      }
      closedir(d);
    }
    h.last = s.sockets.size();
    s.holders.push_back(h);
  }

  s.rows.clear();
  if (!s.sockets.empty() || anyDenied || unsure) {
    if (auto err = s.opts.table(s.rows)) return base::Unexpected(base::Errorf("portscan: tcp table: {}", err));
  }
  s.byInode.clear();
  for (uint32_t i = 0; i < s.rows.size(); i++)
    if (s.rows[i].inode != 0) s.byInode.emplace(s.rows[i].inode, i);

  s.hits.clear();
  s.denied.clear();
  s.claimed.assign(s.rows.size(), 0);
  std::vector<uint32_t> found;  // rows one process holds
  for (const State::Holder& h : s.holders) {
    found.clear();
    for (size_t k = h.first; k < h.last; k++) {
      auto it = s.byInode.find(s.sockets[k]);
      if (it != s.byInode.end()) found.push_back(it->second);
    }
    uint64_t start = 0;
    if (!found.empty()) {
      auto stat = base::ReadFile(root + "/" + std::to_string(h.pid) + "/stat");
      s.syscall();
      if (stat) {
        if (auto st = ::internal::procinfo::ParseStat(*stat)) start = st->starttime;
      }
    }
    for (size_t m = h.members; m < s.members.size() && s.members[m].first == h.pid; m++) {
      const int target = s.members[m].second;
      if (h.denied) s.denied.push_back({target, int(h.pid), h.euid});
      for (uint32_t row : found) {
        s.hits.push_back({target, row, start, int(h.pid)});
        s.claimed[row] = 1;
      }
    }
  }

  // A holder we could not look into counts only when a listening socket
  // nobody readable holds has its effective uid.
  for (const auto& d : s.denied) {
    bool match = false;
    for (size_t r = 0; r < s.rows.size() && !match; r++) match = !s.claimed[r] && s.rows[r].uid == d.euid;
    if (match) results[base + size_t(d.target)].Unreadable.push_back(d.pid);
  }

  std::sort(s.hits.begin(), s.hits.end(), [&](const State::Hit& a, const State::Hit& b) {
    if (a.target != b.target) return a.target < b.target;
    if (int c = compareAddrPort(s.rows[a.row].addr, s.rows[b.row].addr)) return c < 0;
    if (a.start != b.start) return a.start < b.start;
    return a.pid < b.pid;
  });
  for (size_t i = 0; i < s.hits.size(); i++) {
    const auto& h = s.hits[i];
    Result& r = results[base + size_t(h.target)];
    const AddrPort& a = s.rows[h.row].addr;
    if (!r.Listeners.empty() && r.Listeners.back().Addr == a && i > 0 && s.hits[i - 1].target == h.target) continue;
    r.Listeners.push_back({a, h.pid});
  }
  for (size_t t = 0; t < targets.size(); t++) {
    auto& u = results[base + t].Unreadable;
    std::sort(u.begin(), u.end());
    u.erase(std::unique(u.begin(), u.end()), u.end());
  }
  return results;
}

}  // namespace blocks::terminal::internal::portscan
