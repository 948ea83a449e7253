/*
 * Fills in a Config's defaults, decides which server address counts, and carries the start
 * deadline through contexts and the environment. An explicit Server wins over the one from the
 * environment, and the default for the runtime directory comes last. The methods that choose work
 * on copies and report whether the environment decided, which callers use to mark later errors.
 */
#include "internal/server/lifecycle/config.h"

#include <charconv>

#include "base/text/strings.h"

namespace internal::server::lifecycle {

std::optional<std::string> Request::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

// Zero means unset, so a zero timeout cannot be asked for. Resolving a resolved copy changes
// nothing, which lets callers repeat it.
Config Config::resolved() const {
  Config c = *this;
  if (c.StartupTimeout.count() == 0) c.StartupTimeout = kDefaultStartupTimeout;
  if (c.ShutdownTimeout.count() == 0) c.ShutdownTimeout = kDefaultShutdownTimeout;
  if (c.IdleGrace.count() == 0) c.IdleGrace = kDefaultIdleGrace;
  if (c.SocketMode == 0) c.SocketMode = kDefaultSocketMode;
  return c;
}

base::Result<Endpoint> Config::serverEndpoint() const {
  if (!Server.empty()) return ParseEndpoint(Server);
  return defaultEndpoint(RuntimeDir, Environment);
}

std::pair<Config, bool> Config::withServerEnv() const {
  Config c = *this;
  if (!c.Server.empty()) return {std::move(c), false};
  auto env = serverEnvEndpoint(Environment);
  if (!env) return {std::move(c), false};
  c.Server = env->first;
  return {std::move(c), true};
}

std::pair<Config, bool> Config::withLocalServerEnv() const {
  Config c = *this;
  if (!c.Server.empty()) return {std::move(c), false};
  auto env = serverEnvEndpoint(Environment);
  // A remote address from the environment is passed over, not refused: Server stays empty and
  // serverEndpoint falls back to the default.
  if (!env || !env->second.IsLocal()) return {std::move(c), false};
  c.Server = env->first;
  return {std::move(c), true};
}

base::Result<std::pair<bool, Endpoint>> Config::chooseServer() const {
  auto [c, used] = withServerEnv();
  JOV_ASSIGN_OR_RETURN(Endpoint ep, c.serverEndpoint());
  return std::pair{used, std::move(ep)};
}

void addServerEnvPrefix(base::Error* err, bool used) {
  if (used && *err) *err = WrapServerEnvError(*err);
}

namespace {
inline constexpr base::ContextKey<base::Time> kStartupDeadlineKey{"lifecycle.startup-deadline"};
}  // namespace

base::Context withStartupDeadline(const base::Context& ctx, base::Time deadline) {
  return base::WithValue(ctx, kStartupDeadlineKey, deadline);
}

std::pair<base::Time, bool> StartupDeadline(const base::Context& ctx) {
  if (const base::Time* t = ctx.Value(kStartupDeadlineKey)) return {*t, true};
  return {base::Time(), false};
}

std::string startupDeadlineToEnv(base::Time t) { return std::to_string(t.UnixMilli()); }

base::Time startupDeadlineFromEnv(base::Time now, std::string_view text) {
  const base::Time fallback = now.Add(std::chrono::seconds(10));
  int64_t ms = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, ms);
  // The whole text must be a number, so "123x" gets the fallback too.
  if (text.empty() || ec != std::errc() || p != end) return fallback;
  const base::Time t = base::UnixMilli(ms);
  // Accepts times after now and at most 10 minutes ahead. Started at 12:00:00 with a deadline of
  // 12:00:15, the result is 12:00:13.
  if (!(t > now) || t > now.Add(std::chrono::minutes(10))) return fallback;
  return t.Add(-std::chrono::seconds(2));
}

}  // namespace internal::server::lifecycle
