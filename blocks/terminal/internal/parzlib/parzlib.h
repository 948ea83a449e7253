// A zlib stream (RFC 1950) made by compressing equal parts of the input at
// the same time and joining them.
//
// Every part is raw deflate with an empty history, ended by a sync flush (an
// empty stored block, so it stops on a byte boundary with no final bit) except
// the last, which ends with the final block; their Adler-32 sums are folded
// into the checksum of the whole input. Any zlib decoder reads the result.
//
//   parzlib::Encoder enc({.level = -1, .segment_bytes = 1 << 20, .max_segments = 8});
//   enc.Start(image);          // parts compress in the background
//   ... other work ...
//   enc.Finish(out);           // appends the stream to out
//
// One caller at a time; src must stay unchanged from Start until Finish.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/waitgroup.h"

namespace blocks::terminal::internal::parzlib {

struct Options {
  int level = -1;                      // deflate level: -1 default, 1 fastest .. 9 best
  int64_t segment_bytes = 1 << 20;     // the least input per part (above 0)
  int max_segments = 8;                // the most parts for one input
  int processors = 0;                  // usable processors; 0 asks UsableProcessors
};

class Encoder {
 public:
  explicit Encoder(Options opts = {});
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Begins compressing src on tasks when it is at least two parts' worth.
  void Start(std::string_view src);
  // Waits for the parts (or compresses src here when none were started),
  // appends the whole stream to dst and makes the encoder ready again.
  void Finish(std::string& dst);
  // Start then Finish.
  void Append(std::string& dst, std::string_view src);

  // Parts of the last Start (0 when it compresses on the caller's task).
  int started() const { return started_; }

 private:
  struct Segment;
  void compress(Segment& seg, std::string_view part, bool last);

  Options opts_;
  int processors_;
  std::vector<std::unique_ptr<Segment>> segments_;
  base::WaitGroup wg_;
  int started_ = 0;
  std::string_view src_;
};

// The second header byte for a level (the first is always 0x78).
uint8_t HeaderFlag(int level);

// The number of processors this process may run on (at least 1).
int UsableProcessors();

}  // namespace blocks::terminal::internal::parzlib
