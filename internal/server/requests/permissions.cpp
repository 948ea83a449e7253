// server.apple.grant_file_access and server.apple.privacy_status over the
// platform's backends.
#include "internal/server/requests/permissions.h"

#include <array>
#include <string_view>
#include <utility>

#include "internal/sandboxext/sandboxext.h"
#include "internal/server/help/schema_tables.h"
#include "internal/server/core/server.h"
#include "sdk/apitypes/privacy.h"

namespace internal::server {
namespace {

// The privacy services the server knows, in the order it reports them: the
// API's name, then the platform's identifier.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPrivacyServices{{
    {"full_disk_access", "kTCCServiceSystemPolicyAllFiles"},
    {"screen_recording", "kTCCServiceScreenCapture"},
    {"microphone", "kTCCServiceMicrophone"},
    {"camera", "kTCCServiceCamera"},
}};

const sdk::block::api::SchemaOptions& permissionSchemaOptions() {
  static const auto o = [] {
    auto opts = withStringEnums(schemaOptions());
    auto text = ::internal::jsonschema::TypeSchema("string");
    opts.Set<apitypes::FileAccess>(text).Set<apitypes::PrivacyStatus>(text).Set<apitypes::PrivacyService>(text);
    return opts;
  }();
  return o;
}

// A decision the platform reported in a word this build doesn't know
// counts as unknown.
apitypes::PrivacyStatus privacyWord(const apitypes::PrivacyStatus& s) {
  for (const auto& known :
       {apitypes::PrivacyStatusGranted, apitypes::PrivacyStatusDenied, apitypes::PrivacyStatusNotDetermined}) {
    if (s == known) return s;
  }
  return apitypes::PrivacyStatusUnknown;
}

}  // namespace

fileAccessBackend defaultFileAccessBackend() {
  return fileAccessBackend{.canRead = ::internal::sandboxext::CanRead, .consume = ::internal::sandboxext::Consume};
}

privacyBackend defaultPrivacyBackend() { return privacyBackend{}; }

apitypes::FileAccessResult Server::grantFileAccess(const std::string& path, const std::string& token) const {
  apitypes::FileAccessResult out;
  out.Path = path;
  out.Access = apitypes::FileAccessDenied;
  if (path.empty() || path.front() != '/') {
    out.Message = "the path is not absolute";
    return out;
  }
  base::Error err = fileAccess_.canRead(path);
  if (!err) {
    out.Access = apitypes::FileAccessReadable;
    return out;
  }
  if (token.empty()) {
    out.Message = base::Errorf("{}, and the request has no token", err).message();
    return out;
  }
  if (base::Error consumed = fileAccess_.consume(token)) {
    log_.Warn("could not redeem a file access token", {"path", path}, base::Err(consumed));
    out.Message = consumed.message();
    return out;
  }
  if (base::Error again = fileAccess_.canRead(path)) {
    out.Message = base::Errorf("{}, even after redeeming the token", again).message();
    return out;
  }
  out.Access = apitypes::FileAccessGranted;
  return out;
}

void Server::registerFileAccess(fileAccessBackend backend) {
  fileAccess_ = std::move(backend);
  router_.Handle(
      "server.apple.grant_file_access",
      netapi::LocalHandler(
          netapi::TypedHandler<apitypes::ServerAppleGrantFileAccessInput, apitypes::ServerAppleGrantFileAccessOutput>(
              "server.apple.grant_file_access",
              "Let the server, and every program it runs, read files a Mac app was given.",
              [this](const base::Context&, const netapi::Request&, apitypes::ServerAppleGrantFileAccessInput& in)
                  -> base::Result<apitypes::ServerAppleGrantFileAccessOutput> {
                if (in.Files.size() > static_cast<size_t>(kMaxFileAccessFiles)) {
                  return base::Unexpected(netapi::NewInvalidRequestError(
                      base::Errorf("server.apple.grant_file_access names {} files, more than the {} it accepts",
                                   in.Files.size(), kMaxFileAccessFiles)));
                }
                apitypes::ServerAppleGrantFileAccessOutput out;
                out.Files.reserve(in.Files.size());
                for (const auto& f : in.Files) out.Files.push_back(grantFileAccess(f.Path, f.Token));
                return out;
              },
              &permissionSchemaOptions)));
}

void Server::registerPrivacyStatus(privacyBackend backend) {
  privacy_ = std::move(backend);
  router_.Handle(
      "server.apple.privacy_status",
      netapi::LocalHandler(
          netapi::TypedHandler<apitypes::ServerApplePrivacyStatusInput, apitypes::ServerApplePrivacyStatusOutput>(
              "server.apple.privacy_status", "Report the macOS privacy permissions the server and its programs have.",
              [this](const base::Context& ctx, const netapi::Request&, apitypes::ServerApplePrivacyStatusInput&)
                  -> base::Result<apitypes::ServerApplePrivacyStatusOutput> {
                apitypes::ServerApplePrivacyStatusOutput out;
                if (!privacy_.supported) return out;
                std::map<std::string, apitypes::PrivacyStatus> decisions;
                std::vector<std::string> ids;
                for (const auto& [name, id] : kPrivacyServices) ids.emplace_back(id);
                if (privacy_.preflight) {
                  auto got = privacy_.preflight(ctx, ids);
                  if (got) {
                    decisions = std::move(*got);
                  } else {
                    log_.Warn("could not read privacy decisions", base::Err(got.error()));
                  }
                }
                for (const auto& [name, id] : kPrivacyServices) {
                  auto it = decisions.find(std::string(id));
                  out.Services.push_back(apitypes::PrivacyServiceStatus{
                      apitypes::PrivacyService(std::string(name)),
                      it != decisions.end() ? privacyWord(it->second) : apitypes::PrivacyStatusUnknown});
                }
                if (privacy_.responsiblePath) {
                  if (auto p = privacy_.responsiblePath()) out.ResponsiblePath = std::move(*p);
                }
                return out;
              },
              &permissionSchemaOptions)));
}

}  // namespace internal::server
