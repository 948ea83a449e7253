// Size, ownership and theme: every client's last wish is kept, and only the
// owner's (or anyone's while there is no owner, or a call from no client)
// reaches the terminal, always as a ground mutation.
#include <algorithm>

#include "base/text/format.h"
#include "blocks/terminal/block.h"

namespace blocks::terminal {

namespace action = ::sdk::block::action;
using sdk::apitypes::ClientID;

namespace {

// A context without a caller gives an empty Caller, whose zero ClientID the handlers below take as
// a call from no client.
action::Caller CallerOf(const base::Context& ctx) {
  auto [caller, ok] = action::CallerFromContext(ctx);
  if (!ok) return {};
  return caller;
}

term::DefaultColors ColorsOf(const ThemeColors& t) {
  return term::DefaultColors{t.Foreground, t.Background, t.Cursor, t.Palette, t.Scheme};
}

// Decides whether an owner change needs a theme mutation, so it compares every field ColorsOf
// fills; a change in a field left out here would not be applied.
bool SameTheme(const term::DefaultColors& a, const term::DefaultColors& b) {
  return a.Foreground == b.Foreground && a.Background == b.Background && a.Cursor == b.Cursor &&
         a.Scheme == b.Scheme && a.Palette == b.Palette;
}

}  // namespace

// Cols == 0 means p holds no size and hasTheme == false means it holds no theme, so a theme-only
// request leaves a stored size and its time alone. A size is replaced whole: a later one without
// cell pixels also drops the cell size stored before.
void Block::ownedState::merge(const ownedState& p) {
  if (p.size.Cols != 0) {
    size = p.size;
    sizeUpdatedAt = p.sizeUpdatedAt;
  }
  if (p.hasTheme) {
    theme = p.theme;
    hasTheme = true;
  }
}

// Cell width 0 stands for "not stated", and width and height are then taken together from the size
// in effect: 100x30 over an applied 80x24 with 8x16 cells becomes 100x30 with 8x16 cells. Reads
// applied_, so callers hold eventMu_.
term::Size Block::withAppliedCells(term::Size size) const {
  if (size.CellWidth == 0) {
    size.CellWidth = applied_.size.CellWidth;
    size.CellHeight = applied_.size.CellHeight;
  }
  return size;
}

// Holds the block weakly, so a callback still waiting in the terminal does not keep the block
// alive and does nothing once it is gone. Size and caller are copied, so the event describes its
// own resize even if applied_ has moved on.
std::function<void()> Block::sizeChangedCallback(term::Size size, const action::Caller& caller) {
  std::weak_ptr<Block> weak = weak_from_this();
  return [weak, size, caller] {
    auto self = weak.lock();
    if (!self) return;
    self->actions_.Emit(::sdk::block::actionqueue::Static(action::EventAction<SizeChanged>{
        "size_changed",
        SizeChanged{size.Cols, size.Rows, size.CellWidth, size.CellHeight, caller.ClientID, caller.Principal}}));
  };
}

// Needs eventMu_ held. The applied size is recorded only after Resize succeeds, so a failure
// leaves the old one in place.
base::Error Block::applySizeLocked(term::Size size, const action::Caller& caller) {
  JOV_CHECK_ERR(term_->Resize(size, owner_, sizeChangedCallback(size, caller)));
  applied_.size = size;
  sized_ = true;
  return {};
}

base::Result<ResizeResp> Block::resizeAPI(const base::Context& ctx, ResizeReq req) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  const action::Caller caller = CallerOf(ctx);
  std::lock_guard lock(eventMu_);
  ownedState p;
  p.size.Rows = uint16_t(req.Rows);
  p.size.Cols = uint16_t(req.Columns);
  // Cell pixels count only as a pair; with either missing both stay 0 and the applied cells are
  // used.
  if (req.CellWidthPx && req.CellHeightPx) {
    p.size.CellWidth = *req.CellWidthPx;
    p.size.CellHeight = *req.CellHeightPx;
  }
  p.sizeUpdatedAt = s_.clock ? base::FromSysTime(s_.clock->Now()) : base::Now();
  const bool none = caller.ClientID.IsZero();
  // Stored before the ownership check, so that a non-owner's size is there for handleOwnerChanged
  // to find later.
  if (!none) proposals_[caller.ClientID].merge(p);
  // A client that is not the owner gets a success although nothing was resized.
  if (!none && !owner_.IsZero() && caller.ClientID != owner_) return ResizeResp{};
  ownedState target = applied_;
  target.merge(p);
  // The merge took p.size whole, so unstated cells are 0 here and need filling. With 0 columns the
  // merge took nothing, and the size in effect is applied again.
  term::Size size = p.size.CellWidth == 0 ? withAppliedCells(target.size) : target.size;
  if (base::Error err = applySizeLocked(size, caller)) return base::Unexpected(base::Errorf("resizing terminal: {}", err));
  return ResizeResp{};
}

base::Result<SetThemeResp> Block::setThemeAPI(const base::Context& ctx, ThemeColors req) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  const action::Caller caller = CallerOf(ctx);
  std::lock_guard lock(eventMu_);
  const term::DefaultColors colors = ColorsOf(req);
  const bool none = caller.ClientID.IsZero();
  // Both branches check the colors before anything is stored. A non-owner's are validated now, so
  // the error goes to the client that sent them and not to a later owner change.
  if (none || owner_.IsZero() || caller.ClientID == owner_) {
    if (base::Error err = term_->SetDefaultColors(colors)) {
      return base::Unexpected(base::Errorf("setting terminal theme: {}", err));
    }
    applied_.theme = colors;
  } else if (base::Error err = colors.Validate()) {
    return base::Unexpected(base::Errorf("setting terminal theme: {}", err));
  }
  if (none) return SetThemeResp{};
  ownedState p;
  p.theme = colors;
  p.hasTheme = true;
  proposals_[caller.ClientID].merge(p);
  return SetThemeResp{};
}

base::Result<SizeResp> Block::sizeAPI(const base::Context& ctx, SizeReq) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  SizeResp resp;
  {
    std::lock_guard lock(eventMu_);
    resp.Columns = applied_.size.Cols;
    resp.Rows = applied_.size.Rows;
    resp.CellWidthPx = applied_.size.CellWidth;
    resp.CellHeightPx = applied_.size.CellHeight;
    resp.Owner = owner_;
    for (const auto& [id, p] : proposals_) {
      // A client that has only set a theme has no size to list.
      if (p.size.Cols == 0) continue;
      resp.Desired.push_back(StoredSize{id, p.size.Cols, p.size.Rows, p.sizeUpdatedAt});
    }
  }
  std::stable_sort(resp.Desired.begin(), resp.Desired.end(), [](const StoredSize& a, const StoredSize& b) {
    // Newest first; equal times fall back to the ID's text, so the result does not depend on the
    // order of proposals_.
    if (a.UpdatedAt != b.UpdatedAt) return b.UpdatedAt < a.UpdatedAt;
    return a.ClientId.String() < b.ClientId.String();
  });
  return resp;
}

void Block::handleOwnerChanged(const sdk::block::event::OwnerChanged& ev) {
  std::lock_guard lock(eventMu_);
  // Until blockID_ is set no ownership event is accepted, and a repeat of the current owner
  // changes nothing.
  if (blockID_.IsZero() || ev.BlockID != blockID_ || ev.Owner == owner_) return;
  const ClientID previous = owner_;
  owner_ = ev.Owner;
  logger()->Info("terminal ownership changed", base::Field("reason", ev.Reason.String()),
               base::Field("previous_owner", previous.String()), base::Field("owner", owner_.String()));

  // Starting from the applied state keeps whatever the new owner never asked for; with no new
  // owner, size and theme both stay.
  ownedState target = applied_;
  if (!owner_.IsZero()) {
    if (auto it = proposals_.find(owner_); it != proposals_.end()) {
      target.merge(it->second);
      if (it->second.size.Cols != 0 && it->second.size.CellWidth == 0) target.size = withAppliedCells(target.size);
    }
  }
  std::vector<mux::Mutation> mutations;
  bool resize = false, theme = false;
  if (!(target.size == applied_.size)) {
    // No request is being answered here, so the event carries the new owner's ID and an empty
    // principal.
    mutations.push_back(mux::ResizeMutation(target.size, owner_,
                                            sizeChangedCallback(target.size, action::Caller{owner_, {}})));
    resize = true;
  }
  if (!SameTheme(target.theme, applied_.theme)) {
    auto m = mux::DefaultColorsMutation(target.theme);
    if (!m) {
      // A theme that cannot be turned into a mutation is only logged; the resize still goes ahead.
      logger()->Error("applying the new owner's theme failed", base::Field("owner", owner_.String()),
                    base::Field("error", m.error()));
    } else {
      mutations.push_back(std::move(*m));
      theme = true;
    }
  }
  bool resized = false;
  if (!mutations.empty()) {
    if (base::Error err = term_->Schedule(std::move(mutations))) {
      logger()->Error("applying the new owner's settings failed", base::Field("owner", owner_.String()),
                    base::Field("error", err));
    } else {
      // Recorded only once Schedule has accepted the mutations, so applied_ does not run ahead of
      // the terminal.
      if (resize) applied_.size = target.size, resized = true, sized_ = true;
      if (theme) applied_.theme = target.theme;
    }
  }
  // A resize mutation carries the owner with it. Without one (same size, no stored size, or a
  // failed Schedule) the terminal has to be told separately.
  if (!resized) term_->SetPendingResizeOwner(owner_);
}

// Takes no lock itself; Snapshot calls it with eventMu_ held.
std::optional<ResizeReq> Block::appliedSizeToSave() {
  // The size the terminal started at is in its creation options already.
  const term::Size& s = applied_.size;
  if (!sized_ || s.Cols == 0 || s.Rows == 0) return std::nullopt;
  return ResizeReq{.Columns = s.Cols, .Rows = s.Rows, .CellWidthPx = s.CellWidth, .CellHeightPx = s.CellHeight};
}

// Only stores the wishes: they reach the terminal when the client becomes the owner. Missing cell
// pixels are kept as 0 and filled from the applied size at that point.
void Block::proposeForCreator(const ClientID& client, std::optional<ResizeReq> size,
                              std::optional<ThemeColors> theme) {
  std::lock_guard lock(eventMu_);
  ownedState p;
  if (size && size->Columns != 0) {
    p.size.Cols = uint16_t(size->Columns);
    p.size.Rows = uint16_t(size->Rows);
    p.size.CellWidth = size->CellWidthPx.value_or(0);
    p.size.CellHeight = size->CellHeightPx.value_or(0);
    p.sizeUpdatedAt = base::Now();
  }
  if (theme) {
    p.theme = ColorsOf(*theme);
    p.hasTheme = true;
  }
  // The check comes first because proposals_[client] would insert an empty entry.
  if (p.size.Cols != 0 || p.hasTheme) proposals_[client].merge(p);
}

bool Block::hasProposalForTest(const ClientID& client) {
  std::lock_guard lock(eventMu_);
  return proposals_.contains(client);
}

}  // namespace blocks::terminal
