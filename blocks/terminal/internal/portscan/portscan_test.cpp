/*
 * Checks the port scanner from its parsers up to real terminals. The parser tests feed it
 * hand-made /proc text and netlink bytes. The fake scans swap procRoot, table and members through
 * Options, so that a temporary directory plays /proc and a vector plays the kernel's socket table;
 * the inode number is what joins the two. The last tests open real sockets and hand them to shells
 * on a pty. Most results are compared as text made by addrs or show, which checks their order
 * along with their content.
 */
#include "blocks/terminal/internal/portscan/portscan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/fs/files.h"
#include "internal/pty/pty.h"

namespace ps = blocks::terminal::internal::portscan;
namespace fs = std::filesystem;

namespace {

// Keeps the rows' order and prints the zone as part of the address, so one comparison covers
// parsing, normalizing and order.
std::vector<std::string> addrs(const std::vector<ps::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.addr.Addr() + " " + std::to_string(r.addr.port));
  return out;
}

// The parser drops the first line whatever it says, so a text without this header would lose its
// first socket.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(ProcNetTCP, ListeningRowsOfBothFamilies) {
  // An address is a 32-bit word in host order: 0100007F is stored on a little-endian machine as
  // the bytes 7F 00 00 01, which is 127.0.0.1. The port is plain hex, 1F90 being 8080. The second
  // row has state 01 instead of 0A, so it is parsed and then left out.
  std::string v4 = std::string(kHeader) +
                   "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
                   "   1: 0100007F:1F91 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 112 1\n";
  std::string v6 = std::string(kHeader) +
                   // ::
                   "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 201 1\n"
                   // ::ffff:10.0.0.5
                   "   1: 0000000000000000FFFF00000500000A:0051 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 202 1\n"
                   // fe80::1, no interface in this table
                   "   2: 000080FE000000000000000001000000:0052 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 203 1\n";
  std::vector<ps::Row> rows;
  ASSERT_FALSE(ps::ParseProcNetTCP(v4, false, rows));
  // Appends to the IPv4 rows already there, so rows[0] below is still the first line of the IPv4
  // text.
  ASSERT_FALSE(ps::ParseProcNetTCP(v6, true, rows));
  EXPECT_EQ(addrs(rows), (std::vector<std::string>{"127.0.0.1 8080", ":: 80", "10.0.0.5 81", "fe80::1 82"}));
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[0].inode, 111u);
}

TEST(ProcNetTCP, MalformedLinesFail) {
  const std::string good = "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n";
  // In order: too few fields, no colon after the slot number, a digit that is not hex, a port of
  // three digits, a uid above 32 bits, a negative inode, and a state that is too long and not hex.
  for (const std::string& bad : {
           std::string("   0: 0100007F:1F90 00000000:0000 0A\n"),
           std::string("   0 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 111\n"),
           std::string("   0: 0100007G:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 111\n"),
           std::string("   0: 0100007F:1F9 00000000:0000 0A 0:0 0:0 0 1000 0 111\n"),
           std::string("   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 99999999999 0 111\n"),
           std::string("   0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 1000 0 -1\n"),
           std::string("   0: 0100007F:1F90 00000000:0000 ZZZ 0:0 0:0 0 1000 0 1\n"),
       }) {
    std::vector<ps::Row> rows;
    // The valid line before the bad one does not save the text. It has been appended by then, so
    // rows is not empty after this error.
    EXPECT_TRUE(ps::ParseProcNetTCP(std::string(kHeader) + good + bad, false, rows)) << bad;
  }
  std::vector<ps::Row> rows;
  // An empty line has no fields at all and is skipped, while a line with one to nine fields is an
  // error.
  EXPECT_FALSE(ps::ParseProcNetTCP(std::string(kHeader) + good + "\n", false, rows));
  EXPECT_EQ(rows.size(), 1u);
}

std::vector<uint8_t> diagMsg(int family, const char* addr, uint16_t port, uint32_t ifindex, uint32_t inode,
                             uint8_t state = TCP_LISTEN) {
  // The buffer is padded to netlink's alignment but nlmsg_len below is not, as in a real answer;
  // the parser aligns the length itself to find the next message. Here both come to 88 bytes, 16
  // of header and 72 of body.
  std::vector<uint8_t> out(NLMSG_ALIGN(sizeof(nlmsghdr) + sizeof(inet_diag_msg)));
  nlmsghdr h{};
  h.nlmsg_len = sizeof(nlmsghdr) + sizeof(inet_diag_msg);
  h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  inet_diag_msg m{};
  m.idiag_family = uint8_t(family);
  m.idiag_state = state;
  m.id.idiag_sport = htons(port);
  m.id.idiag_if = ifindex;
  m.idiag_inode = inode;
  m.idiag_uid = 7;
  // Writes the address in network byte order, the form ParseDiag copies out unchanged. For IPv4
  // only the first four bytes are filled.
  inet_pton(family, addr, m.id.idiag_src);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, &m, sizeof m);
  return out;
}

std::vector<uint8_t> doneMsg() {
  // The four bytes after the header stay zero; ParseDiag stops at the message type and does not
  // look at them.
  std::vector<uint8_t> out(NLMSG_ALIGN(sizeof(nlmsghdr) + 4));
  nlmsghdr h{};
  h.nlmsg_len = sizeof(nlmsghdr) + 4;
  h.nlmsg_type = NLMSG_DONE;
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

TEST(Diag, ZonesAndMappedAddresses) {
  std::vector<uint8_t> buf;
  // Interface 12 is given to both fe80::1 and 2001:db8::1, but only the link-local one takes it as
  // a zone. The multicast address ff02::1 is link-local too and becomes ff02::1%5. The mapped
  // address loses its interface when it turns into IPv4, and the established socket is dropped.
  for (auto part : {diagMsg(AF_INET, "127.0.0.1", 8080, 1, 1), diagMsg(AF_INET6, "fe80::1", 81, 12, 2),
                    diagMsg(AF_INET6, "2001:db8::1", 82, 12, 3), diagMsg(AF_INET6, "::ffff:10.0.0.5", 83, 3, 4),
                    diagMsg(AF_INET6, "ff02::1", 84, 5, 5), diagMsg(AF_INET, "1.2.3.4", 85, 0, 6, TCP_ESTABLISHED),
                    doneMsg()})
    buf.insert(buf.end(), part.begin(), part.end());
  std::vector<ps::Row> rows;
  bool done = false;
  ASSERT_FALSE(ps::ParseDiag(buf, rows, done));
  EXPECT_TRUE(done);
  EXPECT_EQ(addrs(rows), (std::vector<std::string>{"127.0.0.1 8080", "fe80::1%12 81", "2001:db8::1 82",
                                                    "10.0.0.5 83", "ff02::1%5 84"}));
  EXPECT_EQ(rows[0].uid, 7u);
  // Cut anywhere inside a message: an error, never a read past the end.
  for (size_t cut = 1; cut < buf.size(); cut += 7) {
    // Each prefix gets a vector of its own, so the span ends where the allocated data does.
    std::vector<uint8_t> part(buf.begin(), buf.begin() + long(cut));
    std::vector<ps::Row> r;
    bool d = false;
    auto err = ps::ParseDiag(part, r, d);
    // A cut between two messages is no error: the parser has read whole messages and merely leaves
    // done false, which tells the reader to receive more. Cut 176 is such a case, two messages of
    // 88 bytes.
    if (!err) { EXPECT_EQ(cut % NLMSG_ALIGN(sizeof(nlmsghdr) + sizeof(inet_diag_msg)), 0u) << cut; }
  }
}

TEST(Diag, AnErrorMessageCarriesAnErrnoOrEINVAL) {
  struct Case {
    int code, want;
  } cases[] = {{-ECONNREFUSED, ECONNREFUSED}, {EPERM, EPERM}, {-4095, 4095}, {INT_MIN, EINVAL},
               {-4096, EINVAL},           {4096, EINVAL}, {0, EINVAL},     {INT_MAX, EINVAL}};
  for (const Case& c : cases) {
    // Just the header and the error number, without the echoed request that a full nlmsgerr
    // carries; the parser needs no more than that.
    std::vector<uint8_t> buf(sizeof(nlmsghdr) + sizeof(int));
    nlmsghdr h{};
    h.nlmsg_len = uint32_t(buf.size());
    h.nlmsg_type = NLMSG_ERROR;
    std::memcpy(buf.data(), &h, sizeof h);
    std::memcpy(buf.data() + sizeof h, &c.code, sizeof(int));
    std::vector<ps::Row> rows;
    bool done = false;
    base::Error err = ps::ParseDiag(buf, rows, done);
    ASSERT_TRUE(err) << c.code;
    // Zero is in the table as well: netlink uses it for a plain acknowledgement, but this reader
    // asked for a dump and reports it as EINVAL.
    EXPECT_EQ(err.message(), "sock_diag: " + base::Errno(c.want).message()) << c.code;
  }
}

// A fake /proc: pids with fd links and stat start times.
struct FakeProc {
  fs::path root;
  FakeProc() {
    char tmpl[] = "/tmp/portscan-XXXXXX";
    // mkdtemp writes the final name into its argument, hence the writable array instead of a
    // string literal.
    root = mkdtemp(tmpl);
  }
  ~FakeProc() {
    std::error_code ec;
    for (auto& p : fs::recursive_directory_iterator(root, ec)) chmod(p.path().c_str(), 0755);
    fs::remove_all(root, ec);
  }
  void proc(int pid, uint64_t start, std::vector<uint64_t> inodes) {
    fs::create_directories(root / std::to_string(pid) / "fd");
    // The start time has to be field 22 of the line, where the kernel puts it, because the scanner
    // orders the holders of one socket by it.
    std::ofstream(root / std::to_string(pid) / "stat")
        << pid << " (p) S 1 " << pid << " " << pid << " 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << start
        << " 0 0\n";
    // Sockets start at descriptor 3, leaving 0 free for the link made last.
    int fd = 3;
    for (uint64_t ino : inodes)
      fs::create_symlink("socket:[" + std::to_string(ino) + "]", root / std::to_string(pid) / "fd" / std::to_string(fd++));
    // A descriptor that is no socket, which the scanner must pass over. Its target is nine
    // characters long, so it already falls to the length check.
    fs::create_symlink("/dev/null", root / std::to_string(pid) / "fd" / "0");
  }
};

ps::Row row(const char* addr, uint16_t port, uint64_t inode, uint32_t uid = 0) {
  ps::Row r;
  // A colon decides the family. The bytes after an IPv4 address stay zero, as equality of
  // addresses compares all 16. These rows do not pass through normalize, so the address must be
  // given in its final form.
  r.addr.v6 = std::strchr(addr, ':') != nullptr;
  inet_pton(r.addr.v6 ? AF_INET6 : AF_INET, addr, r.addr.bytes.data());
  r.addr.port = port;
  r.inode = inode;
  r.uid = uid;
  return r;
}

// Each listener prints as address:port/pid, each unreadable process as ?pid, and an error comes
// last. IPv6 gets no brackets, so port 9000 on :: held by process 101 reads ":::9000/101 ".
std::string show(const ps::Result& r) {
  std::string s;
  for (const auto& l : r.Listeners) s += l.Addr.Addr() + ":" + std::to_string(l.Addr.port) + "/" + std::to_string(l.PID) + " ";
  for (int p : r.Unreadable) s += "?" + std::to_string(p) + " ";
  if (r.Err) s += "err:" + r.Err.message();
  return s;
}

TEST(Scanner, AttributionOverFakeProc) {
  FakeProc p;
  p.proc(100, 50, {1, 2});       // terminal 0
  p.proc(101, 40, {2});          // shares inode 2, started earlier: wins
  p.proc(200, 10, {3, 4});       // terminal 1
  p.proc(300, 10, {5});          // in no terminal
  std::vector<ps::Row> table = {row("127.0.0.1", 8080, 1), row("::", 9000, 2), row("0.0.0.0", 22, 3),
                                row("::1", 22, 4), row("127.0.0.1", 7000, 5)};
  std::map<int, std::vector<uint32_t>> members = {{0, {100, 101}}, {1, {200}}, {2, {}}};
  ps::Options o;
  o.procRoot = p.root.string();
  o.table = [&](std::vector<ps::Row>& rows) {
    rows = table;
    return base::Error{};
  };
  o.members = [&](const ps::Target& t, std::vector<uint32_t>& pids, ::internal::pty::ProcessTable*) {
    // The targets here have no Primary. With members set the scanner skips validate, which leaves
    // PID free to serve as a plain index.
    if (t.PID == 3) return base::New("gone");
    pids = members[t.PID];
    return base::Error{};
  };
  // Takes a copy of the options, so the failing table set further down does not reach this
  // scanner.
  ps::Scanner sc(o);
  std::vector<ps::Target> targets(4);
  for (int i = 0; i < 4; i++) targets[size_t(i)].PID = i;
  auto res = sc.Scan({}, targets);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->size(), 4u);
  // Processes 100 and 101 both hold inode 2, started at 50 and 40. The hits are sorted by address,
  // then start time, and only the first for an address is kept, so 101 is named.
  EXPECT_EQ(show((*res)[0]), "127.0.0.1:8080/100 :::9000/101 ");
  // Both listeners are on port 22, so the family decides and IPv4 comes first. Inode 5 belongs to
  // a process of no target and shows up nowhere.
  EXPECT_EQ(show((*res)[1]), "0.0.0.0:22/200 ::1:22/200 ");
  EXPECT_EQ(show((*res)[2]), "");
  // A failed member list stays in its own Result; the other targets are scanned all the same.
  EXPECT_EQ(show((*res)[3]), "err:portscan: processes of the terminal: gone");
  // Appends to what is there, and reuses it on the next scan.
  auto again = sc.Scan(std::move(*res), std::span(targets).first(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 5u);
  // One target after four existing results lands at index 4. The text equals that of the first
  // scan, so nothing was carried over in the scanner's reused buffers.
  EXPECT_EQ(show((*again)[4]), "127.0.0.1:8080/100 :::9000/101 ");

  o.table = [](std::vector<ps::Row>&) { return base::New("boom"); };
  ps::Scanner bad(o);
  auto failed = bad.Scan({}, targets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "portscan: tcp table: boom");
}

// The members' descriptors are read first: with no socket among them the
// table is not read, so it cannot fail the scan either.
TEST(Scanner, TheTableIsReadOnlyWhenAMemberHoldsASocket) {
  FakeProc p;
  p.proc(100, 1, {});
  p.proc(101, 1, {7});  // a socket that does not listen
  p.proc(102, 1, {8});
  // One whose descriptors cannot be listed for a reason that says nothing
  // of them (here not a directory; out of descriptors in life).
  p.proc(103, 1, {});
  fs::remove_all(p.root / "103" / "fd");
  // A plain file in place of the directory makes the open fail with ENOTDIR. That is neither a
  // refusal nor a vanished process, so the scanner is unsure and reads the table.
  std::ofstream(p.root / "103" / "fd") << "";
  const std::vector<ps::Row> table = {row("127.0.0.1", 8080, 8)};
  struct Case {
    const char* name;
    std::vector<uint32_t> members;
    // How often the table must be read, whether or not the read then fails.
    int reads;
    std::string want;
  };
  const Case cases[] = {
      {"no member", {}, 0, ""},
      {"members holding no socket", {100}, 0, ""},
      {"a socket that does not listen", {100, 101}, 1, ""},
      {"a listener", {100, 102}, 1, "127.0.0.1:8080/102 "},
      {"a member whose descriptors could not be listed", {100, 103}, 1, ""},
  };
  for (const Case& c : cases) {
    for (bool fails : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fails ? ", failing table" : ""));
      int reads = 0;
      ps::Options o;
      o.procRoot = p.root.string();
      o.table = [&](std::vector<ps::Row>& rows) {
        reads++;
        if (fails) return base::New("boom");
        rows = table;
        return base::Error{};
      };
      o.members = [&](const ps::Target&, std::vector<uint32_t>& pids, ::internal::pty::ProcessTable*) {
        pids = c.members;
        return base::Error{};
      };
      ps::Scanner sc(o);
      std::vector<ps::Target> targets(1);
      auto res = sc.Scan({}, targets);
      EXPECT_EQ(reads, c.reads);
      // A failing table can fail the scan only if it is read. The cases with no read go on below
      // and must succeed with an empty result.
      if (fails && c.reads > 0) {
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(), "portscan: tcp table: boom");
        continue;
      }
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(show((*res)[0]), fails ? "" : c.want);
    }
  }
}

// Run as root, the check drops to an unprivileged uid in a child, since
// root reads a directory of mode 0 all the same.
TEST(Scanner, UnreadableHolderCountsOnlyForAnUnclaimedSocketOfItsUid) {
  FakeProc p;
  p.proc(100, 1, {});
  p.proc(101, 1, {});
  p.proc(102, 1, {8});
  // mkdtemp creates the directory for its owner alone, and the check may run under another uid,
  // which has to get through it.
  chmod(p.root.c_str(), 0755);
  chmod((p.root / "100" / "fd").c_str(), 0);
  chmod((p.root / "101" / "fd").c_str(), 0);
  struct stat st;
  ASSERT_EQ(stat((p.root / "100").c_str(), &st), 0);
  // The scanner takes a closed process's uid from the owner of its directory, so the rows below
  // must carry that same uid to match.
  const uint32_t owner = st.st_uid;
  // Returns text instead of using EXPECT, since a failure recorded in the forked child would not
  // reach the parent's test result.
  auto check = [&] {
    if (geteuid() == 0 && setuid(65534) != 0) return std::string("setuid failed");
    ps::Options o;
    o.procRoot = p.root.string();
    std::vector<ps::Row> table;
    o.table = [&](std::vector<ps::Row>& rows) {
      rows = table;
      return base::Error{};
    };
    o.members = [](const ps::Target&, std::vector<uint32_t>& pids, ::internal::pty::ProcessTable*) {
      // Unsorted and with 100 twice: the scanner sorts the members and removes duplicates, so ?100
      // appears once in the result.
      pids = {101, 100, 100, 102};
      return base::Error{};
    };
    ps::Scanner sc(o);
    std::vector<ps::Target> targets(1);
    std::string out;
    // Another user's socket, then one held by a readable member: neither
    // is the unreadable ones', then one nobody readable holds.
    for (auto t : {std::vector<ps::Row>{row("0.0.0.0", 80, 9, owner + 1)},
                   std::vector<ps::Row>{row("0.0.0.0", 81, 8, owner)},
                   std::vector<ps::Row>{row("0.0.0.0", 81, 8, owner), row("0.0.0.0", 80, 9, owner)}}) {
      // The reader holds table by reference, so a new value here is what the next scan sees,
      // though the scanner has its own copy of the options.
      table = t;
      out += "[" + show(sc.Scan({}, targets)->at(0)) + "]";
    }
    // Members that cannot be looked into alone: what they hold is unknown,
    // so the table is read all the same.
    o.members = [](const ps::Target&, std::vector<uint32_t>& pids, ::internal::pty::ProcessTable*) {
      pids = {100, 101};
      return base::Error{};
    };
    // Needs a new scanner, because the first one copied the old member list. The table still holds
    // the last two rows, but with process 102 left out nobody readable holds inode 8, so no
    // listener is shown.
    ps::Scanner closed(o);
    out += "[" + show(closed.Scan({}, targets)->at(0)) + "]";
    return out;
  };
  // One bracket for each scan. In the third, one unclaimed socket marks both closed processes,
  // since either of them could be its holder.
  const std::string want = "[][0.0.0.0:81/102 ][0.0.0.0:81/102 ?100 ?101 ][?100 ?101 ]";
  if (geteuid() != 0) {
    EXPECT_EQ(check(), want);
    return;
  }
  // setuid cannot be undone here, so it happens in a child process. The child leaves through
  // _Exit, which runs no destructors, so the temporary tree remains for the parent's FakeProc to
  // remove.
  EXPECT_EXIT(
      {
        const std::string got = check();
        if (got != want) std::fprintf(stderr, "got %s\n", got.c_str());
        std::_Exit(got == want ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Scanner, ValidateAndRealTables) {
  ps::Scanner sc;
  std::vector<ps::Target> targets(1);
  auto res = sc.Scan({}, targets);
  ASSERT_TRUE(res) << res.error().message();
  // A target without a pty fails by itself while the scan succeeds. It adds no members either, so
  // no table is read.
  EXPECT_TRUE(base::Is((*res)[0].Err, ps::ErrInvalidTarget));
  EXPECT_EQ((*res)[0].Err.message(), "portscan: invalid target: no pty");

  // A real listener shows in both readers alike.
  const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  int off = 0;
  // With V6ONLY off the socket takes IPv4 connections too, yet the kernel lists it once, under
  // IPv6. That is why one "::" row is expected.
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin6_port);
  struct stat st;
  // A socket's st_ino is the inode number both tables print, which lets find pick this socket out
  // of all others on the machine.
  fstat(s, &st);
  auto find = [&](const ps::TableReader& reader) {
    std::vector<ps::Row> rows;
    auto err = reader(rows);
    EXPECT_FALSE(err) << err.message();
    std::vector<std::string> got;
    for (const auto& r : rows)
      if (r.inode == st.st_ino) got.push_back(r.addr.Addr() + " " + std::to_string(r.addr.port));
    return got;
  };
  const std::vector<std::string> want = {":: " + std::to_string(port)};
  EXPECT_EQ(find(ps::ProcNetTable()), want);
  std::vector<ps::Row> probe;
  // The netlink socket can be refused in some environments. That is printed, not failed, and
  // SystemTable is still checked below.
  if (auto err = ps::DiagTable()(probe)) {
    std::cerr << "sock_diag refused here: " << err.message() << "\n";
  } else {
    EXPECT_EQ(find(ps::DiagTable()), want);
  }
  EXPECT_EQ(find(ps::SystemTable()), want);
  close(s);
}


// A listening socket on 127.0.0.1 and its port.
std::pair<int, uint16_t> listener() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return {-1, 0};
  // The zeroed port lets bind choose a free one, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return {-1, 0};
  }
  return {s, ntohs(a.sin_port)};
}

int pidIn(const std::string& out, const std::string& name) {
  const size_t at = out.find(name + "=");
  // stoi stops at the first character that is no digit, so "orphan=123." gives 123. A number still
  // being received would be cut short, so the caller first checks that the closing dot has
  // arrived.
  return at == std::string::npos ? 0 : std::stoi(out.substr(at + name.size() + 1));
}

int parentOf(int pid) {
  // Read without streams: a process reaped after the open fails the read
  // with ESRCH, which a filebuf throws even with no exception mask.
  const std::string line = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The process name stands in parentheses and may itself contain spaces or a ')', so fields are
  // counted from the last one. In "7 (a b) S 42", close + 2 lands on the S, which is skipped, and
  // 42 is read.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  std::sscanf(line.c_str() + close + 2, "%*c %d", &ppid);
  return ppid;
}

std::string commOf(int pid) {
  // A process that is gone leaves the stream unopened and the result empty, which matches no name
  // waited for.
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string c;
  std::getline(f, c);
  return c;
}

// A real terminal whose program holds no socket is answered without the
// table; handed a listener, it is found through the table.
TEST(Scanner, ARealTerminalWithoutSocketsNeedsNoTable) {
  for (bool listens : {false, true}) {
    SCOPED_TRACE(listens ? "holding a listener" : "holding no socket");
    auto [fd, port] = listens ? listener() : std::pair<int, uint16_t>{-1, 0};
    if (listens) {
      ASSERT_GE(fd, 0);
    }
    base::Cmd cmd;
    cmd.path = "/bin/sh";
    // exec replaces the shell by sleep within the same process, so the child's process ID stays
    // valid throughout.
    cmd.args = {"sh", "-c", "echo ready.; exec sleep 300"};
    if (listens) cmd.extra_files.push_back(fd);
    auto p = ::internal::pty::Start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    // Closes the test's copy, leaving the socket held by the terminal's program.
    if (listens) close(fd);
    // A destructor does the cleanup because a failed ASSERT returns from the test at once. The
    // kill comes before the wait, which would otherwise last as long as the sleep.
    struct stop {
      std::shared_ptr<::internal::pty::Primary> p;
      ~stop() {
        kill(p->ChildPID(), SIGKILL);
        p->WaitChild();
        (void)p->Close();
      }
    } cleanup{*p};
    std::string out;
    std::vector<char> buf(256);
    while (out.find("ready.") == std::string::npos) {
      auto n = (*p)->Read(buf);
      ASSERT_TRUE(n) << out;
      out.append(buf.data(), *n);
    }
    const int child = (*p)->ChildPID();
    // "ready." is printed before the exec, so the process can still be the shell at this point.
    // Its name is polled until it is sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (commOf(child) != "sleep" && std::chrono::steady_clock::now() < deadline) usleep(2000);
    ASSERT_EQ(commOf(child), "sleep");

    int reads = 0;
    ps::Options o;
    // Counts the reads and passes them on to the real table, so the listener is still found.
    o.table = [&reads, system = ps::SystemTable()](std::vector<ps::Row>& rows) {
      reads++;
      return system(rows);
    };
    ps::Scanner sc(o);
    ps::Target t;
    t.PID = child;
    t.Primary = *p;
    auto res = sc.Scan({}, std::span(&t, 1));
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_FALSE((*res)[0].Err) << (*res)[0].Err.message();
    EXPECT_EQ(reads, listens ? 1 : 0);
    using held = std::vector<std::pair<uint16_t, int>>;
    held got, want;
    for (const auto& l : (*res)[0].Listeners) got.emplace_back(l.Addr.port, l.PID);
    if (listens) want.emplace_back(port, child);
    EXPECT_EQ(got, want);
  }
}

TEST(Scanner, WalkedTreesFindTheSamePortsAsTheWholeTable) {
  // Three sockets handed to the terminal, each kept by one process in a
  // place that only the whole table used to reach: an orphan of the
  // session, the session's child of an orphan that left the session, and a
  // child that left the session.
  std::vector<std::pair<int, uint16_t>> socks;
  for (int i = 0; i < 3; i++) {
    socks.push_back(listener());
    ASSERT_GE(socks.back().first, 0);
  }
  base::Cmd cmd;
  cmd.path = "/bin/sh";
  // The three sockets arrive as descriptors 3, 4 and 5. Each branch closes those it should not
  // keep: the orphan holds 3, the sleep 301 called under holds 4, the escaper holds 5, and the
  // shell drops all three. Ignoring HUP is inherited through exec, so a hangup does not end the
  // sleeps.
  cmd.args = {"sh", "-c",
              "trap '' HUP; "
              "( ( exec 4>&- 5>&-; exec sleep 300 ) & echo \"orphan=$!.\" ); "
              "( ( exec 3>&- 5>&-; sleep 301 & echo \"under=$!.\"; exec 4>&-; exec setsid sleep 302 ) & "
              "echo \"leader=$!.\" ); "
              "( exec 3>&- 4>&-; exec setsid sleep 303 ) & echo \"escaper=$!.\"; "
              "exec 3>&- 4>&- 5>&-; echo done.; wait"};
  // The order fixes the descriptor numbers the script relies on, and with them which process ends
  // up with which port.
  for (auto& [fd, port] : socks) cmd.extra_files.push_back(fd);
  auto p = ::internal::pty::Start(cmd);
  ASSERT_TRUE(p) << p.error().message();
  for (auto& [fd, port] : socks) close(fd);
  // The subshells print in any order, "done." too.
  std::string out;
  std::vector<char> buf(4096);
  int orphan = 0, under = 0, leader = 0, escaper = 0;
  while (orphan == 0 || under == 0 || leader == 0 || escaper == 0) {
    auto n = (*p)->Read(buf);
    ASSERT_TRUE(n) << out;
    out.append(buf.data(), *n);
    // Gives 0 until the dot after the number has been read, since a read may end in the middle of
    // a process ID.
    auto complete = [&](const char* name) { return out.find('.', out.find(std::string(name) + "=")) != std::string::npos ? pidIn(out, name) : 0; };
    orphan = complete("orphan"), under = complete("under"), leader = complete("leader"), escaper = complete("escaper");
  }
  const int shell = (*p)->ChildPID();
  // Nothing outlives the test, even when it fails half way; the shell's
  // wait ends with the escaper.
  struct killAll {
    std::vector<int> pids;
    std::shared_ptr<::internal::pty::Primary> p;
    ~killAll() {
      for (int pid : pids) kill(pid, SIGKILL);
      p->WaitChild();
      (void)p->Close();
    }
  } cleanup{{orphan, under, leader, escaper}, *p};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Two things must have happened. All four have become sleep, so their redirections are done, and
  // the subshells that started orphan and leader are gone. Until then those two are still ordinary
  // descendants of the shell, and a simple walk down the children would find them.
  auto settled = [&] {
    for (int pid : {orphan, under, leader, escaper})
      if (commOf(pid) != "sleep") return false;
    for (int pid : {orphan, leader})
      if (parentOf(pid) == 0 || parentOf(pid) == shell || parentOf(parentOf(pid)) == shell) return false;
    return true;
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline) usleep(5000);
  ASSERT_TRUE(settled()) << out;

  ps::Target t;
  t.PID = shell;
  t.Primary = *p;
  // A single target is far below the limit of 16, so this scanner walks the terminal's trees.
  ps::Scanner walked;
  ps::Options whole;
  // Ignores the scanner's table, on which Walk is switched on, and passes a fresh one instead.
  whole.members = [](const ps::Target& t, std::vector<uint32_t>& pids, ::internal::pty::ProcessTable* table) {
    ::internal::pty::ProcessTable all;  // Walk off: every process's stat
    (void)table;
    return t.Primary->AppendProcessIDs(pids, &all);
  };
  ps::Scanner full(whole);
  auto a = walked.Scan({}, std::span(&t, 1));
  auto b = full.Scan({}, std::span(&t, 1));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_FALSE((*a)[0].Err) << (*a)[0].Err.message();
  EXPECT_EQ((*a)[0].Listeners, (*b)[0].Listeners);
  EXPECT_EQ((*a)[0].Unreadable, (*b)[0].Unreadable);
  std::map<uint16_t, int> holders;
  for (const auto& l : (*a)[0].Listeners) holders[l.Addr.port] = l.PID;
  // Equal results alone could mean that both scans missed the same process, so the holders are
  // also compared with the process IDs the script printed.
  EXPECT_EQ(holders, (std::map<uint16_t, int>{{socks[0].second, orphan}, {socks[1].second, under},
                                              {socks[2].second, escaper}}));

}

}  // namespace
