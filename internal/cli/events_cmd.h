// jov events: the server's events, one line per event for people or the
// event's JSON object for scripts, until interrupted or the server goes.
//
//   root->Add(newEventsCommand(app));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io/io.h"
#include "base/time.h"
#include "internal/cli/command/command.h"
#include "internal/cli/events.h"
#include "sdk/apitypes/events.h"

namespace internal::cli {

class App;

std::unique_ptr<command::Command> newEventsCommand(App& app);

// The three texts of an event's human line: type column, subject, detail.
struct eventLine {
  std::string type;
  std::string subject;
  std::string detail;
  friend bool operator==(const eventLine&, const eventLine&) = default;
};

eventLine describeEvent(const sdk::apitypes::Event& ev);
eventLine describeSessionEvent(const sdk::apitypes::SessionID& session,
                               const std::optional<sdk::apitypes::SessionEventPayload>& ev);

// Output through a buffer of 4096 bytes, flushed by the renderers after
// every event so that a pipeline sees each event as it arrives.
class eventsOutput {
 public:
  explicit eventsOutput(base::Writer& w) : w_(w) { buf_.reserve(kSize); }
  static constexpr size_t kSize = 4096;
  base::Error Write(std::string_view data);
  base::Error Flush();

 private:
  base::Writer& w_;
  std::string buf_;
};

// "HH:MM:SS  TYPE  SUBJECT  DETAIL" in the clock's local time, trailing
// blanks cut.
eventHandler newHumanEventRenderer(std::function<base::Time()> clock, eventsOutput& out);
// The raw event object compacted, one per line.
eventHandler newJSONEventRenderer(eventsOutput& out);

}  // namespace internal::cli
