// One connection's data stream as the stream relay sees it: the API
// client's data connection, which signals its end, can be half-closed,
// closed in order, or aborted so that the server cannot resume it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "internal/streamrelay/streamrelay.h"
#include "sdk/apiclient/data.h"

namespace internal::cli::tunnel {

class dataStream final : public ::internal::streamrelay::Stream,
                         public ::internal::streamrelay::Ender,
                         public ::internal::streamrelay::Aborter,
                         public ::internal::streamrelay::Closer {
 public:
  explicit dataStream(std::unique_ptr<sdk::apiclient::DataConn> conn) : conn_(std::move(conn)) {}

  base::Error CloseWrite() override;
  // A read that brings bytes and the end together gives the bytes first and
  // the end on the next call, as the relay expects.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  base::SignalView Done() const override { return conn_->Done(); }
  base::Error Err() const override { return conn_->Err(); }
  base::Error Abort() override { return conn_->Abort(); }
  base::Error Close() override { return conn_->Close(); }

  sdk::apiclient::DataConn& conn() { return *conn_; }

  // Whether the server ended the stream, aborting it, before it sent a
  // byte: what a dial block does when it cannot connect to its target (it
  // does not say why, so a target that takes the connection and resets it
  // at once looks the same). A stream this side ended, and one lost with
  // the connection, are not.
  bool endedUnanswered() const;

 private:
  std::unique_ptr<sdk::apiclient::DataConn> conn_;
  std::mutex read_mu_;  // one reader at a time; guards pending_
  base::Error pending_;
  std::atomic<bool> received_{false};
};

// The reference of a new local connection: "conn:" and 26 base32
// characters (130 bits) from the kernel's secure source.
std::string newConnRef();

}  // namespace internal::cli::tunnel
