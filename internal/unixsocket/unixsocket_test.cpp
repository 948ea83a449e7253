#include "internal/unixsocket/unixsocket.h"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/text/format.h"

namespace internal::unixsocket {
namespace {

using namespace std::chrono_literals;

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jov-us-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)base::RemoveTree(dir_); }
  std::string dir_;
};

int dialPath(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(UnixSocketTest, ModeBitsTable) {
  struct Case {
    mode_t mode;
    std::string err;  // empty: accepted
  } cases[] = {
      {0600, ""},
      {0660, ""},
      {0666, "invalid Unix socket mode 0666: only owner and group permission bits are allowed"},
      {01600, "invalid Unix socket mode 01600: only owner and group permission bits are allowed"},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/m.sock";
    auto l = Listen(path, c.mode);
    if (c.err.empty()) {
      ASSERT_TRUE(l.has_value()) << l.error().message();
      struct stat st{};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_FALSE((*l)->Close());
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << "own socket removed";
    } else {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().message(), c.err);
      EXPECT_NE(::access(path.c_str(), F_OK), 0);
    }
  }
  // Only the socket remains in the directory: no private bind directory is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(UnixSocketTest, MissingDirectoryIsMadePrivate) {
  std::string path = dir_ + "/a/b/s.sock";
  auto l = Listen(path, 0600);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::filesystem::directory_iterator(dir_ + "/a/b")->path().filename(), "s.sock");
}

// Under every umask the file comes out with exactly the asked mode and
// answers, and the directory holds only it. A private directory to bind in
// is made only where the umask takes bits of the mode: made and removed at
// every start, on a file system that discards freed blocks at once it
// cost the server a wait on the disk before it could answer.
TEST_F(UnixSocketTest, ModeUnderEveryUmaskTable) {
  struct Case {
    mode_t umask;
    mode_t mode;
    bool privateDir;
  } cases[] = {
      {022, 0600, false}, {077, 0600, false}, {0, 0600, false}, {007, 0660, false},
      {022, 0660, true},  {077, 0660, true},  {027, 0640, false}, {077, 0640, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask << ", mode " << c.mode);
    const std::string path = dir_ + "/u.sock";
    base::Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), dir_.c_str(), IN_CREATE), 0);
    const mode_t before = ::umask(c.umask);
    auto l = Listen(path, c.mode);
    ::umask(before);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    bool dirMade = false;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if ((e->mask & IN_ISDIR) != 0) dirMade = true;
        p += sizeof(inotify_event) + e->len;
      }
    }
    EXPECT_EQ(dirMade, c.privateDir);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
    int conn = dialPath(path);
    EXPECT_GE(conn, 0);
    if (conn >= 0) ::close(conn);
    EXPECT_FALSE((*l)->Close());
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
  }
}

TEST_F(UnixSocketTest, TakenPathIsNeverReplaced) {
  std::string path = dir_ + "/t.sock";
  std::ofstream(path) << "mine";
  auto l = Listen(path, 0600);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(base::Is(l.error(), base::ErrExist)) << l.error().message();
  EXPECT_EQ(*base::ReadFile(path), "mine");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(UnixSocketTest, CloseRemovesOnlyItsOwnSocket) {
  std::vector<std::unique_ptr<Listener>> others;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> replace;
    bool left;
  } cases[] = {
      {"untouched", [](const std::string&) {}, false},
      {"deleted", [](const std::string& p) { ::unlink(p.c_str()); }, false},
      {"regular file", [](const std::string& p) {
         ::unlink(p.c_str());
         std::ofstream(p) << "x";
       }, true},
      {"another socket", [&others](const std::string& p) {
         ::unlink(p.c_str());
         auto other = Listen(p, 0600);
         ASSERT_TRUE(other.has_value());
         others.push_back(std::move(*other));
       }, true},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/c.sock";
    auto l = Listen(path, 0600);
    ASSERT_TRUE(l.has_value()) << c.name;
    c.replace(path);
    base::Error first = (*l)->Close();
    EXPECT_FALSE(first) << c.name << ": " << first.message();
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), c.left) << c.name;
    // A second Close gives the same result and touches nothing.
    if (c.left) {
      std::filesystem::remove(path);
      std::ofstream(path) << "later";
    }
    EXPECT_EQ((*l)->Close(), first) << c.name;
    EXPECT_EQ(std::filesystem::exists(path), c.left) << c.name;
    std::filesystem::remove(path);
  }
}

TEST_F(UnixSocketTest, AcceptEndsAtCloseAndContext) {
  auto l = Listen(dir_ + "/a.sock", 0600);
  ASSERT_TRUE(l.has_value());
  int c = dialPath(dir_ + "/a.sock");
  ASSERT_GE(c, 0);
  auto got = (*l)->Accept(base::Background());
  ASSERT_TRUE(got.has_value());
  auto creds = PeerCredentials(got->get());
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
  EXPECT_EQ(creds->UID, int(::geteuid()));
  EXPECT_EQ(creds->PID, int(::getpid()));
  ::close(c);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = (*l)->Accept(ctx);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE((*l)->Close());
  });
  auto r2 = (*l)->Accept(base::Background());
  closer.join();
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(base::Is(r2.error(), ErrClosed));
}

TEST(ModeAdmits, Table) {
  const uid_t owner = 1000;
  const gid_t group = 100;
  struct Case {
    Creds creds;
    mode_t mode;
    bool want;
  } cases[] = {
      {{.UID = 1000, .GID = 1000}, 0600, true},
      {{.UID = 1001, .GID = 1001}, 0600, false},
      {{.UID = 1001, .GID = 100}, 0600, false},
      {{.UID = 1001, .GID = 100}, 0660, true},
      {{.UID = 1001, .GID = 5, .Groups = {7, 100}}, 0660, true},
      {{.UID = 1001, .GID = 5, .Groups = {7}}, 0660, false},
      {{.UID = 1000, .GID = 1000}, 0060, false},  // the owner bits decide for the owner
      {{.UID = 0, .GID = 0}, 0600, true},
      {{.UID = 65534, .GID = 65534}, 0660, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModeAdmits(c.creds, owner, group, c.mode), c.want) << c.creds.UID << " " << std::oct << c.mode;
  }
}

// Under umask 0 the socket is 0600 from its first moment: a process of
// another user that keeps dialling the path while it is made never gets in.
TEST_F(UnixSocketTest, UmaskZeroNeverAdmitsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as uid 65534";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  std::string path = dir_ + "/u.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    ::close(ready[0]);
    char b = 1;
    if (::write(ready[1], &b, 1) != 1) _exit(4);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    // About two seconds of dialling, while the parent listens again and again.
    for (int i = 0; i < 200000; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) _exit(1);
      ::close(fd);
      struct stat st;
      if (i % 64 == 0 && ::stat(dir_.c_str(), &st) != 0) _exit(0);  // the test is over
    }
    _exit(0);
  }
  ::close(ready[1]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  mode_t old = ::umask(0);
  int made = 0;
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto l = Listen(path, 0600);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    ++made;
    (void)(*l)->Close();
  }
  ::umask(old);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status)) {
    EXPECT_NE(WEXITSTATUS(status), 1) << "a uid-65534 process connected";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_GT(made, 0);
}

// With no descriptor free, the listener answers the waiting clients with
// the one it keeps in reserve and fails the accept with the errno; once
// descriptors are free again it accepts as before. Whether the accept can
// be cancelled (it then wants an eventfd of its own, which it cannot have)
// makes no difference. In a child, whose limit is its own.
TEST_F(UnixSocketTest, AtTheDescriptorLimitWaitingClientsAreAnswered) {
#if defined(__SANITIZE_ADDRESS__)
  // That build's UBSan makes a pipe to check the type of each virtual call
  // it has not met before, and ends a process that has none to give.
  GTEST_SKIP() << "UBSan's type check needs a descriptor of its own";
#endif
  for (bool cancelable : {false, true}) {
    SCOPED_TRACE(cancelable);
    const std::string path = dir_ + "/limit.sock";
    ::unlink(path.c_str());
    EXPECT_EXIT(
        {
          auto fail = [](const std::string& why) {
            std::fprintf(stderr, "FAIL %s\n", why.c_str());
            std::_Exit(1);
          };
          auto l = Listen(path, 0600);
          if (!l) fail(l.error().message());
          (*l)->RefuseAtLimit([](int conn, const Listener::Exhausted& why) {
            const std::string text = fmt::format("refused {} {} {}\n", why.Err, why.Open, why.Limit);
            (void)!::send(conn, text.data(), text.size(), MSG_NOSIGNAL);
          });
          std::vector<int> clients;
          for (int i = 0; i < 3; ++i) clients.push_back(dialPath(path));
          // The lowest free number is the new limit: none is free below it.
          const int lowest = ::dup(0);
          ::close(lowest);
          struct rlimit saved {};
          ::getrlimit(RLIMIT_NOFILE, &saved);
          struct rlimit low = saved;
          low.rlim_cur = rlim_t(lowest);
          if (::setrlimit(RLIMIT_NOFILE, &low) != 0) fail("setrlimit");
          base::Cancelable c = base::WithCancel(base::Background());
          auto got = (*l)->Accept(cancelable ? c.ctx : base::Background());
          if (got || base::ErrnoOf(got.error()) != EMFILE) fail("the accept did not fail with EMFILE");
          if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) fail("setrlimit back");
          for (int fd : clients) {
            char buf[128] = {};
            const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
            const std::string want = fmt::format("refused {} ", EMFILE);
            if (n <= 0 || std::string(buf).rfind(want, 0) != 0) fail(std::string("client read: ") + buf);
            if (std::string(buf).find(fmt::format(" {}\n", lowest)) == std::string::npos) fail(std::string("limit: ") + buf);
            if (::recv(fd, buf, sizeof buf, 0) != 0) fail("the refused connection stayed open");
            ::close(fd);
          }
          const int after = dialPath(path);
          auto ok = (*l)->Accept(cancelable ? c.ctx : base::Background());
          if (!ok) fail("no accept once descriptors were free: " + ok.error().message());
          ::close(after);
          c.cancel();
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^$");
  }
}

}  // namespace
}  // namespace internal::unixsocket
