// Following the events of sessions through one control connection.
//
//   JOV_ASSIGN_OR_RETURN(auto es, apiclient::OpenEventStream(ctx, control, {.AllSessions = true}));
//   for (;;) { JOV_ASSIGN_OR_RETURN(auto ev, es->Next(ctx)); ... }
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "sdk/apiclient/control.h"
#include "sdk/apitypes/attach.h"
#include "sdk/apitypes/ids.h"

namespace sdk::apiclient {

struct EventScope {
  std::vector<apitypes::SessionID> Sessions;  // followed when AllSessions is false
  bool AllSessions = false;                   // every session, now and later
  bool ServerEvents = false;                  // subscribe with "all" instead of "session"
};

struct Event {
  base::json::Raw Raw;  // the event object as received
  uint64_t Seq = 0;
  std::string Type;
  apitypes::SessionID SessionID;  // zero when none was found
};

class EventStream {
 public:
  EventStream(std::shared_ptr<ControlClient> control, bool all) : control_(std::move(control)), all_(all) {}

  base::Result<Event> Next(const base::Context& ctx);
  base::Result<apitypes::SessionAttachOutput> Attach(const base::Context& ctx, apitypes::SessionID id);
  base::Error Detach(const base::Context& ctx, apitypes::SessionID id);
  void AddSession(apitypes::SessionID id);
  bool RemoveSession(apitypes::SessionID id);
  bool AllSessions() const { return all_; }
  // Sorted by their text form.
  std::vector<apitypes::SessionID> Sessions() const;

  // Attaches id unless it is followed already; a vanished session is no failure.
  base::Error follow(const base::Context& ctx, apitypes::SessionID id);

 private:
  bool has(apitypes::SessionID id) const;

  std::shared_ptr<ControlClient> control_;
  const bool all_;
  mutable std::mutex mu_;
  std::set<std::string> sessions_;  // text forms, so the set is sorted as Sessions() reports it
};

base::Result<std::unique_ptr<EventStream>> OpenEventStream(const base::Context& ctx,
                                                           std::shared_ptr<ControlClient> control,
                                                           const EventScope& scope);

}  // namespace sdk::apiclient
