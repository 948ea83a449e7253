// The kitty graphics rewriter of the multiplexed terminal's output path.
//
// Output stops at every APC start; the APC's bytes are held back from the
// emulator and the clients until it is known whether it is a kitty graphics
// transmission naming a file, a temporary file or shared memory. Such a one
// is replaced by a direct transmission of the image the server reads: the
// emulator gets it plain, the clients zlib-compressed when that saves an
// eighth. A query is rewritten into a direct query the emulator answers,
// the clients getting it made quiet; a failed read is answered to the
// program with a kitty error response; every other APC is released as it
// came. The same path stops at parser ground while ground mutations wait.
//
// The rewriter is the multiplexed terminal's member; everything runs under
// the terminal's lock, and the host's operations are called with it held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "blocks/terminal/internal/emu/parser.h"
#include "blocks/terminal/internal/kittyapc/kittyapc.h"

namespace blocks::terminal::internal::parzlib {
class Encoder;
}

namespace blocks::terminal::internal::mux::kitty {

// What the rewriter uses of the multiplexed terminal.
class Host {
 public:
  virtual ~Host() = default;
  // The local terminal's emulator writes.
  virtual base::Result<emu::WriteResult> VTWriteUntil(std::string_view data, unsigned stops) = 0;
  virtual void VTWrite(std::string_view data) = 0;
  // fanoutOutputLocked, flushing the pending chunk, and fan-out of bytes
  // straight to every client.
  virtual void FanoutOutput(std::string_view data, bool more) = 0;
  virtual void FlushPending() = 0;
  virtual void FanoutDirect(std::string_view data) = 0;
  virtual bool HasClients() = 0;
  // Ground mutations: pending, applied at ground, or forced with an error.
  virtual bool GroundPending() = 0;
  virtual void ApplyGround() = 0;
  virtual void ForceGround(base::Error err) = 0;
  virtual bool AtGround() = 0;
  virtual bool HasKittyImage(uint32_t id) = 0;
  // Queues bytes to the program through the pty writer.
  virtual void ReplyToProgram(std::string bytes) = 0;
  virtual void Debug(std::string_view message, const base::Error& err) = 0;
};

inline constexpr size_t kDecideWindow = 64;
inline constexpr size_t kMaxHeld = 65536;
inline constexpr size_t kKeepHeldBelow = 4097;
inline constexpr int64_t kImageLimit = int64_t{128} << 20;

class kittyRewriter {
 public:
  // enabled: the local terminal's kitty image limit is not 0. temp_dir: the
  // system's temporary directory.
  kittyRewriter(Host& host, bool enabled, std::string temp_dir);
  ~kittyRewriter();

  bool enabled() const { return enabled_; }
  bool holding() const { return holding_; }

  // One piece of program output; more when more of the same burst follows.
  void writeOutputLocked(std::string_view data, bool more);
  // Releases an unfinished hold unchanged (the multiplexer must bring the
  // emulator to a known state); incoming are this piece's held bytes, if any.
  void releaseHoldLocked(std::string_view incoming);
  // Drops the reused buffers and the encoder (idle suspend), and the held
  // bytes' storage unless a sequence is held.
  void dropBuffers();
  // Forgets a held sequence without writing it anywhere (the terminal is
  // closing).
  void resetLocked();

 private:
  size_t holdLocked(std::string_view data, size_t offset);
  void finishHoldLocked(uint8_t terminator, std::string_view incoming);
  std::string_view finishCompressedRewriteLocked(const kittyapc::Transmission& t, std::string_view direct);
  void answerQueryLocked(const kittyapc::Transmission& t, std::string_view image);
  void failHoldLocked(const kittyapc::Transmission& t, const base::Error& err, std::string_view incoming);
  void fanoutHeldLocked(std::string_view held, std::string_view incoming);
  void resetHoldLocked();
  std::string_view piece(std::string_view data, size_t end) const;

  Host& host_;
  bool enabled_;
  std::string temp_dir_;
  bool holding_ = false;
  bool holdToEnd_ = false;
  std::string held_;
  int64_t heldStart_ = 0;
  std::string imageBuf_, rewriteBuf_, zimageBuf_, zrewriteBuf_;
  std::unique_ptr<parzlib::Encoder> zlib_;
};

}  // namespace blocks::terminal::internal::mux::kitty
