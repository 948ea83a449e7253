/*
 * Serves the pairing control calls by passing each one to the shared Controls object and then
 * reading the status afresh, so a successful answer shows the state after the change. Device IDs
 * are parsed before the controller is touched, and failures come back as coded errors:
 * "bad_request" for an unusable ID, "not_found" for a device that is not there, "timeout" for an
 * opening that ran out of time and "conflict" for the rest. The class itself holds no pairing
 * state.
 */
#include "internal/pairing/host/controlapi.h"

#include <unistd.h>

#include <climits>

#include "internal/netapi/netapi.h"
#include "internal/termtext/termtext.h"

namespace internal::pairing::host {

namespace at = sdk::apitypes;

namespace {

constinit const base::Sentinel errNotWaitingText{"no device with that ID is waiting to pair"};
constinit const base::Sentinel errNotPairedText{"no paired device has that ID"};
constinit const base::Sentinel errDeviceIDRequired{"device_id is required"};
constinit const base::Sentinel errNotDeviceID{
    "device_id is not a device ID. A device ID is \"nodekey:\" followed by 64 hex digits, as the pairing status "
    "shows it"};

base::Error coded(std::string_view code, base::Error err) {
  return netapi::NewCodeError(at::ErrorCode(std::string(code)), std::move(err));
}

base::Result<std::string> systemHostname() {
  // The buffer is zeroed and gethostname is told of one byte less, so the last byte stays zero and
  // the text ends even if a long name is cut without a terminator.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Unexpected(base::New("reading the host name"));
  return std::string(buf);
}

}  // namespace

const base::Error& errNotWaiting() {
  // Built on the first call and shared from then on, so callers can compare a returned error with
  // this one.
  static const base::Error e = coded("not_found", errNotWaitingText);
  return e;
}

const base::Error& errNotPaired() {
  static const base::Error e = coded("not_found", errNotPairedText);
  return e;
}

base::Result<key::NodePublic> parseDeviceID(std::string_view text) {
  // Empty input gets its own message, as a missing ID is a different mistake from a malformed one.
  if (text.empty()) return base::Unexpected(coded("bad_request", errDeviceIDRequired));
  auto k = key::ParseNodePublic(text);
  if (!k) return base::Unexpected(coded("bad_request", errNotDeviceID));
  return *k;
}

ControlAPI::ControlAPI(std::shared_ptr<Controls> c, std::function<base::Result<std::string>()> hostname)
    : c_(std::move(c)), hostname_(hostname ? std::move(hostname) : systemHostname) {}

std::string ControlAPI::serverName(std::string_view name) const {
  std::string n(name);
  if (n.empty()) {
    // "desk.example.com" gives "desk"; without a dot, find returns npos and substr keeps the whole
    // name. If the lookup fails, the name stays empty and no error is raised. A name passed in by
    // the caller is not cut at its dots.
    if (auto h = hostname_()) n = h->substr(0, h->find('.'));
  }
  return termtext::Clean(n, kMaxDeviceNameBytes);
}

at::ServerPairingStatus ControlAPI::PairingStatus() {
  at::ServerPairingStatus out;
  host::Status st = c_->Status();
  // Any state other than on or off is reported as starting.
  out.State = st.State == State::kOn    ? at::PairingStateOn
              : st.State == State::kOff ? at::PairingStateOff
                                        : at::PairingStateStarting;
  if (st.Err) out.Error = st.Err.message();
  if (auto w = c_->Window()) out.OpenUntil = w->Expires.UTC();
  if (auto req = c_->Waiting()) {
    out.Request = at::ServerPairingRequest{.DeviceID = req->DeviceKey.String(),
                                           .Name = req->Name,
                                           .Code = req->Code,
                                           .RequestedAt = req->AskedAt.UTC()};
  }
  auto devices = c_->Devices();
  if (!devices) {
    // An unreadable list does not fail the status: the devices stay empty, and the error is shown
    // unless the controller's own error already fills the field.
    if (out.Error.empty()) out.Error = devices.error().message();
  } else {
    for (const pairing::Device& d : *devices) {
      out.Devices.push_back(at::ServerPairingDevice{.ID = d.Key.String(),
                                                    .Name = d.Name,
                                                    .PairedAt = d.PairedAt.IsZero() ? base::Time() : d.PairedAt.UTC(),
                                                    .Connected = c_->Connected(d.Key)});
    }
  }
  return out;
}

base::Result<at::ServerPairingOpenOutput> ControlAPI::PairingOpen(const base::Context& ctx, std::string_view name) {
  // The limit runs on the controller's clock, so a test can reach it without waiting.
  auto [octx, stop] = base::WithTimeout(ctx, kOpenLimit, c_->clock());
  auto win = c_->OpenWindow(octx, serverName(name), kWindowDuration);
  // Taken before stop() ends octx, so it reflects how the opening finished. If the caller's own
  // deadline passed first, octx ends with the same error, but ctx is done too, and the failure
  // counts as "conflict" rather than "timeout".
  bool timedOut = base::Is(octx.Err(), base::ErrDeadlineExceeded) && !ctx.IsDone();
  stop();
  if (!win) return base::Unexpected(coded(timedOut ? "timeout" : "conflict", win.error()));
  at::ServerPairingOpenOutput out;
  // Read after the opening, so it includes the new window's end; the link is returned here and is
  // not part of the status.
  out.Pairing = PairingStatus();
  out.Link = win->Link.String();
  return out;
}

base::Result<at::ServerPairingStatus> ControlAPI::PairingClose(const base::Context&) {
  c_->CloseWindow();
  return PairingStatus();
}

base::Result<at::ServerPairingStatus> ControlAPI::PairingConfirm(const base::Context&, std::string_view deviceID) {
  JOV_ASSIGN_OR_RETURN(key::NodePublic k, parseDeviceID(deviceID));
  auto d = c_->Allow(k);
  if (!d) {
    // Only a device that is not waiting becomes "not_found"; another failure, such as a list that
    // could not be saved, keeps its message under "conflict".
    if (base::Is(d.error(), pairing::ErrNotWaiting)) return base::Unexpected(errNotWaiting());
    return base::Unexpected(coded("conflict", d.error()));
  }
  return PairingStatus();
}

base::Result<at::ServerPairingStatus> ControlAPI::PairingReject(const base::Context&, std::string_view deviceID) {
  JOV_ASSIGN_OR_RETURN(key::NodePublic k, parseDeviceID(deviceID));
  if (base::Error err = c_->Refuse(k)) {
    if (base::Is(err, pairing::ErrNotWaiting)) return base::Unexpected(errNotWaiting());
    return base::Unexpected(coded("conflict", err));
  }
  return PairingStatus();
}

base::Result<at::ServerPairingStatus> ControlAPI::PairingRemove(const base::Context&, std::string_view deviceID) {
  JOV_ASSIGN_OR_RETURN(key::NodePublic k, parseDeviceID(deviceID));
  // Three outcomes: an error is a "conflict", false means that no such device was paired, and true
  // leads to the new status.
  auto removed = c_->Remove(k);
  if (!removed) return base::Unexpected(coded("conflict", removed.error()));
  if (!*removed) return base::Unexpected(errNotPaired());
  return PairingStatus();
}

}  // namespace internal::pairing::host
