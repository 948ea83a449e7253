// Fakes of the data plane's neighbours: an in-memory WebSocket, a scripted
// random source, and blocks that serve data through a test's function.
//
//   auto ws = std::make_shared<FakeDataSocket>();
//   ws->failWriteAfter(100);                 // the 101st byte fails
//   conn->Attach(ws->writer(), ws->reader());
//   ws->send("input"); ws->endInput();       // what the block reads
//   ws->received();                          // what the block wrote
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "internal/backlog/backlog.h"
#include "internal/session/session.h"
#include "sdk/block/block.h"
#include "sdk/block/data/data.h"

namespace internal::server::servertest {

namespace blk = ::sdk::block;

inline constexpr base::Sentinel ErrFakeSocketWriteFailed{"fake socket write failed"};
inline constexpr base::Sentinel ErrFakeSocketLost{"fake socket lost"};

// The writer half: keeps what it took; fails once the byte budget runs out.
class FakeDataWriter final : public base::Writer, public backlog::CloseWriter {
 public:
  base::IOResult Write(std::string_view p) override;
  base::Error CloseWrite() override;
  // The next writes take n more bytes in all, then fail (none: no limit).
  void failAfter(std::optional<size_t> n);
  // Blocks every write until release (for races with a write in progress).
  void hold();
  void release();
  std::string received() const;
  size_t receivedSize() const;
  int ends() const;
  bool waitReceived(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string got_;
  std::optional<size_t> budget_;
  bool held_ = false;
  bool failed_ = false;
  int ends_ = 0;
};

// The reader half: reads what the test sends, and the end of input once per
// endInput, as a WebSocket reads an end message; a pending read ends with
// CancelRead's cause.
class FakeDataReader final : public base::Reader, public session::ReadCanceler {
 public:
  base::IOResult Read(std::span<char> buf) override;
  void CancelRead(base::Error cause) override;
  void send(std::string bytes);
  void endInput();
  void lose(base::Error err = ErrFakeSocketLost);
  int cancels() const;
  base::Error lastCancel() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> pending_;
  int ends_ = 0;  // ends of input not yet read, one per endInput
  base::Error err_;
  base::Error cancel_;
  int cancels_ = 0;
};

// One WebSocket of a data connection.
class FakeDataSocket {
 public:
  std::shared_ptr<FakeDataWriter> writer() const { return w_; }
  std::shared_ptr<FakeDataReader> reader() const { return r_; }
  void failWriteAfter(std::optional<size_t> n) { w_->failAfter(n); }
  std::string received() const { return w_->received(); }
  void send(std::string bytes) { r_->send(std::move(bytes)); }
  void endInput() { r_->endInput(); }
  void lose() { r_->lose(); }

 private:
  std::shared_ptr<FakeDataWriter> w_ = std::make_shared<FakeDataWriter>();
  std::shared_ptr<FakeDataReader> r_ = std::make_shared<FakeDataReader>();
};

// Scripted random bytes: queued values first, then distinct counting bytes.
class FakeRandom {
 public:
  // A function for DataAuthorizerConfig::random.
  std::function<base::Error(std::span<uint8_t>)> source();
  // The next draws give these bytes (each must match the size asked for).
  void queue(std::vector<uint8_t> bytes);
  void queueRepeated(std::vector<uint8_t> bytes, int times);
  // The next n draws fail.
  void failNext(int n);
  int draws() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<uint8_t>> queued_;
  int failures_ = 0;
  uint64_t counter_ = 0;
  int draws_ = 0;
};

// What a data block does with its stream.
using DataServeFunc = std::function<base::Error(const base::Context&, blk::data::Stream&)>;

// A creator whose blocks serve data through serve (every reference), or
// offer no data at all when noData is set.
class DataCreator final : public blk::Creator {
 public:
  explicit DataCreator(DataServeFunc serve) : serve_(std::move(serve)) {}
  base::Result<std::shared_ptr<blk::Block>> Create(const base::Context& ctx, std::string_view flavor,
                                                   const blk::Options& options) override;
  blk::CreatorInfo Describe() override { return {"Data", "Blocks that serve data for tests.", ""}; }
  blk::api::Descriptor DescribeAPI() override { return {}; }
  blk::Flavors Flavors() override;
  base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                    const blk::Options& options, ::sdk::fsx::ReadFS* saved) override;
  void setServe(DataServeFunc serve);

 private:
  std::mutex mu_;
  DataServeFunc serve_;
};

// A serve function that echoes input to output until the input ends or
// fails, then ends the output.
base::Error echoData(const base::Context& ctx, blk::data::Stream& s);

}  // namespace internal::server::servertest
