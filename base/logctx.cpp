/*
 * Stores a Logger in a context under one file-local key; adding fields reads that logger, extends
 * it and stores the result in a child.
 */
#include "base/logctx.h"

#include <utility>

namespace base {
namespace {
constexpr ContextKey<Logger> kContextLoggerKey{"logger"};
}  // namespace

Context WithLogger(const Context& ctx, Logger logger) { return WithValue(ctx, kContextLoggerKey, std::move(logger)); }

Logger LoggerFrom(const Context& ctx) {
  if (const Logger* l = ctx.Value(kContextLoggerKey)) return *l;
  return Logger();
}

Context WithLogFields(const Context& ctx, std::initializer_list<Field> fields) {
  // With no logger carried, the fields are added to a discarding one, so the records stay dropped.
  return WithLogger(ctx, LoggerFrom(ctx).With(fields));
}

}  // namespace base
