// What the real ssh prints against a real sshd, classified.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/fs/fd.h"
#include "base/sync/context.h"
#include "internal/executil/executil.h"
#include "internal/sshtest/sshtest.h"
#include "internal/sshtunnel/errors.h"

namespace internal::sshtunnel {
namespace {

using namespace std::chrono_literals;

// Runs the fixture's ssh with words and classifies what it printed, the way
// a run of this package keeps it: every line through the ring.
base::Error RunSSH(const sshtest::Sshd& s, const std::string& dest, std::vector<std::string> words) {
  base::Cmd cmd;
  cmd.path = s.SSHPath();
  // BatchMode stops ssh from asking for a password or a host key confirmation, which would hang a
  // test. Its connect time-out of 30 seconds is below the 60 of the context, so ssh gets to report
  // a time-out itself before it is killed.
  cmd.args = {s.SSHPath(), "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30"};
  // The extra words must come before "--", after which ssh reads no more options and takes the
  // next word as the destination.
  cmd.args.insert(cmd.args.end(), words.begin(), words.end());
  cmd.args.push_back("--");
  cmd.args.push_back(dest);
  cmd.args.push_back("true");
  // Filled while the command runs; the views cut from it below point into it, so it must not
  // change or go away before the loop ends.
  std::string err_text;
  cmd.stderr_ = base::Stream::Capture(&err_text);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  base::Error err = executil::Run(ctx, cmd);
  cancel();
  // A login that worked gives a nil error, and whatever ssh printed is dropped.
  if (!err) return {};
  ring r;
  std::string_view rest = err_text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Without a line feed substr takes all that is left, so an unfinished last line counts too.
    // ssh ends its messages with "\r\n"; the carriage return is stripped next, as it would spoil
    // exact comparisons of the detail.
    std::string_view l = rest.substr(0, nl);
    while (l.ends_with('\r')) l.remove_suffix(1);
    if (!l.empty()) r.add(l);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return classified(dest, r.snapshot(), err);
}

// Gives a loopback port that nobody listens on, or 0 when none could be had, which the caller has
// to check.
int ClosedPort() {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, which asks the kernel to pick a free one; getsockname then reads back which.
  // listen is never called, so a connection to it is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool Contains(const std::vector<std::string>& lines, std::string_view part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

class RealSSHTest : public ::testing::Test {
 protected:
  // ASSERT leaves only this function, not the test that called it. Tests therefore wrap the call
  // in ASSERT_NO_FATAL_FAILURE; without that they would go on to dereference an empty sshd_.
  void Start(sshtest::SshdOptions opts = {}) {
    auto s = sshtest::Sshd::Start(std::move(opts));
    ASSERT_TRUE(s) << s.error().message();
    sshd_ = std::move(*s);
  }
  std::unique_ptr<sshtest::Sshd> sshd_;
};

TEST_F(RealSSHTest, WrongKeyIsAuthentication) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const base::Error err = RunSSH(*sshd_, sshd_->WrongKeyHost(), {});
  const auto* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(String(e->Kind), "authentication") << err.message();
  EXPECT_TRUE(base::Is(err, ErrAuthentication));
  // Looked for as a part, because ssh puts the user and host in front of it.
  EXPECT_NE(e->Detail.find("Permission denied (publickey)"), std::string::npos);
  EXPECT_EQ(err.message(), "ssh authentication failed (" + sshd_->WrongKeyHost() + "): " + e->Detail);
  EXPECT_FALSE(Contains(PrintedLines(err), "Permission denied")) << "the detail is already in the text";
}

TEST_F(RealSSHTest, ChangedHostKeyIsHostKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A valid key that is not the one this sshd presents, so the client sees a known host whose key
  // has changed, not an unknown one.
  const std::string other = sshd_->Dir() + "/other_host";
  ASSERT_FALSE(sshtest::GenerateKey(other));
  std::ifstream in(other + ".pub");
  std::string pub;
  std::getline(in, pub);
  // Opening the stream truncates the file, so this is the sole entry left. known_hosts writes a
  // host on a non-standard port as "[host]:port". The temporary stream closes at the end of the
  // statement, which puts the line on disk before ssh reads it.
  std::ofstream(sshd_->KnownHostsFile()) << "[127.0.0.1]:" << sshd_->Port() << " " << pub << "\n";

  const base::Error err = RunSSH(*sshd_, sshd_->Host(), {});
  const auto* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(String(e->Kind), "host key") << err.message();
  EXPECT_TRUE(base::Is(err, ErrHostKey));
  EXPECT_EQ(e->Detail, "Host key verification failed.");
  const std::vector<std::string> printed = PrintedLines(err);
  EXPECT_LE(printed.size(), 10u);
  EXPECT_FALSE(Contains(printed, "Host key verification failed"));
  // rfind from position 0 tests for a prefix. It also proves that lines remained, since a block of
  // no lines is empty.
  EXPECT_EQ(PrintedBlock(printed, "  ").rfind("ssh printed:\n  ", 0), 0u);
}

TEST_F(RealSSHTest, ClosedPortIsConnect) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int port = ClosedPort();
  ASSERT_NE(port, 0);
  const base::Error err = RunSSH(*sshd_, sshd_->Host(), {"-p", std::to_string(port)});
  const auto* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(String(e->Kind), "connect") << err.message();
  EXPECT_NE(e->Detail.find("Connection refused"), std::string::npos) << e->Detail;
  // A refused connection was never open, so it must not pass for one the server dropped.
  EXPECT_FALSE(e->DroppedBeforeLogin());
  // ssh printed a single line here and it became the detail, which leaves nothing to show beside
  // the message.
  EXPECT_EQ(PrintedLines(err), std::vector<std::string>{});
}

// sshd drops new connections while too many logins are in progress: with
// room for one, a held unauthenticated connection makes the next one drop.
TEST_F(RealSSHTest, DroppedBeforeLoginWhenTheServerIsFull) {
  // MaxStartups reads start:rate:full, so from one pending login on, 100 percent of new
  // connections are refused.
  ASSERT_NO_FATAL_FAILURE(Start({.config = {"MaxStartups 1:100:1"}}));
  // Must stay open until RunSSH returns; it sends nothing, so it keeps the only login slot taken.
  base::Fd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(sshd_->Port()));
  ASSERT_EQ(::connect(held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Its banner says sshd took the connection in.
  pollfd pfd{held.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
  char banner[64];
  // A read of 0 would mean sshd had closed this connection instead of accepting it, and the slot
  // would be free.
  ASSERT_GT(::read(held.get(), banner, sizeof banner), 0);

  const base::Error err = RunSSH(*sshd_, sshd_->Host(), {});
  const auto* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(String(e->Kind), "connect") << err.message();
  EXPECT_TRUE(e->DroppedBeforeLogin()) << e->Detail;
  // The "Connection closed by" line became the detail, so the other line ssh printed is still
  // there to show.
  EXPECT_TRUE(Contains(PrintedLines(err), "kex_exchange_identification")) << err.message();
}

}  // namespace
}  // namespace internal::sshtunnel
