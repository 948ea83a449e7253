// Loggers whose records go to a handler of the caller's instead of a sink of
// finished lines: for output that has its own layout (a script's jov.log
// lines on a command's standard error).
//
//   class lines final : public base::LogHandler { ... };
//   base::Logger log = base::HandlerLogger(std::make_shared<lines>());
//   log.Info("hello");          // lines::Handle({kInfo, "hello", ""})
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace base {

// One record as a handler receives it.
struct LogRecord {
  Level level = Level::kInfo;
  std::string message;
  // The record's fields, those the logger carries first, as the members of
  // a JSON object without its braces; empty when there are none.
  std::string fields;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // Records below what this accepts are never made.
  virtual bool Enabled(Level level) const = 0;
  // Called from any thread; a failure is the handler's to report, since
  // logging itself never fails.
  virtual Error Handle(const LogRecord& record) = 0;
};

// A logger that hands every record handler accepts to it. Loggers made from
// it with With carry their fields into LogRecord::fields.
Logger HandlerLogger(std::shared_ptr<LogHandler> handler);

}  // namespace base
