/*
 * Checks data channels from refusal to removal, using a fake block and a stream that carries no
 * bytes. Because ServeData blocks while a channel runs, the tests put either that call or the one
 * that ends it on a second thread, and poll the session's channel count to know when the channel
 * is registered. They then end it by closing the block, cancelling the caller's context or closing
 * the session, and check the error returned and what is left behind. Results written by a thread
 * are read only after it is joined.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/context.h"
#include "internal/session/test_helpers.h"

namespace internal::session {
namespace {

using namespace testing;
namespace data = ::sdk::block::data;

// A stream that carries nothing and notes how its reads were cancelled.
class FakeStream final : public data::Stream, public ReadCanceler {
 public:
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Unexpected(base::ErrEOF); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  // Called from another task than the test's, hence the mutex around causes_.
  void CancelRead(base::Error cause) override {
    std::lock_guard g(mu_);
    causes_.push_back(cause);
  }
  std::vector<base::Error> causes() {
    std::lock_guard g(mu_);
    return causes_;
  }

 private:
  std::mutex mu_;
  std::vector<base::Error> causes_;
};

// The base fixture is built first and client next, so both the session and the id exist when the
// constructor body attaches the client.
struct DataFixture : Fixture {
  ClientID client = apitypes::NewClientID();
  DataFixture() : Fixture(st::FakeBlockConfig{.dataProvider = true}) { SessionTestAccess::AttachClient(*s, client); }
};

// Polls up to 2000 times with a sleep of one millisecond between tries, so it gives up after two
// seconds or a little more. The last call decides the result, which also catches a change during
// the final sleep.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

TEST(Data, ValidateRefusals) {
  DataFixture f;
  BlockID id = f.newBlock();
  Fixture plain;  // its blocks offer no data
  BlockID noData = plain.newBlock();
  // The client is attached to this session too, so that the missing provider is the only reason
  // left to refuse.
  SessionTestAccess::AttachClient(*plain.s, f.client);
  BlockID missing = apitypes::NewBlockID();
  ClientID stranger = apitypes::NewClientID();

  struct Case {
    std::string name;
    Session* s;
    data::Ref ref;
    ClientID client;
    BlockID block;
    std::string want;  // "" for success
  } cases[] = {
      {"ok", f.s.get(), data::Ref("terminal"), f.client, id, ""},
      {"long ref", f.s.get(), data::Ref(std::string(257, 'a')), f.client, id, "invalid data reference"},
      {"empty ref", f.s.get(), data::Ref(""), f.client, id, "invalid data reference"},
      {"stranger", f.s.get(), data::Ref("terminal"), stranger, id, "client not attached: " + stranger.String()},
      {"missing", f.s.get(), data::Ref("terminal"), f.client, missing, "block not found: " + missing.String()},
      {"no provider", plain.s.get(), data::Ref("terminal"), f.client, noData,
       "block data provider not found: " + noData.String()},
  };
  for (const auto& c : cases) {
    base::Error err = c.s->ValidateData(c.ref, c.client, c.block);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << msg(err);
    } else {
      // Only the beginning is compared, since a message that wraps a sentinel starts with its text
      // and may go on with details.
      EXPECT_EQ(msg(err).substr(0, c.want.size()), c.want) << c.name;
    }
  }
  FakeStream stream;
  // The reference, client and block are all valid here, so only the zero nonce can cause the
  // refusal; the next check pairs a valid nonce with a reference that is too long.
  EXPECT_EQ(msg(f.s->ServeData(base::Background(), data::Ref("terminal"), 0, stream, f.client, id)),
            "invalid data channel nonce");
  EXPECT_TRUE(base::Is(f.s->ServeData(base::Background(), data::Ref(std::string(257, 'a')), 1, stream, f.client, id),
                       data::ErrInvalidRef));
}

TEST(Data, DuplicateChannelsAndCloseEndsThemBeforeClose) {
  DataFixture f;
  BlockID id = f.newBlock();
  FakeStream s1, s2, s3;
  // Starting from a real error keeps a result that was never assigned from passing as success.
  base::Error e1 = base::New("unset"), e2 = base::New("unset");
  std::thread t1([&] { e1 = f.s->ServeData(base::Background(), data::Ref("terminal"), 7, s1, f.client, id); });
  // Without this wait the second call could register first, and the thread's call would be the one
  // refused.
  ASSERT_TRUE(eventually([&] { return SessionTestAccess::DataChannels(*f.s) == 1; }));
  // A new nonce does not make a new channel: the key is client, block and reference, so nonce 8
  // meets the channel opened with 7.
  EXPECT_TRUE(base::Is(f.s->ServeData(base::Background(), data::Ref("terminal"), 8, s3, f.client, id),
                       ErrDataChannelActive));
  // Another reference runs beside the first.
  std::thread t2([&] { e2 = f.s->ServeData(base::Background(), data::Ref("files"), 9, s2, f.client, id); });
  ASSERT_TRUE(eventually([&] { return SessionTestAccess::DataChannels(*f.s) == 2; }));
  EXPECT_TRUE(base::Is(f.s->ServeData(base::Background(), data::Ref("files"), 10, s3, f.client, id),
                       ErrDataChannelActive));
  // The block is still open with two channels running, so a later count of one belongs to
  // CloseBlock.
  EXPECT_EQ(f.impl(0)->closes(), 0);

  ASSERT_TRUE(f.s->CloseBlock(id));
  t1.join();
  t2.join();
  EXPECT_TRUE(base::Is(e1, data::ErrBlockClosed)) << msg(e1);
  EXPECT_TRUE(base::Is(e2, data::ErrBlockClosed)) << msg(e2);
  // CancelRead runs on a task of its own and only while the channel is
  // registered: a Data that ended at once may have been gone before it.
  ASSERT_LE(s1.causes().size(), 1u);
  for (const auto& c : s1.causes()) EXPECT_TRUE(base::Is(c, data::ErrBlockClosed)) << msg(c);
  EXPECT_TRUE(f.impl(0)->WaitClosed());
  EXPECT_EQ(f.impl(0)->closes(), 1);
  // The id is refused whether the closed block is still in the map or already erased.
  EXPECT_EQ(msg(f.s->ServeData(base::Background(), data::Ref("terminal"), 11, s3, f.client, id)),
            "block not found: " + id.String());
}

TEST(Data, AChannelEndedByItsCallerIsRemoved) {
  DataFixture f;
  BlockID id = f.newBlock();
  FakeStream stream;
  // Both rounds use the same reference, so an entry left over from the first would make the second
  // fail with ErrDataChannelActive.
  for (int round = 0; round < 2; ++round) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The thread cancels once the channel is registered, while ServeData blocks the test's own
    // thread.
    std::thread t([&, cancel = cancel] {
      EXPECT_TRUE(eventually([&] { return SessionTestAccess::DataChannels(*f.s) == 1; }));
      cancel();
    });
    base::Error err = f.s->ServeData(ctx, data::Ref("terminal"), 1, stream, f.client, id);
    t.join();
    EXPECT_FALSE(err) << msg(err);  // the fake's Data ends cleanly on its token
    EXPECT_EQ(SessionTestAccess::DataChannels(*f.s), 0u);
  }
  // At most one CancelRead per round; there may be fewer, as the hook can be removed before its
  // callback runs.
  EXPECT_LE(stream.causes().size(), 2u);
}

TEST(Data, SessionCloseEndsChannels) {
  DataFixture f;
  BlockID id = f.newBlock();
  FakeStream stream;
  base::Error err = base::New("unset");
  std::thread t([&] { err = f.s->ServeData(base::Background(), data::Ref("terminal"), 1, stream, f.client, id); });
  ASSERT_TRUE(eventually([&] { return SessionTestAccess::DataChannels(*f.s) == 1; }));
  f.s->Close();
  t.join();
  // Closing the session ends the channel with the same cause as closing its block.
  EXPECT_TRUE(base::Is(err, data::ErrBlockClosed)) << msg(err);
  // The session's state is checked before the client and the block, so this message wins whatever
  // became of them.
  EXPECT_EQ(msg(f.s->ValidateData(data::Ref("terminal"), f.client, id)), "session is closing");
}

}  // namespace
}  // namespace internal::session
