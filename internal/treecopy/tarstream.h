// The tree stream's tar codec: a pax writer and a reader of ustar, pax and
// GNU archives, both working straight on the caller's stream.
//
// The reader never reads ahead: a header is read as exactly 512 bytes,
// content and padding as exactly what is left of them, so a reader wrapped
// around the stream can count where each member begins and what follows
// the end of the archive. The writer sends a pax extended header only for
// what ustar cannot hold (a long or non-ASCII name or link target, a size
// from 8 GiB, a time with a fraction of a second or outside the ustar
// range) and ends the archive with exactly two zero blocks.
//
//   TarWriter tw(out);
//   JOV_CHECK_ERR(tw.WriteHeader(hdr));
//   JOV_CHECK_ERR(tw.Write(content));
//   JOV_CHECK_ERR(tw.Close());
//
//   TarReader tr(in);
//   for (;;) {
//     JOV_ASSIGN_OR_RETURN(auto hdr, tr.Next());
//     if (!hdr) break;             // the end of the archive
//     ... tr.Read(buf) ...         // base::ErrEOF at the end of the member
//   }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"
#include "base/time.h"

namespace internal::treecopy {

// Type flags of the members the tree stream uses; a reader passes others on.
inline constexpr char kTypeReg = '0';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeDir = '5';

// A header that is not a well-formed tar header, or a member cut short; the
// reader's format failures match it (the stream's own failures pass through
// unchanged).
inline constexpr base::Sentinel ErrTarHeader{"invalid tar header"};
inline constexpr base::Sentinel ErrTarTruncated{"unexpected end of the tar stream"};
// A write past a member's size, or a member closed before its size was sent.
inline constexpr base::Sentinel ErrTarWriteTooLong{"write too long for the tar member"};
inline constexpr base::Sentinel ErrTarMissing{"the tar member is missing content"};

// The largest pax ("x", "g") or GNU long-name ("L", "K") header read.
inline constexpr int64_t kMaxSpecialHeader = 1 << 20;

struct TarHeader {
  char typeflag = kTypeReg;
  std::string name;      // a directory's ends in "/"
  std::string linkname;  // a symbolic link's target
  uint32_t mode = 0;     // permission bits
  int64_t size = 0;
  base::Time mtime;      // full precision
  // Set by the reader: pax records of the member (per-entry over global).
  std::map<std::string, std::string> pax;
};

class TarWriter {
 public:
  explicit TarWriter(base::Writer& w) : w_(w) {}
  // Finishes the previous member (its padding) and writes this one's header,
  // behind a pax header when the fields need one.
  base::Error WriteHeader(const TarHeader& h);
  // Content of the current member, at most its size in all.
  base::Error Write(std::span<const uint8_t> data);
  // Pads the last member and writes the end-of-archive marker.
  base::Error Close();

 private:
  base::Error finishMember();
  base::Error put(std::string_view data);

  base::Writer& w_;
  int64_t remaining_ = 0;  // content of the current member still due
  int64_t pad_ = 0;        // its padding
  base::Error err_;        // sticky
};

// The ustar header block for h and, when h needs one, the pax records it
// goes behind (for tests of exact bytes, and the writer).
struct TarBlocks {
  std::string pax;     // the "x" member, header and padded records; empty when none
  std::string header;  // the 512-byte ustar header
};
TarBlocks FormatTarHeader(const TarHeader& h);

class TarReader {
 public:
  explicit TarReader(base::Reader& r) : r_(r) {}
  // The next member's header, skipping what is left of the previous one;
  // nullopt at the end of the archive (two zero blocks, or the end of input
  // at a header boundary).
  base::Result<std::optional<TarHeader>> Next();
  // Content of the current member; base::ErrEOF at its end.
  base::Result<size_t> Read(std::span<uint8_t> buf);

 private:
  base::Error readFull(char* p, size_t n, bool* cleanEOF);
  base::Error skip(int64_t n);
  base::Result<std::string> readSpecial(int64_t size);

  base::Reader& r_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
  std::map<std::string, std::string> global_;
  base::Error err_;  // sticky
};

// Parses pax records ("%d %s=%s\n" each) into out; ErrTarHeader when one is
// malformed.
base::Error ParsePaxRecords(std::string_view data, std::map<std::string, std::string>& out);

}  // namespace internal::treecopy
