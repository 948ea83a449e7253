/*
 * Adapts the API client's data connection to the relay's byte spans; Read also notes whether a
 * byte ever arrived, which endedUnanswered later weighs together with the close status.
 */
#include "internal/cli/tunnel/datastream.h"

#include "base/io/io.h"
#include "base/random.h"
#include "sdk/apiclient/errors.h"

namespace internal::cli::tunnel {

base::Error dataStream::CloseWrite() { return conn_->CloseWrite(); }

base::Result<size_t> dataStream::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  // An error that came with bytes is kept for good: later reads return it without touching the
  // connection.
  if (pending_) return base::Unexpected(pending_);
  base::IOResult r = conn_->Read(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
  if (r.n > 0) received_.store(true);
  if (r.err) {
    if (r.n > 0) {
      pending_ = r.err;
      return r.n;
    }
    return base::Unexpected(r.err);
  }
  return r.n;
}

base::Result<size_t> dataStream::Write(std::span<const uint8_t> data) {
  base::IOResult r = conn_->Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (r.err) return base::Unexpected(r.err);
  return r.n;
}

bool dataStream::endedUnanswered() const {
  // One received byte settles it, whatever the status: the far side did answer.
  if (received_.load()) return false;
  // 1001 is the server's own close of an aborted stream; a drop has no
  // status at all.
  const auto* closed = base::As<sdk::apiclient::DataCloseError>(conn_->Err());
  return closed != nullptr && closed->Status == 1001;
}

std::string newConnRef() { return "conn:" + base::RandomBase32(26); }

}  // namespace internal::cli::tunnel
