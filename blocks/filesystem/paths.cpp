#include "blocks/filesystem/paths.h"

#include <sys/stat.h>

#include <array>

#include "base/fs/files.h"
#include "base/fs/glob.h"
#include "base/text/format.h"
#include "internal/treecopy/treecopy.h"
#include "sdk/apitypes/ids.h"
#include "sdk/block/api/errors.h"
#include "sdk/block/data/data.h"

namespace blocks::filesystem {

namespace api = ::sdk::block::api;
namespace data = ::sdk::block::data;
namespace tc = ::internal::treecopy;

base::Result<std::string> resolvePath(std::string_view path, const std::string& home, const std::string& workingDir) {
  if (path == "~") return base::CleanPath(home);
  if (path.starts_with("~/")) return base::CleanPath(home + "/" + std::string(path.substr(2)));
  if (path.starts_with("/")) return base::CleanPath(path);
  if (workingDir.empty()) {
    return base::Unexpected(base::Errorf("{} is not an absolute path and does not start with ~", base::Quote(path)));
  }
  return base::CleanPath(workingDir + "/" + std::string(path));
}

base::Result<std::vector<std::string>> expand(const std::string& path) {
  if (path.find_first_of("*?[") == std::string::npos) return std::vector<std::string>{path};
  auto matches = base::Glob(path);
  if (!matches) return base::Unexpected(api::inputErrorf("{}: {}", path, matches.error()));
  if (!matches->empty()) return matches;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return std::vector<std::string>{path};
  return base::Unexpected(base::Errorf("{}: {} matches nothing", base::Error(api::ErrNotFound), path));
}

base::Error checkRef(std::string_view ref, std::string_view prefix) {
  if (!ref.starts_with(prefix)) {
    return api::inputErrorf("ref {} does not start with {}", base::Quote(ref), base::Quote(prefix));
  }
  std::string_view rest = ref.substr(prefix.size());
  auto uuid = sdk::apitypes::ParseUUID(rest);
  std::array<char, sdk::apitypes::kUUIDTextLen> canon{};
  if (uuid) sdk::apitypes::encodeUUIDString(*uuid, canon);
  if (!uuid || rest != std::string_view(canon.data(), canon.size())) {
    return api::inputErrorf("ref {} does not end with a UUID in canonical form", base::Quote(ref));
  }
  return {};
}

base::Error beginError(base::Error err) {
  switch (tc::KindOf(err)) {
    case tc::KindNotExist: return base::Errorf("{}: {}", base::Error(api::ErrNotFound), err);
    case tc::KindNoSpace: return base::Errorf("{}: {}", base::Error(api::ErrTooLarge), err);
    default: return api::NewInputError(std::move(err));
  }
}

base::Error closeError(base::Error err) {
  if (!err || !base::As<tc::Error>(err)) return err;
  switch (tc::KindOf(err)) {
    case tc::KindInvalid:
    case tc::KindMalformed:
    case tc::KindOverLimit:
    case tc::KindUnsupported:
    case tc::KindConflict: return data::NewCloseError(data::ClosePolicy, std::move(err));
    case tc::KindNoSpace: return data::NewCloseError(data::CloseResourceExhausted, std::move(err));
    default: return data::NewCloseError(data::CloseInternal, std::move(err));
  }
}

}  // namespace blocks::filesystem
