/*
 * Runs real PAM transactions against service files in a temporary directory and checks what a
 * Handle reports: step results, error texts, environment and messages. The fixture writes the
 * service files before a test and deletes them after it, and start opens a transaction there
 * through StartInDir. The tests then take the steps in the library's order, with the account check
 * ahead of the session. A base::Error is true when it holds a failure, so EXPECT_FALSE around a
 * step means that the step succeeded.
 */
#include "internal/pam/pam.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace internal::pam {
namespace {

namespace fs = std::filesystem;

// A configuration directory of the test's own, so nothing under /etc is
// read or written; the modules are the library's stock ones.
class PAMTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/jov-pam-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write("permit",
          "auth required pam_permit.so\n"
          "account required pam_permit.so\n"
          "session required pam_permit.so\n");
    write("deny", "account required pam_deny.so\n");
    // pam_env replaces @{PAM_USER} with the transaction's user item, so a transaction for bob gets
    // JOV_PAM_USER=bob.
    write("env.conf", "JOV_PAM_GREETING DEFAULT=hello\nJOV_PAM_USER DEFAULT=@{PAM_USER}\n");
    // The two readenv switches keep pam_env from adding variables out of the system's and the
    // user's environment files.
    write("env",
          "auth required pam_permit.so\n"
          "account required pam_permit.so\n"
          "session required pam_env.so readenv=0 user_readenv=0 conffile=" + (dir_ / "env.conf").string() + "\n");
    // pam_echo sends its text as an info message with %u replaced by the user. The echo lines are
    // optional, so pam_permit decides the result.
    write("echo",
          "account optional pam_echo.so first for %u\n"
          "account optional pam_echo.so second\n"
          "account required pam_permit.so\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the file is complete before a
  // transaction reads it.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  // Gives null after recording a failure, so callers assert on the result before they use it.
  std::unique_ptr<Handle> start(const std::string& service, const std::string& user = "alice") {
    auto h = StartInDir(dir_.string(), service, user);
    EXPECT_TRUE(h) << h.error().message();
    return h ? std::move(*h) : nullptr;
  }

  fs::path dir_;
};

TEST_F(PAMTest, PermitServiceRunsEveryStep) {
  auto h = start("permit");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->SetItem(Item::TTY, "/dev/pts/9"));
  EXPECT_FALSE(h->SetItem(Item::RHost, "localhost"));
  EXPECT_FALSE(h->AccountManagement());
  EXPECT_FALSE(h->SetCredentials());
  EXPECT_FALSE(h->OpenSession());
  EXPECT_FALSE(h->CloseSession());
  EXPECT_FALSE(h->DeleteCredentials());
  EXPECT_FALSE(h->End());
  // Once ended, the steps say so and a second End does nothing.
  EXPECT_FALSE(h->End());
  base::Error after = h->AccountManagement();
  ASSERT_TRUE(after);
  EXPECT_EQ(after.message(), "pam: the transaction has already ended");
  EXPECT_TRUE(h->Environment().empty());
}

TEST_F(PAMTest, DenyServiceFailsAccountManagementWithTheLibrarysText) {
  auto h = start("deny");
  ASSERT_TRUE(h);
  base::Error err = h->AccountManagement();
  ASSERT_TRUE(err);
  const auto* pe = base::As<Error>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Func, "pam_acct_mgmt");
  EXPECT_NE(pe->Code, 0);
  EXPECT_FALSE(pe->Text.empty());
  // The code and text are the library's own, so the expected message is rebuilt from them instead
  // of being spelled out.
  EXPECT_EQ(err.message(), "pam_acct_mgmt: " + pe->Text + " (code " + std::to_string(pe->Code) + ")");
  EXPECT_FALSE(h->End());
}

TEST_F(PAMTest, SessionEnvironmentComesFromPamEnv) {
  auto h = start("env", "bob");
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->AccountManagement());
  ASSERT_FALSE(h->OpenSession());
  EXPECT_THAT(h->Environment(), testing::IsSupersetOf({"JOV_PAM_GREETING=hello", "JOV_PAM_USER=bob"}));
  EXPECT_FALSE(h->CloseSession());
  EXPECT_FALSE(h->End());
}

TEST_F(PAMTest, ConversationMessagesArriveInOrder) {
  auto h = start("echo", "carol");
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->AccountManagement());
  const auto messages = h->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Kind, MessageKind::TextInfo);
  EXPECT_EQ(messages[0].Text, "first for carol");
  EXPECT_EQ(messages[1].Text, "second");
  EXPECT_FALSE(h->End());
}

TEST_F(PAMTest, StartRefusesWhatNamesNoService) {
  struct Row {
    std::string service;
    std::string want;  // a part of the message
  };
  // The explicit length 3 keeps the zero byte inside the name; built from the bare literal, the
  // string would end after "a".
  const std::vector<Row> rows = {
      {"", R"(pam: invalid service name "")"},
      {"../deny", R"(pam: invalid service name "../deny")"},
      {"..", R"(pam: invalid service name "..")"},
      {std::string("a\0b", 3), "pam: invalid service name"},
  };
  for (const auto& row : rows) {
    auto h = StartInDir(dir_.string(), row.service, "alice");
    ASSERT_FALSE(h) << row.service;
    EXPECT_THAT(h.error().message(), testing::HasSubstr(row.want));
  }
  EXPECT_FALSE(StartInDir(dir_.string(), "permit", std::string("al\0ice", 6)));
  EXPECT_FALSE(StartInDir("", "permit", "alice"));

  // A service with no file, in a directory without "other" to fall back to.
  // Linux-PAM 1.5 keeps about 100 bytes of a start that fails this way
  // (inside the library, nothing of ours): not counted as our leak.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  auto missing = StartInDir(dir_.string(), "no-such-service", "alice");
#if defined(__SANITIZE_ADDRESS__)
  // Switched back on before the assertions, since a failing ASSERT leaves the test at once and
  // would skip it.
  __lsan_enable();
#endif
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              testing::MatchesRegex(R"(pam: starting service "no-such-service": pam_start: .* \(code [0-9]+\); )"
                                    R"(no file for service "no-such-service" in /tmp/jov-pam-.*)"));
  // The library's Error can still be found beneath the context that was added around it.
  EXPECT_NE(base::As<Error>(missing.error()), nullptr);
}

// Under the sanitizers a leak in the conversation, the environment list or
// an unended handle shows here.
TEST_F(PAMTest, ThousandTransactionsLeakNothing) {
  // The remainders by 2 and by 3 combine, so both services are ended both ways: round 0 is echo
  // ended by the destructor, round 3 is env ended by it.
  for (int i = 0; i < 1000; ++i) {
    auto h = StartInDir(dir_.string(), i % 2 ? "env" : "echo", "dave");
    ASSERT_TRUE(h);
    ASSERT_FALSE((*h)->AccountManagement());
    if (i % 2) {
      ASSERT_FALSE((*h)->OpenSession());
      ASSERT_FALSE((*h)->Environment().empty());
      ASSERT_FALSE((*h)->CloseSession());
    } else {
      ASSERT_EQ((*h)->Messages().size(), 2u);
    }
    if (i % 3) {
      ASSERT_FALSE((*h)->End());
    }  // else the destructor ends it
  }
}

}  // namespace
}  // namespace internal::pam
