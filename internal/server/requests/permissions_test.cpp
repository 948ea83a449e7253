// server.apple.grant_file_access and server.apple.privacy_status over fake
// backends and over this platform's own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/server/core/server_fixture.h"
#include "sdk/apitypes/privacy.h"

namespace internal::server {
namespace {

using namespace ::internal::server::testing;

// A file-access backend over a set of readable paths; a redeemed token
// makes the path after "grant:" readable.
struct fakeFileAccess {
  std::set<std::string> readable;
  std::set<std::string> stubborn;  // stay unreadable after a redeemed token
  base::Error consumeErr;
  std::vector<std::string> reads, consumed;

  fileAccessBackend backend() {
    return fileAccessBackend{
        .canRead = [this](const std::string& path) -> base::Error {
          reads.push_back(path);
          if (readable.contains(path)) return {};
          return base::Errorf("open {}: permission denied", path);
        },
        .consume = [this](const std::string& token) -> base::Error {
          consumed.push_back(token);
          if (consumeErr) return consumeErr;
          if (token.starts_with("grant:") && !stubborn.contains(token.substr(6))) readable.insert(token.substr(6));
          return {};
        }};
  }
};

struct permissionRig {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  fakeFileAccess files;
  std::optional<privacyBackend> privacy;
  std::unique_ptr<ServerRig> rig;

  void start() {
    Config cfg;
    cfg.Logger = base::Logger(base::LoggerOptions{.sink = sink, .timestamps = false});
    rig = std::make_unique<ServerRig>(std::move(cfg), [this](serverDeps& d) {
      d.fileAccess = files.backend();
      if (privacy) d.privacy = *privacy;
    });
  }
};

std::string fileArgs(const std::vector<apitypes::FileAccessRequest>& files) {
  return *base::json::Marshal(apitypes::ServerAppleGrantFileAccessInput{files});
}

TEST(PermissionMethods, GrantFileAccessFollowsItsStepsPerFile) {
  struct Case {
    std::string name;
    std::string path, token;
    std::string access, message;
    int reads;          // canRead calls
    bool consumes;      // whether the token was redeemed
    bool warns = false; // "could not redeem a file access token"
  } cases[] = {
      {"relative path, even with a token", "docs/a.txt", "grant:docs/a.txt", "denied", "the path is not absolute", 0,
       false},
      {"empty path", "", "", "denied", "the path is not absolute", 0, false},
      {"readable: the token is not used", "/data/ok", "grant:/data/ok", "readable", "", 1, false},
      {"unreadable without a token", "/data/locked", "", "denied",
       "open /data/locked: permission denied, and the request has no token", 1, false},
      {"token redeems", "/data/dropped", "grant:/data/dropped", "granted", "", 2, true},
      {"token redeemed but still unreadable", "/data/stubborn", "grant:/data/stubborn", "denied",
       "open /data/stubborn: permission denied, even after redeeming the token", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    permissionRig p;
    p.files.readable = {"/data/ok"};
    p.files.stubborn = {"/data/stubborn"};
    p.start();
    auto out = p.rig->call("unix", "server.apple.grant_file_access", fileArgs({{c.path, c.token}}));
    ASSERT_TRUE(out) << out.error().message();
    const auto* got = out->As<apitypes::ServerAppleGrantFileAccessOutput>();
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->Files.size(), 1u);
    EXPECT_EQ(got->Files[0].Path, c.path);
    EXPECT_EQ(got->Files[0].Access.String(), c.access);
    EXPECT_EQ(got->Files[0].Message, c.message);
    EXPECT_EQ(int(p.files.reads.size()), c.reads);
    EXPECT_EQ(!p.files.consumed.empty(), c.consumes);
    EXPECT_EQ(p.sink->Text().find("could not redeem") != std::string::npos, c.warns);
  }
}

TEST(PermissionMethods, AFailedRedemptionIsDeniedWithItsTextAndAWarning) {
  permissionRig p;
  p.files.consumeErr = base::New("sandboxext: sandbox extensions are not supported here");
  p.start();
  std::string got = p.rig->text("unix", "server.apple.grant_file_access", fileArgs({{"/data/x", "tok"}}));
  EXPECT_EQ(got, R"({"files":[{"path":"/data/x","access":"denied",)"
                 R"("message":"sandboxext: sandbox extensions are not supported here"}]})");
  EXPECT_NE(p.sink->Text().find("could not redeem a file access token component=server path=/data/x"), std::string::npos)
      << p.sink->Text();
}

TEST(PermissionMethods, AtMost256FilesAndResultsKeepTheRequestOrder) {
  permissionRig p;
  p.files.readable = {"/r"};
  p.start();
  std::vector<apitypes::FileAccessRequest> many(kMaxFileAccessFiles, {"/r", ""});
  many[1] = {"rel", ""};
  auto ok = p.rig->call("unix", "server.apple.grant_file_access", fileArgs(many));
  ASSERT_TRUE(ok) << ok.error().message();
  const auto* got = ok->As<apitypes::ServerAppleGrantFileAccessOutput>();
  ASSERT_EQ(got->Files.size(), 256u);
  EXPECT_EQ(got->Files[0].Access.String(), "readable");
  EXPECT_EQ(got->Files[1].Path, "rel");
  EXPECT_EQ(got->Files[1].Access.String(), "denied");

  const size_t reads = p.files.reads.size();
  many.push_back({"/r", ""});
  auto over = p.rig->call("unix", "server.apple.grant_file_access", fileArgs(many));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "server.apple.grant_file_access names 257 files, more than the 256 it accepts");
  EXPECT_NE(base::As<netapi::InvalidRequestError>(over.error()), nullptr);
  EXPECT_TRUE(base::Is(over.error(), netapi::ErrInvalidRequest));
  EXPECT_EQ(p.files.reads.size(), reads) << "no file is looked at";

  EXPECT_EQ(p.rig->text("unix", "server.apple.grant_file_access", "{}"), R"({"files":[]})");
}

TEST(PermissionMethods, ThisPlatformFindsFilesReadableOrDeniesThem) {
  auto sink = std::make_shared<base::MemorySink>();
  Config cfg;
  cfg.Logger = base::Logger(base::LoggerOptions{.sink = sink, .timestamps = false});
  ServerRig real(std::move(cfg));
  const auto dir = std::filesystem::temp_directory_path() / ("jov-permissions-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string readable = (dir / "readable.txt").string();
  std::ofstream(readable) << "x";
  const std::string missing = (dir / "missing.txt").string();
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto out = real.call("unix", "server.apple.grant_file_access",
                       fileArgs({{readable, ""}, {missing, "token"}, {fifo, ""}, {dir.string(), ""}}));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out) << out.error().message();
  const auto& files = out->As<apitypes::ServerAppleGrantFileAccessOutput>()->Files;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].Access.String(), "readable");
  EXPECT_EQ(files[0].Message, "");
  EXPECT_EQ(files[1].Access.String(), "denied");
  EXPECT_EQ(files[1].Message, "sandboxext: sandbox extensions are not supported here");
  EXPECT_NE(sink->Text().find("could not redeem a file access token"), std::string::npos) << sink->Text();
  // A FIFO is refused without blocking on it.
  EXPECT_EQ(files[2].Access.String(), "denied");
  EXPECT_TRUE(files[2].Message.ends_with(", and the request has no token")) << files[2].Message;
  EXPECT_EQ(files[3].Access.String(), "readable");
}

TEST(PermissionMethods, PrivacyStatusWithoutSupportAnswersNoServices) {
  permissionRig p;
  p.start();
  EXPECT_EQ(p.rig->text("unix", "server.apple.privacy_status"), R"({"services":[]})");
  ServerRig real;
  EXPECT_EQ(real.text("unix", "server.apple.privacy_status", "{}"), R"({"services":[]})");
}

TEST(PermissionMethods, PrivacyStatusReportsTheFourServicesInOrder) {
  struct Case {
    std::string name;
    base::Result<std::map<std::string, apitypes::PrivacyStatus>> decisions;
    base::Result<std::string> responsible;
    std::string want;
    bool warns;
  };
  std::vector<Case> cases;
  cases.push_back({"decisions and a responsible app",
                   std::map<std::string, apitypes::PrivacyStatus>{
                       {"kTCCServiceSystemPolicyAllFiles", apitypes::PrivacyStatusGranted},
                       {"kTCCServiceCamera", apitypes::PrivacyStatusNotDetermined},
                       {"kTCCServiceMicrophone", apitypes::PrivacyStatus("maybe")}},
                   std::string("/Applications/Jov.app/Contents/MacOS/jov"),
                   R"({"services":[{"service":"full_disk_access","status":"granted"},)"
                   R"({"service":"screen_recording","status":"unknown"},)"
                   R"({"service":"microphone","status":"unknown"},)"
                   R"({"service":"camera","status":"not_determined"}],)"
                   R"("responsible_path":"/Applications/Jov.app/Contents/MacOS/jov"})",
                   false});
  cases.push_back({"unreadable decisions, unknown responsible process",
                   base::Unexpected(base::New("preflight timed out")), base::Unexpected(base::New("no parent")),
                   R"({"services":[{"service":"full_disk_access","status":"unknown"},)"
                   R"({"service":"screen_recording","status":"unknown"},)"
                   R"({"service":"microphone","status":"unknown"},)"
                   R"({"service":"camera","status":"unknown"}]})",
                   true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    permissionRig p;
    std::vector<std::string> asked;
    p.privacy = privacyBackend{
        .supported = true,
        .preflight = [&](const base::Context&, const std::vector<std::string>& ids) {
          asked = ids;
          return c.decisions;
        },
        .responsiblePath = [&] { return c.responsible; }};
    p.start();
    EXPECT_EQ(p.rig->text("unix", "server.apple.privacy_status"), c.want);
    EXPECT_EQ(asked, (std::vector<std::string>{"kTCCServiceSystemPolicyAllFiles", "kTCCServiceScreenCapture",
                                               "kTCCServiceMicrophone", "kTCCServiceCamera"}));
    EXPECT_EQ(p.sink->Text().find("could not read privacy decisions") != std::string::npos, c.warns)
        << p.sink->Text();
  }
}

TEST(PermissionMethods, OnlyLocalCallersReachTheBackends) {
  permissionRig p;
  p.files.readable = {"/r"};
  p.start();
  for (const std::string transport : {"tcp", "tailscale", "pairing", ""}) {
    for (const std::string method : {"server.apple.grant_file_access", "server.apple.privacy_status"}) {
      auto out = p.rig->call(transport, method, fileArgs({{"/r", ""}}));
      ASSERT_FALSE(out) << method << " over " << transport;
      EXPECT_NE(base::As<netapi::LocalMethodError>(out.error()), nullptr);
    }
  }
  EXPECT_TRUE(p.files.reads.empty());
}

}  // namespace
}  // namespace internal::server
