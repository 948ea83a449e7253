// String enumerations of the API records.
//
// Each is a distinct text type with the values this build knows as
// constants. Writing writes the text unchanged. Reading comes in two kinds:
//
//   kept:  any string is kept as received (readers decide what an unknown
//          value means, as the member's description says); another kind of
//          JSON value is an error; null leaves the value as it was.
//   open:  reading never fails, so a newer peer's new value cannot break an
//          older reader: a listed value reads as itself, null and "" read as
//          "", and any other string, or a value that is not a string at all,
//          reads as the enumeration's fallback.
//
//   ClientKind k;
//   base::json::Unmarshal(R"("robot")", k);  // k == ClientKindOther
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base::json {
class Writer;
class Reader;
}  // namespace base::json

namespace sdk::apitypes {

namespace detail {
void WriteEnumJSON(base::json::Writer& w, const std::string& value);
// Kept enumerations: a string or null (which leaves value alone), else a type error naming type.
base::Error ReadKeptEnumJSON(base::json::Reader& r, std::string& value, std::string_view type);
// Open enumerations: fails only on malformed JSON.
base::Error ReadOpenEnumJSON(base::json::Reader& r, std::string& value, std::span<const std::string_view> known,
                             std::string_view fallback);
bool EnumListed(std::string_view value, std::span<const std::string_view> known);
}  // namespace detail

// StringEnum is the text type of one enumeration, described by Traits:
//   kName (the type's name in errors), kKnown (the listed values),
//   kOpen and, for open ones, kFallback.
template <class Traits>
class StringEnum {
 public:
  StringEnum() = default;
  explicit StringEnum(std::string value) : value_(std::move(value)) {}
  explicit StringEnum(std::string_view value) : value_(value) {}
  explicit StringEnum(const char* value) : value_(value) {}

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }
  // Whether the value is one of the listed values, byte for byte.
  bool Valid() const { return detail::EnumListed(value_, Traits::kKnown); }

  void write_json(base::json::Writer& w) const { detail::WriteEnumJSON(w, value_); }
  base::Error read_json(base::json::Reader& r) {
    if constexpr (Traits::kOpen) {
      return detail::ReadOpenEnumJSON(r, value_, Traits::kKnown, Traits::kFallback);
    } else {
      return detail::ReadKeptEnumJSON(r, value_, Traits::kName);
    }
  }

  friend bool operator==(const StringEnum&, const StringEnum&) = default;
  friend auto operator<=>(const StringEnum&, const StringEnum&) = default;
  friend bool operator==(const StringEnum& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string value_;
};

// One enumeration's traits and its type; the listed values follow the fallback.
#define JOV_ENUM_TRAITS(Type, open, fallback, ...)                                        \
  struct Type##Traits {                                                                   \
    static constexpr std::string_view kName = #Type;                                      \
    static constexpr std::array kKnown = std::to_array<std::string_view>({__VA_ARGS__}); \
    static constexpr bool kOpen = open;                                                   \
    static constexpr std::string_view kFallback = fallback;                               \
  };                                                                                      \
  using Type = StringEnum<Type##Traits>
#define JOV_OPEN_ENUM_TRAITS(Type, fallback, ...) JOV_ENUM_TRAITS(Type, true, fallback, __VA_ARGS__)

// ---------------------------------------------------------------- open enumerations

JOV_OPEN_ENUM_TRAITS(ClientKind, "other", "app", "cli", "agent", "other");
inline const ClientKind ClientKindApp{"app"};
inline const ClientKind ClientKindCLI{"cli"};
inline const ClientKind ClientKindAgent{"agent"};
inline const ClientKind ClientKindOther{"other"};

JOV_OPEN_ENUM_TRAITS(ClientPlatform, "other", "macos", "ios", "linux", "windows", "freebsd", "web", "other");
inline const ClientPlatform ClientPlatformMacOS{"macos"};
inline const ClientPlatform ClientPlatformIOS{"ios"};
inline const ClientPlatform ClientPlatformLinux{"linux"};
inline const ClientPlatform ClientPlatformWindows{"windows"};
inline const ClientPlatform ClientPlatformFreeBSD{"freebsd"};
inline const ClientPlatform ClientPlatformWeb{"web"};
inline const ClientPlatform ClientPlatformOther{"other"};

JOV_OPEN_ENUM_TRAITS(PerformOutcome, "failed", "performed", "refused", "failed", "timeout");
inline const PerformOutcome PerformOutcomePerformed{"performed"};
inline const PerformOutcome PerformOutcomeRefused{"refused"};
inline const PerformOutcome PerformOutcomeFailed{"failed"};
inline const PerformOutcome PerformOutcomeTimeout{"timeout"};

JOV_OPEN_ENUM_TRAITS(FileAccess, "denied", "readable", "granted", "denied");
inline const FileAccess FileAccessReadable{"readable"};
inline const FileAccess FileAccessGranted{"granted"};
inline const FileAccess FileAccessDenied{"denied"};

JOV_OPEN_ENUM_TRAITS(PrivacyStatus, "unknown", "granted", "denied", "not_determined", "unknown");
inline const PrivacyStatus PrivacyStatusGranted{"granted"};
inline const PrivacyStatus PrivacyStatusDenied{"denied"};
inline const PrivacyStatus PrivacyStatusNotDetermined{"not_determined"};
inline const PrivacyStatus PrivacyStatusUnknown{"unknown"};

// An owner change whose reason this build does not know reads as no reason,
// so passing the event on drops the member instead of repeating a guess.
JOV_OPEN_ENUM_TRAITS(BlockOwnerReason, "", "create", "take", "request", "disown", "lost", "disconnect", "restore");
inline const BlockOwnerReason BlockOwnerReasonCreate{"create"};
inline const BlockOwnerReason BlockOwnerReasonTake{"take"};
inline const BlockOwnerReason BlockOwnerReasonRequest{"request"};
inline const BlockOwnerReason BlockOwnerReasonDisown{"disown"};
inline const BlockOwnerReason BlockOwnerReasonLost{"lost"};
inline const BlockOwnerReason BlockOwnerReasonDisconnect{"disconnect"};
inline const BlockOwnerReason BlockOwnerReasonRestore{"restore"};

// ---------------------------------------------------------------- kept enumerations

#define JOV_KEPT_ENUM_TRAITS(Type, ...) JOV_ENUM_TRAITS(Type, false, "", __VA_ARGS__)

// What caused a perform request, as the requester gave it; empty means "api".
JOV_KEPT_ENUM_TRAITS(ActionOrigin, "key", "palette", "api", "cli");
inline const ActionOrigin ActionOriginKey{"key"};
inline const ActionOrigin ActionOriginPalette{"palette"};
inline const ActionOrigin ActionOriginAPI{"api"};
inline const ActionOrigin ActionOriginCLI{"cli"};

JOV_KEPT_ENUM_TRAITS(PromptEndReason, "answered", "timeout", "cancelled");
inline const PromptEndReason PromptEndReasonAnswered{"answered"};
inline const PromptEndReason PromptEndReasonTimeout{"timeout"};
inline const PromptEndReason PromptEndReasonCancelled{"cancelled"};

JOV_KEPT_ENUM_TRAITS(PromptKind, "input", "pick");
inline const PromptKind PromptKindInput{"input"};
inline const PromptKind PromptKindPick{"pick"};

JOV_KEPT_ENUM_TRAITS(ClientConnectionState, "connected", "lost");
inline const ClientConnectionState ClientConnectionConnected{"connected"};
inline const ClientConnectionState ClientConnectionLost{"lost"};

JOV_KEPT_ENUM_TRAITS(TailscaleState, "disabled", "starting", "needs_login", "needs_machine_approval", "running");
inline const TailscaleState TailscaleStateDisabled{"disabled"};
inline const TailscaleState TailscaleStateStarting{"starting"};
inline const TailscaleState TailscaleStateNeedsLogin{"needs_login"};
inline const TailscaleState TailscaleStateNeedsMachineApproval{"needs_machine_approval"};
inline const TailscaleState TailscaleStateRunning{"running"};

JOV_KEPT_ENUM_TRAITS(TailscaleHTTPSState, "pending", "available");
inline const TailscaleHTTPSState TailscaleHTTPSPending{"pending"};
inline const TailscaleHTTPSState TailscaleHTTPSAvailable{"available"};

JOV_KEPT_ENUM_TRAITS(PrincipalKind, "peer", "windows_peer", "tailscale", "paired_device", "anonymous");
inline const PrincipalKind PrincipalKindPeer{"peer"};
inline const PrincipalKind PrincipalKindWindowsPeer{"windows_peer"};
inline const PrincipalKind PrincipalKindTailscale{"tailscale"};
inline const PrincipalKind PrincipalKindPairedDevice{"paired_device"};
inline const PrincipalKind PrincipalKindAnonymous{"anonymous"};

JOV_KEPT_ENUM_TRAITS(PrincipalTransport, "unix", "named_pipe", "tcp", "tailscale", "pairing");
inline const PrincipalTransport PrincipalTransportUnix{"unix"};
inline const PrincipalTransport PrincipalTransportNamedPipe{"named_pipe"};
inline const PrincipalTransport PrincipalTransportTCP{"tcp"};
inline const PrincipalTransport PrincipalTransportTailscale{"tailscale"};
inline const PrincipalTransport PrincipalTransportPairing{"pairing"};

// A protected macOS resource; later servers may add services, so none is listed.
struct PrivacyServiceTraits {
  static constexpr std::string_view kName = "PrivacyService";
  static constexpr std::array<std::string_view, 0> kKnown{};
  static constexpr bool kOpen = false;
  static constexpr std::string_view kFallback = "";
};
using PrivacyService = StringEnum<PrivacyServiceTraits>;

JOV_KEPT_ENUM_TRAITS(DiagnosticSeverity, "warning", "error");
inline const DiagnosticSeverity DiagnosticSeverityWarning{"warning"};
inline const DiagnosticSeverity DiagnosticSeverityError{"error"};

JOV_KEPT_ENUM_TRAITS(ActionKind, "client", "lua", "block");
inline const ActionKind ActionKindClient{"client"};
inline const ActionKind ActionKindLua{"lua"};
inline const ActionKind ActionKindBlock{"block"};

JOV_KEPT_ENUM_TRAITS(PairingState, "off", "starting", "on");
inline const PairingState PairingStateOff{"off"};
inline const PairingState PairingStateStarting{"starting"};
inline const PairingState PairingStateOn{"on"};

JOV_KEPT_ENUM_TRAITS(LayerKind, "tiled", "floating");
inline const LayerKind LayerKindTiled{"tiled"};
inline const LayerKind LayerKindFloating{"floating"};

// A normal layer is written without its state, so the empty state reads as
// normal; Valid is true for "normal" and "minimized" only.
JOV_KEPT_ENUM_TRAITS(LayerState, "normal", "minimized");
inline const LayerState LayerStateNormal{"normal"};
inline const LayerState LayerStateMinimized{"minimized"};

JOV_KEPT_ENUM_TRAITS(SplitDirection, "horizontal", "vertical");
inline const SplitDirection SplitHorizontal{"horizontal"};
inline const SplitDirection SplitVertical{"vertical"};

// Which callers a listener lets in, as server.status shows it.
JOV_KEPT_ENUM_TRAITS(ServerListenerAdmission, "peer_credentials", "anonymous", "login_server", "tailscale_owner",
                     "tailscale_identified");
inline const ServerListenerAdmission ServerListenerAdmissionPeerCredentials{"peer_credentials"};
inline const ServerListenerAdmission ServerListenerAdmissionAnonymous{"anonymous"};
inline const ServerListenerAdmission ServerListenerAdmissionLoginServer{"login_server"};
inline const ServerListenerAdmission ServerListenerAdmissionTailscaleOwner{"tailscale_owner"};
inline const ServerListenerAdmission ServerListenerAdmissionTailscaleIdentified{"tailscale_identified"};

#undef JOV_KEPT_ENUM_TRAITS
#undef JOV_OPEN_ENUM_TRAITS
#undef JOV_ENUM_TRAITS

}  // namespace sdk::apitypes
