/*
 * Counts a window's blocks and finds a session's active window by walking the lists.
 */
#include "sdk/apitypes/view.h"

namespace sdk::apitypes {

int64_t WindowView::BlockCount() const {
  int64_t n = 0;
  for (const auto& layer : Layers) n += int64_t(layer.Blocks.size());
  return n;
}

const WindowView* SessionView::ActiveWindow() const {
  // Without this test, an unset ActiveWindowID would match a window whose own ID is zero.
  if (ActiveWindowID.IsZero()) return nullptr;
  for (const auto& w : Windows) {
    if (w.WindowID == ActiveWindowID) return &w;
  }
  return nullptr;
}

WindowView* SessionView::ActiveWindow() {
  // Shares the const search; dropping const is valid because this overload is called on a
  // non-const view.
  return const_cast<WindowView*>(static_cast<const SessionView*>(this)->ActiveWindow());
}

}  // namespace sdk::apitypes
