/*
 * Drives the controller against fake nodes whose listeners are Unix sockets in a temporary
 * directory, so requests pass through real serving. The fixture's factory builds a fake node for
 * each enable that gets as far as making one, and records its options; a status listener records
 * each announcement. Tests then steer the latest node through its status, errors and gates, and
 * check replies, announcements, the journal and the sockets. The fixture's mutex is taken inside
 * controller callbacks, so it must never be held while calling the controller.
 */
#include "internal/server/lifecycle/serve/tailscale.h"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/lifecycle/serve/serve_fakes_test.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;
using sdk::apitypes::ServerTailscaleStatus;
namespace fakes = servefakes;

// A node listener: a Unix socket in the test's directory, or a failure.
class TailnetFakeListener final : public Listener {
 public:
  TailnetFakeListener(std::string path, base::Error fail) : path_(std::move(path)), fail_(std::move(fail)) {}
  base::Context Accept(const base::Context& c, const base::Fd&) override { return c; }
  sdk::apitypes::ServerListenerAdmission Admission() const override {
    return sdk::apitypes::ServerListenerAdmissionTailscaleOwner;
  }
  ::internal::server::lifecycle::Endpoint Endpoint() const override { return {}; }
  base::Result<identity::Principal> Identify(const Request&) const override {
    return identity::Principal{.Transport = "tailscale", .RemoteAddr = "", .Display = "t", .Path = {},
                               .Identity = identity::Anonymous{}};
  }
  // Keeps a raw pointer before ownership passes to the caller, so that a test can close the
  // listener underneath the server. The pointer is good only while the controller still holds the
  // listener.
  base::Result<std::unique_ptr<NetListener>> Listen(const base::Context&, const base::Logger&) override {
    if (fail_) return base::Unexpected(fail_);
    auto l = fakes::ListenIn(path_);
    net = l.get();
    return l;
  }
  sdk::apitypes::PrincipalTransport Transport() const override { return sdk::apitypes::PrincipalTransportTailscale; }
  // Null until Listen has succeeded.
  NetListener* net = nullptr;

 private:
  std::string path_;
  base::Error fail_;
};

// A node with a scripted status.
class TailnetFakeNode final : public TailscaleNode {
 public:
  // Begins as starting, which differs from the controller's initial disabled status, so a first
  // enable gives exactly one announcement.
  TailnetFakeNode(TailscaleNodeOptions opts, std::vector<std::shared_ptr<TailnetFakeListener>> ls, fakes::Journal* j)
      : opts(std::move(opts)), listeners_(std::move(ls)), journal_(j) {
    status_.State = sdk::apitypes::TailscaleStateStarting;
  }
  // Closing the channel is what ends the controller's watch task; without it, close would wait
  // forever on a run context that never ends.
  base::Error Close() override {
    journal_->Add("node close " + opts.Hostname);
    changes_.Close();
    return {};
  }
  std::vector<std::shared_ptr<Listener>> Listeners() override {
    return std::vector<std::shared_ptr<Listener>>(listeners_.begin(), listeners_.end());
  }
  base::Error Logout(const base::Context&) override {
    journal_->Add("logout");
    return logoutErr;
  }
  // Waits at the gate before taking the lock, so Status still answers while a rename is held. The
  // name "desk" becomes "desk.tailnet.ts.net"; an empty one is refused and changes nothing.
  base::Error Rename(const base::Context&, const std::string& name) override {
    if (renameGate) renameGate->Wait();
    if (name.empty()) return base::MakeError<TailscaleError>(sdk::apitypes::ErrorCode("bad_request"), base::New("empty name"));
    std::lock_guard lock(mu_);
    status_.DNSName = name + ".tailnet.ts.net";
    return {};
  }
  base::Result<ServerTailscaleStatus> RequestLogin(const base::Context& ctx) override {
    if (loginGate) {
      // Either the gate or the end of the context lets the request go on, and both lead to the
      // same result.
      base::Waitable items[] = {*loginGate, ctx};
      base::WaitAny(items);
    }
    // Changed without a signal, so the watch task is not woken and the new state reaches the
    // controller through the login call itself.
    SetStatus([](ServerTailscaleStatus& s) {
      s.State = sdk::apitypes::TailscaleStateNeedsLogin;
      s.AuthURL = "https://login.example/a";
    }, false);
    return Status();
  }
  void SetAllowTailnetMembers(bool allow) override {
    journal_->Add(std::string("allow ") + (allow ? "true" : "false"));
    std::lock_guard lock(mu_);
    status_.AllowTailnetMembers = allow;
  }
  ServerTailscaleStatus Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  base::Chan<bool> StatusChanges() override { return changes_; }

  // The signal goes out after the change is stored, so a watcher woken by it reads the new status.
  void SetStatus(const std::function<void(ServerTailscaleStatus&)>& f, bool announce = true) {
    {
      std::lock_guard lock(mu_);
      f(status_);
    }
    // A full channel drops the signal without loss: the one already waiting makes the watcher read
    // the latest status.
    if (announce) (void)changes_.TrySend(true);
  }

  TailscaleNodeOptions opts;
  base::Error logoutErr;
  // An empty gate means no waiting. Set it after the enable that makes the node and before the
  // call it should hold.
  std::optional<base::Signal> loginGate;
  std::optional<base::Signal> renameGate;

 private:
  std::vector<std::shared_ptr<TailnetFakeListener>> listeners_;
  // Belongs to the fixture, which must outlive the node.
  fakes::Journal* journal_;
  std::mutex mu_;
  ServerTailscaleStatus status_;
  base::Chan<bool> changes_{1};
};

class TailnetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so this has to be a writable array. The path is short
    // because a Unix socket address holds only about a hundred bytes.
    char t[] = "/tmp/jovts.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    config_ = std::make_shared<TailscaleConfig>();
    config_->Hostname = "studio";
    // Runs with the controller's lock held. The options are recorded before the paths are built,
    // so node numbers start at 1: the first node's first listener is n1-0.sock, and the next
    // node's is n2-0.sock.
    config_->New = [this](const TailscaleNodeOptions& o) -> base::Result<std::shared_ptr<TailscaleNode>> {
      std::lock_guard lock(mu_);
      made_.push_back(o);
      std::vector<std::shared_ptr<TailnetFakeListener>> ls;
      for (size_t i = 0; i < listenerFailures.size(); i++) {
        ls.push_back(std::make_shared<TailnetFakeListener>(
            dir_ + "/n" + std::to_string(made_.size()) + "-" + std::to_string(i) + ".sock", listenerFailures[i]));
      }
      node_ = std::make_shared<TailnetFakeNode>(o, ls, &journal_);
      nodeListeners_ = ls;
      return std::shared_ptr<TailscaleNode>(node_);
    };
    ctl_ = std::make_unique<tailnetController>(config_, fakes::EchoHandler(), base::Logger(), base::Background(), 2s,
                                               false, Disabled());
    // Called under the controller's lock, from the watch and failure tasks as well as from the
    // test's own calls, hence the fixture's lock around the list.
    ctl_->SetTailscaleStatusListener([this](const ServerTailscaleStatus& s) {
      std::lock_guard lock(mu_);
      announced_.push_back(s);
    });
  }
  void TearDown() override {
    // The controller's destructor only waits, so close has to come first. A second close after a
    // test's own finds no node and returns without error.
    if (ctl_) (void)ctl_->close();
    ctl_.reset();
    std::filesystem::remove_all(dir_);
  }
  static ServerTailscaleStatus Disabled() {
    ServerTailscaleStatus s;
    s.State = sdk::apitypes::TailscaleStateDisabled;
    return s;
  }
  size_t Announced() {
    std::lock_guard lock(mu_);
    return announced_.size();
  }
  std::vector<TailscaleNodeOptions> Made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  // Polls up to 3000 times with a 1 ms pause, so it gives up after three seconds or a little more.
  bool Eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 3000; i++) {
      if (f()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::string dir_;
  std::shared_ptr<TailscaleConfig> config_;
  std::unique_ptr<tailnetController> ctl_;
  fakes::Journal journal_;
  // One entry for each listener of the next node: an empty error binds, any other is returned by
  // Listen. The default is a single working listener. Set it before the enable, since the factory
  // reads it then.
  std::vector<base::Error> listenerFailures{base::Error()};
  std::mutex mu_;
  std::vector<TailscaleNodeOptions> made_;
  std::vector<ServerTailscaleStatus> announced_;
  // The node made last; a new enable replaces it, so settings made on the old one do not carry
  // over.
  std::shared_ptr<TailnetFakeNode> node_;
  std::vector<std::shared_ptr<TailnetFakeListener>> nodeListeners_;
};

TEST_F(TailnetFixture, EnableServesAndAnEnableWhileRunningOnlyChangesAdmission) {
  auto [st, err] = ctl_->TailscaleEnable(base::Background(), TailscaleEnableInput{.Hostname = "",
                                                                                  .AllowTailnetMembers = false,
                                                                                  .AuthKey = "tskey-1",
                                                                                  .AdvertiseTags = {},
                                                                                  .ControlURL = ""});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(st.State.String(), "starting");
  ASSERT_EQ(Made().size(), 1u);
  EXPECT_EQ(Made()[0].Hostname, "studio") << "the configured name";
  EXPECT_EQ(Made()[0].AuthKey, "tskey-1");
  // A search from position 0 backwards can match only at the start, so this checks the prefix of
  // the reply.
  EXPECT_EQ(fakes::GetOver(dir_ + "/n1-0.sock").rfind("HTTP/1.1 200", 0), 0u);
  // Again, with other members: only the admission rule changes.
  auto [st2, err2] = ctl_->TailscaleEnable(base::Background(), TailscaleEnableInput{.Hostname = "other",
                                                                                    .AllowTailnetMembers = true,
                                                                                    .AuthKey = "tskey-2",
                                                                                    .AdvertiseTags = {"tag:x"},
                                                                                    .ControlURL = "https://hs"});
  EXPECT_FALSE(err2);
  EXPECT_TRUE(st2.AllowTailnetMembers);
  // Still one node: the second hostname, key, tags and control URL never reached the factory.
  EXPECT_EQ(Made().size(), 1u);
}

TEST_F(TailnetFixture, Refusals) {
  TailscaleEnableInput tagged{.Hostname = "", .AllowTailnetMembers = false, .AuthKey = "", .AdvertiseTags = {"tag:a"},
                              .ControlURL = ""};
  auto [st, err] = ctl_->TailscaleEnable(base::Background(), tagged);
  EXPECT_EQ(base::CodeOf(err), "bad_request");
  EXPECT_NE(err.message().find("advertising tags gives this node a machine identity with no owner"), std::string::npos);
  // A refused enable returns a blank status, unlike login and rename below, which return the
  // current one.
  EXPECT_TRUE(st.State.empty());
  struct Row {
    const char* name;
    tailscaleReply got;
    std::string code, text;
  };
  const Row rows[] = {
      {"login", ctl_->TailscaleLogin(base::Background()), "conflict", "enable Tailscale before requesting a sign-in link"},
      {"rename", ctl_->TailscaleRename(base::Background(), "x"), "conflict",
       "enable Tailscale before renaming it, or pass the hostname when enabling it"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(base::CodeOf(r.got.second), r.code) << r.name;
    EXPECT_EQ(r.got.second.message(), r.text) << r.name;
    EXPECT_EQ(r.got.first.State.String(), "disabled") << r.name << ": the current status";
  }
  // Disable and logout without a node: the status, no error, nothing announced.
  EXPECT_FALSE(ctl_->TailscaleDisable(base::Background()).second);
  EXPECT_FALSE(ctl_->TailscaleLogout(base::Background()).second);
  EXPECT_EQ(Announced(), 0u);

  // A separate controller, because elevation is fixed at construction. It never gets a node, so it
  // can be destroyed without close.
  tailnetController elevated(config_, fakes::EchoHandler(), base::Logger(), base::Background(), 1s, true, Disabled());
  auto [est, eerr] = elevated.TailscaleEnable(base::Background(), {});
  EXPECT_EQ(base::CodeOf(eerr), "not_supported");

  // From here on the closed check comes before every other one, so even a plain enable is a
  // conflict.
  EXPECT_FALSE(ctl_->close());
  auto [cst, cerr] = ctl_->TailscaleEnable(base::Background(), {});
  EXPECT_EQ(base::CodeOf(cerr), "conflict");
  EXPECT_EQ(cerr.message(), "server is shutting down");
}

TEST_F(TailnetFixture, ASecondListenerThatFailsLeavesNothingBehind) {
  // Listener 0 binds and listener 1 fails, so the error names index 1 and the cleanup has one
  // bound listener to close.
  listenerFailures = {base::Error(), base::New("port taken")};
  auto [st, err] = ctl_->TailscaleEnable(base::Background(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "binding tailnet listener 1: port taken");
  EXPECT_TRUE(journal_.Has("node close studio"));
  EXPECT_EQ(ctl_->TailscaleStatus().State.String(), "disabled");
  // The status is published only once all listeners are bound, so the failed attempt was never
  // announced.
  EXPECT_EQ(Announced(), 0u);
  EXPECT_EQ(fakes::GetOver(dir_ + "/n1-0.sock"), "connect failed") << "the first listener was closed";
}

TEST_F(TailnetFixture, StatusChangesAreAnnouncedOnceEach) {
  ASSERT_FALSE(ctl_->TailscaleEnable(base::Background(), {}).second);
  // The enable itself announces the starting status; the change to running makes it two.
  EXPECT_EQ(Announced(), 1u);
  node_->SetStatus([](ServerTailscaleStatus& s) { s.State = sdk::apitypes::TailscaleStateRunning; });
  ASSERT_TRUE(Eventually([&] { return Announced() == 2; }));
  node_->SetStatus([](ServerTailscaleStatus&) {});  // no change
  // An announcement that must not come cannot be polled for, so the test gives the watch task time
  // to handle the signal and then counts again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Announced(), 2u);
  EXPECT_EQ(ctl_->TailscaleStatus().State.String(), "running");
}

TEST_F(TailnetFixture, RenameIsKeptForTheNextEnable) {
  ASSERT_FALSE(ctl_->TailscaleEnable(base::Background(), {}).second);
  auto [st, err] = ctl_->TailscaleRename(base::Background(), "desk");
  ASSERT_FALSE(err);
  EXPECT_EQ(st.DNSName, "desk.tailnet.ts.net");
  EXPECT_EQ(config_->Hostname, "desk");
  // The refusal must leave the stored name alone; the second node's hostname below confirms that
  // it is still "desk".
  auto refused = ctl_->TailscaleRename(base::Background(), "");
  EXPECT_EQ(base::CodeOf(refused.second), "bad_request");
  EXPECT_FALSE(ctl_->TailscaleDisable(base::Background()).second);
  EXPECT_EQ(ctl_->TailscaleStatus().State.String(), "disabled");
  ASSERT_FALSE(ctl_->TailscaleEnable(base::Background(), {}).second);
  ASSERT_EQ(Made().size(), 2u);
  EXPECT_EQ(Made()[1].Hostname, "desk");
}

// The status is read while an operation talks to the node (server.status
// may run on the thread that serves every connection's I/O): it gives the
// status as it was, then the operation's result once that is published.
TEST_F(TailnetFixture, StatusIsReadWhileARenameWaitsForTheNode) {
  ASSERT_FALSE(ctl_->TailscaleEnable(base::Background(), {}).second);
  node_->renameGate.emplace();
  // The copy shares its state with the node's gate, so closing it releases the rename.
  base::Signal gate = *node_->renameGate;
  std::thread rename([&] { EXPECT_FALSE(ctl_->TailscaleRename(base::Background(), "desk").second); });
  // Gives the rename time to reach the gate, where it holds the controller's lock.
  std::this_thread::sleep_for(50ms);
  auto read = std::async(std::launch::async, [&] { return ctl_->TailscaleStatus(); });
  // The result is only noted here. Asserting before the gate is closed and the thread joined would
  // leave the test with a joinable thread, which terminates the process.
  const bool prompt = read.wait_for(5s) == std::future_status::ready;
  gate.Close();
  rename.join();
  ASSERT_TRUE(prompt) << "the status read waited for the rename";
  // The read finished while the rename was still held, so it has the old, empty name; the next
  // read has the new one.
  EXPECT_EQ(read.get().DNSName, "");
  EXPECT_EQ(ctl_->TailscaleStatus().DNSName, "desk.tailnet.ts.net");
}

TEST_F(TailnetFixture, LogoutDisablesAndAFailedLogoutKeepsTheNode) {
  ASSERT_FALSE(ctl_->TailscaleEnable(base::Background(), {}).second);
  node_->logoutErr = base::New("offline");
  auto failed = ctl_->TailscaleLogout(base::Background());
  EXPECT_EQ(failed.second.message(), "offline");
  // A failed logout keeps the node and its status, so the second attempt below reaches the same
  // node.
  EXPECT_EQ(failed.first.State.String(), "starting");
  node_->logoutErr = {};
  auto ok = ctl_->TailscaleLogout(base::Background());
  EXPECT_FALSE(ok.second);
  EXPECT_EQ(ok.first.State.String(), "disabled");
}

TEST_F(TailnetFixture, AListenerFailureTurnsTheNodeOffWithItsText) {
  ASSERT_FALSE(ctl_->TailscaleEnable(base::Background(), {}).second);
  // The HTTP server's accept fails: the listener's socket is closed under it.
  ASSERT_NE(nodeListeners_[0]->net, nullptr);
  // Closing the listener ends serving with the closed-listener error.
  (void)nodeListeners_[0]->net->Close();
  // The disable runs in a task of its own after the serve task fails, so the state has to be
  // polled.
  ASSERT_TRUE(Eventually([&] { return ctl_->TailscaleStatus().State.String() == "disabled"; }));
  EXPECT_FALSE(ctl_->TailscaleStatus().Error.empty());
  // Makes a second node on its own socket path. Its status has no error text, and publishing it
  // replaces the one left by the failure.
  ASSERT_FALSE(ctl_->TailscaleEnable(base::Background(), {}).second);
  EXPECT_TRUE(ctl_->TailscaleStatus().Error.empty()) << "the next enable clears it";
}

TEST_F(TailnetFixture, CloseDuringALoginWaitsOnlyForItsOwnTasks) {
  ASSERT_FALSE(ctl_->TailscaleEnable(base::Background(), {}).second);
  node_->loginGate.emplace();
  base::Signal gate = *node_->loginGate;
  // The login waits inside the node without the controller's lock, which is what lets close run
  // meanwhile. It holds its own reference, so the node outlives the disable.
  std::thread login([&] {
    auto [st, err] = ctl_->TailscaleLogin(base::Background());
    EXPECT_FALSE(err);
    EXPECT_EQ(st.State.String(), "disabled") << "the node was gone when the login came back";
  });
  std::this_thread::sleep_for(50ms);
  // Must return while the login is still blocked, since the gate opens only afterwards. The login
  // then finds its node gone and reports the disabled status without publishing.
  EXPECT_FALSE(ctl_->close());
  gate.Close();
  login.join();
}

}  // namespace
}  // namespace internal::server::lifecycle
