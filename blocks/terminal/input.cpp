// Input handlers: a client's keys, pastes, mouse, wheel and focus events
// turned into the bytes the program expects under its modes.
//
// Encoding happens under the event lock, which takes the multiplexer's lock
// only for short reads; the bytes are queued afterwards under the
// multiplexer's lock alone, so a program that reads slowly never holds up
// encoding. Every failure drops the one event: input is never retried.
#include <cmath>

#include "blocks/terminal/block.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "blocks/terminal/keys.h"

namespace blocks::terminal {

namespace in = ::sdk::block::input;
namespace emu = internal::emu;

bool KeyPressCanArrive(const in::KeyEvent& ev) {
  in::KeyEvent press = ev;
  press.Action = in::KeyAction::Press;
  emu::KeyEncoderOptions legacy;
  legacy.option_as_alt = true;
  emu::KeyEncoderOptions otherKeys = legacy;
  otherKeys.modify_other_keys = 2;
  emu::KeyEncoderOptions kitty = legacy;
  kitty.kitty_flags = emu::kKittyDisambiguate | emu::kKittyReportEvents | emu::kKittyReportAlternates |
                      emu::kKittyReportAll | emu::kKittyReportText;
  for (const emu::KeyEncoderOptions& opts : {legacy, otherKeys, kitty}) {
    emu::KeyEncoder enc;
    enc.options() = opts;
    std::string bytes;
    if (enc.encode(press, bytes) && !bytes.empty()) return true;
  }
  return false;
}

void Block::queueInput(const std::string& bytes) {
  base::Error err = term_->Lock([&](term::Terminal& t) -> base::Error {
    auto n = t.Write(bytes);
    return n ? base::Error{} : n.error();
  });
  if (err) {
    logger()->Debug("input dropped", base::Err(err));
    return;
  }
  scheduleForegroundCheck();
}

emu::KeyEncoder& Block::encoderLocked() {
  if (!enc_) enc_ = std::make_unique<emu::KeyEncoder>();
  (void)term_->Lock([&](term::Terminal& t) -> base::Error {
    if (emu::Terminal* e = t.Emulator()) enc_->set_from_terminal(*e);
    enc_->set_option_as_alt(true);
    return {};
  });
  return *enc_;
}

void Block::handleKey(const in::KeyEvent& key) {
  clearSelection();
  std::string bytes;
  {
    std::lock_guard lock(eventMu_);
    emu::KeyEncoder& enc = encoderLocked();
    in::KeyEvent ev = key;
    // Text the layout produced with alt is the character itself, not an
    // alt chord.
    if (!ev.Text.empty() && in::Has(ev.ConsumedMods, in::Mods::Alt)) {
      ev.Mods &= ~(in::Mods::Alt | in::Mods::AltSide);
      ev.ConsumedMods &= ~(in::Mods::Alt | in::Mods::AltSide);
    }
    if (!enc.encode(ev, bytes)) return;
  }
  if (bytes.empty()) return;
  (void)term_->Lock([&](term::Terminal& t) -> base::Error {
    emu::Terminal* e = t.Emulator();
    if (e != nullptr && !e->viewport_at_bottom()) e->scroll_viewport_to_bottom();
    return {};
  });
  queueInput(bytes);
}

void Block::handlePaste(const std::string& text) {
  if (text.empty()) return;
  clearSelection();
  std::string bytes;
  {
    std::lock_guard lock(eventMu_);
    bool bracketed = false;
    base::Error err = term_->Lock([&](term::Terminal& t) -> base::Error {
      emu::Terminal* e = t.Emulator();
      if (e == nullptr) return base::New("terminal is suspended");
      auto row = emu::FindMode(emu::ModeKind::kDec, 2004);
      bracketed = row && e->mode(*row);
      return {};
    });
    if (err) return;
    bytes = emu::PasteEncode(text, bracketed);
  }
  if (bytes.empty()) return;
  queueInput(bytes);
}

std::optional<sdk::block::action::Action> Block::handleMouse(const in::MouseEvent& ev) {
  if (selectionResult sel = handleMouseSelection(ev); sel.handled) {
    if (!sel.text.empty()) return reportSelection(sel.text);
    return sel.action;
  }
  std::string bytes;
  {
    std::lock_guard lock(eventMu_);
    if (!mouse_) {
      mouse_ = std::make_unique<emu::MouseEncoder>();
      mouse_->set_track_last_cell(true);
    }
    base::Error err = term_->Lock([&](term::Terminal& t) -> base::Error {
      emu::Terminal* e = t.Emulator();
      if (e == nullptr) return base::New("terminal is suspended");
      mouse_->set_from_terminal(*e);
      return {};
    });
    if (err) return std::nullopt;
    const term::Size& size = applied_.size;
    mouse_->set_geometry({uint32_t(size.Cols) * size.CellWidth, uint32_t(size.Rows) * size.CellHeight,
                          size.CellWidth, size.CellHeight});
    emu::MouseInput m;
    m.action = ev.Action;
    m.mods = ev.Mods;
    if (ev.Action != in::MouseAction::Motion || ev.Button != in::MouseButton::Unknown) {
      m.button = ev.Button;
    } else if (ev.Buttons) {
      for (const auto& [b, held] : *ev.Buttons) {  // in button order: the lowest held wins
        if (held) {
          m.button = b;
          break;
        }
      }
    }
    if (ev.Pixel) {
      m.x = float(ev.Pixel->X);
      m.y = float(ev.Pixel->Y);
    } else {
      m.x = float(ev.X) * float(size.CellWidth) + float(size.CellWidth) / 2;
      m.y = float(ev.Y) * float(size.CellHeight) + float(size.CellHeight) / 2;
    }
    if (!mouse_->encode(m, bytes)) return std::nullopt;
  }
  if (!bytes.empty()) queueInput(bytes);
  return std::nullopt;
}

std::optional<sdk::block::action::Action> Block::handleWheel(const in::WheelEvent& ev) {
  bool tracking = false;
  bool alternateScroll = false;
  (void)term_->Lock([&](term::Terminal& t) -> base::Error {
    if (emu::Terminal* e = t.Emulator()) {
      for (unsigned n : {9u, 1000u, 1002u, 1003u}) {
        auto row = emu::FindMode(emu::ModeKind::kDec, n);
        if (row && e->mode(*row)) tracking = true;
      }
      auto row = emu::FindMode(emu::ModeKind::kDec, 1007);
      alternateScroll = e->active_screen() == emu::Screens::kAlternate && row && e->mode(*row);
    }
    return {};
  });
  if (tracking) return handleWheelMouseTracking(ev);
  int64_t rows = wheelViewportDelta(ev);
  if (rows == 0) return std::nullopt;
  // The alternate screen has no history for the view to scroll. With
  // alternate scroll on, as it is by default and as a DECRQM query reports
  // it, the turn reaches the program as cursor keys instead: less, man and
  // editors scroll as they do in xterm.
  if (alternateScroll) {
    handleWheelAlternateScroll(rows);
    return std::nullopt;
  }
  (void)term_->Lock([&](term::Terminal& t) -> base::Error {
    if (emu::Terminal* e = t.Emulator()) e->scroll_viewport(rows);
    return {};
  });
  return std::nullopt;
}

std::optional<sdk::block::action::Action> Block::handleWheelMouseTracking(const in::WheelEvent& ev) {
  in::MouseButton button;
  if (std::abs(ev.DeltaY) >= std::abs(ev.DeltaX) && ev.DeltaY != 0) {
    button = ev.DeltaY < 0 ? in::MouseButton::Four : in::MouseButton::Five;
  } else if (ev.DeltaX != 0) {
    button = ev.DeltaX < 0 ? in::MouseButton::Six : in::MouseButton::Seven;
  } else {
    return std::nullopt;  // also NaN deltas, which compare false
  }
  in::MouseEvent m;
  m.Button = button;
  m.Mods = ev.Mods;
  m.X = ev.X;
  m.Y = ev.Y;
  m.Pixel = ev.Pixel;
  m.Action = in::MouseAction::Press;
  return handleMouse(m);
}

void Block::handleWheelAlternateScroll(int64_t rows) {
  std::string bytes;
  {
    std::lock_guard lock(eventMu_);
    emu::KeyEncoder& enc = encoderLocked();
    // A page at most: the alternate screen has no history to scroll through,
    // so a huge turn means no more than the program can show.
    uint64_t page = std::max<uint64_t>(applied_.size.Rows, 1);
    uint64_t presses = std::min<uint64_t>(uint64_t(rows < 0 ? -rows : rows), page);
    in::KeyEvent key;
    key.Key = rows < 0 ? in::Key::ArrowUp : in::Key::ArrowDown;
    for (uint64_t i = 0; i < presses; ++i) {
      if (!enc.encode(key, bytes)) return;
    }
  }
  if (!bytes.empty()) queueInput(bytes);
}

int64_t Block::wheelViewportDelta(const in::WheelEvent& ev) {
  if (!std::isfinite(ev.DeltaY)) return 0;
  term::Size size;
  {
    std::lock_guard lock(eventMu_);
    size = applied_.size;
  }
  double limit = double(size.Rows);
  (void)term_->Lock([&](term::Terminal& t) -> base::Error {
    if (emu::Terminal* e = t.Emulator()) limit += double(e->history_rows());
    return {};
  });
  double rows;
  switch (ev.DeltaMode) {
    case in::WheelDeltaMode::Pixel:
      if (size.CellHeight == 0) return 0;
      rows = ev.DeltaY / double(size.CellHeight);
      break;
    case in::WheelDeltaMode::Page:
      rows = double(size.Rows == 0 ? 1 : size.Rows) * ev.DeltaY;
      break;
    default:
      rows = ev.DeltaY;
      break;
  }
  // Clamped before the conversion: a huge delta would make it undefined.
  rows = std::clamp(rows, -limit, limit);
  return int64_t(std::round(rows));  // halves away from zero
}

void Block::handleFocus(sdk::block::event::FocusAction action) {
  using sdk::block::event::FocusAction;
  if (action != FocusAction::In && action != FocusAction::Out) return;
  std::lock_guard lock(focusMu_);
  bool focused = action == FocusAction::In;
  if (focused == focused_) return;
  focused_ = focused;
  std::string bytes = emu::FocusEncode(focused);
  bool queued = false;
  (void)term_->Lock([&](term::Terminal& t) -> base::Error {
    emu::Terminal* e = t.Emulator();
    auto row = emu::FindMode(emu::ModeKind::kDec, 1004);
    if (e == nullptr || !row || !e->mode(*row)) return {};
    auto n = t.Write(bytes);
    queued = bool(n);
    return {};
  });
  if (queued) scheduleForegroundCheck();
}

}  // namespace blocks::terminal
