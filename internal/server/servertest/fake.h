// Fakes of what the registry takes from the server core and the sessions:
// the event sink, the idempotency wrapper and the window operations.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/server/registry/sessions.h"

namespace internal::server::servertest {

// Keeps every event the registry emits, in order.
class EventLog {
 public:
  EmitFunc Sink();
  std::vector<apitypes::Event> Events() const;
  // The envelope type of each event ("session_created", "session_event", ...).
  std::vector<std::string> Types() const;
  // Only the server's own events (session events left out).
  std::vector<std::string> ServerTypes() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<apitypes::Event> events_;
};

// Passes handlers through unchanged and notes which ones it was asked to wrap.
class IdempotencyRecorder {
 public:
  IdempotencyWrapper Wrapper();
  std::vector<std::string> Wrapped() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> wrapped_;
};

// Window operations over the sessions' own calls. An initial window's layout
// is {"block": {"flavor": "creator.flavor"}}; transfers record each step in
// order and fail where told.
class FakeWindowOps final : public SessionWindowOps {
 public:
  base::Error ValidateNewWindow(const apitypes::SessionInitialWindowInput& in) const override;
  base::Result<apitypes::SessionNewWindowOutput> NewWindow(
      session::Session& s, const base::Context& ctx, const apitypes::SessionInitialWindowInput& in) const override;

  int PaneCount(const session::Window& w) const override;
  base::Error CheckAdoptWindow(session::Session& dst, int paneCount, const WindowID& before) const override;
  base::Result<Released> ReleaseWindow(session::Session& src, const WindowID& id) const override;
  base::Result<uint64_t> AdoptWindow(session::Session& dst, const Transferred& w, bool focus, const WindowID& before,
                                     const ClientID& client) const override;
  base::Error ReturnWindow(session::Session& src, const Transferred& w) const override;
  void CloseTransferred(const Transferred& w) const override;

  // Step name ("check", "release", "adopt", "return") to the error it gives.
  std::map<std::string, base::Error> failures;
  // Runs before a step (after its name is recorded).
  std::function<void(const std::string&)> before;
  std::vector<std::string> Steps() const;

 private:
  void step(const std::string& name) const;
  mutable std::mutex mu_;
  mutable std::vector<std::string> steps_;
};

}  // namespace internal::server::servertest
