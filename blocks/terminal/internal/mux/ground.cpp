// Ground mutations: size, reset, clear and theme changes applied to the
// emulator and announced to the clients only where the parser is at ground.
#include <fmt/format.h>

#include <algorithm>

#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/mux/chunk.h"
#include "blocks/terminal/internal/mux/kitty/rewriter.h"
#include "blocks/terminal/internal/mux/terminal.h"
#include "internal/antithesis/antithesis.h"

namespace blocks::terminal::internal::mux {

namespace {

const ::internal::antithesis::Marker kResizeForced = ::internal::antithesis::Reachable(
    "a resize cannot wait for the parser to reach ground and every client takes a new snapshot");

// Keeps size, owner and callback readable, because SetPendingResizeOwner builds a new mutation
// from them.
class resizeMutation final : public groundMutation {
 public:
  resizeMutation(term::Size s, ClientID o, std::function<void()> cb)
      : size(s), owner(o), onResize(std::move(cb)) {}
  base::Error apply(term::Terminal& t) override {
    base::Error err = t.Resize(size.Rows, size.Cols, size.CellWidth, size.CellHeight);
    // The terminal's actual size decides, not the error: the callback runs whenever the wanted
    // size is in force.
    if (onResize && t.Size() == size) onResize();
    return err;
  }
  std::shared_ptr<const chunkEncodable> event() const override {
    return std::make_shared<resizeAPC>(newResizeAPC(size, owner));
  }
  bool isResize() const override { return true; }

  term::Size size;
  ClientID owner;
  std::function<void()> onResize;
};

// CAN first ends any sequence a parser is in the middle of, then ESC c resets fully. The literal
// is split because "\x1bc" would read the c as a third hex digit.
constexpr std::string_view kResetBytes = "\x18\x1b" "c";

class resetMutation final : public groundMutation {
 public:
  base::Error apply(term::Terminal& t) override {
    t.VTWrite(kResetBytes);
    return {};
  }
  std::shared_ptr<const chunkEncodable> event() const override {
    return std::make_shared<outputBytes>(std::string(kResetBytes));
  }
};

// Removes history and the lines above the cursor, by different sequences depending on where the
// cursor is. apply must run before event, since it picks the bytes that event then sends to the
// clients.
class clearMutation final : public groundMutation {
 public:
  base::Error apply(term::Terminal& t) override {
    emu::Terminal* e = t.Emulator();
    if (!e) return term::ErrSuspended;
    // The alternate screen is left alone. output stays empty, so event returns null and nothing is
    // sent.
    if (e->active_screen() == emu::Screens::kAlternate) return {};
    const emu::Screen& screen = e->screen(emu::Screens::kPrimary);
    uint32_t y = screen.cursor.y;
    // A cursor row outside the stored rows counts as unmarked.
    uint8_t mark = y < screen.rows.size() ? screen.rows[y].mark : 0;
    bool atPrompt = mark == 1 || mark == 2;
    if (atPrompt) {
      // Erases the screen, then the scrollback.
      output = "\x1b[2J\x1b[3J";
      t.VTWrite(output);
      // A form feed makes the shell redraw its prompt on the cleared screen.
      (void)t.Write("\x0c");
    } else if (y > 0) {
      // With y = 5: save the cursor, go home, delete 5 lines, restore, move up 5, erase the
      // scrollback. The cursor's line thus becomes the top one and the cursor keeps its column.
      // The literals are split so that 7 and 8 are not read as hex digits.
      output = fmt::format("\x1b" "7\x1b[H\x1b[{}M\x1b" "8\x1b[{}A\x1b[3J", y, y);
      t.VTWrite(output);
      (void)t.ClearScreenBuffer();
    } else {
      // On the top row nothing lies above the cursor, so only the scrollback goes.
      output = "\x1b[3J";
      t.VTWrite(output);
    }
    return {};
  }
  std::shared_ptr<const chunkEncodable> event() const override {
    if (output.empty()) return nullptr;
    return std::make_shared<outputBytes>(output);
  }
  std::string output;
};

class themeMutation final : public groundMutation {
 public:
  explicit themeMutation(term::DefaultColors c) : colors(std::move(c)) {}
  base::Error apply(term::Terminal& t) override { return t.SetDefaultColors(colors); }
  std::shared_ptr<const chunkEncodable> event() const override { return std::make_shared<themeAPC>(colors); }
  term::DefaultColors colors;
};

// Keeps only the last resize, at its own place in the order: resize A, clear, resize B becomes
// clear, resize B. This matches what pendingGround::add does for waiting changes.
std::vector<std::shared_ptr<groundMutation>> coalesce(std::vector<std::shared_ptr<groundMutation>> list) {
  if (list.size() < 2) return list;
  std::vector<std::shared_ptr<groundMutation>> out;
  for (auto& m : list) {
    if (m->isResize()) std::erase_if(out, [](const auto& x) { return x->isResize(); });
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

Mutation ResizeMutation(term::Size size, ClientID owner, std::function<void()> onResize) {
  return Mutation{std::make_shared<resizeMutation>(size, owner, std::move(onResize))};
}

base::Result<Mutation> DefaultColorsMutation(const term::DefaultColors& colors) {
  // Bad colors fail here, before anything is scheduled.
  JOV_CHECK_ERR(colors.Validate());
  return Mutation{std::make_shared<themeMutation>(colors)};
}

base::Error Terminal::Schedule(std::vector<Mutation> mutations) {
  std::vector<std::shared_ptr<groundMutation>> list;
  for (auto& m : mutations) {
    if (m.mutation) list.push_back(std::move(m.mutation));
  }
  // An empty list succeeds even on a closed terminal, as this comes before the closed test.
  if (list.empty()) return {};
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  return scheduleGroundMutationsLocked(std::move(list));
}

base::Error Terminal::Resize(term::Size size, ClientID owner, std::function<void()> onResize) {
  return Schedule({ResizeMutation(size, owner, std::move(onResize))});
}

base::Error Terminal::Reset() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  return scheduleGroundMutationsLocked({std::make_shared<resetMutation>()});
}

base::Error Terminal::Clear() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  return scheduleGroundMutationsLocked({std::make_shared<clearMutation>()});
}

base::Error Terminal::SetDefaultColors(const term::DefaultColors& colors) {
  JOV_ASSIGN_OR_RETURN(Mutation m, DefaultColorsMutation(colors));
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  return scheduleGroundMutationsLocked({std::move(m.mutation)});
}

void Terminal::SetPendingResizeOwner(ClientID owner) {
  std::lock_guard lock(mu_);
  if (closed_ || !pendingGround_) return;
  for (auto& m : pendingGround_->mutations) {
    if (!m->isResize()) continue;
    auto* r = static_cast<resizeMutation*>(m.get());
    // Replaced by a new object with the same size and callback; only the owner that will be
    // announced changes.
    m = std::make_shared<resizeMutation>(r->size, owner, r->onResize);
  }
}

bool Terminal::groundPendingForTest() {
  std::lock_guard lock(mu_);
  return pendingGround_ != nullptr;
}

// Empties pendingGround_ before the list is applied, so a timer that has already fired finds no
// matching record and does nothing.
std::vector<std::shared_ptr<groundMutation>> Terminal::takePendingGroundLocked() {
  if (!pendingGround_) return {};
  pendingGround_->timer.Stop();
  auto list = std::move(pendingGround_->mutations);
  pendingGround_.reset();
  return list;
}

// Applies changes at once when the terminal is complete, has no clients or is at ground. Otherwise
// they wait for ground or the timer, and without an emulator they are forced.
base::Error Terminal::scheduleGroundMutationsLocked(std::vector<std::shared_ptr<groundMutation>> list) {
  JOV_CHECK_ERR(restoreLocked());
  stampActivityLocked();
  // Clients must get the output that came before a change ahead of its announcement.
  flushPendingLocked();
  if (complete_) return applyGroundMutationsLocked(coalesce(std::move(list)), true);
  size_t clients;
  {
    std::lock_guard lock(clientMu_);
    // RegisterClient needs mu_, held here, so no client can join between this count and the
    // decision. One may still leave.
    clients = clients_.size();
  }
  if (clients == 0) {
    // With no client the mutations apply at once; bytes held back reach the
    // emulator first, so it sees the program's output in order.
    if (kitty_->holding()) kitty_->releaseHoldLocked({});
    // Looked at after the release above, which can itself apply waiting changes. Any that remain
    // go first, ahead of the new ones.
    if (pendingGround_) {
      for (auto& m : list) pendingGround_->add(std::move(m));
      return applyGroundMutationsLocked(takePendingGroundLocked(), false);
    }
    return applyGroundMutationsLocked(coalesce(std::move(list)), false);
  }
  if (pendingGround_) {
    // Joins the waiting record. Its timer is not restarted, so a stream of changes cannot put off
    // the deadline.
    for (auto& m : list) pendingGround_->add(std::move(m));
    return {};
  }
  emu::Terminal* e = local_->Emulator();
  if (!e) {
    return forceGroundMutationsLocked(coalesce(std::move(list)),
                                      base::Errorf("checking VT ground: {}", term::ErrSuspended));
  }
  if (e->at_ground()) return applyGroundMutationsLocked(coalesce(std::move(list)), true);
  auto rec = std::make_shared<pendingGround>();
  for (auto& m : list) rec->add(std::move(m));
  // Set before the reader resumes: pauseOutputLocked declines to pause while it is set, and only
  // further output can bring the parser to ground.
  pendingGround_ = rec;
  if (outputPaused_.load()) {
    {
      std::lock_guard lock(clientMu_);
      endPauseLocked();
    }
    local_->ResumeOutput();
  }
  std::weak_ptr<Terminal> self = weak_from_this();
  // The record owns the timer, so a strong pointer in the callback would form a cycle and keep
  // both alive.
  std::weak_ptr<pendingGround> weakRec = rec;
  rec->timer = clock().AfterFunc(kGroundTimeout, [self, weakRec] {
    auto t = self.lock();
    auto r = weakRec.lock();
    if (t && r) t->groundTimerFired(r);
  });
  return {};
}

base::Error Terminal::applyGroundMutationsLocked(const std::vector<std::shared_ptr<groundMutation>>& list,
                                                 bool messages) {
  std::vector<base::Error> errs;
  for (const auto& m : list) {
    if (auto err = m->apply(*local_)) {
      errs.push_back(err);
      // The clients were not told of a change that may be half done, so all are closed and must
      // take a new snapshot. The remaining changes are still applied.
      closeClientsLocked(base::Errorf("{}: {}", ErrResnapshotRequired, err.message()));
      continue;
    }
    // Without messages the emulator alone changes; a client that joins later finds the result in
    // its snapshot.
    if (!messages) continue;
    if (auto ev = m->event()) enqueueEncodableLocked(std::move(ev));
  }
  return base::Join(std::span<const base::Error>(errs));
}

// Applies the changes in the middle of a sequence, where no announcement can be put into the
// stream. Every client is therefore closed, even when all of them succeed.
base::Error Terminal::forceGroundMutationsLocked(const std::vector<std::shared_ptr<groundMutation>>& list,
                                                 base::Error cause) {
  std::vector<base::Error> errs;
  if (cause) errs.push_back(cause);
  for (const auto& m : list) {
    if (auto err = m->apply(*local_)) errs.push_back(err);
  }
  base::Error joined = base::Join(std::span<const base::Error>(errs));
  if (joined) {
    closeClientsLocked(base::Errorf("{}: {}", ErrResnapshotRequired, joined.message()));
  } else {
    closeClientsLocked(ErrResnapshotRequired);
  }
  return joined;
}

void Terminal::groundTimerFired(const std::shared_ptr<pendingGround>& rec) {
  std::lock_guard lock(mu_);
  // The timer may have waited for mu_ while its record was applied, or replaced by a newer one.
  if (closed_ || pendingGround_ != rec) return;
  auto list = takePendingGroundLocked();
  if (hasClients_.load() && std::ranges::any_of(list, [](const auto& m) { return m->isResize(); })) {
    kResizeForced.Hit();
  }
  (void)forceGroundMutationsLocked(list, {});
}

// The rewriter holds kitty sequences back and stops at ground for pending
// mutations.
void Terminal::writeOutputLocked(std::string_view data, bool more) { kitty_->writeOutputLocked(data, more); }

}  // namespace blocks::terminal::internal::mux
