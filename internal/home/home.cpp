#include "internal/home/home.h"

#include "base/text/format.h"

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

base::Result<server::lifecycle::Connection> ConnectServer(const base::Context&, const HostsConfig&, std::string_view) {
  return base::Unexpected(base::New("not built yet"));
}
bool NamesHost(const base::Context&, const HostsConfig&, std::string_view) { return false; }
base::Result<server::lifecycle::Connection> Connect(const base::Context&, const ConnectConfig&, Record*) {
  return base::Unexpected(base::New("not built yet"));
}
base::Result<server::lifecycle::Connection> connectThisMachine(const base::Context&, const ConnectConfig&,
                                                               const Record&) {
  return base::Unexpected(base::New("not built yet"));
}

}  // namespace internal::home
