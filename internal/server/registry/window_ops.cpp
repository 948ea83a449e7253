// The registry's window operations on real sessions: initial windows go
// through session.new_window's own check and handler, so both methods accept
// and refuse the same layouts; transfers call the session's phases in the
// registry's order.
#include <memory>
#include <optional>

#include "internal/server/registry/sessions.h"
#include "internal/session/arrange.h"
#include "internal/session/errors.h"
#include "internal/sessionapi/sessionapi.h"

namespace internal::server {
namespace {

namespace sessionapi = ::internal::sessionapi;

// The initial window as session.new_window's arguments. The layout arrives
// as the caller wrote it; a layout that does not decode is the caller's
// mistake, like one that fails the check.
base::Result<sessionapi::NewWindowInput> newWindowInput(const apitypes::SessionInitialWindowInput& in) {
  sessionapi::NewWindowInput out;
  out.WindowLabel = in.WindowLabel;
  if (!in.Layout.empty()) {
    if (base::Error err = base::json::Unmarshal(in.Layout.text, out.Layout)) {
      return base::Unexpected(session::validationErrorf("layout: {}", err));
    }
  }
  return out;
}

std::shared_ptr<session::TransferredWindow> transferred(const SessionWindowOps::Transferred& w) {
  return std::static_pointer_cast<session::TransferredWindow>(w);
}

class sessionWindowOps final : public SessionWindowOps {
 public:
  base::Error ValidateNewWindow(const apitypes::SessionInitialWindowInput& in) const override {
    auto w = newWindowInput(in);
    if (!w) return w.error();
    return w->Validate();
  }

  base::Result<apitypes::SessionNewWindowOutput> NewWindow(session::Session& s, const base::Context& ctx,
                                                           const apitypes::SessionInitialWindowInput& in) const override {
    auto w = newWindowInput(in);
    if (!w) return base::Unexpected(w.error());
    return sessionapi::NewWindow(&s, ctx, std::move(*w));
  }

  int PaneCount(const session::Window& w) const override { return w.PaneCount(); }

  base::Error CheckAdoptWindow(session::Session& dst, int paneCount, const WindowID& before) const override {
    return dst.CheckAdoptWindow(paneCount, before);
  }

  base::Result<Released> ReleaseWindow(session::Session& src, const WindowID& id) const override {
    auto r = src.ReleaseWindow(id);
    if (!r) return base::Unexpected(r.error());
    return Released{std::move(r->window), r->revision};
  }

  base::Result<uint64_t> AdoptWindow(session::Session& dst, const Transferred& w, bool focus, const WindowID& before,
                                     const ClientID& client) const override {
    auto r = dst.AdoptWindow(transferred(w), focus, before, client);
    if (!r) return base::Unexpected(r.error());
    return r->revision;
  }

  base::Error ReturnWindow(session::Session& src, const Transferred& w) const override {
    return src.ReturnWindow(transferred(w));
  }

  void CloseTransferred(const Transferred& w) const override {
    if (auto tw = transferred(w)) tw->Close();
  }
};

}  // namespace

std::shared_ptr<const SessionWindowOps> NewSessionWindowOps() { return std::make_shared<sessionWindowOps>(); }

}  // namespace internal::server
