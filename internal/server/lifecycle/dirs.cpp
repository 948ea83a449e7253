/*
 * Decides where the server's sockets, locks, state and logs live, and words the errors for a
 * server that cannot be reached. Runtime paths hang off RuntimeRoot and state paths off
 * ResolveStateRoot, with a hash of the endpoint keeping servers apart. A state root can be seen by
 * several machines, so an owner file in it records which one uses it directly; the others get a
 * subdirectory each. That decision is cached for the life of the process. System lookups go
 * through DirEnv, whose optional members override the real environment.
 */
#include "internal/server/lifecycle/dirs.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/encoding/hash.h"
#include "base/fs/files.h"
#include "base/io/io.h"
#include "base/random.h"
#include "base/sync/task.h"
#include "internal/machineid/machineid.h"
#include "internal/server/lifecycle/elevation.h"
#include "base/text/format.h"
#include "base/fs/path.h"

namespace internal::server::lifecycle {

// A getenv hook replaces the process environment entirely: a name it does not know is not looked
// up in the real one.
std::optional<std::string> DirEnv::Get(std::string_view name) const {
  if (getenv) return getenv(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string DirEnv::SystemSocket() const { return system_socket ? *system_socket : std::string(kSystemSocketPath); }

uint32_t DirEnv::Uid() const { return uid ? *uid : static_cast<uint32_t>(::getuid()); }

namespace {

// Treats a variable set to the empty string as unset, which also lets callers read the first
// character without a check.
std::optional<std::string> NonEmpty(const DirEnv& env, std::string_view name) {
  auto v = env.Get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Joins a relative path to the working directory: "run" in /home/u becomes /home/u/run. Nothing
// has to exist at the path, and symbolic links are not resolved.
base::Result<std::string> Absolute(std::string_view p) {
  if (!p.empty() && p[0] == '/') return base::CleanPath(p);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Unexpected(base::Error(base::MakeError<base::ErrnoError>(errno)));
  return base::CleanPath(std::string(cwd) + "/" + std::string(p));
}

// Why path cannot be the account's private directory; no reason when it can.
// Only lstat tells a link apart: a link another account planted would lead
// the server's socket wherever it points.
struct privateDirFault {
  std::string why;
  bool mode = false;  // only the mode is wrong: the directory is the account's
};
// The order of checks matters. The mode is looked at only once the path is known to be a real
// directory of this account, so a fault with mode set is one the account can cure with chmod.
privateDirFault PrivateDirFault(const std::string& path, uint32_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return {"cannot be read: " + base::Error(base::MakeError<base::ErrnoError>(errno)).message()};
  }
  if (S_ISLNK(st.st_mode)) return {"is a symbolic link"};
  if (!S_ISDIR(st.st_mode)) return {"is not a directory"};
  if (st.st_uid != uid) return {fmt::format("belongs to user ID {}, not to this account (user ID {})", st.st_uid, uid)};
  // Any group or other bit is a fault: 0750 & 077 leaves 050 and is refused, while 0700 leaves 0
  // and passes.
  if ((st.st_mode & 077) != 0) {
    return {fmt::format("has mode {:04o}, which lets other accounts in", static_cast<unsigned>(st.st_mode & 07777)),
            true};
  }
  return {};
}

// The runtime directory of a session that has no XDG_RUNTIME_DIR (a
// container, sshd without PAM, su without a login): the one the system
// made for the account, else one of the account's own in the temporary
// directory, as tmux does. Every jov of the account without the variable
// finds the same one, so a server started over ssh is found by the next
// command there.
base::Result<std::string> FallbackRuntimeRoot(const DirEnv& env) {
  const uint32_t uid = env.Uid();
  const std::string run_user = base::CleanPath(env.RunUser() + "/" + std::to_string(uid));
  struct stat st {};
  // Used only when it is a real directory of this account with permissions of exactly 0700;
  // anything else falls through to the temporary directory without an error.
  if (::lstat(run_user.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0777) == 0700) {
    return run_user + "/jov";
  }
  std::string tmp = "/tmp";
  // A relative TMPDIR is ignored, since it would name a different place from each working
  // directory.
  if (auto v = NonEmpty(env, "TMPDIR"); v && (*v)[0] == '/') tmp = *v;
  const std::string dir = base::CleanPath(tmp + "/jov-" + std::to_string(uid));
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken the owner's bits.
    (void)::chmod(dir.c_str(), 0700);
  } else if (const int e = errno; e != EEXIST) {
    return base::Unexpected(base::Errorf(
        "no XDG runtime directory available, and making {} in its place failed: {}; set XDG_RUNTIME_DIR or "
        "JOV_RUNTIME_DIR to a directory of your own",
        dir, base::Error(base::MakeError<base::ErrnoError>(e))));
  }
  // Checked even after a successful mkdir. For a directory that already existed, this is what
  // establishes whose it is.
  const privateDirFault fault = PrivateDirFault(dir, uid);
  if (fault.why.empty()) return dir;
  return base::Unexpected(base::Errorf(
      "no XDG runtime directory available, and {}, which Jov uses in its place, {}. {}", dir, fault.why,
      fault.mode ? fmt::format("Run \"chmod 700 {}\" to close it to them, or set XDG_RUNTIME_DIR or "
                              "JOV_RUNTIME_DIR to a directory of your own",
                              dir)
                : std::string("Remove it if nothing uses it, or set XDG_RUNTIME_DIR or JOV_RUNTIME_DIR to a "
                              "directory of your own")));
}

}  // namespace

// The first source that is set wins: the argument, JOV_RUNTIME_DIR, XDG_RUNTIME_DIR, then the
// fallback. The first two name Jov's own directory and are used as they are, even when relative.
// XDG_RUNTIME_DIR is shared with other programs, so it gets "/jov" appended, and a relative value
// is skipped.
base::Result<std::string> RuntimeRoot(std::string_view dir, const DirEnv& env) {
  if (!dir.empty()) return base::CleanPath(dir);
  if (auto v = NonEmpty(env, "JOV_RUNTIME_DIR")) return base::CleanPath(*v);
  if (auto v = NonEmpty(env, "XDG_RUNTIME_DIR"); v && (*v)[0] == '/') return base::CleanPath(*v) + "/jov";
  return FallbackRuntimeRoot(env);
}

// With XDG_RUNTIME_DIR=/run/user/1000 this gives /run/user/1000/jov/server.sock. The root is made
// absolute first because RuntimeRoot may return a relative one.
base::Result<Endpoint> defaultEndpoint(std::string_view runtime_dir, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string root, RuntimeRoot(runtime_dir, env));
  JOV_ASSIGN_OR_RETURN(std::string abs, Absolute(root));
  return ParseEndpoint(abs + "/server.sock");
}

// Only builds the names; no directory is created here. The three files of one endpoint share a
// directory named by its hash.
base::Result<RuntimePaths> runtimePathsFor(std::string_view runtime_dir, const Endpoint& endpoint, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string root, RuntimeRoot(runtime_dir, env));
  std::string dir = root + "/servers/" + endpoint.hash();
  return RuntimePaths{dir + "/runtime.json", dir + "/start.lock", dir + "/ready.fifo"};
}

// Takes just 8 characters of the hash, which keeps the path short; Linux limits a Unix socket path
// to 108 bytes.
base::Result<std::string> AgentSocketDir(std::string_view runtime_dir, const Endpoint& endpoint, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string root, RuntimeRoot(runtime_dir, env));
  return root + "/agent/" + endpoint.hash().substr(0, 8);
}

// An explicit directory is used as given, made absolute. Otherwise "jov" is placed under
// XDG_STATE_HOME, or under .local/state in HOME: HOME=/home/u gives /home/u/.local/state/jov.
// Relative values of either variable are skipped, and with neither usable the call fails.
base::Result<std::string> sharedStateRoot(std::string_view state_dir, const DirEnv& env) {
  if (!state_dir.empty()) {
    auto abs = Absolute(state_dir);
    if (!abs) {
      return base::Unexpected(base::Errorf("resolving state directory {}: {}", base::Quote(state_dir), abs.error()));
    }
    return abs;
  }
  if (auto v = NonEmpty(env, "XDG_STATE_HOME"); v && (*v)[0] == '/') return base::CleanPath(*v) + "/jov";
  if (auto home = NonEmpty(env, "HOME"); home && (*home)[0] == '/') {
    return base::CleanPath(*home + "/.local/state") + "/jov";
  }
  return base::Unexpected(base::New("no XDG state directory available"));
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

base::Error MkdirAll(const std::string& path, mode_t mode) {
  std::string cur;
  size_t i = 0;
  // Each pass creates one longer prefix. For "/a/b" the prefixes are "", "/a" and "/a/b"; the
  // empty one before the leading slash is skipped. The mode applies only to directories made here,
  // as existing ones are left alone.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Errorf("mkdir {}: {}", cur, base::Error(base::MakeError<base::ErrnoError>(errno)));
    }
  }
  return {};
}

// Guards StateCache; hold it for as long as the returned reference or an iterator into the map is
// in use.
std::mutex g_state_mu;
std::map<std::pair<std::string, std::string>, StateRootInfo>& StateCache() {
  // Allocated once and never destroyed, so a thread still running while the process exits finds a
  // valid map.
  static auto* cache = new std::map<std::pair<std::string, std::string>, StateRootInfo>();
  return *cache;
}

// Chooses between the shared root itself and the subdirectory machines/KEY within it. The
// subdirectory is used only when the owner file is known to name another machine.
StateRootInfo Decide(const std::string& shared, const std::string& key) {
  StateRootInfo own{shared, shared, false};
  StateRootInfo guest{shared + "/machines/" + key, shared, true};
  auto owner = readMachineOwner(shared);
  if (owner) return *owner == key ? own : guest;
  // An owner file that exists but is empty or cannot be read leads to the shared root, without an
  // attempt to claim it.
  if (!base::Is(owner.error(), base::ErrNotExist)) return own;
  // Nothing on Linux tells that another machine holds the root without
  // an owner file, so the claim decides.
  auto claimed = claimStateRoot(shared, key);
  // A failed claim, for instance on a read-only directory, also falls back to the shared root.
  if (!claimed || *claimed == key) return own;
  return guest;
}

}  // namespace

// Only the first line counts, with surrounding blanks removed. A missing file must stay
// recognisable as ErrNotExist, since Decide claims the root on that error alone.
base::Result<std::string> readMachineOwner(const std::string& shared) {
  JOV_ASSIGN_OR_RETURN(std::string data, base::ReadFile(shared + "/machine-owner"));
  std::string_view first = std::string_view(data).substr(0, data.find('\n'));
  first = Trim(first);
  if (first.empty()) return base::Unexpected(base::Errorf("owner file in {} is empty", shared));
  return std::string(first);
}

// Writes the key to a temporary file and hard-links it to machine-owner. link fails when the name
// exists, so of several machines claiming at once one wins, and readers never see a half-written
// file. Returns the key that holds the root, which may be another machine's.
base::Result<std::string> claimStateRoot(const std::string& shared, const std::string& key) {
  if (auto err = MkdirAll(shared, 0700)) return base::Unexpected(err);
  std::string tmp;
  base::Fd fd;
  // Only a name that is already taken leads to another try; other errors end the loop.
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    tmp = shared + "/machine-owner-" + base::HexEncode(base::RandomBytes(8)) + ".tmp";
    fd = base::Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) {
    return base::Unexpected(base::Errorf("creating owner file in {}: {}", shared, base::Error(base::MakeError<base::ErrnoError>(errno))));
  }
  // Unlinks the temporary name on every return from here on. After a successful link the content
  // stays reachable as machine-owner.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp};
  std::string line = key + "\n";
  base::FdWriter w(fd.get());
  if (auto res = w.Write(line); res.err) return base::Unexpected(res.err);
  // Closes the file before it is linked into place.
  fd = base::Fd();
  if (::link(tmp.c_str(), (shared + "/machine-owner").c_str()) == 0) return key;
  base::Error link_err = base::Errorf("link {}: {}", shared + "/machine-owner", base::Error(base::MakeError<base::ErrnoError>(errno)));
  bool exists = errno == EEXIST;
  // The owner file decides even when link failed for another reason: if it can be read, its key is
  // the answer.
  auto owner = readMachineOwner(shared);
  if (owner || exists) return owner;
  return base::Unexpected(link_err);
}

base::Result<StateRootInfo> ResolveStateRoot(std::string_view state_dir, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string shared, sharedStateRoot(state_dir, env));
  std::string key = env.machine_key ? env.machine_key() : internal::machineid::Key();
  // Without a machine key, machines cannot be told apart, so the shared root is used directly and
  // nothing is claimed or cached.
  if (key.empty()) return StateRootInfo{shared, shared, false};
  {
    std::lock_guard lock(g_state_mu);
    auto it = StateCache().find({shared, key});
    if (it != StateCache().end()) return it->second;
  }
  // Runs without the lock, since it reads and writes files. Two threads may both decide, but
  // try_emplace keeps the first entry and both return that one.
  StateRootInfo decided = Decide(shared, key);
  std::lock_guard lock(g_state_mu);
  return StateCache().try_emplace({shared, key}, decided).first->second;
}

base::Result<std::string> ServerStateDir(std::string_view state_dir, const Endpoint& endpoint, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(StateRootInfo info, ResolveStateRoot(state_dir, env));
  return info.Root + "/servers/" + endpoint.hash();
}

// The log lies beside the server's state directory, not in it: servers/HASH.log next to
// servers/HASH.
base::Result<std::string> logPathFor(std::string_view state_dir, const Endpoint& endpoint, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string dir, ServerStateDir(state_dir, endpoint, env));
  return dir + ".log";
}

namespace {
std::string GroupOwner(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};
  std::vector<char> buf(16384);
  group gr{};
  group* out = nullptr;
  // getgrgid_r returns 0 with a null out when the group has no entry. The name points into buf, so
  // it must be copied into the result before buf goes away.
  if (::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &out) != 0 || out == nullptr) return {};
  return out->gr_name ? out->gr_name : "";
}
}  // namespace

// Runs the lookup on its own task and waits at most 250 ms. A late, empty or failed answer gives
// "jov", so the result is never empty.
std::string sharedServerGroup(const std::string& dir, const DirEnv& env) {
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> group;
  };
  // Shared with the task, which may outlive this call and still write its answer.
  auto answer = std::make_shared<Answer>();
  auto lookup = env.group_owner ? env.group_owner : std::function<std::string(const std::string&)>(GroupOwner);
  // A directory service that hangs must not hang the message; its late
  // answer is dropped.
  base::Go([answer, lookup, dir] {
    std::string g = lookup(dir);
    std::lock_guard lock(answer->mu);
    answer->group = std::move(g);
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mu);
  // The predicate covers an answer that arrives before the wait begins, as well as spurious
  // wakeups.
  answer->cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return answer->group.has_value(); });
  if (answer->group && !answer->group->empty()) return *answer->group;
  return "jov";
}

namespace {
// $USER is left for the shell of whoever runs the command to expand.
std::string UsermodCommand(const std::string& group) { return "sudo usermod --append --groups " + group + " $USER"; }
std::string DirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}
}  // namespace

// A shared group takes precedence over elevation, and the underlying error appears only when
// neither explains the refusal.
std::string AccessDeniedError::message() const {
  if (!SharedGroup.empty()) {
    return fmt::format(
        "permission denied connecting to the shared Jov server at {}. Only members of the {} group can connect. To "
        "join it, run: {}, then log in again.",
        Endpoint.Address(), SharedGroup, UsermodCommand(SharedGroup));
  }
  if (ElevatedServer) {
    return fmt::format(
        "permission denied connecting to the Jov server at {}. It most likely runs with administrator rights, so only "
        "a program with them can connect. Run this from a terminal opened with Run as administrator.",
        Endpoint.Address());
  }
  return fmt::format("permission denied connecting to the Jov server at {}: {}", Endpoint.Address(), Err.message());
}

std::string NoPersonalServerError::message() const {
  if (SharedDenied) {
    return fmt::format(
        "no Jov server is running at {}, which is your personal server. This machine also has a shared server, in {}. "
        "Only members of the {} group can use it. To join it, run: {}, then log in again.",
        Endpoint.Address(), SharedDir, SharedGroup, UsermodCommand(SharedGroup));
  }
  return fmt::format(
      "no Jov server is running at {}, which is your personal server. This machine also has a shared server, at {}.",
      Endpoint.Address(), Shared.Address());
}

// Returns an empty error when there is no shared server to mention: no path is set, the endpoint
// is that very socket, or stat finds nothing there. Only the file is looked at; no connection is
// tried.
base::Error findSharedServer(const base::Error& err, const Endpoint& endpoint, const DirEnv& env) {
  std::string path = env.SystemSocket();
  if (path.empty() || endpoint.Address() == path) return {};
  struct stat st {};
  bool denied = false;
  if (::stat(path.c_str(), &st) != 0) {
    // A refused stat means a directory on the way is closed to this account. That is taken as a
    // shared server that needs group membership, while other errors count as none.
    if (errno != EACCES && errno != EPERM) return {};
    denied = true;
  }
  auto out = std::make_shared<NoPersonalServerError>();
  out->Endpoint = endpoint;
  out->SharedDir = DirOf(path);
  out->SharedGroup = sharedServerGroup(out->SharedDir, env);
  out->SharedDenied = denied;
  out->Err = err;
  if (!denied) {
    auto shared = ParseEndpoint(path);
    if (shared) out->Shared = *shared;
  }
  // The same two causes that unreachableError joins when it has no shared server to name.
  out->causes_ = {ErrNotRunning, err};
  return base::Error(std::move(out));
}

// Sorts a failed dial by what it says about the server. A permission error and a ResponseError
// both mean something is there, so neither is turned into ErrNotRunning. The shared server is
// mentioned only if the caller did not name a server.
base::Error unreachableError(const base::Error& err, bool names_server, const Endpoint& endpoint, const DirEnv& env) {
  if (base::Is(err, base::ErrPermission)) {
    std::string group;
    // Only the shared socket gets a group. For any other endpoint it stays empty, which steers
    // AccessDeniedError to its other messages.
    if (endpoint.IsUnix() && endpoint.Address() == env.SystemSocket()) group = sharedServerGroup(DirOf(endpoint.Address()), env);
    return base::MakeError<AccessDeniedError>(endpoint, group, deniedByElevation(endpoint), err);
  }
  if (base::As<sdk::apiclient::ResponseError>(err) != nullptr) return err;
  if (!names_server) {
    if (auto shared = findSharedServer(err, endpoint, env)) return shared;
  }
  return base::Join(ErrNotRunning, err);
}

// The text is returned beside the endpoint because discoveryCandidates needs to see whether a
// scheme was typed. A value that does not parse gives nullopt, the same as an unset variable.
std::optional<std::pair<std::string, Endpoint>> serverEnvEndpoint(const DirEnv& env) {
  auto v = NonEmpty(env, "JOV_SERVER");
  if (!v) return std::nullopt;
  auto ep = ParseEndpoint(*v);
  if (!ep) return std::nullopt;
  return std::pair{*v, *ep};
}

base::Error WrapServerEnvError(base::Error err) { return base::Errorf("JOV_SERVER: {}", err); }

}  // namespace internal::server::lifecycle
