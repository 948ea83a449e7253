/*
 * Drives a Terminal with raw escape sequences and checks the replies it sends, the images it
 * stores and where its placements end up. Each test builds a fresh terminal with a recorder
 * attached, feeds it sequences made by small builders, and compares the recorder's log and the
 * terminal's queries with exact values. Placement tests move the cursor first, because an image
 * lands where the cursor stands. The PNG decoder is shared by the whole process, so the test that
 * swaps it puts the earlier one back.
 */
#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "blocks/terminal/internal/emu/testing.h"

namespace blocks::terminal::internal::emu {
namespace {

using testing::Recorder;
using Log = std::vector<std::string>;

// The terminal is given the address of rec, so rec is declared first: members are destroyed in
// reverse order, and the recorder outlives the terminal that reports to it.
struct K {
  Recorder rec;
  std::unique_ptr<Terminal> term;
  explicit K(uint32_t cols = 20, uint32_t rows = 5, size_t history = kDefaultHistoryBytes) {
    Options o;
    o.cols = cols;
    o.rows = rows;
    // Cell size in pixels decides how many cells an image covers: at 10x20, the 2x2 image used in
    // most tests takes one cell.
    o.cell_width = 10;
    o.cell_height = 20;
    o.effects = &rec;
    o.max_history_bytes = history;
    term = Terminal::Create(o).value();
  }
  // The log is cleared before the write, so the result holds only what these bytes caused and not
  // replies to earlier calls.
  Log run(std::string_view bytes) {
    rec.log.clear();
    term->write(bytes);
    return rec.log;
  }
};

std::string B64(std::string_view s) { return base::StdEncoding.Encode(s); }
// An empty payload leaves out the semicolon too, so G("m=0") is a bare control block, as a closing
// chunk or a delete command needs.
std::string G(std::string_view control, std::string_view payload = "") {
  return "\x1b_G" + std::string(control) + (payload.empty() ? "" : ";" + std::string(payload)) + "\x1b\\";
}
std::string Ok(std::string_view members) { return "reply \x1b_G" + std::string(members) + ";OK\x1b\\"; }
std::string Err(std::string_view members, std::string_view msg) {
  return "reply \x1b_G" + std::string(members) + ";" + std::string(msg) + "\x1b\\";
}
// len goes in as the capacity of the buffer and comes back as the size actually written, so the
// string has to be cut to it afterwards.
std::string Zlib(std::string_view s) {
  uLongf len = compressBound(s.size());
  std::string out(len, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(s.data()), s.size());
  out.resize(len);
  return out;
}

// 2 x 2 pixels at 4 bytes each make 16 bytes, which is why s=2,v=2 accepts it and s=2,v=3 asks for
// 24.
const std::string kRGBA2x2(16, '\x40');

TEST(Kitty, TransmissionsAndReplies) {
  struct Case {
    const char* name;
    std::string input;
    Log want;
    // Asks about image 1 only. The row sent by number is false because its image got the ID
    // 2130706432 (0x7F000000), the first one handed out when the sender names none.
    bool stored;
  } cases[] = {
      {"direct RGBA", G("i=1,s=2,v=2", B64(kRGBA2x2)), {Ok("i=1")}, true},
      {"q=1 hides OK", G("i=1,s=2,v=2,q=1", B64(kRGBA2x2)), {}, true},
      {"RGB", G("i=1,f=24,s=2,v=2", B64(std::string(12, 'x'))), {Ok("i=1")}, true},
      {"no ID, no reply", G("s=2,v=2", B64(kRGBA2x2)), {}, false},
      {"wrong size", G("i=1,s=2,v=3", B64(kRGBA2x2)), {Err("i=1", "EINVAL: 16 bytes of image data for 2x3, want 24")}, false},
      {"q=1 keeps errors", G("i=1,s=2,v=3,q=1", B64(kRGBA2x2)), {Err("i=1", "EINVAL: 16 bytes of image data for 2x3, want 24")}, false},
      {"q=2 hides errors", G("i=1,s=2,v=3,q=2", B64(kRGBA2x2)), {}, false},
      {"no dimensions", G("i=1", B64(kRGBA2x2)), {Err("i=1", "EINVAL: dimensions required")}, false},
      {"too large a side", G("i=1,s=10001,v=1", B64(kRGBA2x2)), {Err("i=1", "EINVAL: dimensions too large")}, false},
      {"o=z", G("i=1,s=2,v=2,o=z", B64(Zlib(kRGBA2x2))), {Ok("i=1")}, true},
      {"file medium", G("i=1,t=f,f=100", B64("/tmp/x.png")), {Err("i=1", "EINVAL: only direct transmissions are supported")}, false},
      {"query", G("a=q,i=31,s=2,v=2", B64(kRGBA2x2)), {Ok("i=31")}, false},
      {"query error", G("a=q,i=31,s=2,v=2", B64("x")), {Err("i=31", "EINVAL: 1 bytes of image data for 2x2, want 16")}, false},
      {"by number", G("I=5,s=2,v=2", B64(kRGBA2x2)), {Ok("i=2130706432,I=5")}, false},
      {"ID and number", G("i=1,I=5,s=2,v=2", B64(kRGBA2x2)), {Err("i=1,I=5", "EINVAL: image ID and number are mutually exclusive")}, false},
      {"bad base64", G("i=1,s=2,v=2", "!!!!"), {Err("i=1", "EINVAL: the payload is not valid base64")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each row, so that no stored image or assigned ID carries over into the
    // next.
    K k;
    EXPECT_EQ(k.run(c.input), c.want);
    EXPECT_EQ(k.term->has_kitty_image(1), c.stored);
    // No row uses a=T or a=p, and sending data alone must not display it.
    EXPECT_FALSE(k.term->has_kitty_placements());
    EXPECT_EQ(k.term->memory().primary.image_bytes, k.term->kitty_image_bytes());
  }
}

// Each 3072-byte piece is a multiple of 3, so its base64 has no padding in mid-stream; the last
// piece is 2856 bytes. Only the first chunk carries the ID and size, and only the last is
// answered.
TEST(Kitty, ChunksAndFrames) {
  K k;
  std::string data(9000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i);
  const std::string b = B64(data.substr(0, 9000 - 9000 % 3));
  // 50x45 RGBA = 9000 bytes, in three chunks.
  EXPECT_EQ(k.run(G("i=3,s=50,v=45,m=1", B64(data.substr(0, 3072))) + G("m=1", B64(data.substr(3072, 3072))) +
                  G("m=0", B64(data.substr(6144)))),
            (Log{Ok("i=3")}));
  EXPECT_TRUE(k.term->has_kitty_image(3));
  EXPECT_EQ(k.term->kitty_image_bytes(), 9000u);
  // A frame for it, and one for an image it does not hold.
  EXPECT_EQ(k.run(G("a=f,i=3,x=1,y=1,s=1,v=1", B64("abcd"))), (Log{Ok("i=3")}));
  // The 1x1 RGBA frame adds its 4 bytes to the image's 9000, so frames count towards the storage
  // total.
  EXPECT_EQ(k.term->kitty_image_bytes(), 9004u);
  EXPECT_EQ(k.run(G("a=f,i=4,s=1,v=1", B64("abcd"))), (Log{Err("i=4", "ENOENT: no image with this ID")}));
}

TEST(Kitty, HostileTransmissionsGetAnErrorWithinBoundedMemory) {
  {
    SCOPED_TRACE("endless m=1 stream");
    K k;
    k.term->set_kitty_image_limit(64 << 10);
    const std::string chunk = G("m=1", B64(std::string(3072, 'x')));
    // More chunks are promised by m=1, so nothing is answered yet.
    EXPECT_EQ(k.run(G("i=9,f=100,m=1", B64(std::string(3072, 'x')))), Log{});
    for (int i = 0; i < 5000; i++) k.term->write(chunk);  // 15 MB against a 64 KiB limit
    // The overflow is reported once the closing chunk arrives, under the ID from the first chunk,
    // and nothing of the data stays stored.
    EXPECT_EQ(k.run(G("m=0")), (Log{Err("i=9", "EFBIG: the image data is larger than the terminal accepts")}));
    EXPECT_EQ(k.term->kitty_image_bytes(), 0u);
    // The terminal is usable afterwards.
    EXPECT_EQ(k.run(G("i=1,s=2,v=2", B64(kRGBA2x2))), (Log{Ok("i=1")}));
  }
  {
    SCOPED_TRACE("o=z bomb");
    K k;
    // 10x10 RGBA needs 400 bytes, so inflating must stop long before the 200 MiB this expands to.
    const std::string bomb = Zlib(std::string(size_t{200} << 20, '\0'));
    EXPECT_EQ(k.run(G("i=2,s=10,v=10,o=z", B64(bomb))),
              (Log{Err("i=2", "EINVAL: the zlib data inflates past the image size")}));
  }
  {
    SCOPED_TRACE("o=z bomb as PNG: bounded by the storage limit");
    K k;
    k.term->set_kitty_image_limit(1 << 20);
    // With f=100 the control gives no dimensions to derive a size from, so the 50 MiB are held
    // against the 1 MiB limit set above.
    const std::string bomb = Zlib(std::string(size_t{50} << 20, '\0'));
    EXPECT_EQ(k.run(G("i=2,f=100,o=z", B64(bomb))),
              (Log{Err("i=2", "EINVAL: the zlib data inflates past the image size")}));
  }
}

TEST(Kitty, PNGThroughTheProcessDecoder) {
  // Kept for the last line of the test. The checks in between are EXPECT and not ASSERT, so a
  // failure still reaches the restore.
  const PNGDecoder before = GetPNGDecoder();
  SetPNGDecoder(nullptr);
  K k;
  EXPECT_EQ(k.run(G("i=1,f=100", B64("png"))), (Log{Err("i=1", "EBADPNG: PNG decoding is not available")}));
  SetPNGDecoder([](std::string_view png) -> base::Result<DecodedImage> {
    if (png != "png") return base::Unexpected(base::New("not a PNG"));
    return DecodedImage{1, 2, std::string(8, 'p')};
  });
  EXPECT_EQ(k.run(G("i=1,f=100", B64("png"))), (Log{Ok("i=1")}));
  // The decoded pixels are counted, 1 x 2 x 4 = 8 bytes, not the 3 bytes that were sent.
  EXPECT_EQ(k.term->kitty_image_bytes(), 8u);
  EXPECT_EQ(k.run(G("i=2,f=100", B64("gif"))), (Log{Err("i=2", "EBADPNG: not a PNG")}));
  SetPNGDecoder(before);
}

TEST(Kitty, PlacementsFollowTheirLines) {
  K k(20, 5, 8000);  // a few hundred short lines
  k.run(G("i=1,s=2,v=2,q=1", B64(kRGBA2x2)));
  k.run("\x1b[2;3H");
  // a=p at the cursor; 2x2 pixels in 10x20 cells: one cell.
  EXPECT_EQ(k.run(G("a=p,i=1,p=7")), (Log{Ok("i=1,p=7")}));
  ASSERT_EQ(k.term->kitty_placements().size(), 1u);
  // Cursor addresses start at 1 and placements at 0, so 2;3 becomes row 1, column 2.
  EXPECT_EQ(k.term->kitty_placements()[0], (KittyPlacement{1, 7, Screens::kPrimary, false, 1, 2}));
  EXPECT_EQ(k.term->screen(Screens::kPrimary).cursor.y, 1u);
  // Placing moved the cursor right by the one column the image covers, from 2 to 3.
  EXPECT_EQ(k.term->screen(Screens::kPrimary).cursor.x, 3u);
  EXPECT_TRUE(k.term->has_kitty_placements());
  // The same placement ID replaces it; C=1 leaves the cursor.
  k.run("\x1b[1;1H" + G("a=p,i=1,p=7,C=1"));
  EXPECT_EQ(k.term->kitty_placements()[0], (KittyPlacement{1, 7, Screens::kPrimary, false, 0, 0}));
  EXPECT_EQ(k.term->screen(Screens::kPrimary).cursor.y, 0u);
  EXPECT_EQ(k.run(G("a=p,i=8")), (Log{Err("i=8", "ENOENT: no image with this ID")}));
  // Scrolling takes it into the history, and out of it when the line goes.
  k.run("\x1b[5;1H\n\n");
  // Two line feeds on the bottom row push out the top two lines. The placement's line left first
  // and is row 0, so history rows count from the oldest.
  EXPECT_EQ(k.term->kitty_placements()[0], (KittyPlacement{1, 7, Screens::kPrimary, true, 0, 0}));
  // The cap of 2000 lines ends the loop even if the placement never goes; the check after it then
  // fails.
  for (int i = 0; i < 2000 && k.term->has_kitty_placements(); i++) k.run("line\r\n");
  EXPECT_FALSE(k.term->has_kitty_placements());
  // Losing its last placement does not delete the image.
  EXPECT_TRUE(k.term->has_kitty_image(1));
  // An erased line loses its image; ED 3 the history's.
  k.run("\x1b[1;1H" + G("a=p,i=1,C=1") + "\x1b[2K");
  EXPECT_FALSE(k.term->has_kitty_placements());
  k.run("\x1b[1;1H" + G("a=T,i=2,s=2,v=2,q=1", B64(kRGBA2x2)));
  EXPECT_TRUE(k.term->has_kitty_placements());
  k.run("\x1b[2J");
  EXPECT_FALSE(k.term->has_kitty_placements());
  k.run("\x1b[1;1H" + G("a=p,i=2,C=1") + "\x1b[5;1H\n\n\n\n\n\n");
  EXPECT_TRUE(k.term->has_kitty_placements());
  k.run("\x1b[3J");
  EXPECT_FALSE(k.term->has_kitty_placements());
}

// Lower-case selectors remove placements and keep the images; in the upper-case rows the selected
// images go too. For example d=z,z=-1 matches nothing and leaves 3, while d=Z,z=3 takes image 2
// with its placement and leaves 2.
TEST(Kitty, Deletions) {
  struct Case {
    const char* control;
    std::vector<uint32_t> images_left;
    size_t placements_left;
  } cases[] = {
      {"a=d", {1, 2}, 0},           {"a=d,d=A", {}, 0},           {"a=d,d=i,i=1", {1, 2}, 1},
      {"a=d,d=I,i=1", {2}, 1},      {"a=d,d=i,i=1,p=5", {1, 2}, 2}, {"a=d,d=p,x=1,y=1", {1, 2}, 2},
      {"a=d,d=x,x=11", {1, 2}, 2},  {"a=d,d=y,y=3", {1, 2}, 2},   {"a=d,d=z,z=-1", {1, 2}, 3},
      {"a=d,d=Z,z=3", {1}, 2},      {"a=d,d=r,x=2,y=9", {1, 2}, 2}, {"a=d,d=R,x=2,y=9", {1}, 2},
      {"a=d,d=n,I=4", {1, 2}, 3},   {"a=d,d=c", {1, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    K k;
    k.run(G("i=1,s=2,v=2,q=2", B64(kRGBA2x2)) + G("i=2,s=2,v=2,q=2", B64(kRGBA2x2)));
    // Image 1 at (1,1) with p=5 and at (11,1); image 2 at (1,3) with z=3,
    // where the cursor stays.
    k.run("\x1b[1;1H" + G("a=p,i=1,p=5,q=2,C=1") + "\x1b[1;11H" + G("a=p,i=1,q=2,C=1") + "\x1b[3;1H" +
          G("a=p,i=2,z=3,q=2,C=1") + "\x1b[3;1H");
    ASSERT_EQ(k.term->kitty_placements().size(), 3u);
    k.run(G(c.control));
    // Filled in the order 1, 2, so the expected lists must be ascending.
    std::vector<uint32_t> left;
    for (uint32_t id : {1u, 2u}) {
      if (k.term->has_kitty_image(id)) left.push_back(id);
    }
    EXPECT_EQ(left, c.images_left);
    EXPECT_EQ(k.term->kitty_placements().size(), c.placements_left);
  }
}

TEST(Kitty, StorageLimitDropsTheOldestUnplacedImageFirst) {
  K k;
  // Room for two 16-byte images but not three: 32 fits, 48 does not.
  k.term->set_kitty_image_limit(40);
  k.run(G("a=T,i=1,s=2,v=2,q=2", B64(kRGBA2x2)) + G("i=2,s=2,v=2,q=2", B64(kRGBA2x2)));
  EXPECT_EQ(k.run(G("i=3,s=2,v=2", B64(kRGBA2x2))), (Log{Ok("i=3")}));
  EXPECT_TRUE(k.term->has_kitty_image(1));
  // Image 1 is older but on display, so image 2 is dropped.
  EXPECT_FALSE(k.term->has_kitty_image(2));
  EXPECT_TRUE(k.term->has_kitty_image(3));
  EXPECT_EQ(k.term->kitty_image_bytes(), 32u);
  // With nothing unplaced left, the oldest goes with its placement.
  k.run(G("a=T,i=3,s=2,v=2,q=2", B64(kRGBA2x2)));
  k.run(G("i=4,s=2,v=2,q=2", B64(kRGBA2x2)));
  EXPECT_FALSE(k.term->has_kitty_image(1));
  EXPECT_EQ(k.term->kitty_placements().size(), 1u);
  // 3 x 4 x 4 = 48 bytes exceed the limit of 40 alone, so no eviction could make room.
  EXPECT_EQ(k.run(G("i=5,s=3,v=4", B64(std::string(48, 'x')))),
            (Log{Err("i=5", "EFBIG: the image data is larger than the terminal accepts")}));
  // Limit 0 turns graphics off: the sequence is an unhandled APC, no reply.
  k.term->set_kitty_image_limit(0);
  // Setting the limit drops what is already stored, without waiting for the next transmission.
  EXPECT_EQ(k.term->kitty_image_bytes(), 0u);
  k.term->set_capture_limit(100);
  EXPECT_EQ(k.run(G("i=6,s=2,v=2", "AAAA")), (Log{"unhandled 3 false Gi=6,s=2,v=2;AAAA"}));
}

TEST(Kitty, SnapshotCarriesImagesAndPlacements) {
  K k(20, 5);
  std::string frame = B64("abcd");
  k.run(G("I=4,s=2,v=2,q=2", B64(kRGBA2x2)) + G("i=7,f=24,s=1,v=1,q=2", B64("xyz")) +
        G("a=f,i=7,s=1,v=1,x=0,q=2", frame));
  k.run("\x1b[2;3H" + G("a=p,i=7,p=2,z=-3,q=2") + "\x1b[5;1H\n\n\n\n");  // into the history
  k.run("\x1b[1;5H" + G("a=p,i=7,c=3,r=1,q=2"));
  k.run("\x1b[?1049h\x1b[2;2H" + G("a=p,i=2130706432,q=2") + "alt");
  // One placement is in the history, one on the primary screen and one on the alternate screen.
  ASSERT_EQ(k.term->kitty_placements().size(), 3u);
  std::string snap;
  k.term->encode_snapshot(snap);
  Recorder quiet;
  Options o;
  o.effects = &quiet;
  auto back = Terminal::Decode(snap, o);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ((*back)->describe(), k.term->describe());
  EXPECT_EQ((*back)->kitty_placements(), k.term->kitty_placements());
  EXPECT_EQ((*back)->kitty_image_bytes(), k.term->kitty_image_bytes());
  std::string again;
  (*back)->encode_snapshot(again);
  // Encoding the restored terminal must give the same bytes, which also catches state the
  // comparisons above do not look at.
  EXPECT_EQ(again, snap);
  EXPECT_EQ(quiet.log, Log{});
  // Deleting the placements lets the restored terminal go quiet.
  (*back)->write(G("a=d,d=a,q=2") + "\x1b[?1049l" + G("a=d,q=2"));
  // One delete was sent on the alternate screen and one after leaving it; together they leave no
  // placement.
  EXPECT_FALSE((*back)->has_kitty_placements());
}

TEST(Kitty, ResetDropsImages) {
  K k;
  k.run(G("a=T,i=1,s=2,v=2,q=2", B64(kRGBA2x2)));
  // The literal is split because c is a hex digit: written together, \x1bc would be read as one
  // escape.
  k.run("\x1b" "c");
  EXPECT_FALSE(k.term->has_kitty_image(1));
  EXPECT_FALSE(k.term->has_kitty_placements());
}

}  // namespace
}  // namespace blocks::terminal::internal::emu

namespace blocks::terminal::internal::emu {
namespace {

TEST(Kitty, PlacementsSurviveCompressionAndRewrap) {
  K k(20, 5);
  k.run(G("a=T,i=1,s=2,v=2,q=2", B64(kRGBA2x2)) + "x\r\n");
  for (int i = 0; i < 1000; i++) k.run("line\r\n");
  // Each call does part of the work, so it is repeated until no more is reported.
  while (k.term->compress_step() == CompressResult::kMore) {
  }
  // Without a compressed page the checks below would prove nothing about compression.
  EXPECT_GT(k.term->memory().primary.compressed_pages, 0u);
  ASSERT_EQ(k.term->kitty_placements().size(), 1u);
  EXPECT_EQ(k.term->kitty_placements()[0].row, 0u);
  // Halves the columns from 20 to 10, which makes the history be laid out again; a false result is
  // the success case here.
  ASSERT_FALSE(k.term->resize(10, 5, 10, 20));
  ASSERT_EQ(k.term->kitty_placements().size(), 1u);
  EXPECT_TRUE(k.term->kitty_placements()[0].in_history);
}

}  // namespace
}  // namespace blocks::terminal::internal::emu
