// A fixed group of key bindings that key events are tested against.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sdk/block/input/binding.h"
#include "sdk/block/input/binding_index.h"

namespace sdk::block::input {

// KeyBindingSet answers whether any of its bindings matches an event. Up to
// eight bindings are scanned; from nine on an index answers. A set never
// changes after it is made and may be read from any number of threads.
class KeyBindingSet {
 public:
  // The empty set: matches nothing.
  KeyBindingSet() = default;

  // Len is the number of bindings the set was made from.
  int64_t Len() const { return len_; }
  bool Match(const KeyEvent& ev) const;
  // MatchPress is Match for anything but a release.
  bool MatchPress(const KeyEvent& ev) const { return ev.Action != KeyAction::Release && Match(ev); }

 private:
  friend KeyBindingSet NewKeyBindingSet(std::span<const KeyBinding> bindings);

  int64_t len_ = 0;
  std::vector<KeyBinding> bindings_;  // kept while the set is scanned
  std::shared_ptr<const detail::keyBindingIndex<detail::NoValue>> index_;
};

KeyBindingSet NewKeyBindingSet(std::span<const KeyBinding> bindings);

}  // namespace sdk::block::input
