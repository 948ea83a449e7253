// DialTCP against a loopback listener whose accept queue is full, so that
// the kernel drops every further SYN as a host that drops packets would:
// the dial ends with its context, not after the kernel's retries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/net/operror.h"
#include "base/sync/context.h"
#include "sdk/apiclient/http.h"
#include "sdk/apiclient/url.h"

namespace sdk::apiclient {
namespace {

using namespace std::chrono_literals;

TEST(DialTCP, GivesUpWhenItsContextEndsAndNamesWhatFailed) {
  base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  const int port = ntohs(a.sin_port);

  // Fill the accept queue; nothing is ever accepted.
  std::vector<base::Fd> fillers;
  for (int i = 0; i < 4; ++i) {
    base::Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::move(f));
  }
  std::this_thread::sleep_for(100ms);

  auto url = ParseURL("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(url) << url.error().message();
  base::Cancelable limited = base::WithTimeout(base::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto fd = DialTCP(limited.ctx, *url);
  const auto took = std::chrono::steady_clock::now() - start;
  limited.cancel();
  if (fd) GTEST_SKIP() << "the kernel took the connection despite the full queue";
  EXPECT_LT(took, 20s) << "the dial waited for the kernel's retries";
  EXPECT_TRUE(base::Is(fd.error(), base::ErrDeadlineExceeded)) << fd.error().message();
  const auto* op = base::As<base::OpError>(fd.error());
  ASSERT_NE(op, nullptr) << fd.error().message();
  EXPECT_EQ(op->Op, "dial");
  EXPECT_EQ(op->Net, "tcp");
  EXPECT_TRUE(op->Timeout());

  // A refusal keeps the system's number and its text.
  listener.Reset();
  fillers.clear();
  auto refused = DialTCP(base::Background(), *url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::ErrnoOf(refused.error()), ECONNREFUSED);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

}  // namespace
}  // namespace sdk::apiclient
