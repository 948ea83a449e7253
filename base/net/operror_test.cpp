/*
 * Checks that network errors print as expected and stay findable through the chain: the tests
 * build an error, then question it with message, Is, As, ErrnoOf or Timeout.
 */
#include "base/net/operror.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "base/fs/files.h"
#include "base/sync/context.h"

namespace base {
namespace {

TEST(OpError, TextsAndKindsThroughTheChain) {
  const Error refused = MakeError<OpError>("dial", "tcp", "127.0.0.1:7", SystemErrno(ECONNREFUSED));
  // The words after the last colon are the system's own, so this text depends on the platform's C
  // library.
  EXPECT_EQ(refused.message(), "dial tcp 127.0.0.1:7: Connection refused");
  // Errorf adds a wrapper, so the errno is found below it, through OpError and SystemError.
  EXPECT_EQ(ErrnoOf(Errorf("connecting: {}", refused)), ECONNREFUSED);

  const Error missing = MakeError<OpError>("dial", "unix", "/run/x.sock", SystemErrno(ENOENT));
  EXPECT_TRUE(Is(missing, ErrNotExist));
  EXPECT_EQ(As<OpError>(missing)->Net, "unix");

  const Error noAddr = MakeError<OpError>("dial", "tcp", "", SystemErrno(EADDRNOTAVAIL));
  EXPECT_EQ(noAddr.message(), "dial tcp: Cannot assign requested address");

  EXPECT_TRUE(As<OpError>(MakeError<OpError>("dial", "tcp", "h:1", SystemErrno(ETIMEDOUT)))->Timeout());
  EXPECT_TRUE(As<OpError>(MakeError<OpError>("dial", "tcp", "h:1", Error(ErrDeadlineExceeded)))->Timeout());
  EXPECT_FALSE(As<OpError>(refused)->Timeout());

  // Another category keeps its text and has no errno.
  const Error other = SystemErrorOf(std::make_error_code(std::future_errc::broken_promise));
  EXPECT_EQ(ErrnoOf(other), 0);
  EXPECT_FALSE(SystemErrorOf(std::error_code()));
}

TEST(DNSError, ResolverTexts) {
  const Error e = MakeError<DNSError>(EAI_NONAME, "nowhere.invalid");
  EXPECT_EQ(e.message(), gai_strerror(EAI_NONAME));
  EXPECT_EQ(As<DNSError>(e)->Name, "nowhere.invalid");
  // The errno passed third becomes the cause; without it ErrnoOf would have nothing to find.
  const Error sys = MakeError<DNSError>(EAI_SYSTEM, "x", EMFILE);
  EXPECT_EQ(ErrnoOf(sys), EMFILE);
}

}  // namespace
}  // namespace base
