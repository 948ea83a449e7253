#include "base/openssl/openssl.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace base::openssl {
namespace {

// A missing library or function ends the process as the loader would:
// status 127 and one line naming the file and the package to install.
TEST(OpenSSLDeathTest, MissingLibraryOrFunctionExits127) {
  EXPECT_EXIT(detail::Open("libcrypto.so.0-missing"), testing::ExitedWithCode(127),
              "error while loading shared libraries: libcrypto.so.0-missing: cannot open shared object file: No such "
              "file or directory \\(the Debian package libssl3 provides it\\)\n$");
  EXPECT_EXIT(detail::Resolve(Library::kSsl, "SSL_no_such_function"), testing::ExitedWithCode(127),
              "symbol lookup error: .*undefined symbol: SSL_no_such_function \\(the Debian package libssl3 "
              "provides it\\)\n$");
}

// Code that can refuse one operation asks first: a missing file is named,
// with the package, and the process goes on.
TEST(OpenSSL, LoadableNamesAMissingFileAndGoesOn) {
  struct Case {
    Library lib;
    const char* crypto;
    const char* ssl;
    bool want;
    const char* missing;
  };
  const Case cases[] = {
      {Library::kCrypto, "libcrypto.so.0-missing", "libssl.so.3", false, "libcrypto.so.0-missing"},
      {Library::kSsl, "libcrypto.so.0-missing", "libssl.so.3", false, "libcrypto.so.0-missing"},
      {Library::kSsl, "libcrypto.so.3", "libssl.so.0-missing", false, "libssl.so.0-missing"},
      {Library::kCrypto, "libcrypto.so.3", "libssl.so.0-missing", true, nullptr},
      {Library::kSsl, "libcrypto.so.3", "libssl.so.3", true, nullptr},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(detail::LoadableFiles(c.lib, c.crypto, c.ssl, &why), c.want) << c.crypto << " " << c.ssl;
    if (c.missing != nullptr) {
      EXPECT_NE(why.find(c.missing), std::string::npos) << why;
      EXPECT_NE(why.find("(the Debian package libssl3 provides it)"), std::string::npos) << why;
    }
  }
  std::string why;
  EXPECT_TRUE(Loadable(Library::kSsl, &why)) << why;
  EXPECT_TRUE(Loadable(Library::kCrypto, &why)) << why;
}

// A process with no descriptor left is told so, not sent to install a
// package it has: the file exists (and is no library at all), and the
// loader never got to open it. In a child, whose descriptors run out alone.
TEST(OpenSSLDeathTest, NoDescriptorLeftIsNotAMissingPackage) {
  char path[] = "/tmp/jovlibXXXXXX";
  const int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ::close(made);
  EXPECT_EXIT(
      {
        struct rlimit lim {};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        while (::dup(2) >= 0) {
        }
        std::string why;
        const bool loaded = detail::LoadableFiles(Library::kCrypto, path, nullptr, &why);
        std::fprintf(stderr, "%d %s\n", int(loaded), why.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^0 /tmp/jovlib[^ ]*: cannot open shared object file: too many open files\n$");
  ::unlink(path);
}

// An exit handler registered after CleanUpAtExit still finds OpenSSL working,
// though the library is opened only after both handlers are registered: left
// to itself it would register its own cleanup then, to run first.
TEST(OpenSSLDeathTest, ExitHandlersRegisteredLaterRunBeforeTheCleanup) {
  EXPECT_EXIT(
      {
        CleanUpAtExit();
        std::atexit([] {
          unsigned char md[32];
          unsigned int len = 0;
          const bool ok = EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr) == 1 && len == 32 && md[0] == 0xba;
          std::fputs(ok ? "digest at exit: ok\n" : "digest at exit: failed\n", stderr);
        });
        unsigned char md[32];
        unsigned int len = 0;
        EVP_Digest("", 0, md, &len, EVP_sha256(), nullptr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "digest at exit: ok");
}

// Threads that make the first calls at once all reach the real functions,
// whichever of them opens the libraries and looks the names up.
TEST(OpenSSL, FirstCallsFromManyThreads) {
  const std::string key = "Jefe", msg = "what do ya want for nothing?";
  const std::string want = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&] {
      unsigned char mac[32];
      unsigned int len = 0;
      if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len) == nullptr) {
        return;
      }
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned i = 0; i < len; i++) {
        out.push_back(kHex[mac[i] >> 4]);
        out.push_back(kHex[mac[i] & 15]);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace base::openssl
