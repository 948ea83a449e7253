// The kit of the ssh route's process tests: a real loopback sshd of the
// test's own (the host is this machine), an account for this side below a
// temporary directory, the built jov run there, and the host's server as
// the host's own account would run it. The account's ~/.ssh is never read.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"
#include "internal/sshtest/sshtest.h"

namespace sshroutetest {

// Routes through ssh take their time on a loaded machine.
struct routeChild : jovproc::fileChild {
  routeChild() { limit = std::chrono::seconds(90); }
};

inline std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

class RouteTest : public ::testing::Test {
 protected:
  using run = jovproc::run;

  virtual internal::sshtest::SshdOptions sshdOptions() const { return {}; }
  void SetUp() override {
    auto sshd = internal::sshtest::Sshd::Start(sshdOptions());
    if (!sshd) GTEST_SKIP() << sshd.error().message();
    sshd_ = std::move(*sshd);
    char t[] = "/tmp/jovroute.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/run");
    remoteSock_ = sshd_->RuntimeDir() + "/server.sock";
  }
  void TearDown() override {
    if (server_) {
      ::kill(server_->pid, SIGTERM);
      server_->wait(std::chrono::seconds(30));
    }
    server_.reset();
    sshd_.reset();
    if (!dir_.empty()) (void)base::RemoveTree(dir_);
  }
  // This side's account; its runtime and state directories are its own.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=" + sshd_->BinDir() + ":/usr/bin:/bin",
                                  "HOME=" + dir_ + "/home",
                                  "SHELL=/bin/sh",
                                  "JOV_RUNTIME_DIR=" + dir_ + "/run",
                                  "XDG_RUNTIME_DIR=" + dir_,
                                  "XDG_STATE_HOME=" + dir_ + "/state",
                                  "XDG_CONFIG_HOME=" + dir_ + "/home/.config",
                                  "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  run jov(std::vector<std::string> args, std::vector<std::string> extra = {"JOV_AUTOSTART=false"}) {
    routeChild c;
    args.insert(args.begin(), JOV_BINARY);
    c.start(args, env(std::move(extra)), dir_ + "/cmd" + std::to_string(++runs_));
    run r;
    r.status = c.wait();
    r.out = readText(c.outPath);
    r.err = readText(c.errPath);
    return r;
  }
  // The remote server, as the host's own account would run it.
  void startRemoteServer(std::vector<std::string> extra = {}) {
    server_ = std::make_unique<routeChild>();
    std::vector<std::string> e = env(std::move(extra));
    e[3] = "JOV_RUNTIME_DIR=" + sshd_->RuntimeDir();
    e[5] = "XDG_STATE_HOME=" + sshd_->StateHome();
    server_->start({JOV_BINARY, "server", "run", "--listen", remoteSock_}, e, dir_ + "/server");
    for (int i = 0; i < 600; ++i) {
      if (jov({"ls", "-q"}, {"JOV_SERVER=" + remoteSock_, "JOV_AUTOSTART=false"}).status == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the remote server never answered: " << readText(server_->errPath);
  }
  // The host's jov: a script on the sessions' PATH, where discovery looks.
  void remoteJov(const std::string& body) {
    const std::string path = sshd_->RemoteBinDir() + "/jov";
    ASSERT_FALSE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // The host's jov is the built one.
  void installRemoteJov() {
    remoteJov(std::string("ASAN_OPTIONS=detect_leaks=0 exec ") + JOV_BINARY + " \"$@\"\n");
  }

  std::unique_ptr<internal::sshtest::Sshd> sshd_;
  std::string dir_, remoteSock_;
  int runs_ = 0;
  std::unique_ptr<routeChild> server_;
};

}  // namespace sshroutetest
