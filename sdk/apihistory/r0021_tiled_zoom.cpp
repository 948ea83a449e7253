/*
 * Describes revision 21, which hides a new window member from older clients and notes a change in
 * how zoom behaves.
 */
#include "sdk/apihistory/units.h"

namespace sdk::apihistory {

Revision r0021_tiled_zoom() {
  using namespace compat::jsonchange;
  // tiled_zoomed_block_id can be removed from a message, so it has a path for each place a view
  // appears. It belongs to the window and not to a layer, so the paths end one level higher than
  // those for state in revision 9. The zoom rule is behavior, which removing a member can't undo,
  // so it is a Note that lists the session methods concerned, and older clients meet the new rule
  // too.
  return {
      .At = 21,
      .Doc = "a window's tiled layer keeps its own zoom while focus is in a floating layer",
      .Notes = R"md(A window has a second zoom: its tiled layer keeps its own zoomed block while focus is in a floating layer, and views report it as `tiled_zoomed_block_id`. A layout change no longer ends a zoom by itself; a zoom ends when focus moves off its block within its own kind of layer or the block leaves that layer, and `session.zoom_block` zooms the tiled and floating layers apart. Older clients do not see the member and see only the zoom of the focused layer.)md",
      .Changes =
          {
              Hide(21, "session.attach", {"/view/windows/-/tiled_zoomed_block_id"}),
              Hide(21, "session.bootstrap", {"/attached_sessions/-/view/windows/-/tiled_zoomed_block_id", "/selected_session/view/windows/-/tiled_zoomed_block_id"}),
              Hide(21, "session.view", {"/windows/-/tiled_zoomed_block_id"}),
              Note(21, "a layout change no longer ends a zoom by itself: a zoom ends only when focus moves off its block within its own kind of layer or the block leaves that layer, and session.zoom_block zooms the tiled and floating layers apart",
                {"session.close_layer",
                 "session.float_block",
                 "session.focus_block",
                 "session.focus_direction",
                 "session.focus_next_pane",
                 "session.focus_previous_pane",
                 "session.move_block",
                 "session.new_block",
                 "session.new_layer",
                 "session.new_split",
                 "session.set_layer_state",
                 "session.swap_blocks",
                 "session.zoom_block"}),
          },
  };
}

}  // namespace sdk::apihistory
