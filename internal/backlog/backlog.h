// The detached-output buffer of one data channel.
//
// While a destination is attached, writes go straight through to it. While
// none is, they are held in memory up to a fixed limit, and the next
// destination to attach gets the held bytes first, in order, then the end of
// output if the producer already marked it. Past the limit the writer fails
// for good; its owner then closes the channel.
//
//   backlog::Writer out(1 << 20);
//   out.Write(bytes);               // held: nothing attached yet
//   out.Attach(sink);               // replays what is held, then passes through
//   out.Attach(nullptr);            // detaches once a write in progress is done
//
// Locks: writeMu_ (held across every call into a destination, so Write,
// Attach and CloseWrite run one at a time and a replay is never overtaken),
// then mu_ (never held across a call into a destination).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/sync/rwmutex.h"

namespace internal::backlog {

inline constexpr base::Sentinel ErrLimitExceeded{"backlog: buffered output exceeds limit"};
inline constexpr base::Sentinel ErrClosed{"backlog: writer closed"};
inline constexpr base::Sentinel ErrWriteAfterEnd{"backlog: write after end of output"};
// A destination took fewer bytes than it was given and said nothing.
inline constexpr base::Sentinel ErrShortWrite{"short write"};

// A destination that wants to know when output has ended offers this.
class CloseWriter {
 public:
  virtual ~CloseWriter() = default;
  virtual base::Error CloseWrite() = 0;
};

inline constexpr base::LockRank kWriteRank{102, "backlog.Writer.writeMu"};
inline constexpr base::LockRank kStateRank{103, "backlog.Writer.mu"};

// The smallest room reserved for held bytes.
inline constexpr size_t kMinReserve = 4096;

class Writer {
 public:
  explicit Writer(int64_t limit) : limit_(limit < 0 ? 0 : limit) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The count accepted and why not all: a destination's failure is not
  // reported while the bytes it did not take fit in the buffer.
  base::IOResult Write(std::string_view p);
  // Attaches dst (none detaches, after a write in progress has finished),
  // replaying the held bytes and a pending end of output into it.
  base::Error Attach(std::shared_ptr<base::Writer> dst);
  // Marks the end of output; delivered now or to the next destination.
  base::Error CloseWrite();
  // Drops the destination without waiting for a write in progress.
  void Detach();
  // Fails the writer for good and releases what it holds.
  base::Error Close();

  bool Attached() const;
  size_t Buffered() const;
  // Whether output is still owed to a destination: held bytes, a replay in
  // progress, or an end of output no destination has taken yet.
  bool Pending() const;
  base::Error Err() const;
  // The room reserved for held bytes (for tests of the memory bound).
  size_t Reserved() const;
  int64_t limit() const { return limit_; }

 private:
  base::Error endLocked(const std::shared_ptr<base::Writer>& dst);
  // Holds p; false (and the writer failed) when it does not fit.
  bool holdLocked(std::string_view p);
  void releaseLocked();

  base::Mutex writeMu_{kWriteRank};
  const int64_t limit_;
  mutable base::Mutex mu_{kStateRank};
  std::shared_ptr<base::Writer> dst_;
  std::vector<char> buf_;
  base::Error err_;
  bool ended_ = false;
  bool endDelivered_ = false;
  bool replaying_ = false;
};

}  // namespace internal::backlog
