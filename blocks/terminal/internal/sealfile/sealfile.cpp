/*
 * Compresses a byte stream with gzip, cuts the result into chunks and seals each with AES-256-GCM,
 * and reverses this on reading. Seal writes a header and returns a SealWriter, whose data passes
 * through deflateSome, chunkWriter::write and sealChunk; Close must follow, as it alone writes the
 * final chunk. On reading, openOn checks the header, chunkReader verifies and decrypts one chunk
 * at a time, and impl::read inflates it. Header, chunk counter and final flag enter each tag, so
 * changed, reordered or cut-off data ends in an error. A Reader or Writer passed in must outlive
 * the object built on it.
 */
#include "blocks/terminal/internal/sealfile/sealfile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/openssl/openssl.h"
#include "base/random.h"

namespace blocks::terminal::internal::sealfile {

constinit const base::Sentinel ErrUnreadable{"sealfile: unreadable (corrupt, truncated, or wrong key)"};
constinit const base::Sentinel ErrUnsupportedFormat{"sealfile: unsupported format"};
constinit const base::Sentinel ErrWriteAfterClose{"sealfile: write after close"};
constinit const base::Sentinel ErrTooManyChunks{"sealfile: payload exceeds maximum chunk count"};

struct keyAccess {
  static const std::array<uint8_t, 32>& bytes(const Key& k) { return k.b_; }
};

Key NewKey() {
  Key k;
  if (base::Error err = base::FillRandom(std::span<uint8_t>(k.b_))) {
    // Without secure randomness nothing could be sealed safely.
    std::fprintf(stderr, "sealfile: reading random key: %s\n", err.message().c_str());
    std::abort();
  }
  return k;
}

// Made on first use and kept for the life of the process; the language makes that first call run
// once even across threads. Files sealed with it cannot be opened by a later process, which draws
// another key.
const Key& ProcessKey() {
  static const Key key = NewKey();
  return key;
}

namespace {

constexpr char kMagic[8] = {'D', 'O', 'Z', 'I', 'R', 'U', 'Z', 0};
constexpr size_t kPrefixBytes = 7;
constexpr uint32_t kMaxCounter = 0xFFFFFFFFu;

// One AES-256-GCM context per stream.
class aead {
 public:
  explicit aead(const Key& key) : ctx_(EVP_CIPHER_CTX_new()) {
    // The -1 leaves the direction open, so one context can serve seal and open, each of which sets
    // key and nonce anew.
    EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, -1);
    key_ = keyAccess::bytes(key);
  }
  ~aead() {
    EVP_CIPHER_CTX_free(ctx_);
    // Wiped with OPENSSL_cleanse because a plain memset just before the object ends may be
    // optimised away.
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  aead(const aead&) = delete;
  aead& operator=(const aead&) = delete;

  // out receives the ciphertext and the tag.
  bool seal(const uint8_t nonce[12], std::string_view aad, std::string_view pt, std::string& out) {
    out.resize(pt.size() + kTagBytes);
    int n = 0;
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key_.data(), nonce) != 1) return false;
    if (EVP_EncryptUpdate(ctx_, nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()), int(aad.size())) != 1)
      return false;
    if (EVP_EncryptUpdate(ctx_, reinterpret_cast<uint8_t*>(out.data()), &n,
                          reinterpret_cast<const uint8_t*>(pt.data()), int(pt.size())) != 1)
      return false;
    int f = 0;
    if (EVP_EncryptFinal_ex(ctx_, reinterpret_cast<uint8_t*>(out.data()) + n, &f) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, int(kTagBytes), out.data() + pt.size()) == 1;
  }

  // out is filled before the tag is checked, so its content must be discarded when this returns
  // false.
  bool open(const uint8_t nonce[12], std::string_view aad, std::string_view ct, std::string& out) {
    if (ct.size() < kTagBytes) return false;
    size_t n = ct.size() - kTagBytes;
    out.resize(n);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key_.data(), nonce) != 1) return false;
    if (EVP_DecryptUpdate(ctx_, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()), int(aad.size())) != 1)
      return false;
    if (EVP_DecryptUpdate(ctx_, reinterpret_cast<uint8_t*>(out.data()), &len,
                          reinterpret_cast<const uint8_t*>(ct.data()), int(n)) != 1)
      return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, int(kTagBytes),
                            const_cast<char*>(ct.data() + n)) != 1)
      return false;
    int f = 0;
    return EVP_DecryptFinal_ex(ctx_, reinterpret_cast<uint8_t*>(out.data()) + len, &f) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  std::array<uint8_t, 32> key_;
};

// Bytes 0 to 6 hold the stream's random prefix and are left alone. Counter 258 puts 0, 0, 1, 2
// into bytes 7 to 10. The flag gives the final chunk a nonce of its own, so a stream cut after an
// ordinary chunk cannot pass as complete.
void setNonce(uint8_t nonce[12], uint32_t counter, bool final) {
  nonce[7] = uint8_t(counter >> 24);
  nonce[8] = uint8_t(counter >> 16);
  nonce[9] = uint8_t(counter >> 8);
  nonce[10] = uint8_t(counter);
  nonce[11] = final ? 1 : 0;
}

// A gzip compressor for one stream, ended with it. Not pooled: a compressor
// holds about 256 KiB of heap (window, hash chains, pending output) that it
// fills with every stream it compresses, and a pool kept one such set per
// terminal that had sealed at the same moment for the process's life, more
// than a sealed terminal's whole remaining cost. Making one costs a few
// allocations beside compressing a snapshot; its reset clears the hash
// table either way.
z_stream* newDeflate() {
  // zlib's state points back at its z_stream, so the struct sits on the heap and does not move
  // with its owner.
  auto* z = new z_stream{};
  // 31 is the largest window, 15 bits, plus 16, which asks zlib for a gzip header and trailer.
  if (deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete z;
    return nullptr;
  }
  return z;
}

// Null is accepted because SealWriter::Close clears the pointer and the destructor comes here
// again.
void endDeflate(z_stream* z) {
  if (z == nullptr) return;
  deflateEnd(z);
  delete z;
}

struct chunkWriter {
  base::Writer* dst;
  std::unique_ptr<aead> cipher;
  std::string aad;
  uint8_t nonce[12];
  uint32_t counter = 0;
  std::string buf;
  std::string ct;
  base::Error err;

  base::Error sealChunk(bool final) {
    // The last counter value is kept for a final chunk, so no nonce repeats through wrapping.
    if (!final && counter == kMaxCounter) {
      err = ErrTooManyChunks;
      return err;
    }
    setNonce(nonce, counter, final);
    if (!cipher->seal(nonce, aad, buf, ct)) {
      err = base::New("sealfile: sealing a chunk failed");
      return err;
    }
    if (base::IOResult r = dst->Write(ct); r.err) {
      err = r.err;
      return err;
    }
    buf.clear();
    counter++;
    return {};
  }

  base::Error write(std::string_view p) {
    if (err) return err;
    while (!p.empty()) {
      // A full buffer is sealed only when more bytes arrive, because the last chunk must go out
      // with the final flag. With chunks of 100 bytes, 250 bytes become 100, 100 and 50, and 200
      // become 100 and 100, the second one final though full.
      if (buf.size() == kChunkBytes) JOV_CHECK_ERR(sealChunk(false));
      size_t n = std::min(p.size(), kChunkBytes - buf.size());
      buf.append(p.substr(0, n));
      p.remove_prefix(n);
    }
    return {};
  }
};

}  // namespace

// ---- Sealing ----

struct SealWriter::impl {
  z_stream* z = nullptr;
  chunkWriter cw;
  bool closed = false;
  base::Error zerr;
  std::string out;

  base::Error deflateSome(const char* data, size_t n, int flush) {
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z->avail_in = uInt(n);
    out.resize(kChunkBytes);
    for (;;) {
      z->next_out = reinterpret_cast<Bytef*>(out.data());
      z->avail_out = uInt(out.size());
      int rc = deflate(z, flush);
      if (rc == Z_STREAM_ERROR) return base::New("sealfile: gzip compression failed");
      size_t have = out.size() - z->avail_out;
      if (have > 0) JOV_CHECK_ERR(cw.write(std::string_view(out.data(), have)));
      // With Z_NO_FLUSH a completely filled out may mean that zlib holds more, so the loop ends
      // only when the input is used up and room was left. Z_FINISH has to go on until the gzip
      // trailer is written.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z->avail_in == 0 && z->avail_out != 0)) return {};
    }
  }
};

SealWriter::SealWriter(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

SealWriter::~SealWriter() {
  endDeflate(impl_->z);
}

base::IOResult SealWriter::Write(std::string_view data) {
  if (impl_->closed) return {0, ErrWriteAfterClose};
  if (impl_->cw.err) return {0, impl_->cw.err};
  // Large writes go through zlib in pieces whose length fits its counters.
  size_t done = 0;
  while (done < data.size()) {
    size_t n = std::min<size_t>(data.size() - done, size_t{1} << 30);
    // On failure only the finished pieces are counted: 3 GiB goes in as three pieces, and an error
    // in the second reports 1 GiB.
    if (base::Error err = impl_->deflateSome(data.data() + done, n, Z_NO_FLUSH)) return {done, err};
    done += n;
  }
  return {data.size(), {}};
}

// Ends the gzip stream first, which may still seal full chunks, and then seals what is left in the
// buffer as the final chunk. After a failed chunk nothing more is written. Without Close the
// reader finds no final chunk and refuses the data.
base::Error SealWriter::Close() {
  if (impl_->closed) return {};
  impl_->closed = true;
  base::Error zerr = impl_->cw.err ? base::Error() : impl_->deflateSome(nullptr, 0, Z_FINISH);
  endDeflate(impl_->z);
  impl_->z = nullptr;
  if (zerr) return zerr;
  if (impl_->cw.err) return impl_->cw.err;
  return impl_->cw.sealChunk(true);
}

base::Result<std::unique_ptr<SealWriter>> Seal(base::Writer& w, const Key& key) {
  // Checked before the header is written: a missing library refuses this
  // seal, leaving the terminal as it was, and ends nothing else.
  if (std::string why; !base::openssl::Loadable(base::openssl::Library::kCrypto, &why)) {
    return base::Unexpected(base::Errorf("sealfile: {}", why));
  }
  // The header takes 21 bytes: 8 of magic, the format version, the cipher id, the 7 byte nonce
  // prefix and the chunk size, high byte first. openOn reads them back at offsets 0, 8, 9, 10 and
  // 17, so both must change together.
  std::string header(kMagic, 8);
  header.push_back(1);
  header.push_back(1);
  std::string prefix = base::RandomBytes(kPrefixBytes);
  header.append(prefix);
  uint32_t c = uint32_t(kChunkBytes);
  header.push_back(char(c >> 24));
  header.push_back(char(c >> 16));
  header.push_back(char(c >> 8));
  header.push_back(char(c));
  if (base::IOResult r = w.Write(header); r.err) return base::Unexpected(r.err);
  auto i = std::make_unique<SealWriter::impl>();
  i->cw.dst = &w;
  i->cw.cipher = std::make_unique<aead>(key);
  // The whole header is bound into each chunk's tag, so changing the prefix or the chunk size
  // makes the chunks fail.
  i->cw.aad = header;
  std::memcpy(i->cw.nonce, prefix.data(), kPrefixBytes);
  i->cw.buf.reserve(kChunkBytes);
  i->z = newDeflate();
  if (!i->z) return base::Unexpected(base::New("sealfile: starting gzip compression failed"));
  return std::make_unique<SealWriter>(std::move(i));
}

// ---- Opening ----

namespace {

// Reads until buf is full or the source ends; the count, and an error other than the end.
std::pair<size_t, base::Error> readFull(base::Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    base::IOResult res = r.Read(std::span<char>(buf + got, n - got));
    got += res.n;
    if (res.err) {
      if (base::Is(res.err, base::ErrEOF)) return {got, {}};
      return {got, res.err};
    }
    // Without this, a source that returns nothing and no error would keep the loop running for
    // ever.
    if (res.n == 0) return {got, base::New("multiple Read calls return no data or error")};
  }
  return {got, {}};
}

struct chunkReader {
  base::Reader* src;
  std::unique_ptr<aead> cipher;
  std::string aad;
  uint8_t nonce[12];
  uint32_t counter = 0;
  size_t chunkSize = 0;
  std::string ct;
  std::string pt;
  size_t unreadAt = 0;
  bool done = false;
  base::Error err;

  base::Error fetch() {
    ct.resize(chunkSize + kTagBytes);
    auto [n, rerr] = readFull(*src, ct.data(), ct.size());
    if (rerr) return rerr;
    if (n == 0) return base::Errorf("{}: missing final chunk", ErrUnreadable);
    if (n < kTagBytes) return base::Errorf("{}: truncated mid-chunk", ErrUnreadable);
    std::string_view piece(ct.data(), n);
    // In an intact stream only the final chunk can read short. One cut short by damage takes this
    // path too and fails its tag.
    bool final = n < ct.size();
    bool ok = false;
    if (!final) {
      setNonce(nonce, counter, false);
      ok = cipher->open(nonce, aad, piece, pt);
      if (!ok) final = true;  // a final chunk may hold exactly C bytes
    }
    if (!ok) {
      setNonce(nonce, counter, true);
      ok = cipher->open(nonce, aad, piece, pt);
    }
    if (!ok) return base::Errorf("{}: chunk {} failed authentication", ErrUnreadable, counter);
    counter++;
    unreadAt = 0;
    if (final) {
      char extra;
      auto [m, xerr] = readFull(*src, &extra, 1);
      if (xerr) return xerr;
      if (m > 0) return base::Errorf("{}: trailing data after final chunk", ErrUnreadable);
      done = true;
    }
    return {};
  }

  // The next plaintext bytes, empty at the end.
  base::Result<std::string_view> next() {
    if (err) return base::Unexpected(err);
    // The view handed out points into pt and lasts until the next fetch, so a caller uses it up
    // before calling again. Looping skips a chunk without plaintext, since an empty view means the
    // end.
    while (unreadAt == pt.size()) {
      if (done) return std::string_view();
      if (base::Error e = fetch()) {
        err = e;
        return base::Unexpected(err);
      }
    }
    std::string_view v(pt.data() + unreadAt, pt.size() - unreadAt);
    unreadAt = pt.size();
    return v;
  }
};

}  // namespace

struct OpenReader::impl {
  chunkReader cr;
  z_stream z{};
  bool zinit = false;
  bool ended = false;
  base::Error err;
  std::string_view in;
  std::unique_ptr<base::Reader> file;
  int fd = -1;

  ~impl() {
    if (zinit) inflateEnd(&z);
    if (fd >= 0) ::close(fd);
  }

  base::IOResult read(std::span<char> buf) {
    if (err) return {0, err};
    if (ended || buf.empty()) return {0, ended ? base::ErrEOF : base::Error()};
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = uInt(std::min<size_t>(buf.size(), size_t{1} << 30));
    uInt want = z.avail_out;
    while (z.avail_out == want) {
      if (in.empty()) {
        auto next = cr.next();
        if (!next) {
          err = next.error();
          return {0, err};
        }
        if (next->empty()) {
          err = base::New("unexpected EOF");
          return {0, err};
        }
        in = *next;
      }
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = uInt(in.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      in.remove_prefix(in.size() - z.avail_in);
      if (rc == Z_STREAM_END) {
        // The gzip stream ends: so must the sealed stream, with its final chunk.
        for (;;) {
          // Bytes after the gzip trailer are refused, a second gzip member included. What was
          // inflated before is returned now, and the error comes with the next call.
          if (!in.empty()) {
            err = base::New("gzip: invalid header");
            return {want - z.avail_out, {}};
          }
          auto next = cr.next();
          if (!next) {
            err = next.error();
            return {want - z.avail_out, {}};
          }
          // Empty means the final chunk has passed its tag and nothing follows it; only then is
          // the end reported.
          if (next->empty()) break;
          in = *next;
        }
        ended = true;
        size_t n = want - z.avail_out;
        return {n, n == 0 ? base::ErrEOF : base::Error()};
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = base::Errorf("gzip: {}", z.msg ? z.msg : "invalid data");
        return {want - z.avail_out, {}};
      }
    }
    return {want - z.avail_out, {}};
  }
};

OpenReader::OpenReader(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
OpenReader::~OpenReader() = default;
base::IOResult OpenReader::Read(std::span<char> buf) { return impl_->read(buf); }
// Clearing zinit and fd lets the destructor, or a second Close, find nothing left to release.
base::Error OpenReader::Close() {
  if (impl_->zinit) {
    inflateEnd(&impl_->z);
    impl_->zinit = false;
  }
  if (impl_->fd >= 0) {
    int rc = ::close(impl_->fd);
    impl_->fd = -1;
    if (rc != 0) return base::Errno(errno);
  }
  return {};
}

namespace {

base::Result<std::unique_ptr<OpenReader>> openOn(base::Reader& r, const Key& key, std::unique_ptr<OpenReader::impl> i) {
  if (std::string why; !base::openssl::Loadable(base::openssl::Library::kCrypto, &why)) {
    return base::Unexpected(base::Errorf("sealfile: {}", why));
  }
  char header[kHeaderBytes];
  auto [n, rerr] = readFull(r, header, kHeaderBytes);
  if (rerr) return base::Unexpected(rerr);
  if (n < kHeaderBytes) return base::Unexpected(base::Errorf("{}: short header", ErrUnreadable));
  if (std::memcmp(header, kMagic, 8) != 0) return base::Unexpected(base::Errorf("{}: bad magic", ErrUnreadable));
  if (header[8] != 1) {
    return base::Unexpected(base::Errorf("{}: format version {}", ErrUnsupportedFormat, int(uint8_t(header[8]))));
  }
  if (header[9] != 1) {
    return base::Unexpected(base::Errorf("{}: cipher id {}", ErrUnsupportedFormat, int(uint8_t(header[9]))));
  }
  uint32_t c = uint32_t(uint8_t(header[17])) << 24 | uint32_t(uint8_t(header[18])) << 16 |
               uint32_t(uint8_t(header[19])) << 8 | uint32_t(uint8_t(header[20]));
  // This size is used before any tag has vouched for the header, so the limit caps the buffer that
  // fetch allocates.
  if (c < 1 || c > kMaxChunkBytes) {
    return base::Unexpected(base::Errorf("{}: chunk size {} out of range", ErrUnreadable, c));
  }
  auto& cr = i->cr;
  cr.src = &r;
  cr.cipher = std::make_unique<aead>(key);
  cr.aad.assign(header, kHeaderBytes);
  std::memcpy(cr.nonce, header + 10, kPrefixBytes);
  cr.chunkSize = c;
  if (inflateInit2(&i->z, 31) != Z_OK) return base::Unexpected(base::Errorf("{}: starting gzip", ErrUnreadable));
  i->zinit = true;
  // The first chunk carries the gzip header: a wrong key shows here.
  auto first = cr.next();
  if (!first) {
    if (base::Is(first.error(), ErrUnreadable)) return base::Unexpected(first.error());
    return base::Unexpected(base::Errorf("{}: {}", ErrUnreadable, first.error().message()));
  }
  if (first->size() < 2 || uint8_t((*first)[0]) != 0x1f || uint8_t((*first)[1]) != 0x8b) {
    return base::Unexpected(base::Errorf("{}: gzip: invalid header", ErrUnreadable));
  }
  i->in = *first;
  return std::make_unique<OpenReader>(std::move(i));
}

}  // namespace

base::Result<std::unique_ptr<OpenReader>> Open(base::Reader& r, const Key& key) {
  return openOn(r, key, std::make_unique<OpenReader::impl>());
}

base::Result<std::unique_ptr<OpenReader>> OpenFile(const std::string& path, const Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Unexpected(base::Errorf("open {}: {}", path, base::Errno(errno)));
  auto i = std::make_unique<OpenReader::impl>();
  i->fd = fd;
  i->file = std::make_unique<base::FdReader>(fd);
  // The reader sits on the heap, so this reference stays good when i is moved. The impl already
  // owns fd and closes it if openOn fails.
  base::Reader& r = *i->file;
  return openOn(r, key, std::move(i));
}

// ---- Files ----

namespace {

base::Error writeAtomic(const std::string& path, const std::function<base::Error(base::Writer&)>& fill) {
  // No fsync: a sealed file cannot outlive the process key anyway.
  return base::WriteFileAtomicFunc(
      path, fill, base::AtomicWriteOptions{.temp_prefix = ".sealfile-", .temp_suffix = ".tmp", .sync = false});
}

}  // namespace

// Copies the bytes as they come, with no key: nothing here seals or checks them.
base::Error WriteSealed(const std::string& path, base::Reader& r) {
  return writeAtomic(path, [&r](base::Writer& w) -> base::Error {
    std::vector<char> buf(kChunkBytes);
    for (;;) {
      base::IOResult res = r.Read(buf);
      // Data may come together with an error or the end, so it is written before err is looked at.
      if (res.n > 0) {
        if (base::IOResult wr = w.Write(std::string_view(buf.data(), res.n)); wr.err) return wr.err;
      }
      if (res.err) return base::Is(res.err, base::ErrEOF) ? base::Error() : res.err;
    }
  });
}

base::Error WriteFile(const std::string& path, const Key& key, const std::function<base::Error(base::Writer&)>& fill) {
  return writeAtomic(path, [&](base::Writer& w) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto sw, Seal(w, key));
    // If fill fails, Close is not reached and no final chunk is written.
    JOV_CHECK_ERR(fill(*sw));
    return sw->Close();
  });
}

// A file already gone counts as removed.
base::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove {}: {}", path, base::Errno(errno));
  }
  return {};
}

}  // namespace blocks::terminal::internal::sealfile
