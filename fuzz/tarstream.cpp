// The tree stream's tar reader.
//
// The input is any bytes read as a tar stream. Checked:
//   - the reader never takes more bytes than it is given, and stops on every
//     input (the input's end is a clean end or a truncation, never a hang);
//   - a member's content is never longer than its size;
//   - every member read whole (regular files, links, directories) written
//     again by the writer reads back with the same name, link, mode, size,
//     time and content.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/treecopy/tarstream.h"

namespace {

namespace tc = internal::treecopy;

class BoundedReader : public base::Reader {
 public:
  BoundedReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  base::IOResult Read(std::span<char> buf) override {
    if (pos_ == size_) return {0, base::ErrEOF};
    // Small reads, so that every read of the reader meets a boundary.
    size_t n = std::min({buf.size(), size_ - pos_, size_t{700}});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct Whole {
  tc::TarHeader h;
  std::string content;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BoundedReader r(data, size);
  tc::TarReader tr(r);
  std::vector<Whole> whole;
  // A member is at least one block, so the count of members is bounded.
  for (size_t members = 0; members <= size / 512 + 1; members++) {
    auto h = tr.Next();
    FUZZ_CHECK(r.pos() <= size, "read {} of {} bytes", r.pos(), size);
    if (!h || !*h) break;
    FUZZ_CHECK(h->value().name.find('\0') == std::string::npos, "a name with a NUL: {}", fuzz::Show(h->value().name));
    std::string content;
    uint8_t buf[4096];
    bool complete = false;
    for (;;) {
      auto n = tr.Read(buf);
      if (!n) {
        complete = n.error() == base::ErrEOF;
        break;
      }
      FUZZ_CHECK(*n > 0, "an empty read of {}", fuzz::Show(h->value().name));
      content.append(reinterpret_cast<char*>(buf), *n);
      FUZZ_CHECK(static_cast<int64_t>(content.size()) <= h->value().size, "content {} over size {}", content.size(),
                 h->value().size);
    }
    char t = h->value().typeflag;
    if (complete && (t == tc::kTypeReg || t == tc::kTypeSymlink || t == tc::kTypeDir) &&
        (t != tc::kTypeReg || static_cast<int64_t>(content.size()) == h->value().size)) {
      whole.push_back({std::move(h->value()), std::move(content)});
    }
    if (!complete) break;
  }

  base::BufferWriter out;
  tc::TarWriter tw(out);
  for (const auto& w : whole) {
    tc::TarHeader h = w.h;
    h.mode &= 0777;
    FUZZ_CHECK(!tw.WriteHeader(h), "writing the header of {}", fuzz::Show(h.name));
    if (h.typeflag == tc::kTypeReg) {
      FUZZ_CHECK(!tw.Write(std::span(reinterpret_cast<const uint8_t*>(w.content.data()), w.content.size())),
                 "writing {}", fuzz::Show(h.name));
    }
  }
  FUZZ_CHECK(!tw.Close(), "closing");
  BoundedReader again(reinterpret_cast<const uint8_t*>(out.str().data()), out.str().size());
  tc::TarReader tr2(again);
  for (const auto& w : whole) {
    auto h = tr2.Next();
    FUZZ_CHECK(h && *h, "member {} does not read back: {}", fuzz::Show(w.h.name), h ? "end" : h.error().message());
    const tc::TarHeader& g = h->value();
    FUZZ_CHECK(g.name == w.h.name && g.linkname == w.h.linkname && g.typeflag == w.h.typeflag &&
                   g.mode == (w.h.mode & 0777) && g.size == w.h.size && g.mtime == w.h.mtime,
               "{} reads back as {} ({} {} {} {})", fuzz::Show(w.h.name), fuzz::Show(g.name), g.typeflag, g.mode,
               g.size, g.mtime.UnixNano());
    std::string content;
    uint8_t buf[4096];
    for (;;) {
      auto n = tr2.Read(buf);
      if (!n) break;
      content.append(reinterpret_cast<char*>(buf), *n);
    }
    FUZZ_CHECK(content == (w.h.typeflag == tc::kTypeReg ? w.content : ""), "content of {} differs",
               fuzz::Show(w.h.name));
  }
  auto end = tr2.Next();
  FUZZ_CHECK(end && !*end, "the rewritten archive does not end");
  return 0;
}
