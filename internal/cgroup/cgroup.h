// Control groups for terminals, below a cgroup v2 directory delegated to the
// server.
//
// Setup acts only when JOV_CGROUP_DELEGATED is set: it takes the server's own
// group (the "0::" line of /proc/self/cgroup) as the delegated directory,
// checks that it is a cgroup2 file system, and moves the server into a child
// group "server" (a group with processes of its own cannot hand controllers
// to its children). Any failure gives no manager, and terminals then start
// without groups; in a container whose cgroup file system is read-only that
// is the normal case.
//
// Every operation goes through one O_PATH handle of the delegated directory
// and *at calls on names checked by validateGroupName, so nothing can reach
// outside it. An absent Manager or Group does nothing and reports nothing.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace internal::cgroup {

inline constexpr size_t kMaxNameBytes = 128;

class Manager;

class Group {
 public:
  Group() = default;
  Group(std::shared_ptr<Manager> manager, std::string name) : manager_(std::move(manager)), name_(std::move(name)) {}

  explicit operator bool() const { return manager_ != nullptr; }
  const std::string& Name() const { return name_; }
  std::string Path() const;
  std::string ProcsPath() const;
  // Descriptors the caller owns: "cgroup.procs" for writing, the directory
  // for reading.
  base::Result<int> OpenProcs() const;
  base::Result<int> OpenDir() const;
  base::Error Remove() const;

 private:
  std::shared_ptr<Manager> manager_;
  std::string name_;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  // Setup reads and removes JOV_CGROUP_DELEGATED; call it before threads
  // start, since it changes the environment.
  static std::shared_ptr<Manager> Setup(const base::Logger& logger);
  // Open manages the cgroup2 directory root as it is (no opt-in, no move).
  static base::Result<std::shared_ptr<Manager>> Open(const std::string& root, const base::Logger& logger);

  const std::string& Root() const { return root_; }
  base::Error Close();
  base::Result<Group> NewGroup(std::string_view name);
  // Sweep removes leftover groups whose names start with prefix and that are
  // not in use; it never kills, so a group with processes stays.
  int Sweep(std::string_view prefix);

 private:
  friend class Group;
  Manager() = default;

  int dir_ = -1;
  std::string root_;
  base::Logger logger_;
  std::mutex mu_;
  std::set<std::string, std::less<>> live_;
};

base::Error validateGroupName(std::string_view name);

// MountPoint is where the cgroup2 file system is mounted.
base::Result<std::string> MountPoint();
// OwnGroup is this process's cgroup v2 path ("/a/b").
base::Result<std::string> OwnGroup();

}  // namespace internal::cgroup
