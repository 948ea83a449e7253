/*
 * Lets an account's own server take requests from a login server over a Unix socket, and decides
 * whether an account may log in. Accept stores its verdict on the connecting process in the
 * connection's context, and Identify needs that context for each request before it reads the
 * forwarded header and matches the account. Separate helpers choose the socket's default place and
 * ask PAM about an account.
 */
#include "internal/loginserver/loginserver.h"

#include <pwd.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/loginserver/forwarded/forwarded.h"
#include "internal/server/lifecycle/unixlisten.h"
#include "internal/unixsocket/unixsocket.h"

namespace internal::loginserver {
namespace {

namespace lifecycle = server::lifecycle;

constexpr mode_t kAccountSocketMode = 0600;

// An empty err means the peer had the trusted uid. Accept stores a value in either case, so
// finding none means the context did not come through Accept.
struct peer {
  base::Error err;
};
const base::ContextKey<peer> peerKey("loginserver.peer");

}  // namespace

base::Result<int> lookupUID(std::string_view name) {
  std::string n(name);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwnam_r returns its error code directly and does not report through errno. A return of 0
  // with found still null means there is no such user, which gets its own message below.
  int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Unexpected(base::Errorf("user: lookup username {}: {}", n, std::strerror(rc)));
  if (!found) return base::Unexpected(base::Errorf("user: unknown user {}", n));
  return int(pw.pw_uid);
}

accountListener::accountListener(int trustedUID, int uid, LookupFunc lookup, lifecycle::Endpoint endpoint)
    : endpoint_(std::move(endpoint)), trusted_uid_(trustedUID), uid_(uid), lookup_(std::move(lookup)) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // username_ stays empty for a negative uid or one without a passwd entry; checkAccount then
  // relies on the lookup alone. The name is copied because pw_name points into buf.
  if (uid_ >= 0 && ::getpwuid_r(uid_t(uid_), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    username_ = pw.pw_name;
  }
}

std::unique_ptr<accountListener> newAccountListener(int trustedUID, int uid, LookupFunc lookup,
                                                    lifecycle::Endpoint endpoint) {
  return std::make_unique<accountListener>(trustedUID, uid, std::move(lookup), std::move(endpoint));
}

base::Result<std::unique_ptr<lifecycle::NetListener>> accountListener::Listen(const base::Context& ctx,
                                                                              const base::Logger& logger) {
  JOV_ASSIGN_OR_RETURN(auto ln, lifecycle::ListenUnix(ctx, kAccountSocketMode, endpoint_));
  logger.Info(fmt::format("login-server socket {} accepts connections from uid {}", endpoint_.Address(), trusted_uid_));
  return ln;
}

// A wrong peer is not turned away here: the error travels in the context and Identify returns it
// for each request. With trusted uid 0, a peer with uid 1000 yields "peer uid 1000 is not the
// login server (uid 0)".
base::Context accountListener::Accept(const base::Context& conn_ctx, const base::Fd& conn) {
  peer p;
  auto creds = unixsocket::PeerCredentials(conn.get());
  if (!creds) {
    p.err = creds.error();
  } else if (creds->UID != trusted_uid_) {
    p.err = base::Errorf("peer uid {} is not the login server (uid {})", creds->UID, trusted_uid_);
  }
  return base::WithValue(conn_ctx, peerKey, std::move(p));
}

std::string accountListener::describeSelf() const {
  if (!username_.empty()) return fmt::format("account {} (uid {})", base::Quote(username_), uid_);
  return fmt::format("uid {}", uid_);
}

// Accounts are matched by uid, with an equal name as a shortcut that needs no lookup. If this
// server runs as alice with uid 1000, another name that resolves to 1000 is accepted too, while
// bob with uid 1001 is refused. A failed or absent lookup also refuses.
base::Error accountListener::checkAccount(const std::string& account) const {
  if (!username_.empty() && account == username_) return {};
  auto uid = lookup_ ? lookup_(account) : base::Result<int>(base::Unexpected(base::New("no account lookup")));
  if (!uid) {
    return base::Errorf("forwarded identity is for account {}, which could not be looked up: {}. This server runs "
                        "as {}. The login server and this server may be different versions of Jov, or the request "
                        "may have been misrouted",
                        base::Quote(account), uid.error(), describeSelf());
  }
  if (*uid == uid_) return {};
  return base::Errorf("forwarded identity is for account {} (uid {}), but this server runs as {}. The login server "
                      "and this server may be different versions of Jov, or the request may have been misrouted",
                      base::Quote(account), *uid, describeSelf());
}

base::Result<server::identity::Principal> accountListener::Identify(const lifecycle::Request& r) const {
  const peer* p = r.Context.Value(peerKey);
  if (!p) return base::Unexpected(base::New("login-server peer credentials were not recorded"));
  // The peer verdict comes before the header is read, so an identity sent by any other uid is
  // never decoded.
  if (p->err) return base::Unexpected(p->err);
  auto header = r.HeaderValue(forwarded::kHeader);
  if (!header || header->empty()) return base::Unexpected(base::New("no forwarded identity was presented"));
  auto decoded = forwarded::Decode(*header);
  if (!decoded) return base::Unexpected(base::Errorf("decoding login-server header: {}", decoded.error()));
  if (auto err = checkAccount(decoded->second)) return base::Unexpected(err);
  server::identity::Principal principal = std::move(decoded->first);
  // Added last, after the hops the header listed: a path of "tailscale" becomes "tailscale",
  // "login-server".
  principal.Path.push_back("login-server");
  return principal;
}

base::Result<std::unique_ptr<lifecycle::Listener>> OpenAccountListener(const lifecycle::Endpoint&) {
  return base::Unexpected(base::ErrUnsupported);
}

std::optional<lifecycle::Endpoint> DefaultAccountEndpoint(std::string_view runtimeRoot, std::string_view platform,
                                                          const lifecycle::Endpoint& primary) {
  if (platform != "linux" && platform != "freebsd") return std::nullopt;
  if (!primary.IsUnix() || runtimeRoot.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  fs::path root = fs::path(std::string(runtimeRoot)).lexically_normal();
  // Normalizing keeps a trailing slash, so "/run/app/" would not equal the parent path computed
  // below. parent_path drops the slash; the size test leaves a plain "/" alone.
  if (root.has_filename() == false && root.string().size() > 1) root = root.parent_path();
  fs::path dir = fs::path(primary.Address()).lexically_normal().parent_path();
  // The default exists only when the primary socket sits directly in the runtime root:
  // /run/app/main.sock gives /run/app/login-server.sock, while /run/app/sub/main.sock gives none.
  if (dir != root) return std::nullopt;
  auto ep = lifecycle::ParseListenEndpoint("login-server://" + (root / "login-server.sock").string());
  if (!ep) return std::nullopt;
  return *ep;
}

std::string UnavailableError::message() const {
  std::string out = fmt::format("account {} is not available for login", Account);
  if (!Reason.empty()) out += ": " + Reason;
  return out;
}

base::Error pamAccountChecker::Check(const base::Context&, const Account& account) const {
  // Only the last path component counts, so /sbin/nologin and /usr/sbin/nologin are both refused,
  // before PAM is started.
  std::string shell = std::filesystem::path(account.Shell).filename().string();
  if (shell == "false" || shell == "nologin") return base::MakeError<UnavailableError>(account.Name, "");
  std::string service = service_.empty() ? std::string(kDefaultPAMService) : service_;
  auto handle = start_ ? start_(service, account.Name)
                       : base::Result<std::unique_ptr<pam::Handle>>(base::Unexpected(base::ErrUnsupported));
  if (!handle) return base::Errorf("start PAM account check for {}: {}", account.Name, handle.error());
  base::Error acct = (*handle)->AccountManagement();
  // The handle is ended before the account result is examined, so every path past a successful
  // start ends it. If both calls fail, the error from End is the one returned.
  base::Error end = (*handle)->End();
  if (end) return base::Errorf("end PAM account check for {}: {}", account.Name, end);
  if (acct) {
    // A pam::Error is taken as PAM's answer that the account is unavailable, with its text as the
    // reason; any other error is reported as a failure of the check itself.
    if (auto* pe = base::As<pam::Error>(acct)) return base::MakeError<UnavailableError>(account.Name, pe->Text);
    return base::Errorf("check PAM account availability for {}: {}", account.Name, acct);
  }
  return {};
}

std::shared_ptr<const AccountChecker> PAMAccountChecker(std::string service) {
  return std::make_shared<pamAccountChecker>(std::move(service), pam::Start);
}

std::shared_ptr<const AccountChecker> DefaultAccountChecker() {
  // Built on the first call and shared by all later ones; C++ makes this initialization happen
  // once even with concurrent callers.
  static const std::shared_ptr<const AccountChecker> checker = PAMAccountChecker(std::string(kDefaultPAMService));
  return checker;
}

}  // namespace internal::loginserver
