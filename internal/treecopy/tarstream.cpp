/*
 * Writes and reads tar archives as streams of 512-byte blocks. On the way out, FormatTarHeader
 * puts what fits into a ustar block and the rest into pax records, which TarWriter sends just
 * ahead of that block. On the way in, TarReader::Next gathers pax and GNU long-name headers until
 * it reaches a real member, then lays their values over that member's own fields. Both classes
 * track the open member with remaining_ (content bytes still due) and pad_ (zeros up to the block
 * end), so a header must come before its content. Stream errors are kept in err_ and returned by
 * later calls.
 */
#include "internal/treecopy/tarstream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace internal::treecopy {
namespace {

constexpr size_t kBlock = 512;
constexpr int64_t kMaxOctal11 = (int64_t{1} << 33) - 1;  // what 11 octal digits hold: 8 GiB - 1
// Times beyond this many seconds from 1970 (a few billion years) are refused
// rather than overflow the time type.
constexpr int64_t kMaxSeconds = 100'000'000'000'000'000;

// Field offsets and sizes of a ustar header.
struct Field {
  size_t off, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUID{108, 8}, kGID{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChksum{148, 8}, kTypeflag{156, 1}, kLinkname{157, 100}, kMagic{257, 6}, kVersion{263, 2}, kUname{265, 32},
    kGname{297, 32}, kDevmajor{329, 8}, kDevminor{337, 8}, kPrefix{345, 155};

// NUL counts as non-ASCII here because a header field ends at its first NUL, so a string holding
// one cannot be stored there whole.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
}

// Drops the offending bytes instead of replacing them, so the result can be shorter than the input
// or empty. It feeds the fallback text in ustar fields when a pax record carries the exact value.
std::string toASCII(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80 && c != 0) out.push_back(c);
  }
  return out;
}

// Relies on blk being zero-filled: a shorter string is ended by the zeros already there, while one
// that fills the field has no NUL at all, which cString accepts on reading. Longer input is cut
// silently, so callers check the length first. The early return also keeps a null data() of an
// empty view away from memcpy.
void putString(std::string& blk, Field f, std::string_view s) {
  if (s.empty()) return;
  std::memcpy(blk.data() + f.off, s.data(), std::min(s.size(), f.len));
}

// Zero-padded octal digits and a NUL, filling the field.
void putOctal(std::string& blk, Field f, int64_t v) {
  // For the 12-byte size field, 700 is 1274 in octal and becomes 00000001274: eleven digits, with
  // the block's own zero byte as the NUL. The value must be non-negative and fit in len - 1
  // digits, which is why FormatTarHeader replaces sizes and times above kMaxOctal11 with 0.
  std::string digits = fmt::format("{:o}", v);
  if (digits.size() < f.len - 1) digits.insert(0, f.len - 1 - digits.size(), '0');
  putString(blk, f, digits);
}

// The checksum field itself counts as eight blanks, whatever it holds, so the same function serves
// before the sum is written and when verifying it. The signed sum exists because some tar programs
// added the bytes as signed chars: a 0xff byte adds 255 to one sum and -1 to the other. For pure
// ASCII blocks both are equal.
uint32_t checksum(std::string_view blk, int64_t* signedSum) {
  uint32_t u = 0;
  int64_t s = 0;
  for (size_t i = 0; i < kBlock; i++) {
    unsigned char c = (i >= kChksum.off && i < kChksum.off + kChksum.len) ? ' ' : static_cast<unsigned char>(blk[i]);
    u += c;
    s += static_cast<signed char>(c);
  }
  if (signedSum) *signedSum = s;
  return u;
}

std::string ustarBlock(char typeflag, std::string_view name, std::string_view prefix, std::string_view linkname,
                       uint32_t mode, int64_t size, int64_t mtime) {
  std::string blk(kBlock, '\0');
  putString(blk, kName, name);
  putOctal(blk, kMode, mode);
  putOctal(blk, kUID, 0);
  putOctal(blk, kGID, 0);
  putOctal(blk, kSize, size);
  putOctal(blk, kMtime, mtime);
  blk[kTypeflag.off] = typeflag;
  putString(blk, kLinkname, linkname);
  putString(blk, kMagic, std::string_view("ustar\0", 6));
  putString(blk, kVersion, "00");
  putOctal(blk, kDevmajor, 0);
  putOctal(blk, kDevminor, 0);
  putString(blk, kPrefix, prefix);
  // Six digits, a NUL and the blank that was counted in the sum.
  std::string sum = fmt::format("{:06o}", checksum(blk, nullptr));
  // The sum is below 512 * 255 = 130560, or 377000 in octal, so six digits are always enough. It
  // has to be the last field filled in, since any later change to the block would invalidate it.
  std::memcpy(blk.data() + kChksum.off, sum.data(), 6);
  blk[kChksum.off + 6] = '\0';
  blk[kChksum.off + 7] = ' ';
  return blk;
}

// Splits a long ASCII name at a "/" into a prefix of at most 155 bytes and
// a name of at most 100, the prefix as long as it can be.
bool splitName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  // The slash at the split is stored in neither part; TarReader::Next puts it back when joining.
  // The longest name that can be split is 155 + 1 + 100 = 256 bytes. Both views point into name,
  // so its storage must outlive them.
  if (name.size() <= kName.len || !isASCII(name)) return false;
  size_t length = name.size();
  // The search covers one byte more than the prefix may hold, because a slash at index 155 still
  // leaves a prefix of exactly 155 bytes. In a shorter name a trailing slash, as directories have,
  // is left out of the search, as splitting there would leave an empty name.
  if (length > kPrefix.len + 1) {
    length = kPrefix.len + 1;
  } else if (name[length - 1] == '/') {
    length--;
  }
  size_t i = name.substr(0, length).rfind('/');
  // A slash at index 0 would give an empty prefix, which a reader takes as no prefix, losing the
  // leading slash.
  if (i == std::string_view::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  if (nlen > kName.len || nlen == 0 || i > kPrefix.len) return false;
  prefix = name.substr(0, i);
  rest = name.substr(i + 1);
  return true;
}

// Gives the shortest exact decimal form, which parsePaxTime turns back into the same time.
std::string paxTime(const base::Time& t) {
  int64_t secs = t.Unix();
  int64_t nsecs = t.Nanosecond();
  if (nsecs == 0) return std::to_string(secs);
  std::string sign;
  // The time is held as floored seconds plus a positive fraction, but the text needs a sign and a
  // magnitude. So -1.5 arrives as -2 s and 500000000 ns and becomes "-", 1 and 500000000; -0.5
  // arrives as -1 s and keeps its sign although the whole part is 0.
  if (secs < 0) {
    sign = "-";
    secs = -(secs + 1);
    nsecs = 1'000'000'000 - nsecs;
  }
  // nsecs is not zero here, so trimming the zeros stops at a digit and never reaches the dot. The
  // padding to nine digits matters: 5 ns must read .000000005, not .5.
  std::string s = fmt::format("{}{}.{:09d}", sign, secs, nsecs);
  while (s.back() == '0') s.pop_back();
  return s;
}

// One record: its length counts its own digits.
std::string paxRecord(std::string_view key, std::string_view value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // Adding the digits can itself lengthen the number. With a body of 98 bytes the first guess is
  // 98 + 2 = 100, which has three digits, so the size is corrected to 98 + 3 = 101.
  size_t size = body + std::to_string(body).size();
  if (std::to_string(size).size() + body != size) size = body + std::to_string(size).size();
  return fmt::format("{} {}={}\n", size, key, value);
}

// Trailing slashes go first, so "a/b/" gives "b" and not an empty string.
std::string baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool allZero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

std::string_view cString(std::string_view field) {
  size_t nul = field.find('\0');
  return nul == std::string_view::npos ? field : field.substr(0, nul);
}

// A numeric field: octal text (blanks and NULs around it allowed), or a
// GNU base-256 number when the high bit of the first byte is set.
bool parseNumeric(std::string_view f, int64_t& out) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    // Two's complement: 0x80 leads a positive number, 0xff a negative one.
    unsigned char inv = (static_cast<unsigned char>(f[0]) & 0x40) ? 0xff : 0x00;
    // For negative numbers inv flips every bit, so the loop gathers the magnitude of the
    // complement and ~ restores the value at the end. Twelve bytes of 0xff gather 0 and yield -1;
    // 0x80 followed by zeros and a final 0x01 0x00 yields 256. The mask on the first byte removes
    // the marker bit.
    uint64_t x = 0;
    for (size_t i = 0; i < f.size(); i++) {
      unsigned char c = static_cast<unsigned char>(f[i]) ^ inv;
      if (i == 0) c &= 0x7f;
      if ((x >> 56) != 0) return false;  // overflows 64 bits
      x = (x << 8) | c;
    }
    if ((x >> 63) != 0) return false;
    out = inv == 0xff ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
    return true;
  }
  size_t b = 0, e = f.size();
  while (b < e && (f[b] == ' ' || f[b] == '\0')) b++;
  while (e > b && (f[e - 1] == ' ' || f[e - 1] == '\0')) e--;
  // A field of only blanks and NULs counts as 0, not as an error.
  if (b == e) {
    out = 0;
    return true;
  }
  uint64_t x = 0;
  for (size_t i = b; i < e; i++) {
    if (f[i] < '0' || f[i] > '7') return false;
    // Tested before multiplying: with x below 2^60, x * 8 + 7 still fits in 63 bits.
    if ((x >> 60) != 0) return false;
    x = x * 8 + static_cast<uint64_t>(f[i] - '0');
  }
  if ((x >> 63) != 0) return false;
  out = static_cast<int64_t>(x);
  return true;
}

bool parseDecimal(std::string_view s, int64_t& out) {
  // Eighteen digits stay below 10^18 and so cannot overflow int64_t. Signs, blanks and empty input
  // are refused, which means a parsed value is never negative.
  if (s.empty() || s.size() > 18) return false;
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  out = x;
  return true;
}

// "%d" or "%d.%d" seconds, perhaps negative.
bool parsePaxTime(std::string_view s, base::Time& out) {
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::string_view whole = s, frac;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    if (frac.empty() || !std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  int64_t secs = 0;
  // Eighteen digits can still exceed kMaxSeconds, hence the second test. An empty whole part fails
  // in parseDecimal, so ".5" is refused.
  if (!parseDecimal(whole, secs) || secs > kMaxSeconds) return false;
  int64_t nsecs = 0;
  // Missing digits count as zeros and digits after the ninth are dropped, so "1.5" gives 500000000
  // ns.
  for (size_t i = 0; i < 9; i++) nsecs = nsecs * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  // Reverses paxTime: "-1.5" becomes -2 s plus 500000000 ns, keeping the nanoseconds non-negative.
  if (neg) {
    secs = -secs;
    if (nsecs != 0) {
      secs -= 1;
      nsecs = 1'000'000'000 - nsecs;
    }
  }
  out = base::Unix(secs, nsecs);
  return true;
}

// Types whose stored size is no content (as standard readers treat them).
bool headerOnly(char t) { return t == '1' || t == '2' || t == '3' || t == '4' || t == '5' || t == '6'; }

base::Error malformed(std::string_view what) { return base::Errorf("{}: {}", ErrTarHeader, what); }

}  // namespace

// ------------------------------------------------------------ writer

TarBlocks FormatTarHeader(const TarHeader& h) {
  std::map<std::string, std::string> pax;
  std::string_view name = h.name, prefix;
  std::string ustarName;
  if (name.size() <= kName.len && isASCII(name)) {
    ustarName = std::string(name);
  } else {
    std::string_view p, rest;
    // A split is tried before a pax record, so a long ASCII name with a suitable slash needs no
    // extra header.
    if (splitName(name, p, rest)) {
      prefix = p;
      ustarName = std::string(rest);
    } else {
      pax["path"] = h.name;
      ustarName = toASCII(name).substr(0, kName.len);
    }
  }
  std::string ustarLink;
  if (h.linkname.size() <= kLinkname.len && isASCII(h.linkname)) {
    ustarLink = h.linkname;
  } else {
    pax["linkpath"] = h.linkname;
    ustarLink = toASCII(h.linkname).substr(0, kLinkname.len);
  }
  int64_t size = h.size;
  if (size > kMaxOctal11) {
    pax["size"] = std::to_string(size);
    size = 0;
  }
  int64_t mtime = h.mtime.Unix();
  // A fraction alone does not clear the header field: 5.25 s leaves 5 in the field and puts 5.25
  // in the record. Only times outside the octal range are replaced by 0.
  if (h.mtime.Nanosecond() != 0 || mtime < 0 || mtime > kMaxOctal11) {
    pax["mtime"] = paxTime(h.mtime);
    if (mtime < 0 || mtime > kMaxOctal11) mtime = 0;
  }
  // Marks path records that are not valid UTF-8 as raw bytes. The map sorts this key before
  // "linkpath" and "path", so it precedes the values it describes.
  if (!base::ValidString(h.name) || !base::ValidString(h.linkname)) pax["hdrcharset"] = "BINARY";

  TarBlocks out;
  if (!pax.empty()) {
    std::string records;
    for (const auto& [k, v] : pax) records += paxRecord(k, v);  // sorted by key
    std::string xname = toASCII("PaxHeaders.0/" + baseName(h.name)).substr(0, kName.len);
    out.pax = ustarBlock('x', xname, "", "", 0, static_cast<int64_t>(records.size()), 0);
    out.pax += records;
    // The header's size field counts the records without this padding. The outer modulo avoids a
    // whole extra block when they already end on a boundary: 1000 bytes get 24 zeros, 1024 get
    // none.
    out.pax.append((kBlock - records.size() % kBlock) % kBlock, '\0');
  }
  // Only the nine permission bits are written; setuid, setgid and sticky bits are dropped.
  out.header = ustarBlock(h.typeflag, ustarName, prefix, ustarLink, h.mode & 0777, size, mtime);
  return out;
}

base::Error TarWriter::put(std::string_view data) {
  if (err_) return err_;
  base::IOResult r = w_.Write(data);
  if (r.err) err_ = r.err;
  return r.err;
}

base::Error TarWriter::finishMember() {
  if (err_) return err_;
  // This error is not stored in err_, so the caller can still write the missing bytes and try
  // again.
  if (remaining_ > 0) return base::Errorf("{} ({} bytes)", ErrTarMissing, remaining_);
  static const std::string zeros(kBlock, '\0');
  if (pad_ > 0) {
    if (base::Error err = put(std::string_view(zeros).substr(0, static_cast<size_t>(pad_)))) return err;
  }
  // Cleared so that another call does not pad the same member twice.
  pad_ = 0;
  return {};
}

base::Error TarWriter::WriteHeader(const TarHeader& h) {
  if (base::Error err = finishMember()) return err;
  TarBlocks b = FormatTarHeader(h);
  if (!b.pax.empty()) {
    if (base::Error err = put(b.pax)) return err;
  }
  if (base::Error err = put(b.header)) return err;
  // From here the caller owes exactly this many bytes through Write, none for header-only types
  // whatever h.size says. Content of 700 bytes leaves 188 in its last block and so gets 324 bytes
  // of padding.
  remaining_ = headerOnly(h.typeflag) ? 0 : h.size;
  pad_ = (static_cast<int64_t>(kBlock) - remaining_ % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
  return {};
}

base::Error TarWriter::Write(std::span<const uint8_t> data) {
  if (err_) return err_;
  // Oversized data is refused whole, before anything is written or counted, and the writer stays
  // usable.
  if (static_cast<int64_t>(data.size()) > remaining_) return ErrTarWriteTooLong;
  remaining_ -= static_cast<int64_t>(data.size());
  return put(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Ends the last member and adds the two zero blocks that mark the end of an archive. Like
// WriteHeader, it fails while content is still owed.
base::Error TarWriter::Close() {
  if (base::Error err = finishMember()) return err;
  static const std::string end(2 * kBlock, '\0');
  return put(end);
}

// ------------------------------------------------------------ reader

base::Error ParsePaxRecords(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return malformed("pax record without a length");
    int64_t n = 0;
    if (!parseDecimal(data.substr(0, sp), n)) return malformed("pax record with a bad length");
    // n counts the whole record, digits and newline included. In "13 path=abcd\n" the blank is at
    // 2, so the content is the 13 - 2 - 1 = 10 bytes after it. The lower bound keeps that
    // subtraction from wrapping around, the upper one keeps the record inside the data.
    if (n <= static_cast<int64_t>(sp) + 1 || n > static_cast<int64_t>(data.size())) {
      return malformed("pax record with a wrong length");
    }
    std::string_view rec = data.substr(sp + 1, static_cast<size_t>(n) - sp - 1);
    data.remove_prefix(static_cast<size_t>(n));
    if (rec.empty() || rec.back() != '\n') return malformed("pax record without its newline");
    rec.remove_suffix(1);
    // Only the first "=" separates, so values may contain more of them, and newlines too, since
    // the length decides where a record ends.
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return malformed("pax record without a key");
    std::string key(rec.substr(0, eq));
    std::string_view value = rec.substr(eq + 1);
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string_view::npos) {
      return malformed("pax path with a NUL");
    }
    // Numbers are checked here so that Next can apply them later without looking at the parse
    // result.
    if (key == "size") {
      int64_t v;
      if (!parseDecimal(value, v)) return malformed("pax size is not a number");
    }
    if (key == "mtime") {
      base::Time t;
      if (!parsePaxTime(value, t)) return malformed("pax mtime is not a number");
    }
    // When a key is repeated, the last record wins.
    out[key] = std::string(value);
  }
  return {};
}

// Loops over short reads until n bytes have arrived. End of input before the first byte sets
// *cleanEOF and succeeds if the caller passed the flag; any other early end is ErrTarTruncated.
base::Error TarReader::readFull(char* p, size_t n, bool* cleanEOF) {
  size_t got = 0;
  if (cleanEOF) *cleanEOF = false;
  while (got < n) {
    base::IOResult r = r_.Read(std::span<char>(p + got, n - got));
    // Counted before the error is looked at, because a read may deliver its last bytes together
    // with end of input.
    got += r.n;
    if (r.err) {
      if (r.err == base::ErrEOF) {
        if (got == n) return {};
        if (got == 0 && cleanEOF) {
          *cleanEOF = true;
          return {};
        }
        return ErrTarTruncated;
      }
      return r.err;
    }
    if (r.n == 0) continue;
  }
  return {};
}

// Reads and discards, so the source need not be seekable and missing bytes are noticed as
// truncation.
base::Error TarReader::skip(int64_t n) {
  char buf[4096];
  while (n > 0) {
    size_t step = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    if (base::Error err = readFull(buf, step, nullptr)) return err;
    n -= static_cast<int64_t>(step);
  }
  return {};
}

base::Result<std::string> TarReader::readSpecial(int64_t size) {
  // Checked before the buffer is allocated, so a header cannot demand an arbitrary amount of
  // memory.
  if (size < 0 || size > kMaxSpecialHeader) {
    return base::Unexpected(malformed(fmt::format("special header of {} bytes", size)));
  }
  std::string data(static_cast<size_t>(size), '\0');
  if (base::Error err = readFull(data.data(), data.size(), nullptr)) return base::Unexpected(err);
  if (base::Error err = skip((static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) %
                             static_cast<int64_t>(kBlock))) {
    return base::Unexpected(err);
  }
  return data;
}

base::Result<std::optional<TarHeader>> TarReader::Next() {
  if (err_) return base::Unexpected(err_);
  // Each failure past this point is stored, since the position in the stream is then no longer
  // known to be at a header.
  auto fail = [&](base::Error e) {
    err_ = e;
    return base::Unexpected(e);
  };
  // Passes over whatever content the caller left unread, plus the padding, so that the next read
  // starts at a header block.
  if (base::Error err = skip(remaining_ + pad_)) return fail(err);
  remaining_ = pad_ = 0;

  std::map<std::string, std::string> pax;
  std::optional<std::string> longName, longLink;
  char blk[kBlock];
  for (;;) {
    bool clean = false;
    if (base::Error err = readFull(blk, kBlock, &clean)) return fail(err);
    // An archive that simply stops at a block boundary is accepted as ended, as is one with a
    // single zero block.
    if (clean) return std::optional<TarHeader>();
    if (allZero(blk, kBlock)) {
      if (base::Error err = readFull(blk, kBlock, &clean)) return fail(err);
      if (clean || allZero(blk, kBlock)) return std::optional<TarHeader>();
      return fail(malformed("a zero block followed by data"));
    }
    std::string_view b(blk, kBlock);
    int64_t stored = 0;
    if (!parseNumeric(b.substr(kChksum.off, kChksum.len), stored)) return fail(malformed("bad checksum field"));
    int64_t signedSum = 0;
    uint32_t unsignedSum = checksum(b, &signedSum);
    // Either sum is accepted, and this comes before other fields are used, so a block that is no
    // header is refused early.
    if (stored != unsignedSum && stored != signedSum) return fail(malformed("checksum mismatch"));

    std::string_view magic = b.substr(kMagic.off, kMagic.len), version = b.substr(kVersion.off, kVersion.len);
    bool ustar = magic == std::string_view("ustar\0", 6);  // ustar and pax
    bool gnu = magic == "ustar " && version == std::string_view(" \0", 2);
    char type = b[kTypeflag.off];
    int64_t size = 0;
    if (!parseNumeric(b.substr(kSize.off, kSize.len), size) || size < 0) return fail(malformed("bad size field"));

    if (type == 'x' || type == 'g') {
      auto data = readSpecial(size);
      if (!data) return fail(data.error());
      std::map<std::string, std::string> recs;
      if (base::Error err = ParsePaxRecords(*data, recs)) return fail(err);
      // Records of type 'x' live in a local map and apply to the next member only; those of type
      // 'g' go to global_ and last for the following calls to Next.
      auto& into = type == 'x' ? pax : global_;
      for (auto& [k, v] : recs) into[k] = v;
      // Repeated special headers could otherwise pile up records without end.
      size_t held = 0;
      for (const auto& [k, v] : into) held += k.size() + v.size();
      if (held > static_cast<size_t>(kMaxSpecialHeader)) return fail(malformed("pax records over 1 MiB"));
      continue;
    }
    if (type == 'L' || type == 'K') {
      auto data = readSpecial(size);
      if (!data) return fail(data.error());
      std::string text(cString(*data));
      (type == 'L' ? longName : longLink) = std::move(text);
      continue;
    }

    TarHeader h;
    h.typeflag = type == '\0' ? kTypeReg : type;
    std::string name(cString(b.substr(kName.off, kName.len)));
    if (ustar) {
      std::string prefix(cString(b.substr(kPrefix.off, kPrefix.len)));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    (void)gnu;  // GNU headers keep times where ustar keeps the prefix
    h.name = std::move(name);
    h.linkname = std::string(cString(b.substr(kLinkname.off, kLinkname.len)));
    int64_t mode = 0, mtime = 0;
    if (!parseNumeric(b.substr(kMode.off, kMode.len), mode)) return fail(malformed("bad mode field"));
    if (!parseNumeric(b.substr(kMtime.off, kMtime.len), mtime) || mtime > kMaxSeconds || mtime < -kMaxSeconds) {
      return fail(malformed("bad mtime field"));
    }
    h.mode = static_cast<uint32_t>(mode) & 07777;
    h.size = size;
    h.mtime = base::Unix(mtime, 0);

    // Precedence rises step by step: header fields, then GNU long names, then pax records, with a
    // member's own records replacing global ones. Changing the order would change which name wins.
    std::map<std::string, std::string> merged = global_;
    for (auto& [k, v] : pax) merged[k] = v;
    if (longName) h.name = *longName;
    if (longLink) h.linkname = *longLink;
    if (auto it = merged.find("path"); it != merged.end()) h.name = it->second;
    if (auto it = merged.find("linkpath"); it != merged.end()) h.linkname = it->second;
    if (auto it = merged.find("size"); it != merged.end()) parseDecimal(it->second, h.size);
    if (auto it = merged.find("mtime"); it != merged.end()) parsePaxTime(it->second, h.mtime);
    if (h.name.find('\0') != std::string::npos) return fail(malformed("a name with a NUL"));
    // An old-style regular file whose name ends in "/" is a directory.
    if (type == '\0' && !h.name.empty() && h.name.back() == '/') h.typeflag = kTypeDir;
    h.pax = std::move(merged);

    // Tests h.typeflag and not type, because an old-style entry may just have become a directory.
    // It also runs after a pax size has replaced the header's, as that decides where the next
    // header starts. h.size itself is left as stored, even for header-only types.
    remaining_ = headerOnly(h.typeflag) ? 0 : h.size;
    pad_ = (static_cast<int64_t>(kBlock) - remaining_ % static_cast<int64_t>(kBlock)) %
           static_cast<int64_t>(kBlock);
    return std::optional<TarHeader>(std::move(h));
  }
}

base::Result<size_t> TarReader::Read(std::span<uint8_t> buf) {
  if (err_) return base::Unexpected(err_);
  // The end of a member is not stored in err_, so Next can go on afterwards.
  if (remaining_ == 0) return base::Unexpected(base::ErrEOF);
  if (buf.empty()) return 0;
  // Limited to the member's content, so padding and the next header are never handed out as data.
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
  for (;;) {
    base::IOResult r = r_.Read(std::span<char>(reinterpret_cast<char*>(buf.data()), want));
    if (r.n > 0) {
      remaining_ -= static_cast<int64_t>(r.n);
      return r.n;
    }
    // Input ending while content is still due is a truncated archive, not the end of the member,
    // so callers never see ErrEOF for it. A read of zero bytes without an error is simply tried
    // again.
    if (r.err == base::ErrEOF) {
      err_ = ErrTarTruncated;
      return base::Unexpected(err_);
    }
    if (r.err) {
      err_ = r.err;
      return base::Unexpected(r.err);
    }
  }
}

}  // namespace internal::treecopy
