// The home record in home.json or JOV_HOME, each home's data directory, and
// the atomic write both of this package's files go through.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/encoding/hash.h"
#include "base/fs/atomicfile.h"
#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/io/readlimit.h"
#include "base/json/compact.h"
#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/home/home.h"
#include "internal/hostid/hostid.h"
#include "internal/sshconfig/sshconfig.h"

namespace internal::home {

namespace lc = ::internal::server::lifecycle;

namespace {

// home.json as stored.
struct recordFile {
  int64_t version = 0;
  std::string endpoint;
  std::string host_id;
  std::string label;
  JOV_JSON_FIELDS(field(&recordFile::version, "version"), field(&recordFile::endpoint, "endpoint"),
                  field(&recordFile::host_id, "host_id", omitempty), field(&recordFile::label, "label", omitempty))
};

constexpr int64_t kRecordVersion = 1;

bool allowedNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A host ID as a directory name: unchanged when it is short and plain, else
// hashed, so that no ID can climb out of "homes" or collide with "." names.
std::string dataDirName(std::string_view hostID, std::string_view endpoint) {
  if (hostID.empty()) return "endpoint-" + hashName(endpoint);
  if (hostID.size() > 64) return hashName(hostID);
  for (char c : hostID) {
    if (!allowedNameByte(c)) return hashName(hostID);
  }
  return std::string(hostID);
}

}  // namespace

std::string_view String(Source source) {
  switch (source) {
    case Source::kFile: return "file";
    case Source::kEnv: return "env";
    default: return "default";
  }
}

std::string Record::Name() const {
  if (Endpoint.empty()) return "this machine";
  return Label.empty() ? Endpoint : Label;
}

std::optional<std::string> homeEnv(const lc::DirEnv& env) {
  std::optional<std::string> v = env.Get("JOV_HOME");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string hashName(std::string_view text) {
  const base::Sha256Digest d = base::Sha256(text);
  return base::HexEncode(std::span<const uint8_t>(d.data(), 16));
}

base::Error writeFileAtomic(const std::string& path, std::string_view data, bool flush) {
  const std::string dir = base::Dir(path);
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Errorf("creating {}: {}", dir, err);
  // The writer's own message already begins "writing <path>: ".
  return base::WriteFileAtomicFunc(
      path, [data](base::Writer& w) { return w.Write(data).err; },
      base::AtomicWriteOptions{
          .mode = 0600, .temp_prefix = base::Base(path) + "-", .temp_suffix = ".tmp", .sync = flush, .dir_mode = 0700});
}

base::Result<Record> decodeRecord(const std::string& path, std::string_view data) {
  recordFile file;
  if (base::Error err = base::json::Unmarshal(data, file)) {
    return base::Unexpected(base::Errorf("reading {}: {}", path, err));
  }
  if (file.version > kRecordVersion) {
    return base::Unexpected(
        base::Errorf("{}: {} (version {}), upgrade Jov or remove the file", path, ErrNewerFile, file.version));
  }
  auto ep = lc::ParseEndpoint(file.endpoint);
  if (!ep) return base::Unexpected(base::Errorf("{}: {}", path, ep.error()));
  std::string label = file.label.empty() ? DefaultLabel(*ep) : file.label;
  return Record{file.endpoint, file.host_id, std::move(label), Source::kFile, path};
}

base::Result<std::string> encodeRecord(const Record& record) {
  const recordFile file{kRecordVersion, record.Endpoint, record.HostID, record.Label};
  JOV_ASSIGN_OR_RETURN(std::string compact, base::json::Marshal(file));
  JOV_ASSIGN_OR_RETURN(std::string indented, base::json::Indent(compact, "", "  "));
  return indented + "\n";
}

base::Result<std::string> readStoredFile(const std::string& path) {
  JOV_ASSIGN_OR_RETURN(int fd, base::Open(path, O_RDONLY));
  base::Fd owned(fd);
  base::FdReader r(owned.get());
  return base::ReadAllAtMost(r, kMaxFileSize);
}

base::Result<std::string> Path(const lc::DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(lc::StateRootInfo root, lc::ResolveStateRoot("", env));
  return base::JoinPath(root.Root, "home.json");
}

base::Result<Record> Resolve(const lc::DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(std::string path, Path(env));
  if (std::optional<std::string> text = homeEnv(env)) {
    auto ep = lc::ParseEndpoint(*text);
    if (!ep) return base::Unexpected(base::Errorf("JOV_HOME: {}", ep.error()));
    return Record{*text, "", DefaultLabel(*ep), Source::kEnv, path};
  }
  auto data = readStoredFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return Record{"", "", "", Source::kDefault, path};
    return base::Unexpected(base::Errorf("reading {}: {}", path, data.error()));
  }
  return decodeRecord(path, *data);
}

base::Error Set(const Record& record, const lc::DirEnv& env) {
  if (homeEnv(env)) return base::Error(ErrSetByEnv);
  auto path = Path(env);
  if (!path) return path.error();
  auto indented = encodeRecord(record);
  if (!indented) return indented.error();
  // Flushed before the rename: an empty home.json after a power loss would
  // fail every hosts command until the person removed it.
  return writeFileAtomic(*path, *indented, true);
}

base::Error Unset(const lc::DirEnv& env) {
  if (homeEnv(env)) return base::Error(ErrSetByEnv);
  auto path = Path(env);
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("removing {}: {}", *path, base::MakePathError("remove", *path, errno));
  }
  return {};
}

namespace {

// A label as home.json holds it. The label comes from the endpoint's host,
// which percent escapes may make any bytes; the writer writes each byte that
// is not UTF-8 as U+FFFD, and the reader reads it so. Held that way from the
// start, a record reads back from its own file as it was.
std::string asStored(std::string label) {
  if (base::ValidString(label)) return label;
  std::string stored;
  auto quoted = base::json::Marshal(label);
  if (!quoted || base::json::Unmarshal(*quoted, stored)) return base::ToValid(label);
  return stored;
}

std::string endpointLabel(const lc::Endpoint& endpoint) {
  if (std::string host = endpoint.HostPort().first; !host.empty()) return host;
  if (endpoint.IsSSH()) {
    if (auto dest = sshconfig::ParseDestination(endpoint.SSHDestination()); dest && !dest->Host.empty()) {
      return dest->Host;
    }
  }
  // A record may name a server on Windows: its pipe path has backslashes.
  const std::string& addr = endpoint.Address();
  const size_t cut = addr.find_last_of("/\\");
  return cut == std::string::npos ? addr : addr.substr(cut + 1);
}

}  // namespace

std::string DefaultLabel(const lc::Endpoint& endpoint) { return asStored(endpointLabel(endpoint)); }

base::Result<std::string> DataDir(const Record& record, const lc::DirEnv& env) {
  JOV_ASSIGN_OR_RETURN(lc::StateRootInfo root, lc::ResolveStateRoot("", env));
  std::string hostID = record.HostID;
  if (record.IsThisMachine()) {
    JOV_ASSIGN_OR_RETURN(hostID, hostid::ID(root.Root));
  }
  return base::JoinPath(base::JoinPath(root.Root, "homes"), dataDirName(hostID, record.Endpoint));
}

}  // namespace internal::home
