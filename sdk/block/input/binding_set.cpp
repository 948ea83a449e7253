/*
 * Makes a set hold either a copied list or an index, and answers each event from whichever of the
 * two it holds.
 */
#include "sdk/block/input/binding_set.h"

#include <algorithm>

namespace sdk::block::input {

KeyBindingSet NewKeyBindingSet(std::span<const KeyBinding> bindings) {
  KeyBindingSet s;
  s.len_ = int64_t(bindings.size());
  // One binding whose key does not fit 32 bits sends the whole group, however large, to the scan.
  if (bindings.size() <= detail::kScanLimit || !std::all_of(bindings.begin(), bindings.end(), detail::Indexable)) {
    s.bindings_.assign(bindings.begin(), bindings.end());
    return s;
  }
  auto index = std::make_shared<detail::keyBindingIndex<detail::NoValue>>();
  for (size_t i = 0; i < bindings.size(); ++i) index->add(int64_t(i), bindings[i], {});
  s.index_ = std::move(index);
  return s;
}

bool KeyBindingSet::Match(const KeyEvent& ev) const {
  if (index_) return index_->matchAny(ev);
  for (const auto& b : bindings_) {
    if (b.Match(ev)) return true;
  }
  return false;
}

}  // namespace sdk::block::input
