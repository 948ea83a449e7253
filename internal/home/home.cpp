/*
 * Connects to servers through the lifecycle package and picks which server is home.
 * LifecycleConfig turns the package's settings into a lifecycle Config, and the connecting
 * functions differ in the server text and the autostart flag they pass to it. Connect resolves the
 * home record first and then branches on whether its endpoint is empty. Choose calls Set only
 * after the server has answered a status request, so a failure before that point writes nothing.
 */
#include "internal/home/home.h"

#include "base/text/format.h"
#include "sdk/apiclient/api.h"
#include "internal/server/lifecycle/connect.h"

namespace internal::home {

std::string LookupError::message() const {
  return fmt::format("looking up the host {}: {}", base::Quote(Label), Err.message());
}
std::string UnknownHostError::message() const { return fmt::format("no host named {}", base::Quote(Label)); }
HostUnreachableError::HostUnreachableError(std::string label, std::vector<Attempt> attempts)
    : Label(std::move(label)), Attempts(std::move(attempts)) {
  // Only failed attempts become causes, so that a search through the error chain meets no empty
  // error. With three attempts of which the last succeeded, Attempts holds three and errs_ two.
  for (const Attempt& a : Attempts) {
    if (a.Err) errs_.push_back(a.Err);
  }
}
std::string UnreachableError::message() const {
  return fmt::format("home {} is unreachable: {}", Record.Name(), Err.message());
}
bool LabelShaped(std::string_view text) { return !text.empty() && text.find_first_of(":/\\") == std::string_view::npos; }

namespace {

namespace lc = ::internal::server::lifecycle;

// autostart is a parameter of its own because a home elsewhere must get false even when
// cfg.Autostart is true.
lc::Config LifecycleConfig(const ConnectConfig& cfg, std::string server, bool autostart) {
  lc::Config c;
  c.Server = std::move(server);
  c.Autostart = autostart;
  c.CommandFactory = cfg.CommandFactory;
  c.ControlOptions = cfg.ControlOptions;
  c.Environment = cfg.Environment;
  return c;
}

}  // namespace

base::Result<lc::Connection> connectEndpointText(const base::Context& ctx, const ConnectConfig& cfg,
                                                 std::string_view text) {
  if (!text.empty()) {
    // Parsed only to give a bad value its own error type; the text itself goes on to the
    // lifecycle. Empty text skips this check, since it is a valid request for the default choice.
    if (auto ep = lc::ParseEndpoint(text); !ep) return base::Unexpected(base::MakeError<EndpointError>(ep.error()));
  }
  return lc::Connect(ctx, LifecycleConfig(cfg, std::string(text), cfg.Autostart));
}

base::Result<server::lifecycle::Connection> Connect(const base::Context& ctx, const ConnectConfig& cfg,
                                                    Record* record) {
  Record local;
  // A caller that does not want the record may pass null; the rest of the function can then write
  // through the pointer without testing it.
  if (record == nullptr) record = &local;
  *record = Record{};
  // The record was cleared just above, so when Resolve fails the caller sees an empty record and
  // not values from an earlier call.
  JOV_ASSIGN_OR_RETURN(*record, Resolve(cfg.Environment));
  if (record->IsThisMachine()) return connectThisMachine(ctx, cfg, *record);
  // A home elsewhere is never started from here: that would start a server
  // on another machine as a side effect of a hosts command.
  auto conn = lc::Connect(ctx, LifecycleConfig(cfg, record->Endpoint, false));
  if (!conn) return base::Unexpected(base::MakeError<UnreachableError>(*record, record->Endpoint, conn.error()));
  return conn;
}

base::Result<server::lifecycle::Connection> connectThisMachine(const base::Context& ctx, const ConnectConfig& cfg,
                                                               const Record& record) {
  // Always the account's own default server: JOV_SERVER chooses where one
  // command goes, not which server is home.
  JOV_ASSIGN_OR_RETURN(lc::Endpoint ep, lc::defaultEndpoint("", cfg.Environment));
  // The record's own Endpoint is empty for this machine, so the resolved address is kept here for
  // both the connection and the error.
  const std::string text = ep.String();
  auto conn = lc::Connect(ctx, LifecycleConfig(cfg, text, cfg.Autostart));
  if (!conn) return base::Unexpected(base::MakeError<UnreachableError>(record, text, conn.error()));
  return conn;
}

base::Result<Record> Choose(const base::Context& ctx, const ConnectConfig& cfg, std::string_view endpoint,
                            std::string_view label) {
  auto notChanged = [](base::Error err) { return base::Unexpected(base::Errorf("home was not changed: {}", err)); };
  // Tested before anything is contacted: JOV_HOME takes precedence over home.json, so a new file
  // would have no effect while it is set.
  if (homeEnv(cfg.Environment)) return notChanged(ErrSetByEnv);
  auto ep = lc::ParseEndpoint(endpoint);
  if (!ep) return notChanged(ep.error());
  auto path = Path(cfg.Environment);
  if (!path) return notChanged(path.error());

  // The endpoint is kept as typed: the person's own words are what they
  // see again, and what a later version may read differently.
  Record record{std::string(endpoint), "", label.empty() ? DefaultLabel(*ep) : std::string(label), Source::kFile,
                *path};
  auto conn = lc::Connect(ctx, LifecycleConfig(cfg, record.Endpoint, false));
  if (!conn) return notChanged(base::MakeError<UnreachableError>(record, record.Endpoint, conn.error()));
  // The connection is closed before the result is examined, so success and failure both release
  // it.
  auto status = sdk::apiclient::ServerStatus(ctx, conn->Control->Api());
  (void)conn->Close();
  if (!status) {
    return base::Unexpected(
        base::Errorf("home was not changed: asking {} for its status: {}", record.Name(), status.error()));
  }
  // Must come before Set, which writes the host ID into home.json along with the endpoint and
  // label.
  record.HostID = status->HostID;
  if (base::Error err = Set(record, cfg.Environment)) return notChanged(err);
  return record;
}

}  // namespace internal::home
