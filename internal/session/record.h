// The session record: the saved form of one session (labels, view revision,
// windows with their layouts, blocks with the options they were made with),
// format version 1. A block's own saved state is kept apart from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "internal/session/errors.h"
#include "sdk/apitypes/ids.h"
#include "sdk/apitypes/label.h"

namespace internal::session {

namespace apitypes = ::sdk::apitypes;

inline constexpr int64_t kRecordVersion = 1;

struct RectRecord {
  double X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const RectRecord&) const = default;
  JOV_JSON_FIELDS(field(&RectRecord::X, "x"), field(&RectRecord::Y, "y"), field(&RectRecord::W, "w"),
                  field(&RectRecord::H, "h"))
};

struct SplitRecord {
  apitypes::SplitID SplitID;
  std::string Direction;  // "horizontal" or "vertical"
  double Ratio = 0;
  // The two parts, as indexes into the tree's nodes; -1 for none (written
  // as null).
  int32_t Before = -1;
  int32_t After = -1;
  bool operator==(const SplitRecord&) const = default;
};

// One node of a split tree: a pane (BlockID) or a split.
struct NodeRecord {
  apitypes::BlockID BlockID;
  std::optional<SplitRecord> Split;
  bool operator==(const NodeRecord&) const = default;
};

// A split tree kept flat, root first, so that no code that builds, copies,
// compares, writes, reads or drops one recurses: one pane per split level
// is enough to nest the JSON thousands of levels deep. Written as the
// root's NodeRecord; read and written outside the JSON depth bound, which
// still holds for every value inside a node.
struct TreeRecord {
  std::vector<NodeRecord> nodes;
  bool empty() const { return nodes.empty(); }
  bool operator==(const TreeRecord&) const = default;
  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);
};

struct LayerRecord {
  apitypes::LayerID LayerID;
  std::optional<RectRecord> Rect;
  std::string State;
  apitypes::BlockID LastFocusedBlockID;
  TreeRecord Root;
  bool operator==(const LayerRecord&) const = default;
  JOV_JSON_FIELDS(field(&LayerRecord::LayerID, "layer_id"), field(&LayerRecord::Rect, "rect", omitempty),
                  field(&LayerRecord::State, "state", omitempty),
                  field(&LayerRecord::LastFocusedBlockID, "last_focused_block_id", omitzero),
                  field(&LayerRecord::Root, "root", omitempty))
};

struct WindowRecord {
  apitypes::WindowID WindowID;
  apitypes::Label Label;
  apitypes::BlockID FocusedBlockID;
  bool Zoomed = false;
  apitypes::BlockID TiledZoomedBlockID;
  LayerRecord Tiled;
  std::vector<LayerRecord> Floating;
  std::vector<apitypes::LayerID> RecentLayerIDs;
  bool operator==(const WindowRecord&) const = default;
  JOV_JSON_FIELDS(field(&WindowRecord::WindowID, "window_id"), field(&WindowRecord::Label, "label", omitempty),
                  field(&WindowRecord::FocusedBlockID, "focused_block_id", omitzero),
                  field(&WindowRecord::Zoomed, "zoomed", omitempty),
                  field(&WindowRecord::TiledZoomedBlockID, "tiled_zoomed_block_id", omitzero),
                  field(&WindowRecord::Tiled, "tiled"), field(&WindowRecord::Floating, "floating", omitempty),
                  field(&WindowRecord::RecentLayerIDs, "recent_layer_ids", omitempty))
};

struct BlockRecord {
  apitypes::BlockID BlockID;
  std::string CreatorName;
  std::string Flavor;
  apitypes::Label Label;
  std::string HostID;
  base::json::Raw Options;
  bool operator==(const BlockRecord&) const = default;
  JOV_JSON_FIELDS(field(&BlockRecord::BlockID, "block_id"), field(&BlockRecord::CreatorName, "creator_name"),
                  field(&BlockRecord::Flavor, "flavor", omitempty), field(&BlockRecord::Label, "label", omitempty),
                  field(&BlockRecord::HostID, "host_id", omitempty),
                  field(&BlockRecord::Options, "options", omitempty))
};

struct Record {
  int64_t Version = 0;
  apitypes::SessionID SessionID;
  apitypes::Label Label;
  apitypes::Label DefaultLabel;
  uint64_t ViewRevision = 0;
  apitypes::WindowID ActiveWindowID;
  std::vector<WindowRecord> Windows;
  std::vector<BlockRecord> Blocks;
  bool operator==(const Record&) const = default;
  JOV_JSON_FIELDS(field(&Record::Version, "version"), field(&Record::SessionID, "session_id"),
                  field(&Record::Label, "label", omitempty),
                  field(&Record::DefaultLabel, "default_label", omitempty),
                  field(&Record::ViewRevision, "view_revision", omitempty),
                  field(&Record::ActiveWindowID, "active_window_id", omitzero),
                  field(&Record::Windows, "windows", omitempty), field(&Record::Blocks, "blocks", omitempty))
};

base::Error checkRecordVersion(int64_t version);
base::Result<Record> DecodeRecord(std::string_view text);

}  // namespace internal::session
