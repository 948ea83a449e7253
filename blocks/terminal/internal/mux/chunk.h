// outputChunk: one piece of a terminal stream, shared by every client queue
// that holds it. Only code under the client lock touches refs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "blocks/terminal/internal/mux/inband.h"
#include "blocks/terminal/internal/mux/terminal.h"

namespace blocks::terminal::internal::mux {

struct outputChunk {
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  size_t len = 0;
  uint32_t refs = 0;
  int8_t poolIndex = -1;
  size_t dataBytesBudget = 0;
  std::shared_ptr<const chunkEncodable> encodable;

  std::string_view data() const { return {buf.get(), len}; }
};

struct Terminal::timerRec {
  base::Timer timer;
};

// Changes waiting for ground, with the timer that forces them.
struct Terminal::pendingGround {
  std::vector<std::shared_ptr<groundMutation>> mutations;
  base::Timer timer;

  // A resize replaces the one already waiting.
  void add(std::shared_ptr<groundMutation> m) {
    if (m->isResize()) std::erase_if(mutations, [](const auto& x) { return x->isResize(); });
    mutations.push_back(std::move(m));
  }
};

// The sealed emulator of a suspended terminal, and what it answers meanwhile.
struct Terminal::suspendedSnapshot {
  std::string path;                         // the snapshot file, once written
  std::shared_ptr<const std::string> data;  // the sealed stream in memory, or none
  size_t size = 0;
  std::string title;
  std::string pwd;
  term::ModeState modes;
  bool committing = false;
};

struct Terminal::diskCommit {
  std::shared_ptr<suspendedSnapshot> snap;
  std::shared_ptr<const std::string> data;
  std::string dir;
};

}  // namespace blocks::terminal::internal::mux
