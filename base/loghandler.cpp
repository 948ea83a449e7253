#include "base/loghandler.h"

#include <climits>
#include <utility>

namespace base {

Logger HandlerLogger(std::shared_ptr<LogHandler> handler) {
  LoggerOptions opts;
  opts.handler = std::move(handler);
  // The carried fields are kept as the members of a JSON line.
  opts.format = LogFormat::kJSON;
  // The handler decides; the logger lets every level through to it.
  opts.level = static_cast<Level>(INT_MIN);
  return Logger(std::move(opts));
}

}  // namespace base
