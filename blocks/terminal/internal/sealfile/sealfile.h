// Sealed streams: bytes gzip-compressed, then encrypted and authenticated in
// 64 KiB chunks with AES-256-GCM under a key that lives only in this
// process's memory. Only the process that sealed a stream can read it back;
// after a restart every sealed file left on disk is unreadable.
//
// Layout: a 21-byte header ("DOZIRUZ\0", version 1, cipher 1, a 7-byte random
// nonce prefix, the chunk size C big-endian), then chunks of C plaintext bytes
// plus a 16-byte tag, the last (final) one holding 0 to C bytes. A chunk's
// nonce is the prefix, its 32-bit index and a final flag; the whole header is
// every chunk's additional data, so reordered, dropped, repeated or
// re-flagged chunks and changed header fields all fail authentication.
//
//   JOV_ASSIGN_OR_RETURN(auto w, sealfile::Seal(sink, sealfile::ProcessKey()));
//   w->Write(data); JOV_CHECK_ERR(w->Close());
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/io/io.h"
#include "base/log.h"

namespace blocks::terminal::internal::sealfile {

extern const base::Sentinel ErrUnreadable;         // "sealfile: unreadable (corrupt, truncated, or wrong key)"
extern const base::Sentinel ErrUnsupportedFormat;  // "sealfile: unsupported format"
extern const base::Sentinel ErrWriteAfterClose;    // "sealfile: write after close"
extern const base::Sentinel ErrTooManyChunks;      // "sealfile: payload exceeds maximum chunk count"

inline constexpr size_t kHeaderBytes = 21;
inline constexpr size_t kChunkBytes = 65536;
inline constexpr size_t kTagBytes = 16;
inline constexpr uint32_t kMaxChunkBytes = 16 * 1024 * 1024;

// An AES-256 key. Its text, in every form, shows nothing of it.
class Key {
 public:
  std::string String() const { return "sealfile.Key(redacted)"; }
  std::string DebugString() const { return "sealfile.Key(redacted)"; }

 private:
  friend Key NewKey();
  friend struct keyAccess;
  std::array<uint8_t, 32> b_{};
};

inline std::ostream& operator<<(std::ostream& os, const Key& k) { return os << k.String(); }

// 32 bytes from the secure random source.
Key NewKey();
// The process's key: made on first use, the same for every caller.
const Key& ProcessKey();

class SealWriter : public base::Writer {
 public:
  ~SealWriter() override;
  base::IOResult Write(std::string_view data) override;
  // Finishes the stream; a second call does nothing and succeeds.
  base::Error Close();

  struct impl;
  explicit SealWriter(std::unique_ptr<impl> i);

 private:
  std::unique_ptr<impl> impl_;
};

class OpenReader : public base::Reader {
 public:
  ~OpenReader() override;
  base::IOResult Read(std::span<char> buf) override;
  base::Error Close();

  struct impl;
  explicit OpenReader(std::unique_ptr<impl> i);

 private:
  std::unique_ptr<impl> impl_;
};

// Writes the header to w and returns the writer that seals into it.
base::Result<std::unique_ptr<SealWriter>> Seal(base::Writer& w, const Key& key);
// Reads and checks the header and the first chunk; r must outlive the reader.
base::Result<std::unique_ptr<OpenReader>> Open(base::Reader& r, const Key& key);
// Open over a file; closing the reader closes the file.
base::Result<std::unique_ptr<OpenReader>> OpenFile(const std::string& path, const Key& key);
// Writes r, already a sealed stream, to path atomically.
base::Error WriteSealed(const std::string& path, base::Reader& r);
// Seals what fill writes into path atomically.
base::Error WriteFile(const std::string& path, const Key& key, const std::function<base::Error(base::Writer&)>& fill);
// Removes a sealed file; a missing one is no error.
base::Error Remove(const std::string& path);

}  // namespace blocks::terminal::internal::sealfile

template <>
struct base::NeverLog<blocks::terminal::internal::sealfile::Key> : std::true_type {};

template <>
struct fmt::formatter<blocks::terminal::internal::sealfile::Key> : fmt::formatter<std::string_view> {
  auto format(const blocks::terminal::internal::sealfile::Key&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("sealfile.Key(redacted)", ctx);
  }
};
