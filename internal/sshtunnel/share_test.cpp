// Leases on shared master connections, with a stand-in master socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/context.h"
#include "internal/sshtunnel/share.h"

namespace internal::sshtunnel {
namespace {

using namespace std::chrono_literals;

// A socket that answers at path, as a master's control socket does.
int ListenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  // Nothing here calls accept: a connect succeeds once the kernel has queued it, and that is all
  // masterAnswers looks for.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
  return fd;
}

// Gives each test a directory of its own and an ssh path that names no program, so leases and
// sockets are exercised without a real master.
class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array. The short prefix leaves room for the socket
    // path limit.
    char tmpl[] = "/tmp/jov-share-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::shared_ptr<Share> Make(int limit, std::string dir = "") {
    auto s = NewShare({.Destination = "box", .SSHPath = "/nonexistent/ssh", .Dir = dir.empty() ? dir_ + "/m" : dir,
                       .Name = "c", .IdleTimeout = 90s, .Limit = limit});
    if (!s) ADD_FAILURE() << s.error().message();
    return s ? *s : nullptr;
  }
  std::string dir_;
};

TEST(ShareOptionsTest, PersistAndPath) {
  // Zero is raised to one second, and the 1900ms below is cut, not rounded, to 1.
  EXPECT_EQ(controlPersistOption(0s), "ControlPersist=1");
  EXPECT_EQ(controlPersistOption(1s), "ControlPersist=1");
  EXPECT_EQ(controlPersistOption(1900ms), "ControlPersist=1");
  EXPECT_EQ(controlPersistOption(90s), "ControlPersist=90");
  EXPECT_EQ(controlPathOption("/run/a%b/c.0"), "ControlPath=\"/run/a%%b/c.0\"");
  EXPECT_EQ(options(nullptr), std::vector<std::string>{});
  // Every operation takes a missing lease.
  observe(nullptr, "Session open refused by peer");
  answered(nullptr);
  release(nullptr);
  EXPECT_TRUE(loggedIn(nullptr));
}

TEST_F(ShareTest, LeaseWordsAndPrivateDirectory) {
  // The "m" directory does not exist yet, so the mode checked below is the one NewShare gave it.
  auto s = Make(4);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto l = s->join(base::Background());
  ASSERT_TRUE(l && *l);
  EXPECT_EQ(options(l->get()), (std::vector<std::string>{"-o", "ControlMaster=auto", "-o",
                                                         "ControlPath=\"" + dir_ + "/m/c.0\"", "-o",
                                                         "ControlPersist=90"}));
  // No socket exists at the path, so the first lease has to log in.
  EXPECT_TRUE(loggedIn(l->get()));
  release(l->get());
}

TEST_F(ShareTest, SixteenFullSlotsGiveNoLease) {
  // With a limit of 1 a lease fills its slot at once, so the next join opens a new slot instead of
  // waiting for a master that never answers.
  auto s = Make(1);
  std::vector<std::shared_ptr<shareLease>> held;
  for (int i = 0; i < kShareSlots; ++i) {
    auto l = s->join(base::Background());
    ASSERT_TRUE(l && *l) << i;
    EXPECT_EQ((*l)->slot->path, s->controlPath(i));
    EXPECT_TRUE((*l)->login.load());
    held.push_back(*l);
  }
  auto none = s->join(base::Background());
  // The result itself succeeds; the null pointer inside it says that there is no lease.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(s->Joinable());
  // Slot 3 falls to 0 users and is now the only one with room, so the next join must land there.
  release(held[3].get());
  auto again = s->join(base::Background());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->slot->path, s->controlPath(3));
}

TEST_F(ShareTest, PathsTooLongForASocketGiveNoLease) {
  // The path comes to 106 bytes (21 for the test's directory, 81 for the slash and name, 4 for
  // "/c.0"), which alone would fit Linux's 108-byte sun_path. The 17 reserved for the master's
  // temporary name bring it to 123.
  auto s = Make(4, dir_ + "/" + std::string(80, 'd'));
  auto l = s->join(base::Background());
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, nullptr);
}

TEST_F(ShareTest, ARefusalFillsTheSlot) {
  auto s = Make(8);
  std::vector<std::shared_ptr<shareLease>> held;
  for (int i = 0; i < 5; ++i) {
    auto l = s->join(base::Background());
    ASSERT_TRUE(l && *l);
    if (i == 0) {
      ASSERT_TRUE((*l)->starting);
      // Without this the second join would wait forever, as nothing listens at the path and its
      // context has no end.
      answered(l->get());  // the master is up
    }
    held.push_back(*l);
  }
  EXPECT_TRUE(s->Joinable());
  EXPECT_EQ(s->slotUsers(), (std::vector<std::pair<int, int>>{{5, 8}}));
  shareLease* refused = held[4].get();
  // No master listens here, so join set the flag. Clearing it lets the test see observe set it
  // again.
  refused->login.store(false);
  observe(refused, "some other line");
  EXPECT_FALSE(refused->login.load());
  observe(refused, "mux_client_request_session: session request failed: Session open refused by peer");
  EXPECT_TRUE(refused->login.load());
  EXPECT_TRUE(loggedIn(refused));
  // One of 5 users leaves, and the 4 that remain become the limit of both the slot and the share.
  EXPECT_EQ(s->slotUsers(), (std::vector<std::pair<int, int>>{{4, 4}}));
  EXPECT_EQ(s->limit(), 4);
  // The refusal already used up the lease, so neither this release nor the repeated refusal may
  // change the counts.
  release(refused);
  observe(refused, "Session open refused by peer");
  EXPECT_EQ(s->slotUsers(), (std::vector<std::pair<int, int>>{{4, 4}}));
  EXPECT_FALSE(s->Joinable());
  // The next run starts a second master.
  auto next = s->join(base::Background());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->slot->path, s->controlPath(1));
  // The new slot opens with the lowered limit of 4, not the 8 the share was made with.
  EXPECT_EQ(s->slotUsers(), (std::vector<std::pair<int, int>>{{4, 4}, {1, 4}}));
}

TEST_F(ShareTest, WaitersJoinTheMasterOnceItAnswers) {
  auto s = Make(8);
  auto first = s->join(base::Background());
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->login.load());
  EXPECT_TRUE((*first)->starting);
  std::atomic<int> done{0};
  auto wait = [&] {
    auto l = s->join(base::Background());
    ++done;
    return l;
  };
  auto a = std::async(std::launch::async, wait);
  auto b = std::async(std::launch::async, wait);
  // Ten probe intervals of 20ms pass, so a waiter that gave up too early would show in done.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(done.load(), 0);
  // From here the probing waiter gets an answer and closes the signal, which lets both waiters
  // through.
  const int master = ListenAt(s->controlPath(0));
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(20s), std::future_status::ready);
    auto l = f->get();
    ASSERT_TRUE(l && *l);
    EXPECT_EQ((*l)->slot->path, s->controlPath(0));
    // The master answered when the lease was made, so this run does not log in.
    EXPECT_FALSE((*l)->login.load());
    EXPECT_FALSE(loggedIn(l->get()));
    release(l->get());
  }
  // Only the first lease, which was never released, still counts.
  EXPECT_EQ(s->slotUsers(), (std::vector<std::pair<int, int>>{{1, 8}}));
  ::close(master);
}

TEST_F(ShareTest, AWaitEndsWithItsContextAndAReleaseWakesWaiters) {
  auto s = Make(8);
  auto first = s->join(base::Background());
  ASSERT_TRUE(first && *first);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  // The first lease still holds the starting signal and no socket answers, so only the deadline
  // can end this wait.
  auto late = s->join(ctx);
  cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded)) << late.error().message();

  auto waiter = std::async(std::launch::async, [&] { return s->join(base::Background()); });
  std::this_thread::sleep_for(100ms);
  release(first->get());  // the first run ended without a master: the waiter logs in itself
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  auto l = waiter.get();
  ASSERT_TRUE(l && *l);
  EXPECT_TRUE((*l)->login.load());
  // The release took the slot to 0 users, so the waiter counts as a first user and gets a new
  // signal of its own.
  EXPECT_TRUE((*l)->starting);
}

TEST_F(ShareTest, CloseRemovesSocketsOnceAndClosedSharesGiveNoLease) {
  // A limit of 1 sends the second join to slot 1; with more room it would wait for slot 0's
  // master.
  auto s = Make(1);
  auto l0 = s->join(base::Background());
  auto l1 = s->join(base::Background());
  ASSERT_TRUE(l0 && *l0 && l1 && *l1);
  const int master = ListenAt(s->controlPath(0));  // slot 1's socket does not exist
  // Leases are still held at this point; Close does not wait for them.
  EXPECT_EQ(s->Close(), base::Error());
  struct stat st;
  EXPECT_NE(::lstat(s->controlPath(0).c_str(), &st), 0);
  // The second call returns at the closed check and touches no path.
  EXPECT_EQ(s->Close(), base::Error());
  auto none = s->join(base::Background());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(s->Joinable());
  ::close(master);
}

}  // namespace
}  // namespace internal::sshtunnel
