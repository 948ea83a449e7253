/*
 * Plays the far side of a data connection from memory: bytes written to it are kept, bytes to be
 * read are scripted, and random draws and block handlers are set by the test. The writer and the
 * reader keep separate state, each under its own mutex, with a condition variable notified when a
 * change could let a blocked call go on. The random source and the creator need just a mutex,
 * because nothing waits on them. A block gets a copy of the creator's serve function when it is
 * made, so replacing that function affects later blocks and leaves existing ones alone.
 */
#include "internal/server/servertest/data_fakes.h"

#include <algorithm>
#include <chrono>

namespace internal::server::servertest {

// ---------------------------------------------------------------- the socket

base::IOResult FakeDataWriter::Write(std::string_view p) {
  std::unique_lock l(mu_);
  // The wait comes before the failure check, so a write that was held sees the state as it is at
  // release.
  cv_.wait(l, [&] { return !held_; });
  if (failed_) return {0, ErrFakeSocketWriteFailed};
  size_t n = p.size();
  if (budget_) n = std::min(n, *budget_);
  got_.append(p.substr(0, n));
  if (budget_) *budget_ -= n;
  cv_.notify_all();
  // Failing takes a short write. With a budget of 100, two writes of 60 return 60, then 40 with
  // the error. A write that uses the budget up exactly succeeds, and the next non-empty one fails
  // with 0 bytes.
  if (n < p.size()) {
    failed_ = true;
    return {n, ErrFakeSocketWriteFailed};
  }
  return {n, {}};
}

// Does not wait for release, so the end can be counted while a write is still held.
base::Error FakeDataWriter::CloseWrite() {
  std::lock_guard l(mu_);
  if (failed_) return ErrFakeSocketWriteFailed;
  ends_++;
  cv_.notify_all();
  return {};
}

// Replaces what is left of the budget. It does not clear failed_, so a writer that has failed
// stays failed.
void FakeDataWriter::failAfter(std::optional<size_t> n) {
  std::lock_guard l(mu_);
  budget_ = n;
}

void FakeDataWriter::hold() {
  std::lock_guard l(mu_);
  held_ = true;
}

void FakeDataWriter::release() {
  std::lock_guard l(mu_);
  held_ = false;
  cv_.notify_all();
}

std::string FakeDataWriter::received() const {
  std::lock_guard l(mu_);
  return got_;
}

size_t FakeDataWriter::receivedSize() const {
  std::lock_guard l(mu_);
  return got_.size();
}

int FakeDataWriter::ends() const {
  std::lock_guard l(mu_);
  return ends_;
}

// Returns false if fewer than n bytes have arrived by the timeout.
bool FakeDataWriter::waitReceived(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return got_.size() >= n; });
}

base::IOResult FakeDataReader::Read(std::span<char> buf) {
  std::unique_lock l(mu_);
  // The checks below set the priority: a cancel beats pending bytes, bytes beat an end of input,
  // and an end beats a lost socket. Data sent before the end is thus read first.
  cv_.wait(l, [&] { return !pending_.empty() || ends_ > 0 || err_ || cancel_; });
  if (cancel_) {
    base::Error e = cancel_;
    // One cancel ends one read; the pending bytes stay for the next.
    cancel_ = {};
    return {0, e};
  }
  if (!pending_.empty()) {
    size_t n = std::min(buf.size(), pending_.size());
    for (size_t i = 0; i < n; i++) {
      buf[i] = pending_.front();
      pending_.pop_front();
    }
    return {n, {}};
  }
  if (ends_ > 0) {
    ends_--;
    return {0, base::ErrEOF};
  }
  // Unlike a cancel or an end, the loss is not used up, so later reads with nothing else to return
  // fail too.
  return {0, err_};
}

void FakeDataReader::CancelRead(base::Error cause) {
  std::lock_guard l(mu_);
  cancels_++;
  // A null cause is replaced because Read tests cancel_ itself to learn whether it was cancelled.
  cancel_ = cause ? cause : base::ErrCanceled;
  cv_.notify_all();
}

void FakeDataReader::send(std::string bytes) {
  std::lock_guard l(mu_);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  cv_.notify_all();
}

void FakeDataReader::endInput() {
  std::lock_guard l(mu_);
  ends_++;
  cv_.notify_all();
}

void FakeDataReader::lose(base::Error err) {
  std::lock_guard l(mu_);
  err_ = err;
  cv_.notify_all();
}

int FakeDataReader::cancels() const {
  std::lock_guard l(mu_);
  return cancels_;
}

// Gives the cause still waiting for a Read, and is empty again once a Read has returned it.
base::Error FakeDataReader::lastCancel() const {
  std::lock_guard l(mu_);
  return cancel_;
}

// ---------------------------------------------------------------- random bytes

std::function<base::Error(std::span<uint8_t>)> FakeRandom::source() {
  // The function captures this, so the FakeRandom must outlive it.
  return [this](std::span<uint8_t> out) -> base::Error {
    std::lock_guard l(mu_);
    draws_++;
    // Failures are used up before queued values, so a failed draw leaves the queue as it was.
    if (failures_ > 0) {
      failures_--;
      return base::New("random source failed");
    }
    if (!queued_.empty()) {
      std::vector<uint8_t> v = std::move(queued_.front());
      queued_.pop_front();
      std::fill(out.begin(), out.end(), 0);
      std::copy_n(v.begin(), std::min(v.size(), out.size()), out.begin());
      return {};
    }
    ++counter_;
    // The first 8 bytes hold the counter, lowest byte first, and the rest are filler. The first
    // 16-byte draw is 01, seven 00, then eight A5.
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i < 8 ? (counter_ >> (8 * i)) : 0xA5);
    return {};
  };
}

void FakeRandom::queue(std::vector<uint8_t> bytes) {
  std::lock_guard l(mu_);
  queued_.push_back(std::move(bytes));
}

void FakeRandom::queueRepeated(std::vector<uint8_t> bytes, int times) {
  std::lock_guard l(mu_);
  for (int i = 0; i < times; i++) queued_.push_back(bytes);
}

void FakeRandom::failNext(int n) {
  std::lock_guard l(mu_);
  failures_ = n;
}

int FakeRandom::draws() const {
  std::lock_guard l(mu_);
  return draws_;
}

// ---------------------------------------------------------------- data blocks

namespace {

class DataBlock final : public blk::DataProvider {
 public:
  explicit DataBlock(DataServeFunc serve) : serve_(std::move(serve)) {}
  base::Error Close() override { return {}; }
  std::optional<blk::action::Action> Event(const blk::event::Event&) override { return std::nullopt; }
  base::Error Snapshot(const base::Context& ctx, ::sdk::fsx::CreateFS&) override { return ctx.Err(); }
  base::Error Data(const base::Context& ctx, const blk::data::Ref&, blk::data::Stream& s) override {
    // Without a serve function the stream stays untouched until the context is done.
    if (!serve_) {
      ctx.Done().Wait();
      return {};
    }
    return serve_(ctx, s);
  }

 private:
  DataServeFunc serve_;
};

}  // namespace

base::Result<std::shared_ptr<blk::Block>> DataCreator::Create(const base::Context&, std::string_view,
                                                              const blk::Options&) {
  std::lock_guard l(mu_);
  return std::make_shared<DataBlock>(serve_);
}

base::Result<std::shared_ptr<blk::Block>> DataCreator::Restore(const base::Context& ctx, std::string_view flavor,
                                                               const blk::Options& options, ::sdk::fsx::ReadFS*) {
  // Takes no lock here, because Create locks mu_ itself.
  return Create(ctx, flavor, options);
}

blk::Flavors DataCreator::Flavors() {
  blk::Flavors out;
  out.emplace("pipe", blk::Flavor{"Pipe", "A block that serves data.", nullptr});
  return out;
}

void DataCreator::setServe(DataServeFunc serve) {
  std::lock_guard l(mu_);
  serve_ = std::move(serve);
}

base::Error echoData(const base::Context&, blk::data::Stream& s) {
  uint8_t buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      // The end of input is the normal way out and is passed on as the end of output; other read
      // errors are returned as they are.
      if (base::Is(n.error(), base::ErrEOF)) return s.CloseWrite();
      return n.error();
    }
    if (auto w = s.Write(std::span<const uint8_t>(buf, *n)); !w) return w.error();
  }
}

}  // namespace internal::server::servertest
