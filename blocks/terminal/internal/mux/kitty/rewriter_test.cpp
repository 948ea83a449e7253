/*
 * Drives the rewriter over a real emulator and compares three results: the bytes the clients got,
 * the replies to the program and the emulator's final state. FakeMux implements Host and gathers
 * client output in one string, so a test can compare it byte for byte or replay it into a second
 * emulator. The fixture supplies a scratch directory and a PNG decoder, and its Feed cuts output
 * into pieces so that sequences arrive split across calls. The small helpers above the tests build
 * valid PNG files and APC sequences, which keeps the expected strings exact.
 */
#include "blocks/terminal/internal/mux/kitty/rewriter.h"

#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "blocks/terminal/internal/emu/testing.h"
#include "blocks/terminal/internal/term/png/png.h"

namespace blocks::terminal::internal::mux::kitty {
namespace {

namespace fs = std::filesystem;
using Log = std::vector<std::string>;

// The multiplexer around a real emulator, with in-memory clients: what
// the clients get is one byte string.
struct FakeMux : Host {
  // Declared before term because the emulator keeps a pointer to it through Options::effects;
  // members are destroyed in reverse order, so the recorder outlives the emulator.
  emu::testing::Recorder rec;
  std::unique_ptr<emu::Terminal> term;
  bool clients_on = true;
  // pending collects output while more of a burst is announced; clients is what has really gone
  // out.
  std::string pending, clients;
  std::vector<std::string> replies, debug;

  FakeMux() {
    emu::Options o;
    o.cols = 40;
    o.rows = 10;
    o.cell_width = 10;
    o.cell_height = 20;
    o.effects = &rec;
    term = emu::Terminal::Create(o).value();
  }
  base::Result<emu::WriteResult> VTWriteUntil(std::string_view data, unsigned stops) override {
    return term->write_until(data, stops);
  }
  void VTWrite(std::string_view data) override { term->write(data); }
  void FanoutOutput(std::string_view data, bool more) override {
    if (!clients_on) return;
    pending += data;
    if (!more) FlushPending();
  }
  void FlushPending() override {
    clients += pending;
    pending.clear();
  }
  // Skips pending, so bytes still waiting there would end up behind these unless FlushPending ran
  // first.
  void FanoutDirect(std::string_view data) override { clients += data; }
  bool HasClients() override { return clients_on; }
  bool ground_pending = false;
  std::vector<std::string> applied;  // the emulator's screen text at each ground application
  bool GroundPending() override { return ground_pending; }
  // Records the screen text at this moment, which lets a test tell between which characters the
  // mutation was applied.
  void ApplyGround() override {
    ground_pending = false;
    applied.push_back(term->text(emu::Screens::kPrimary));
  }
  void ForceGround(base::Error) override {}
  bool AtGround() override { return term->at_ground(); }
  bool HasKittyImage(uint32_t id) override { return term->has_kitty_image(id); }
  void ReplyToProgram(std::string bytes) override { replies.push_back(std::move(bytes)); }
  void Debug(std::string_view message, const base::Error& err) override {
    debug.push_back(std::string(message) + ": " + err.message());
  }
  // The program's replies from the emulator itself.
  Log emulator_replies() const {
    Log out;
    for (const std::string& l : rec.log) {
      // "reply " is six characters long, so substr(6) leaves just the bytes the emulator answered
      // with.
      if (l.starts_with("reply ")) out.push_back(l.substr(6));
    }
    return out;
  }
};

std::string B64(std::string_view s) { return base::StdEncoding.Encode(s); }

// Big-endian, as PNG stores its integers: 3 becomes 00 00 00 03.
std::string BE(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A PNG chunk's length counts the data alone, while its CRC covers the type and the data; for IEND
// the length is 0 and the CRC is taken over the four type letters.
std::string Chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return BE(static_cast<uint32_t>(data.size())) + body +
         BE(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}
std::string PNG(uint32_t w, uint32_t h) {
  std::string raw;
  // Every row starts with filter byte 0 (no filter), followed by four bytes a pixel, all equal to
  // the row number. A 3x2 image gives 2 * (1 + 12) = 26 raw bytes.
  for (uint32_t y = 0; y < h; y++) raw += '\0' + std::string(w * 4, static_cast<char>(y));
  // compressBound is the worst case; compress then stores the real length in len, and the resize
  // cuts off the unused tail.
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(len);
  // The explicit length 5 is needed because the IHDR tail contains zero bytes, at which a plain C
  // string would end. It says 8 bits per channel, colour type 6 (RGBA).
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", BE(w) + BE(h) + std::string("\x08\x06\0\0\0", 5)) +
         Chunk("IDAT", z) + Chunk("IEND", "");
}

class RewriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The decoder is set outside the fixture, so the previous one is kept and put back in TearDown
    // for whatever runs next.
    before_ = emu::GetPNGDecoder();
    emu::SetPNGDecoder([](std::string_view d) { return term::png::decodePNG(d, 0); });
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("kitty-rewriter-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    emu::SetPNGDecoder(before_);
  }
  std::string Write(const std::string& name, std::string_view data) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  // Feeds output in pieces of the given size.
  void Feed(kittyRewriter& r, std::string_view out, size_t piece = 0) {
    // 0 means everything in one call. With empty output the piece stays 0, but then the loop body
    // never runs.
    if (piece == 0) piece = out.size();
    for (size_t i = 0; i < out.size(); i += piece) {
      // Only the last piece has more unset, which makes the fake flush: 10 bytes in pieces of 7
      // give (0..6, more) and (7..9, last).
      r.writeOutputLocked(out.substr(i, piece), i + piece < out.size());
    }
  }
  // A client's emulator fed what the clients got.
  std::unique_ptr<emu::Terminal> Client(const FakeMux& m) {
    // Same grid and cell size as FakeMux, so that describe() of the two emulators can be compared.
    emu::Options o;
    o.cols = 40;
    o.rows = 10;
    o.cell_width = 10;
    o.cell_height = 20;
    auto t = emu::Terminal::Create(o).value();
    t->write(m.clients);
    return t;
  }
  emu::PNGDecoder before_;
  fs::path dir_;
};

std::string APC(std::string_view control, std::string_view payload) {
  return "\x1b_G" + std::string(control) + ";" + std::string(payload) + "\x1b\\";
}

TEST_F(RewriterTest, FileTransmissionOfAPNG) {
  const std::string png = PNG(3, 2);
  // The extra bytes after the image must not reach the clients: the expected payload below encodes
  // the PNG alone.
  const std::string path = Write("x.png", png + "trailing");
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(piece);
    FakeMux m;
    kittyRewriter r(m, true, dir_.string());
    Feed(r, "before" + APC("a=T,f=100,t=f,i=4", B64(path)) + "after", piece);
    EXPECT_FALSE(r.holding());
    EXPECT_TRUE(m.term->has_kitty_image(4));
    EXPECT_EQ(m.term->kitty_placements().size(), 1u);
    // The clients got the same direct transmission of the PNG, uncompressed.
    const std::string direct = "\x1b_Gt=d,m=0,a=T,f=100,i=4;" + B64(png) + "\x1b\\";
    EXPECT_EQ(m.clients, "before" + direct + "after");
    auto client = Client(m);
    EXPECT_EQ(client->describe(), m.term->describe());
    EXPECT_EQ(m.emulator_replies(), Log{"\x1b_Gi=4;OK\x1b\\"});
    // A plain file (t=f) is left in place, unlike a temporary one (t=t).
    EXPECT_TRUE(fs::exists(path));
  }
}

TEST_F(RewriterTest, TemporaryRawImageIsCompressedForClientsWhenThatPays) {
  std::mt19937 rng(5);
  // 64 * 64 * 4 = 16,384 bytes. The fixed seed makes the noise the same in every run, and random
  // bytes do not shrink under zlib.
  std::string noise(64 * 64 * 4, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string pixels;
    bool compressed;
  } cases[] = {{"flat", std::string(64 * 64 * 4, '\x33'), true}, {"noise", noise, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name carries "tty-graphics-protocol", the mark the kitty protocol asks for before a
    // terminal deletes a temporary file.
    const std::string path = Write("tty-graphics-protocol-img", c.pixels);
    FakeMux m;
    kittyRewriter r(m, true, dir_.string());
    Feed(r, APC("a=t,t=t,s=64,v=64,i=9,q=1", B64(path)));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(m.term->has_kitty_image(9));
    EXPECT_EQ(m.clients.find(",o=z") != std::string::npos, c.compressed);
    // The flat image shrinks enough to fit one chunk (m=0), while the noise, 21,848 characters in
    // base64, needs several and starts with m=1.
    EXPECT_TRUE(m.clients.starts_with(c.compressed ? "\x1b_Gt=d,m=0,o=z,a=t,s=64,v=64,i=9,q=1;"
                                                   : "\x1b_Gt=d,m=1,a=t,s=64,v=64,i=9,q=1;"))
        << m.clients.substr(0, 60);
    // The emulator stored it plain, and a client ends up with the same image.
    auto client = Client(FakeMux{});
    client->write(m.clients);
    // Compared from the first "image " on. If either emulator had no image, find would return npos
    // and substr would throw, so the test cannot pass on two empty results.
    EXPECT_EQ(client->describe().substr(client->describe().find("image ")),
              m.term->describe().substr(m.term->describe().find("image ")));
  }
}

TEST_F(RewriterTest, OtherAPCsPassUnchanged) {
  const std::string big = "\x1b_Gi=1,t=f;" + std::string(70000, 'A');  // no terminator yet
  struct Case {
    const char* name;
    std::string out;
    size_t piece;
  } cases[] = {
      {"not kitty", "a\x1b_xyz 123\x1b\\b", 0},
      {"not kitty, bytewise", "a\x1b_xyz 123\x1b\\b", 1},
      {"direct transmission", APC("i=1,s=1,v=1", B64("abcd")), 3},
      {"longer than 65,536 bytes", big + "\x1b\\tail", 1000},
      {"no transmission", APC("a=p,i=1,t=f", B64("/x")), 0},
      {"ends with CAN", "\x1b_Gt=f,i=1;" + B64("/x") + "\x18rest", 0},
      {"0x9C after a lead byte", "\x1b_Gt=f,i=1,x=\xc5\x9c", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMux plain;
    plain.term->write(c.out);
    FakeMux m;
    kittyRewriter r(m, true, dir_.string());
    Feed(r, c.out, c.piece);
    EXPECT_FALSE(r.holding());
    EXPECT_EQ(m.clients, c.out);
    EXPECT_EQ(m.term->describe(), plain.term->describe());
    EXPECT_TRUE(m.replies.empty());
  }
}

TEST_F(RewriterTest, QueryWithAFileMedium) {
  const std::string path = Write("q.png", PNG(1, 1));
  FakeMux m;
  kittyRewriter r(m, true, dir_.string());
  Feed(r, APC("a=q,t=f,f=100,i=31", B64(path)));
  EXPECT_EQ(m.emulator_replies(), Log{"\x1b_Gi=31;OK\x1b\\"});
  // q=2 goes in front of the original keys, so a client's emulator stays silent and the program
  // gets a single answer.
  EXPECT_EQ(m.clients, "\x1b_Gq=2,a=q,t=f,f=100,i=31;" + B64(path) + "\x1b\\");
  EXPECT_FALSE(m.term->has_kitty_image(31));
}

TEST_F(RewriterTest, FailedReads) {
  const std::string missing = (dir_ / "missing.png").string();
  {
    SCOPED_TRACE("error response");
    FakeMux m;
    kittyRewriter r(m, true, dir_.string());
    Feed(r, APC("a=T,t=f,f=100,i=7", B64(missing)) + "x", 5);
    // The clients get the failed transmission with its path, silenced by q=2, and the text after
    // it follows normally.
    const std::string quiet = "\x1b_Gq=2,a=T,t=f,f=100,i=7;" + B64(missing) + "\x1b\\x";
    EXPECT_EQ(m.clients, quiet);
    EXPECT_EQ(m.replies, Log{"\x1b_Gi=7;EINVAL: invalid data\x1b\\"});
    // The emulator must not answer as well, or the program would see two responses to one request.
    EXPECT_EQ(m.emulator_replies(), Log{});
    ASSERT_EQ(m.debug.size(), 1u);
    EXPECT_TRUE(m.debug[0].starts_with("reading Kitty graphics medium failed: kittymedium: cannot open")) << m.debug[0];
  }
  // Failures for which the rewriter sends no response of its own: the sequence goes out unchanged,
  // and the emulator's replies must match those of one fed directly.
  struct Case {
    const char* name;
    std::string out;
  } released[] = {
      {"q=2", APC("a=T,t=f,f=100,i=7,q=2", B64(missing))},
      {"frame for an image the emulator lacks", APC("a=f,t=f,f=100,i=7", B64(missing))},
      {"no response text", APC("a=T,t=f,f=7,i=7", B64(missing))},
  };
  for (const Case& c : released) {
    SCOPED_TRACE(c.name);
    FakeMux plain;
    plain.term->write(c.out);
    FakeMux m;
    kittyRewriter r(m, true, dir_.string());
    Feed(r, c.out);
    EXPECT_EQ(m.clients, c.out);
    EXPECT_TRUE(m.replies.empty());
    EXPECT_EQ(m.emulator_replies(), plain.emulator_replies());
  }
}

TEST_F(RewriterTest, DisabledRewritingPassesEverything) {
  const std::string path = Write("d.png", PNG(1, 1));
  const std::string out = APC("a=T,t=f,f=100,i=4", B64(path));
  FakeMux m;
  kittyRewriter r(m, false, dir_.string());
  Feed(r, out, 3);
  EXPECT_EQ(m.clients, out);
  EXPECT_FALSE(m.term->has_kitty_image(4));
}

TEST_F(RewriterTest, NoClientsNoCompressionAndTheEmulatorStillGetsTheImage) {
  // 2 * 2 pixels of 4 bytes are the 16 bytes written; the sequence gives no f, and the protocol's
  // default is 32-bit RGBA.
  const std::string path = Write("tty-graphics-protocol-n", std::string(16, 'z'));
  FakeMux m;
  m.clients_on = false;
  kittyRewriter r(m, true, dir_.string());
  Feed(r, APC("t=t,s=2,v=2,i=2,q=2", B64(path)));
  EXPECT_TRUE(m.term->has_kitty_image(2));
  EXPECT_TRUE(m.clients.empty());
}

TEST_F(RewriterTest, GroundMutationsWaitForGround) {
  FakeMux m;
  kittyRewriter r(m, true, dir_.string());
  // Pending before the output: applied at once, the parser being at ground.
  m.ground_pending = true;
  Feed(r, "ab\x1b[3");
  // The recorded text is empty, which proves the mutation ran before "ab" was written.
  EXPECT_EQ(m.applied, Log{""});
  // Pending inside a CSI: applied once it ends, before the next text.
  m.ground_pending = true;
  Feed(r, "1mcd");
  // The two pieces join to ESC [31m; the mutation waits for the final m and runs before "cd".
  EXPECT_EQ(m.applied, (Log{"", "ab"}));
  // Pending while an APC is held: applied when the hold ends at ground.
  const std::string path = Write("g.png", PNG(1, 1));
  const std::string apc = APC("a=t,t=f,f=100,i=3,q=2", B64(path));
  // The first 10 bytes are ESC _ G a=t,t=f, cut before the payload, so the rewriter cannot decide
  // yet and has to hold.
  Feed(r, apc.substr(0, 10));
  EXPECT_TRUE(r.holding());
  m.ground_pending = true;
  Feed(r, apc.substr(10) + "z");
  EXPECT_FALSE(m.ground_pending);
  EXPECT_EQ(m.applied.size(), 3u);
  EXPECT_EQ(m.term->text(emu::Screens::kPrimary), "abcdz");
}

}  // namespace
}  // namespace blocks::terminal::internal::mux::kitty
