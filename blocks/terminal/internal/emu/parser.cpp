/*
 * Turns a byte stream into calls on a ParserSink: printed characters, controls, escape and control
 * sequences, and finished strings. feed() takes runs of plain text, string bodies and complete CSI
 * sequences in bulk and passes other bytes to handle(), which steps the state machine. Both routes
 * must leave the same state, since a sequence may begin in one call and end in another. Sequence
 * headers gather in seq_, string bodies in body_, and raw_ mirrors the unfinished bytes for
 * replay; feed() empties raw_ when the parser is back at ground.
 */
#include "blocks/terminal/internal/emu/parser.h"

#include <algorithm>

namespace blocks::terminal::internal::emu {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kBel = 0x07;
constexpr char32_t kReplacement = 0xFFFD;

// BEL, ESC, DEL and bytes from 0x80 up are left out because each may end the string, be dropped or
// open a UTF-8 sequence, so handle() must see them one at a time.
bool IsStringBodyByte(uint8_t b) { return b >= 0x20 && b < 0x7F; }

}  // namespace

// to_ground() leaves the UTF-8 progress, the pending drop and the kept bytes alone, so they are
// cleared here. The APC limit survives a reset.
void Parser::reset() {
  to_ground();
  utf8_need_ = 0;
  drop_next_ = false;
  raw_.clear();
  raw_overflow_ = false;
}

void Parser::to_ground() {
  state_ = State::kGround;
  kind_ = StringKind::kNone;
  body_.clear();
  // clear() keeps the allocation, so a buffer grown past 64 KiB by one long string is given back
  // here.
  if (body_.capacity() > (size_t{64} << 10)) body_.shrink_to_fit();
  body_overflow_ = false;
  body_len_ = 0;
}

// Keeps all of the unfinished sequence or none of it, as a truncated copy would replay as
// something else. The 65537th byte empties the buffer, and the flag keeps it empty until a new
// sequence starts.
void Parser::raw_add(uint8_t b) {
  if (raw_overflow_) return;
  if (raw_.size() >= kMaxContinuationBytes) {
    raw_overflow_ = true;
    raw_.clear();
    raw_.shrink_to_fit();
    return;
  }
  raw_.push_back(static_cast<char>(b));
}

// A control inside a sequence takes effect now, so a replay of the unfinished
// sequence must not repeat it.
void Parser::executed_inside(uint8_t b) {
  // handle() has already appended this byte, so it is the last one in raw_. It is removed before
  // the sink runs: for ESC [ 1 BS, continuation() reads ESC [ 1 during the execute call.
  unkeep();
  sink_->execute(b);
}

void Parser::unkeep() {
  if (!raw_overflow_ && !raw_.empty()) raw_.pop_back();
}

void Parser::clear_seq() {
  seq_ = Sequence{};
  cur_ = 0;
  cur_present_ = false;
  overflow_params_ = false;
  any_param_ = false;
}

void Parser::param_digit(uint8_t b) {
  // Clamping after each digit also prevents wraparound: the largest step is 65535 * 10 + 9 =
  // 655359, which fits in 32 bits.
  cur_ = cur_ * 10 + (b - '0');
  if (cur_ > kMaxParamValue) cur_ = kMaxParamValue;
  cur_present_ = true;
  any_param_ = true;
}

// Closes the current parameter, at a separator and once more at the final byte. "4:3m" stores 4,
// marks index 1 as a sub-parameter, then stores 3 there. "1;;5m" gives 1, 0, 5 with present bits 0
// and 2 set.
void Parser::param_sep(bool colon) {
  any_param_ = true;
  if (seq_.count < kMaxParams) {
    seq_.params[seq_.count] = static_cast<uint16_t>(cur_);
    if (cur_present_) seq_.present |= 1u << seq_.count;
    ++seq_.count;
  } else {
    overflow_params_ = true;
  }
  // With 32 parameters stored the next index would be 32, a shift too wide for the 32-bit mask,
  // hence the bound.
  if (colon && seq_.count < kMaxParams) seq_.sub |= 1u << seq_.count;
  cur_ = 0;
  cur_present_ = false;
}

void Parser::begin_string(StringKind k) {
  state_ = State::kString;
  kind_ = k;
  body_.clear();
  body_len_ = 0;
  // A string marked for dropping starts out as overflowed: its bytes are counted but not stored,
  // and the sink gets an empty body with overflow set.
  body_overflow_ = drop_next_;
  drop_next_ = false;
}

void Parser::append_body(uint8_t b) {
  ++body_len_;
  if (body_overflow_) return;
  size_t limit = kMaxDcsBytes;
  if (kind_ == StringKind::kOsc) limit = kMaxOscBytes;
  if (kind_ == StringKind::kApc) limit = max_apc_;
  // A body of exactly the limit is kept; one more byte discards it all, and the string is then
  // read through to its end without storing.
  if (body_.size() >= limit) {
    body_overflow_ = true;
    body_.clear();
    body_.shrink_to_fit();
    return;
  }
  body_.push_back(static_cast<char>(b));
}

// Finishes a string and hands it to the sink. Body and kind are moved to locals because
// to_ground() clears them, and the sink is called with the parser already at ground. An ignored
// DCS ends here without a dispatch.
void Parser::end_string(bool bel) {
  StringKind k = kind_;
  ended_by_bel_ = bel;
  bool overflow = body_overflow_;
  if (state_ == State::kDcsIgnore) {
    to_ground();
    return;
  }
  std::string body = std::move(body_);
  Sequence hdr = seq_;
  to_ground();
  sink_->string_dispatch(k, hdr, overflow ? std::string_view() : std::string_view(body), overflow);
  // Keep the buffer for the next string when it is small.
  if (body.capacity() <= (size_t{64} << 10) && body_.empty()) {
    body.clear();
    body_ = std::move(body);
  }
}

// A raw C1 control (no UTF-8 sequence open). Returns true when it was taken.
bool Parser::c1(uint8_t b) {
  bool in_string = state_ == State::kString || state_ == State::kDcsPass || state_ == State::kDcsIgnore;
  if (in_string) {
    // The introducers of SOS, PM and APC do not end a string. In a kString body they are stored as
    // content; in a DCS they are swallowed.
    if (b == 0x98 || b == 0x9E || b == 0x9F) {
      if (state_ == State::kString) append_body(b);
      return true;
    }
    // Any other C1 ends the string. ST (0x9C) has then done its work, while the rest go on to act
    // for themselves, so the kept bytes restart with this one.
    end_string();
    if (b == 0x9C) return true;
    raw_.clear();
    raw_overflow_ = false;
    raw_add(b);
  } else if (state_ != State::kGround) {
    to_ground();
    raw_.clear();
    raw_overflow_ = false;
    raw_add(b);
  }
  switch (b) {
    case 0x9C:
      return true;
    case 0x90:
      clear_seq();
      // The pending drop is used up here: the sequence is read to its end in an ignoring state and
      // never dispatched.
      state_ = drop_next_ ? State::kDcsIgnore : State::kDcsEntry;
      drop_next_ = false;
      return true;
    case 0x9B:
      clear_seq();
      state_ = drop_next_ ? State::kCsiIgnore : State::kCsiEntry;
      drop_next_ = false;
      return true;
    case 0x9D:
      begin_string(StringKind::kOsc);
      return true;
    case 0x98:
      begin_string(StringKind::kSos);
      return true;
    case 0x9E:
      begin_string(StringKind::kPm);
      return true;
    case 0x9F:
      begin_string(StringKind::kApc);
      return true;
    default:
      sink_->execute(b);
      return true;
  }
}

void Parser::handle(uint8_t b) {
  // Kept before it is interpreted, which is why the paths below either pop this byte or restart
  // raw_ with it.
  raw_add(b);
  if (utf8_need_ != 0) {
    // The narrowed range applies to the first continuation byte alone, then widens to 80..BF. For
    // E2 82 AC in ground the value goes 2, 130, 8364 (U+20AC), and 82 is not mistaken for a C1
    // control.
    if (b >= utf8_lo_ && b <= utf8_hi_) {
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
      --utf8_need_;
      if (state_ == State::kGround) {
        utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
        if (utf8_need_ == 0) sink_->print(utf8_cp_);
      } else if (state_ == State::kString) {
        append_body(b);
      } else if (state_ == State::kDcsPass && !body_overflow_ && body_.size() < kMaxDcsBytes) {
        body_.push_back(static_cast<char>(b));
      }
      return;
    }
    // A broken sequence: its bytes so far stand for one replacement, and this
    // byte starts afresh.
    utf8_need_ = 0;
    utf8_lo_ = 0x80;
    utf8_hi_ = 0xBF;
    // Inside a string the broken bytes were already stored as they came, so no replacement is
    // added and a body can hold invalid UTF-8.
    if (state_ == State::kGround) {
      sink_->print(kReplacement);
      // What stays unfinished starts with this byte.
      raw_.clear();
      raw_overflow_ = false;
      raw_add(b);
    }
  }

  if (b >= 0x80) {
    if (b <= 0x9F) {
      c1(b);
      return;
    }
    bool ground = state_ == State::kGround;
    bool string = state_ == State::kString || state_ == State::kDcsPass;
    if (!ground && !string) return;  // stray high bytes inside a control sequence
    if (state_ == State::kString) append_body(b);
    if (state_ == State::kDcsPass && !body_overflow_ && body_.size() < kMaxDcsBytes) {
      body_.push_back(static_cast<char>(b));
    }
    // The bounds shut out overlong forms (E0 needs A0 or more, F0 needs 90 or more), surrogates
    // (ED stops at 9F) and values past U+10FFFF (F4 stops at 8F). Bytes that match no branch, such
    // as C0 or F5, keep need at 0.
    uint8_t need = 0, lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if (b >= 0xE1 && b <= 0xEF) {
      need = 2;
      if (b == 0xED) hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    }
    if (need == 0) {
      if (ground) sink_->print(kReplacement);
      return;
    }
    utf8_need_ = need;
    utf8_lo_ = lo;
    utf8_hi_ = hi;
    utf8_cp_ = b & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    return;
  }

  // Anywhere: CAN and SUB abort, ESC starts afresh.
  if (b == kCan || b == kSub) {
    // An aborted string is discarded, not dispatched.
    to_ground();
    if (b == kSub) sink_->execute(b);
    return;
  }
  if (b == kEsc) {
    // ESC ends a string at once, without waiting for the backslash of ST. That backslash then
    // arrives in kEscape and reaches the sink as an ordinary esc_dispatch after the string's own.
    if (state_ == State::kString || state_ == State::kDcsPass) end_string();
    to_ground();
    raw_.clear();
    raw_overflow_ = false;
    raw_add(b);
    clear_seq();
    state_ = State::kEscape;
    return;
  }

  switch (state_) {
    case State::kGround:
      if (b < 0x20) {
        executed_inside(b);
      } else if (b < 0x7F) {
        sink_->print(b);
      }
      return;

    case State::kEscape:
      if (b < 0x20) {
        executed_inside(b);
      } else if (b < 0x30) {
        // No bound check is needed: ESC cleared seq_, so this is the first intermediate.
        seq_.inter[seq_.ninter++] = b;
        state_ = State::kEscapeInter;
      } else if (b == '[') {
        clear_seq();
        state_ = drop_next_ ? State::kCsiIgnore : State::kCsiEntry;
        drop_next_ = false;
      } else if (b == ']') {
        begin_string(StringKind::kOsc);
      } else if (b == 'P') {
        clear_seq();
        state_ = drop_next_ ? State::kDcsIgnore : State::kDcsEntry;
        drop_next_ = false;
      } else if (b == 'X') {
        begin_string(StringKind::kSos);
      } else if (b == '^') {
        begin_string(StringKind::kPm);
      } else if (b == '_') {
        begin_string(StringKind::kApc);
      } else if (b < 0x7F) {
        seq_.final = b;
        // Ground is restored before the dispatch, so a sink that asks for the state sees the
        // sequence as finished.
        state_ = State::kGround;
        sink_->esc_dispatch(seq_);
      }
      return;

    case State::kEscapeInter:
      if (b < 0x20) {
        executed_inside(b);
      } else if (b < 0x30) {
        if (seq_.ninter < 2) {
          seq_.inter[seq_.ninter++] = b;
        } else {
          seq_.too_many_inter = true;
        }
      } else if (b < 0x7F) {
        seq_.final = b;
        state_ = State::kGround;
        if (!seq_.too_many_inter) sink_->esc_dispatch(seq_);
      }
      return;

    case State::kCsiEntry:
    case State::kCsiParam:
    case State::kCsiInter:
    case State::kCsiIgnore:
    case State::kDcsEntry:
    case State::kDcsParam:
    case State::kDcsInter:
    case State::kDcsIgnore: {
      bool dcs = state_ == State::kDcsEntry || state_ == State::kDcsParam || state_ == State::kDcsInter ||
                 state_ == State::kDcsIgnore;
      if (b < 0x20) {
        if (!dcs) {
          executed_inside(b);
        } else {
          // A control in a DCS header is dropped, not executed, and removed from the kept bytes as
          // well.
          unkeep();
        }
        return;
      }
      if (b == 0x7F) return;
      if (state_ == State::kDcsIgnore) return;
      if (state_ == State::kCsiIgnore) {
        // The final byte of an ignored CSI ends it silently. An ignored DCS has no such end and
        // runs on until ESC, CAN, SUB or a C1 that closes strings.
        if (b >= 0x40) state_ = State::kGround;
        return;
      }
      bool entry = state_ == State::kCsiEntry || state_ == State::kDcsEntry;
      bool inter = state_ == State::kCsiInter || state_ == State::kDcsInter;
      State param = dcs ? State::kDcsParam : State::kCsiParam;
      State ignore = dcs ? State::kDcsIgnore : State::kCsiIgnore;
      if (b >= '0' && b <= '9') {
        if (inter) {
          state_ = ignore;
        } else {
          param_digit(b);
          state_ = param;
        }
      } else if (b == ';' || b == ':') {
        if (inter) {
          state_ = ignore;
        } else {
          param_sep(b == ':');
          state_ = param;
        }
      } else if (b >= 0x3C && b <= 0x3F) {
        // A marker is accepted as the first byte only; "CSI 1 ? h" turns into an ignored sequence.
        if (entry) {
          seq_.marker = b;
          state_ = param;
        } else {
          state_ = ignore;
        }
      } else if (b < 0x30) {
        if (seq_.ninter < 2) {
          seq_.inter[seq_.ninter++] = b;
        } else {
          seq_.too_many_inter = true;
        }
        state_ = dcs ? State::kDcsInter : State::kCsiInter;
      } else {
        // Final byte.
        if (any_param_) param_sep(false);
        seq_.final = b;
        if (dcs) {
          // For a DCS the final byte ends the header and opens the body; seq_ stays as it is until
          // end_string() passes it on.
          state_ = seq_.too_many_inter ? State::kDcsIgnore : State::kDcsPass;
          body_.clear();
          body_overflow_ = false;
          kind_ = StringKind::kDcs;
        } else {
          state_ = State::kGround;
          if (!seq_.too_many_inter) sink_->csi_dispatch(seq_);
        }
      }
      return;
    }

    case State::kDcsPass:
      if (b < 0x20 || b == 0x7F) return;
      if (body_overflow_) return;
      if (body_.size() >= kMaxDcsBytes) {
        body_overflow_ = true;
        body_.clear();
        return;
      }
      body_.push_back(static_cast<char>(b));
      return;

    case State::kString:
      // BEL ends an OSC alone; in the other strings it falls through to the next test and is
      // dropped with the other controls.
      if (b == kBel && kind_ == StringKind::kOsc) {
        end_string(true);
        return;
      }
      if (b < 0x20 || b == 0x7F) return;
      append_body(b);
      return;
  }
}

// A control sequence that lies whole in the bytes from ESC, parsed in one
// pass with what handle() would leave: the sequence is kept as the
// unfinished one while it is dispatched, then dropped. Returns the bytes it
// took, or 0 for handle() to go byte by byte: a sequence cut off by the end
// of the bytes, one to drop, one that holds a control, DEL or a byte past
// ASCII, or one that turns into an ignored one (a marker after the first
// byte, a parameter after an intermediate).
size_t Parser::whole_csi(const uint8_t* p, size_t n) {
  // Longer ones go byte by byte, so that one past the continuation limit is
  // dropped from what is kept just as there, and a scan given up is short.
  constexpr size_t kLongest = 256;
  if (n < 3 || p[1] != '[' || drop_next_) return 0;
  // A return of 0 further on leaves seq_ partly filled; handle() clears it again when it takes the
  // same ESC.
  clear_seq();
  bool inter = false;
  const size_t end = std::min(n, kLongest);
  for (size_t k = 2; k < end; ++k) {
    const uint8_t b = p[k];
    if (b >= '0' && b <= '9') {
      if (inter) return 0;
      param_digit(b);
    } else if (b == ';' || b == ':') {
      if (inter) return 0;
      param_sep(b == ':');
    } else if (b >= 0x3C && b <= 0x3F) {
      if (k != 2) return 0;
      seq_.marker = b;
    } else if (b >= 0x20 && b < 0x30) {
      inter = true;
      if (seq_.ninter < 2) {
        seq_.inter[seq_.ninter++] = b;
      } else {
        seq_.too_many_inter = true;
      }
    } else if (b >= 0x40 && b < 0x7F) {
      if (any_param_) param_sep(false);
      seq_.final = b;
      to_ground();
      // Set so that continuation() gives the sink the same bytes during the dispatch as on the
      // slow path.
      raw_.assign(reinterpret_cast<const char*>(p), k + 1);
      if (!seq_.too_many_inter) sink_->csi_dispatch(seq_);
      raw_.clear();
      return k + 1;
    } else {
      return 0;
    }
  }
  return 0;
}

WriteResult Parser::feed(const uint8_t* p, size_t n, unsigned stops) {
  const bool stop_ground = (stops & kStopGround) != 0;
  const bool stop_apc = (stops & kStopApc) != 0;
  // Already at ground, a caller asking for that boundary gets it with nothing consumed.
  if (stop_ground && at_ground()) return {0, Boundary::kGround, 0};
  size_t i = 0;
  while (i < n) {
    if (state_ == State::kGround && utf8_need_ == 0) {
      size_t j = i;
      while (j < n && p[j] >= 0x20 && p[j] < 0x7F) ++j;
      if (j > i) {
        sink_->print_ascii(p + i, j - i);
        i = j;
        continue;
      }
      // A control in ground is done with at once and leaves nothing
      // unfinished; CAN, SUB and ESC take the long way.
      const uint8_t b = p[i];
      if (b < 0x20 && b != kEsc && b != kCan && b != kSub) {
        sink_->execute(b);
        ++i;
        continue;
      }
      if (b == kEsc) {
        if (size_t took = whole_csi(p + i, n - i)) {
          i += took;
          if (stop_ground) return {i, Boundary::kGround, 0};
          continue;
        }
      }
    } else if (state_ == State::kString && utf8_need_ == 0) {
      size_t j = i;
      while (j < n && IsStringBodyByte(p[j])) ++j;
      if (j > i) {
        size_t run = j - i;
        if (!raw_overflow_) {
          // raw_ never exceeds the limit, so this cannot wrap. A run that does not fit whole drops
          // the copy, as raw_add() would.
          size_t room = kMaxContinuationBytes - raw_.size();
          if (run <= room) {
            raw_.append(reinterpret_cast<const char*>(p + i), run);
          } else {
            raw_overflow_ = true;
            raw_.clear();
            raw_.shrink_to_fit();
          }
        }
        // These limits must match those in append_body(), or the outcome would depend on how the
        // input was split.
        size_t limit = kind_ == StringKind::kOsc   ? kMaxOscBytes
                       : kind_ == StringKind::kApc ? max_apc_
                                                   : kMaxDcsBytes;
        body_len_ += run;
        if (!body_overflow_) {
          if (body_.size() + run > limit) {
            body_overflow_ = true;
            body_.clear();
            body_.shrink_to_fit();
          } else {
            body_.append(reinterpret_cast<const char*>(p + i), run);
          }
        }
        i = j;
        continue;
      }
    }
    uint8_t b = p[i++];
    // Noted before the byte is handled, so that a 0x9F inside an APC body is not reported as a new
    // APC.
    bool was_apc = state_ == State::kString && kind_ == StringKind::kApc;
    handle(b);
    if (at_ground()) {
      raw_.clear();
      raw_overflow_ = false;
    }
    if (stop_apc && !was_apc && state_ == State::kString && kind_ == StringKind::kApc && body_len_ == 0 &&
        (b == '_' || b == 0x9F)) {
      // Stops right after the introducer, before any body byte: "ab" ESC "_G" returns 4 consumed
      // with introducer '_', and the next call starts at 'G'.
      return {i, Boundary::kApc, b};
    }
    if (stop_ground && at_ground()) return {i, Boundary::kGround, 0};
  }
  return {n, Boundary::kNone, 0};
}

}  // namespace blocks::terminal::internal::emu
