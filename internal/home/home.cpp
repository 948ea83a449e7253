#include "internal/home/home.h"

#include "base/text/format.h"
#include "internal/server/lifecycle/connect.h"

namespace internal::home {

std::string Record::Name() const {
  if (Endpoint.empty()) return "this machine";
  return Label.empty() ? Endpoint : Label;
}
std::string LookupError::message() const {
  return fmt::format("looking up the host {}: {}", base::Quote(Label), Err.message());
}
std::string UnknownHostError::message() const { return fmt::format("no host named {}", base::Quote(Label)); }
HostUnreachableError::HostUnreachableError(std::string label, std::vector<Attempt> attempts)
    : Label(std::move(label)), Attempts(std::move(attempts)) {
  for (const Attempt& a : Attempts) {
    if (a.Err) errs_.push_back(a.Err);
  }
}
std::string HostUnreachableError::message() const {
  std::string out = fmt::format("host {} could not be reached:", base::Quote(Label));
  for (const Attempt& a : Attempts) out += fmt::format("\n  {}: {}", a.Endpoint, a.Err ? a.Err.message() : "");
  return out;
}
std::string UnreachableError::message() const {
  return fmt::format("home {} is unreachable: {}", Record.Name(), Err.message());
}
bool LabelShaped(std::string_view text) { return !text.empty() && text.find_first_of(":/\\") == std::string_view::npos; }

namespace {

namespace lc = ::internal::server::lifecycle;

lc::Config LifecycleConfig(const ConnectConfig& cfg, std::string server, bool autostart) {
  lc::Config c;
  c.Server = std::move(server);
  c.Autostart = autostart;
  c.CommandFactory = cfg.CommandFactory;
  c.ControlOptions = cfg.ControlOptions;
  c.Environment = cfg.Environment;
  return c;
}

base::Result<lc::Connection> ConnectEndpointText(const base::Context& ctx, const ConnectConfig& cfg,
                                                 std::string_view text) {
  if (!text.empty()) {
    if (auto ep = lc::ParseEndpoint(text); !ep) return base::Unexpected(base::MakeError<EndpointError>(ep.error()));
  }
  return lc::Connect(ctx, LifecycleConfig(cfg, std::string(text), cfg.Autostart));
}

}  // namespace

// No host list exists in this build: every label is tried as an endpoint,
// and the full list, when asked for, is empty too.
base::Result<server::lifecycle::Connection> ConnectServer(const base::Context& ctx, const HostsConfig& cfg,
                                                          std::string_view server) {
  return ConnectEndpointText(ctx, cfg.Connect, server);
}

bool NamesHost(const base::Context&, const HostsConfig&, std::string_view) { return false; }

// No home record exists in this build: the home is this machine.
base::Result<server::lifecycle::Connection> Connect(const base::Context& ctx, const ConnectConfig& cfg,
                                                    Record* record) {
  Record home;
  home.Source = "default";
  if (record != nullptr) *record = home;
  return connectThisMachine(ctx, cfg, home);
}

base::Result<server::lifecycle::Connection> connectThisMachine(const base::Context& ctx, const ConnectConfig& cfg,
                                                               const Record& record) {
  JOV_ASSIGN_OR_RETURN(lc::Endpoint ep, lc::defaultEndpoint("", cfg.Environment));
  const std::string text = ep.String();
  auto conn = lc::Connect(ctx, LifecycleConfig(cfg, text, cfg.Autostart));
  if (!conn) return base::Unexpected(base::MakeError<UnreachableError>(record, text, conn.error()));
  return conn;
}

}  // namespace internal::home
