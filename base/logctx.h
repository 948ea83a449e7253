// A logger carried by a context, so that code deep in a call sees the fields
// its callers added (a listen address, a peer) without being handed them.
//
//   ctx = base::WithLogger(ctx, logger);
//   ctx = base::WithLogFields(ctx, {"peer", peer.String()});
//   base::LoggerFrom(ctx).Debug("relay opened stream");
#pragma once

#include <initializer_list>

#include "base/log.h"
#include "base/sync/context.h"

namespace base {

// A child of ctx that carries logger.
Context WithLogger(const Context& ctx, Logger logger);
// The logger ctx carries; a logger that discards everything when none.
Logger LoggerFrom(const Context& ctx);
// A child of ctx whose logger (LoggerFrom(ctx)) carries these fields too.
Context WithLogFields(const Context& ctx, std::initializer_list<Field> fields);

}  // namespace base
