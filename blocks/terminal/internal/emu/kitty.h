// Kitty graphics inside the emulator: stored images, their placements and
// the transmission being received in chunks.
//
// Only direct transmissions (t=d) are taken: the emulator never opens a
// file or shared memory; the multiplexer rewrites those into direct ones
// before they arrive here. A placement is anchored to the line it was made
// on (Row::anchor): it moves with the line as it scrolls and goes when the
// line leaves the history or is erased whole.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/terminal/internal/kittyapc/kittyapc.h"

namespace blocks::terminal::internal::emu {

struct KittyFrame {
  std::string control;  // the frame's own pairs (x, y, c, z, X, Y, ...) as written
  uint32_t format = 32;
  uint32_t width = 0, height = 0;
  std::string pixels;
};

struct KittyImage {
  uint32_t id = 0;
  uint32_t number = 0;  // I, 0 for none
  uint32_t format = 32;  // 24 or 32 (PNG is stored decoded, as 32)
  uint32_t width = 0, height = 0;
  std::string pixels;
  std::vector<KittyFrame> frames;
  uint64_t seq = 0;  // order of arrival, for eviction
  uint64_t bytes() const {
    uint64_t n = pixels.size();
    for (const KittyFrame& f : frames) n += f.pixels.size();
    return n;
  }
};

struct KittyPlace {
  uint32_t image_id = 0;
  uint32_t placement_id = 0;
  uint32_t anchor = 0;
  uint32_t col = 0;
  uint32_t cols = 1, rows = 1;  // cells covered
  int32_t z = 0;
  std::string display;  // the display pairs as written, for snapshots
};

struct KittyLoad {
  bool active = false;
  kittyapc::Control control;  // of the first chunk
  std::string data;           // decoded so far
  uint64_t bound = 0;         // the most bytes data may reach
  std::string error;          // the reply once the last chunk is in
};

struct KittyState {
  std::map<uint32_t, KittyImage> images;
  std::vector<KittyPlace> places;
  uint64_t bytes = 0;
  uint64_t seq = 0;
  uint32_t next_anchor = 1;
  uint32_t next_id = 0x7F000000;  // for images sent without an ID
  KittyLoad load;

  void clear() {
    images.clear();
    places.clear();
    bytes = 0;
    load = KittyLoad{};
  }
};

}  // namespace blocks::terminal::internal::emu
