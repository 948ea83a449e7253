/*
 * Exercises the account listener, the default account endpoint and the PAM account checker. The
 * listener tests take two steps in a fixed order: Accept on a connected socket gives a context
 * that holds the peer's credentials, and Identify reads that context together with the forwarded
 * identity header. Small helpers build the header, the request and a socket connected to this same
 * process, so the table cases run without a login server; one test forks real clients and runs
 * only as root. The PAM cases drive the checker through a scripted handle, then ask the system's
 * own PAM and user database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "internal/loginserver/forwarded/forwarded.h"
#include "internal/loginserver/loginserver.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::loginserver {
namespace {

namespace lifecycle = server::lifecycle;

// The tests vary only the account. The fixed display name "a@x" and the path come back in the
// principal that IdentifyCases expects.
std::string loginHeader(std::string account, std::string path = "tailscale") {
  forwarded::envelope e;
  e.Version = 1;
  e.Account = std::move(account);
  e.Principal.Kind = sdk::apitypes::PrincipalKind("tailscale");
  e.Principal.Transport = sdk::apitypes::PrincipalTransport("tailscale");
  e.Principal.Display = "a@x";
  e.Principal.UserID = "userid:5";
  e.Principal.Path = {std::move(path)};
  return *forwarded::Encode(e);
}

lifecycle::Request loginRequest(base::Context ctx, std::vector<std::pair<std::string, std::string>> header) {
  lifecycle::Request r;
  r.Context = std::move(ctx);
  r.Header = std::move(header);
  return r;
}

// Runs Accept on one end of a socket pair made by this process, so the recorded peer user ID is
// the process's own effective one. Both ends close on return; only the context carries the
// credentials on to Identify.
base::Context loginAccepted(accountListener& l) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  base::Fd a(sv[0]), b(sv[1]);
  return l.Accept({}, a);
}

// Stands in for the user database: "me" is whoever runs the test, "other" is 4242, and the rest
// fail. The refusal of "other" holds only while the test does not itself run as uid 4242.
base::Result<int> loginLookup(std::string_view name) {
  if (name == "other") return 4242;
  if (name == "me") return int(::geteuid());
  return base::Unexpected(base::New("user: unknown user"));
}

TEST(AccountListener, IdentifyCases) {
  // One user ID serves as both the trusted peer and the server's own, because a socket pair inside
  // this process can show no other peer.
  const int me = int(::geteuid());
  auto l = newAccountListener(me, me, loginLookup, {});
  base::Context ctx = loginAccepted(*l);
  // The server names itself by account when its uid has one, such as account "alice" (uid 1000),
  // and by "uid 1000" alone otherwise. The expected messages have to follow whichever form this
  // machine gives.
  std::string self = l->username().empty() ? fmt::format("uid {}", me)
                                           : fmt::format("account \"{}\" (uid {})", l->username(), me);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> header;
    std::string wantErr;
  };
  // The "padded" case also spells the header name in lower case: reaching the decoding error shows
  // that the name matched regardless of case. Its "==" must be refused, so the accepted encoding
  // is base64 without padding.
  const std::vector<Case> cases = {
      {"no header", {}, "no forwarded identity was presented"},
      {"empty header", {{"X-Jov-Forwarded-Identity", ""}}, "no forwarded identity was presented"},
      {"padded", {{"x-jov-forwarded-identity", loginHeader("me") + "=="}},
       "decoding login-server header: decoding forwarded identity base64: "},
      {"own account by lookup", {{"X-Jov-Forwarded-Identity", loginHeader("me")}}, ""},
      {"another account", {{"X-Jov-Forwarded-Identity", loginHeader("other")}},
       "forwarded identity is for account \"other\" (uid 4242), but this server runs as " + self +
           ". The login server and this server may be different versions of Jov, or the request may have been "
           "misrouted"},
      {"unknown account", {{"X-Jov-Forwarded-Identity", loginHeader("ghost")}},
       "forwarded identity is for account \"ghost\", which could not be looked up: user: unknown user. This server "
       "runs as " + self +
           ". The login server and this server may be different versions of Jov, or the request may have been "
           "misrouted"},
  };
  for (const auto& c : cases) {
    auto got = l->Identify(loginRequest(ctx, c.header));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      // Identify adds its own hop to the end of the forwarded path: {"tailscale"} becomes
      // {"tailscale", "login-server"}.
      EXPECT_EQ(got->Path, (std::vector<std::string>{"tailscale", "login-server"}));
      EXPECT_EQ(got->Display, "a@x");
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Only the start is compared, since the decoding error goes on with the decoder's own
      // detail.
      EXPECT_TRUE(got.error().message().starts_with(c.wantErr)) << c.name << ": " << got.error().message();
      EXPECT_EQ(base::As<server::identity::Denial>(got.error()), nullptr) << c.name;
    }
  }
  if (!l->username().empty()) {
    // The server's own account name must be accepted on its own merit: loginLookup knows just "me"
    // and "other", so a match that depended on the lookup would fail here.
    auto byName = l->Identify(loginRequest(ctx, {{"X-Jov-Forwarded-Identity", loginHeader(l->username())}}));
    EXPECT_TRUE(byName.has_value()) << byName.error().message();
  }
  // A context that did not come from Accept has no peer credentials, and the request is then
  // refused instead of being taken as trusted.
  EXPECT_EQ(l->Identify(loginRequest({}, {})).error().message(), "login-server peer credentials were not recorded");
  EXPECT_EQ(l->Admission().String(), "login_server");
  EXPECT_EQ(l->Transport().String(), "unix");
}

TEST(AccountListener, PeerOtherThanTheLoginServer) {
  const int me = int(::geteuid());
  // The header names the right account, so the refusal can come only from the peer check: the peer
  // is uid me, while me + 1000 is expected.
  auto l = newAccountListener(me + 1000, me, loginLookup, {});
  auto got = l->Identify(loginRequest(loginAccepted(*l), {{"X-Jov-Forwarded-Identity", loginHeader("me")}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), fmt::format("peer uid {} is not the login server (uid {})", me, me + 1000));
}

TEST(AccountListener, RealSocketWithANonzeroTrustedUID) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  char tmpl[] = "/tmp/jov-login-XXXXXX";
  // mkdtemp creates the directory with mode 0700. It is opened to 0755 because a client running as
  // uid 65534 could not otherwise reach the socket inside.
  std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  auto ep = lifecycle::ParseListenEndpoint("login-server://" + dir + "/login-server.sock");
  ASSERT_TRUE(ep.has_value()) << ep.error().message();
  constexpr int kTrusted = 65534;
  // The trusted uid (65534) and the server's own uid (0) differ here, so the test can tell which
  // of the two the peer is compared with.
  auto l = newAccountListener(kTrusted, 0, loginLookup, *ep);
  auto ln = l->Listen({}, base::Logger());
  ASSERT_TRUE(ln.has_value()) << ln.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(ep->Address().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The socket's mode keeps other accounts out; the trusted one is let in
  // here by owning the file, as a login server running as it would.
  ASSERT_EQ(::chown(ep->Address().c_str(), kTrusted, kTrusted), 0);

  // Forks a client that connects as the given user and then stays alive until the parent kills it.
  // It leaves through _exit so that the child does not run the test program's exit handlers;
  // status 2 means the identity change failed, 3 that the connection did.
  auto dialAs = [&](int uid) -> pid_t {
    pid_t child = ::fork();
    if (child == 0) {
      // The group IDs change first: once the user ID is no longer root, the process may not change
      // them.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // The address was zeroed and the copy stops one byte short, so the path stays terminated.
      std::strncpy(a.sun_path, ep->Address().c_str(), sizeof a.sun_path - 1);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
      ::sleep(2);
      ::_exit(0);
    }
    return child;
  };
  // Root can connect whatever the socket's owner and mode are, so for uid 0 only the peer check is
  // left to refuse it, even though 0 is the server's own uid.
  for (int uid : {kTrusted, 0}) {
    pid_t child = dialAs(uid);
    auto conn = (*ln)->Accept({});
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    // Under root, "me" resolves to uid 0, the server's account. Both clients therefore present an
    // acceptable header and differ only in their peer uid.
    auto got = l->Identify(loginRequest(l->Accept({}, *conn), {{"X-Jov-Forwarded-Identity", loginHeader("me")}}));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (uid == kTrusted) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "peer uid 0 is not the login server (uid 65534)");
    }
  }
  (void)(*ln)->Close();
  (void)base::RemoveTree(dir);
}

TEST(AccountListener, NoneOpensYet) {
  auto ep = lifecycle::ParseListenEndpoint("login-server:///tmp/x/login-server.sock");
  ASSERT_TRUE(ep.has_value());
  // The endpoint text itself is valid; it is opening it that fails, and callers can recognise that
  // by ErrUnsupported.
  auto got = OpenAccountListener(*ep);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrUnsupported));
  EXPECT_EQ(got.error().message(), "unsupported operation");
}

TEST(AccountEndpoint, DefaultCases) {
  auto unix = [](const std::string& path) { return *lifecycle::ParseListenEndpoint(path); };
  struct Case {
    std::string name, root, platform;
    lifecycle::Endpoint primary;
    std::string want;  // empty: none
  };
  // The primary's parent directory must equal the root once cleaned: "/run/user/1000/jov/" matches
  // "/run/user/1000/jov/server.sock", while "/run/user/1000/jov/a/server.sock" has the parent
  // ".../jov/a" and yields nothing.
  const std::vector<Case> cases = {
      {"linux", "/run/user/1000/jov", "linux", unix("/run/user/1000/jov/server.sock"),
       "login-server:///run/user/1000/jov/login-server.sock"},
      {"uncleaned root", "/run/user/1000/jov/", "freebsd", unix("/run/user/1000/jov/server.sock"),
       "login-server:///run/user/1000/jov/login-server.sock"},
      {"windows", "/run/user/1000/jov", "windows", unix("/run/user/1000/jov/server.sock"), ""},
      {"tcp primary", "/run/user/1000/jov", "linux", *lifecycle::ParseListenEndpoint("127.0.0.1:7000"), ""},
      {"outside the root", "/run/user/1000/jov", "linux", unix("/tmp/server.sock"), ""},
      {"nested below the root", "/run/user/1000/jov", "linux", unix("/run/user/1000/jov/a/server.sock"), ""},
      {"no root", "", "linux", unix("/run/user/1000/jov/server.sock"), ""},
  };
  for (const auto& c : cases) {
    auto got = DefaultAccountEndpoint(c.root, c.platform, c.primary);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->String(), c.want) << c.name;
      EXPECT_TRUE(got->IsLoginServer());
    }
  }
}

// A PAM handle that answers AccountManagement and End as told and succeeds at everything else. It
// counts End calls through a pointer because the checker owns the handle, so the count has to live
// in the test.
class scriptedPAM final : public pam::Handle {
 public:
  scriptedPAM(base::Error acct, base::Error end, int* ended) : acct_(acct), end_(end), ended_(ended) {}
  base::Error SetItem(pam::Item, std::string_view) override { return {}; }
  base::Error AccountManagement() override { return acct_; }
  base::Error SetCredentials() override { return {}; }
  base::Error OpenSession() override { return {}; }
  std::vector<std::string> Environment() override { return {}; }
  std::vector<pam::Message> Messages() override { return {}; }
  base::Error CloseSession() override { return {}; }
  base::Error DeleteCredentials() override { return {}; }
  base::Error End() override {
    ++*ended_;
    return end_;
  }

 private:
  base::Error acct_, end_;
  int* ended_;
};

TEST(PAMChecker, Cases) {
  struct Case {
    std::string name, shell;
    bool startFails;
    base::Error acct, end;
    std::string want;  // empty: may log in
    bool unavailable;
    bool started;
  };
  // The two shells that forbid login are settled before PAM starts, hence started is false. A
  // pam::Error from account management means the account is unavailable, while any other error is
  // a failed check. In "end fails" both steps fail, and the error from End wins over the expiry.
  const std::vector<Case> cases = {
      {"nologin", "/usr/sbin/nologin", false, {}, {}, "account alice is not available for login", true, false},
      {"false", "/bin/false", false, {}, {}, "account alice is not available for login", true, false},
      {"ok", "/bin/bash", false, {}, {}, "", false, true},
      {"start fails", "/bin/bash", true, {}, {}, "start PAM account check for alice: no PAM", false, true},
      {"expired", "/bin/sh", false, base::MakeError<pam::Error>("pam_acct_mgmt", 13, "User account has expired"), {},
       "account alice is not available for login: User account has expired", true, true},
      {"other failure", "/bin/sh", false, base::New("conversation broke"), {},
       "check PAM account availability for alice: conversation broke", false, true},
      {"end fails", "/bin/sh", false, base::MakeError<pam::Error>("pam_acct_mgmt", 13, "expired"), base::New("end broke"),
       "end PAM account check for alice: end broke", false, true},
  };
  for (const auto& c : cases) {
    bool started = false;
    int ended = 0;
    std::string service;
    pamAccountChecker checker("", [&](std::string_view svc, std::string_view user)
                                      -> base::Result<std::unique_ptr<pam::Handle>> {
      started = true;
      service = svc;
      EXPECT_EQ(user, "alice");
      if (c.startFails) return base::Unexpected(base::New("no PAM"));
      return std::make_unique<scriptedPAM>(c.acct, c.end, &ended);
    });
    base::Error err = checker.Check({}, Account{.Name = "alice", .UID = 1000, .GID = 1000, .Groups = {},
                                                 .Home = "/home/alice", .Shell = c.shell});
    EXPECT_EQ(started, c.started) << c.name;
    // Once start has handed over a handle, End must run exactly once, also when account management
    // failed. A failed start leaves no handle to end.
    if (started && !c.startFails) {
      EXPECT_EQ(ended, 1) << c.name;
      EXPECT_EQ(service, "jov-login-server") << c.name;
    }
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.want) << c.name;
      // Callers tell a barred account from a check that could not be made by the error's type, so
      // the type is tested besides the text.
      EXPECT_EQ(base::As<UnavailableError>(err) != nullptr, c.unavailable) << c.name;
    }
  }
  // The default checker asks the system's PAM, which knows no such account
  // (or has no configuration for the service at all).
  base::Error sys = DefaultAccountChecker()->Check({}, Account{.Name = "no-such-user-here", .Shell = "/bin/sh"});
  ASSERT_TRUE(sys);
  // Which of the two messages appears depends on the machine's PAM configuration, so both are
  // accepted.
  EXPECT_THAT(sys.message(), testing::AnyOf(testing::StartsWith("account no-such-user-here is not available for login: "),
                                            testing::StartsWith("start PAM account check for no-such-user-here: ")));
  // The fallback of -1 turns a failed lookup into an ordinary mismatch with 0.
  EXPECT_EQ(lookupUID("root").value_or(-1), 0);
  EXPECT_FALSE(lookupUID("no-such-user-here").has_value());
}

}  // namespace
}  // namespace internal::loginserver
