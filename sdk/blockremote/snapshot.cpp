#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "sdk/apitypes/control.h"
#include "sdk/blockremote/remote.h"

namespace sdk::blockremote {

namespace {

// Removes the scratch directory with everything in it however the call
// ends; a failure to remove it is of no use to the caller.
struct scratchRemover {
  std::string dir;
  ~scratchRemover() {
    if (!dir.empty()) (void)base::RemoveTree(dir);
  }
};

}  // namespace

bool isMethodNotFound(const base::Error& err) {
  const auto* r = base::As<::sdk::apitypes::StreamResponseError>(err);
  if (!r) return false;
  const std::string_view code = r->Code.String();
  return code == "method_not_found" || (code.empty() && r->Status == 404);
}

base::Result<std::string> Client::makeScratchDir(std::string_view kind) const {
  std::string parent = cfg_.scratchDir;
  if (!parent.empty()) {
    if (base::Error err = base::MkdirAll(parent, 0700)) {
      return base::Unexpected(base::Errorf("creating scratch directory: {}", err));
    }
  } else {
    const char* tmp = ::getenv("TMPDIR");
    parent = tmp && *tmp ? tmp : "/tmp";
  }
  std::string path = parent + "/jov-block-" + std::string(kind) + "-XXXXXX";
  // mkdtemp makes the directory with mode 0700 under a name nobody had.
  if (::mkdtemp(path.data()) == nullptr) {
    return base::Unexpected(
        base::Errorf("creating scratch directory: {}", base::MakePathError("mkdirtemp", path, errno)));
  }
  return path;
}

base::Error Client::snapshot(const base::Context& ctx, ::sdk::fsx::CreateFS& sink, bt::BlockID id) {
  JOV_ASSIGN_OR_RETURN(auto control, currentControl());
  if (cfg_.noSharedFS) {
    base::Error err = control->Snapshot(ctx, bt::SnapshotInput{.BlockID = id});
    if (isMethodNotFound(err)) return {};
    return err;
  }
  JOV_ASSIGN_OR_RETURN(std::string dir, makeScratchDir("snapshot"));
  scratchRemover remove{dir};
  base::Error err = control->Snapshot(ctx, bt::SnapshotInput{.BlockID = id, .Dir = dir});
  if (isMethodNotFound(err)) return {};
  if (err) return err;
  // The directory is the plug-in's to write: it is read through the open
  // directory only, so neither a link nor a directory renamed into its
  // place leads anywhere else, and only regular files are copied.
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return base::Errorf("opening snapshot scratch directory: {}", base::MakePathError("open", dir, errno));
  }
  auto tree = ::sdk::fsx::RootFS(base::Fd(fd), dir);
  if (base::Error copyErr = ::sdk::fsx::Copy(sink, *tree)) {
    return base::Errorf("copying hosted block snapshot: {}", copyErr);
  }
  return {};
}

base::Result<bt::BlockID> Client::restore(const base::Context& ctx, ::sdk::fsx::ReadFS* saved,
                                          const bt::CreateInput& in) {
  JOV_ASSIGN_OR_RETURN(auto control, currentControl());
  bt::RestoreInput req{.Create = in};
  scratchRemover remove;
  if (!cfg_.noSharedFS && saved) {
    JOV_ASSIGN_OR_RETURN(remove.dir, makeScratchDir("restore"));
    auto tree = ::sdk::fsx::DirFS(remove.dir);
    if (base::Error err = ::sdk::fsx::Copy(*tree, *saved)) {
      if (auto l = logger()) l->Warn("restoring a hosted block from nothing: cannot copy its saved state", {"error", err});
    } else {
      req.Dir = remove.dir;
    }
  }
  return control->Restore(ctx, req);
}

}  // namespace sdk::blockremote
