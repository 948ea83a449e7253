/*
 * Passes program output to the emulator and the clients, and turns Kitty graphics strings that
 * refer to an image elsewhere into ones that carry its bytes. writeOutputLocked writes up to an
 * APC introducer, then holdLocked collects the string, across calls if need be, until it is
 * released unchanged or finishHoldLocked rewrites it. Emulator and clients have already had the
 * introducer, so whatever is sent for a held string leaves out its first byte. Changes waiting for
 * ground are applied where the emulator stops for them or when a hold ends.
 */
#include "blocks/terminal/internal/mux/kitty/rewriter.h"

#include "blocks/terminal/internal/kittymedium/kittymedium.h"
#include "blocks/terminal/internal/parzlib/parzlib.h"

namespace blocks::terminal::internal::mux::kitty {
namespace {

// Where the emulator ends a string: CAN, SUB, ESC and the C1 controls but
// 0x98, 0x9E and 0x9F (string starts, taken as content).
bool Terminates(uint8_t b) {
  return b == 0x18 || b == 0x1A || b == 0x1B || (b >= 0x80 && b <= 0x97) || (b >= 0x99 && b <= 0x9D);
}

}  // namespace

kittyRewriter::kittyRewriter(Host& host, bool enabled, std::string temp_dir)
    : host_(host), enabled_(enabled), temp_dir_(std::move(temp_dir)) {}

kittyRewriter::~kittyRewriter() = default;

void kittyRewriter::resetLocked() {
  holding_ = false;
  holdToEnd_ = false;
  heldStart_ = 0;
  std::string().swap(held_);
  dropBuffers();
}

void kittyRewriter::dropBuffers() {
  // A hold under way still needs its bytes.
  if (!holding_) std::string().swap(held_);
  std::string().swap(imageBuf_);
  std::string().swap(rewriteBuf_);
  std::string().swap(zimageBuf_);
  std::string().swap(zrewriteBuf_);
  zlib_.reset();
}

// This piece's held bytes from heldStart up to end; none when the hold
// began in an earlier piece.
std::string_view kittyRewriter::piece(std::string_view data, size_t end) const {
  if (heldStart_ < 0) return {};
  const auto start = static_cast<size_t>(heldStart_);
  return data.substr(start, end - start);
}

void kittyRewriter::writeOutputLocked(std::string_view data, bool more) {
  // More than the introducer in held_ means that string bytes came in an earlier call, so the hold
  // is not wholly in this piece. With the introducer alone, its content starts at 0 here.
  heldStart_ = held_.size() > 1 ? -1 : 0;
  size_t off = 0;
  while (off < data.size()) {
    if (holding_) {
      // A return of 0 comes only after the hold was released, so the next round takes the plain
      // path and the loop cannot hang.
      off += holdLocked(data, off);
      continue;
    }
    // Asked again each round, because applying the changes at a boundary alters the answer.
    const bool ground = host_.GroundPending();
    if (enabled_ || ground) {
      const unsigned stops = (enabled_ ? emu::kStopApc : 0u) | (ground ? emu::kStopGround : 0u);
      auto r = host_.VTWriteUntil(data.substr(off), stops);
      if (r) {
        const size_t n = std::min(r->consumed, data.size() - off);
        const std::string_view written = data.substr(off, n);
        off += n;
        host_.FanoutOutput(written, more || off < data.size());
        if (r->boundary == emu::Boundary::kGround) {
          host_.ApplyGround();
        } else if (r->boundary == emu::Boundary::kApc && (r->introducer == '_' || r->introducer == 0x9F)) {
          holding_ = true;
          // The introducer is kept for parsing the whole string later, though it has been written
          // already. heldStart_ points just behind it.
          held_.assign(1, static_cast<char>(r->introducer));
          heldStart_ = static_cast<int64_t>(off);
        } else if (n == 0) {
          // No progress and no boundary: the rest goes on plainly.
          const std::string_view rest = data.substr(off);
          host_.VTWrite(rest);
          host_.FanoutOutput(rest, more);
          break;
        }
        continue;
      }
      // Ground can no longer be watched for, so waiting changes are forced now and the rest of the
      // data is written plainly below.
      if (host_.GroundPending()) host_.ForceGround(r.error());
      host_.Debug("writing pty output until a boundary failed", r.error());
    }
    const std::string_view rest = data.substr(off);
    host_.VTWrite(rest);
    host_.FanoutOutput(rest, more);
    break;
  }
  if (!more) host_.FlushPending();
}

size_t kittyRewriter::holdLocked(std::string_view data, size_t offset) {
  std::string_view window = data.substr(offset);
  // Until Decide has settled the matter only a short window is taken, so an unrelated APC string
  // is let go early.
  if (!holdToEnd_ && window.size() > kDecideWindow) window = window.substr(0, kDecideWindow);
  size_t n = window.size();
  int terminator = -1;
  for (size_t i = 0; i < window.size(); i++) {
    const auto b = static_cast<uint8_t>(window[i]);
    if (Terminates(b)) {
      // The terminator belongs to the held string and is counted as taken.
      n = i + 1;
      terminator = b;
      break;
    }
  }
  // Tested before the append, so held_ stays within kMaxHeld. Only the bytes held so far are
  // released; this window goes back to the loop as plain output.
  if (held_.size() + n > kMaxHeld) {
    releaseHoldLocked(piece(data, offset));
    return 0;
  }
  held_.append(window.substr(0, n));
  if (terminator >= 0) {
    finishHoldLocked(static_cast<uint8_t>(terminator), piece(data, offset + n));
    return n;
  }
  if (!holdToEnd_) {
    switch (kittyapc::Decide(held_)) {
      case kittyapc::kPass:
        // Takes this window off again: returning 0 makes the loop write it, with its usual stops,
        // after the earlier bytes are released.
        held_.resize(held_.size() - n);
        releaseHoldLocked(piece(data, offset));
        return 0;
      case kittyapc::kHold:
        holdToEnd_ = true;
        break;
      case kittyapc::kNeedMore:
        break;
    }
  }
  return n;
}

void kittyRewriter::finishHoldLocked(uint8_t terminator, std::string_view incoming) {
  const int kind = terminator == 0x1B ? 0 : terminator == 0x9C ? 1 : (terminator == 0x18 || terminator == 0x1A) ? 2 : 3;
  auto t = kittyapc::Inspect(held_, kind);
  if (!t) {
    // Not a string to rewrite, so emulator and clients get it as it came.
    releaseHoldLocked(incoming);
    return;
  }
  imageBuf_.clear();
  if (base::Error err = kittymedium::appendImage(imageBuf_, *t, temp_dir_, kImageLimit)) {
    host_.Debug("reading Kitty graphics medium failed", err);
    failHoldLocked(*t, err, incoming);
    return;
  }
  if (t->action() == 'q') {
    answerQueryLocked(*t, imageBuf_);
    return;
  }
  const bool clients = host_.HasClients();
  // Only the clients' copy is compressed. The emulator gets the raw image, and without clients the
  // work is skipped.
  const bool compressible = clients && t->Compressible();
  if (compressible) {
    if (!zlib_) zlib_ = std::make_unique<parzlib::Encoder>(parzlib::Options{.level = -1, .segment_bytes = 1 << 20, .max_segments = 8});
    zlib_->Start(imageBuf_);
  }
  rewriteBuf_.clear();
  t->appendDirect(rewriteBuf_, imageBuf_, false);
  // The emulator has seen the introducer already.
  const std::string_view direct = std::string_view(rewriteBuf_).substr(1);
  host_.VTWrite(direct);
  // Output from before the string must go out ahead of the rewritten one.
  host_.FlushPending();
  const std::string_view out = compressible ? finishCompressedRewriteLocked(*t, direct) : direct;
  if (clients && !out.empty()) host_.FanoutDirect(out);
  resetHoldLocked();
}

std::string_view kittyRewriter::finishCompressedRewriteLocked(const kittyapc::Transmission& t,
                                                            std::string_view direct) {
  zimageBuf_.clear();
  zlib_->Finish(zimageBuf_);
  const size_t size = imageBuf_.size();
  // Compression must save at least an eighth: for 800 bytes a result of 700 is used, while 701
  // sends the direct form.
  if (zimageBuf_.size() > size - size / 8) return direct;
  zrewriteBuf_.clear();
  t.appendDirect(zrewriteBuf_, zimageBuf_, true);
  // A view into zrewriteBuf_, good only until that buffer changes; the caller fans it out at once.
  return std::string_view(zrewriteBuf_).substr(1);
}

void kittyRewriter::answerQueryLocked(const kittyapc::Transmission& t, std::string_view image) {
  rewriteBuf_.clear();
  t.AppendDirectQuery(rewriteBuf_, image);
  host_.VTWrite(std::string_view(rewriteBuf_).substr(1));
  host_.FlushPending();
  if (host_.HasClients()) {
    // The clients get the query made quiet: only the emulator answers.
    rewriteBuf_.clear();
    t.AppendQuiet(rewriteBuf_);
    if (rewriteBuf_.size() > 1) host_.FanoutDirect(std::string_view(rewriteBuf_).substr(1));
  }
  resetHoldLocked();
}

void kittyRewriter::failHoldLocked(const kittyapc::Transmission& t, const base::Error& err,
                                   std::string_view incoming) {
  const std::optional<std::string> text = kittymedium::ErrorMessage(err);
  const uint32_t id = t.control.value('i');
  // An error reply needs a message for the program, a string that does not suppress errors and,
  // for action 'f', an image the emulator has. Otherwise the string is passed on unchanged.
  if (text && !t.SuppressesErrors() && (t.action() != 'f' || host_.HasKittyImage(id))) {
    rewriteBuf_.clear();
    t.AppendQuiet(rewriteBuf_);
    const std::string_view quiet = std::string_view(rewriteBuf_).substr(1);
    host_.VTWrite(quiet);
    host_.FlushPending();
    if (host_.HasClients() && !quiet.empty()) host_.FanoutDirect(quiet);
    std::string response;
    t.AppendErrorResponse(response, id, *text);
    resetHoldLocked();
    if (!response.empty()) host_.ReplyToProgram(std::move(response));
    return;
  }
  releaseHoldLocked(incoming);
}

void kittyRewriter::releaseHoldLocked(std::string_view incoming) {
  // An empty held_ has no introducer to skip, and substr(1) would throw on it.
  const std::string_view held = std::string_view(held_).substr(held_.empty() ? 0 : 1);
  host_.VTWrite(held);
  fanoutHeldLocked(held, incoming);
  resetHoldLocked();
}

void kittyRewriter::fanoutHeldLocked(std::string_view held, std::string_view incoming) {
  // When the whole hold lies in this piece, incoming is the same bytes as held and goes out in its
  // place. Otherwise part of it came in an earlier call, and the clients get the collected copy
  // after a flush.
  if (!incoming.empty()) {
    host_.FanoutOutput(incoming, true);
    return;
  }
  host_.FlushPending();
  if (!held.empty()) host_.FanoutOutput(held, true);
}

void kittyRewriter::resetHoldLocked() {
  holding_ = false;
  holdToEnd_ = false;
  held_.clear();
  // A small buffer is kept for the next string, a large one freed.
  if (held_.capacity() >= kKeepHeldBelow) std::string().swap(held_);
  // The writes that end a hold do not stop at ground, so changes that waited meanwhile are applied
  // here if the parser is there now.
  if (host_.GroundPending() && host_.AtGround()) host_.ApplyGround();
}

}  // namespace blocks::terminal::internal::mux::kitty
