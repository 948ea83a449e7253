#include "internal/cli/tunnel/datastream.h"

#include "base/io/io.h"
#include "base/random.h"

namespace internal::cli::tunnel {

base::Error dataStream::CloseWrite() { return conn_->CloseWrite(); }

base::Result<size_t> dataStream::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  if (pending_) return base::Unexpected(pending_);
  base::IOResult r = conn_->Read(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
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

std::string newConnRef() { return "conn:" + base::RandomBase32(26); }

}  // namespace internal::cli::tunnel
