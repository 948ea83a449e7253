// What the server factory does before any block exists.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "internal/processdir/processdir.h"
#include "internal/server/lifecycle/serve/server_object.h"
#include "internal/treecopy/treecopy.h"

namespace internal::server::lifecycle {
namespace {

namespace sfs = std::filesystem;

// A staging directory recorded under root by a process that is gone.
std::string deadRecord(const std::string& root, const std::string& dest) {
  auto staging = treecopy::NewStaging(dest);
  EXPECT_TRUE(staging.has_value());
  std::ofstream(*staging + "/half-written") << "partial";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string dir = root + "/" + std::to_string(::getpid()) + "-" + *processdir::tokenOf(::getpid());
    if (base::MkdirAll(dir, 0700)) ::_exit(3);
    std::ofstream(dir + "/" + base::Base(*staging)) << *staging;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return *staging;
}

TEST(ServerFactory, RemovesStaleStagingDirectoriesUnlessFileSystemBlocksAreOff) {
  char tmpl[] = "/tmp/jov-factory-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string top = tmpl;
  for (bool noFS : {true, false}) {
    SCOPED_TRACE(noFS);
    std::string state = top + (noFS ? "/off" : "/on"), dest = top + "/dest" + (noFS ? "-off" : "-on");
    sfs::create_directories(dest);
    std::string staging = deadRecord(state + "/fs-staging", dest);
    ServerFactoryConfig cfg;
    cfg.StateRoot = state;
    cfg.NoFS = noFS;
    BuiltServer built = NewServerFactory(cfg)(base::Background(), base::Logger());
    ASSERT_FALSE(built.err);
    ASSERT_TRUE(built.server);
    EXPECT_EQ(sfs::exists(staging), noFS);
    EXPECT_EQ(sfs::is_empty(state + "/fs-staging"), !noFS);
    EXPECT_FALSE(built.server->Close());
  }
  sfs::remove_all(top);
}

}  // namespace
}  // namespace internal::server::lifecycle
