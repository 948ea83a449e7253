#include "internal/server/lifecycle/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "internal/server/lifecycle/url.h"

namespace internal::server::lifecycle {

std::optional<std::string> DirEnv::Get(std::string_view name) const {
  if (getenv) return getenv(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool DirEnv::IsDir(const std::string& path) const {
  if (is_dir) return is_dir(path);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t DirEnv::Uid() const { return uid ? *uid : static_cast<uint32_t>(::getuid()); }

namespace {

std::optional<std::string> NonEmpty(const DirEnv& env, std::string_view name) {
  auto v = env.Get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

base::Result<std::string> Absolute(std::string_view p) {
  if (!p.empty() && p[0] == '/') return detail::CleanPath(p);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Unexpected(base::Error(base::MakeError<base::ErrnoError>(errno)));
  return detail::CleanPath(std::string(cwd) + "/" + std::string(p));
}

base::Result<std::string> XDGRuntimeDir(const DirEnv& env) {
  if (auto v = NonEmpty(env, "XDG_RUNTIME_DIR"); v && (*v)[0] == '/') return detail::CleanPath(*v);
  std::string fallback = "/run/user/" + std::to_string(env.Uid());
  if (env.IsDir(fallback)) return fallback;
  return base::Unexpected(base::New("no XDG runtime directory available"));
}

}  // namespace

base::Result<std::string> RuntimeRoot(std::string_view dir, const DirEnv& env) {
  if (!dir.empty()) return detail::CleanPath(dir);
  if (auto v = NonEmpty(env, "JOV_RUNTIME_DIR")) return detail::CleanPath(*v);
  JOV_ASSIGN_OR_RETURN(std::string xdg, XDGRuntimeDir(env));
  return xdg + "/jov";
}

base::Result<Endpoint> defaultEndpoint(std::string_view runtime_dir, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string root, RuntimeRoot(runtime_dir, env));
  JOV_ASSIGN_OR_RETURN(std::string abs, Absolute(root));
  return ParseEndpoint(abs + "/server.sock");
}

base::Result<RuntimePaths> runtimePathsFor(std::string_view runtime_dir, const Endpoint& endpoint, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string root, RuntimeRoot(runtime_dir, env));
  std::string dir = root + "/servers/" + endpoint.hash();
  return RuntimePaths{dir + "/runtime.json", dir + "/start.lock", dir + "/ready.fifo"};
}

base::Result<std::string> AgentSocketDir(std::string_view runtime_dir, const Endpoint& endpoint, const DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string root, RuntimeRoot(runtime_dir, env));
  return root + "/agent/" + endpoint.hash().substr(0, 8);
}

base::Result<std::string> sharedStateRoot(std::string_view state_dir, const DirEnv& env) {
  if (!state_dir.empty()) {
    auto abs = Absolute(state_dir);
    if (!abs) {
      return base::Unexpected(base::Errorf("resolving state directory {}: {}", base::Quote(state_dir), abs.error()));
    }
    return abs;
  }
  if (auto v = NonEmpty(env, "XDG_STATE_HOME"); v && (*v)[0] == '/') return detail::CleanPath(*v) + "/jov";
  if (auto home = NonEmpty(env, "HOME"); home && (*home)[0] == '/') {
    return detail::CleanPath(*home + "/.local/state") + "/jov";
  }
  return base::Unexpected(base::New("no XDG state directory available"));
}

std::optional<std::pair<std::string, Endpoint>> serverEnvEndpoint(const DirEnv& env) {
  auto v = NonEmpty(env, "JOV_SERVER");
  if (!v) return std::nullopt;
  auto ep = ParseEndpoint(*v);
  if (!ep) return std::nullopt;
  return std::pair{*v, *ep};
}

base::Error WrapServerEnvError(base::Error err) { return base::Errorf("JOV_SERVER: {}", err); }

}  // namespace internal::server::lifecycle
