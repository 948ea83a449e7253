// What version this program is.
//
// Current() reads the facts the build recorded: the source commit and its
// time, whether the tree had local changes, and the texts a packager may set
// (version, commit, build time). Info turns them into a version number
// ("1.4.0", "dev-3f2a9c1-dirty"), a short commit and a line for people:
//
//   dev-3f2a9c1 (built 2024-05-01T10:20:30.000Z, 3d ago)
//
// Output fills the answer of the server's version method.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace internal::version {

// The newest API revision this program speaks.
inline constexpr int kAPIRevision = 36;

// The operating system and processor this program was built for.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux_amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux_arm64";
#elif defined(__i386__)
inline constexpr std::string_view kPlatform = "linux_386";
#elif defined(__arm__)
inline constexpr std::string_view kPlatform = "linux_arm";
#else
inline constexpr std::string_view kPlatform = "linux_unknown";
#endif

struct Info {
  std::string Version = "dev";  // "dev" when nothing better is known
  std::string Commit;           // may end in "-dirty"
  base::Time BuiltAt;           // zero when unknown
  bool Dirty = false;           // built from a tree with uncommitted changes

  // The version number: "dev" becomes "dev-" and the short commit; "-dirty"
  // is added for a dirty build unless the text says so already.
  std::string Number() const;
  // The commit without "-dirty", at most 7 characters.
  std::string ShortCommit() const;
  // Number(), and with a build time "%s (built %s, %s ago)".
  std::string Format(base::Time now) const;
  std::string String() const { return Format(base::Now()); }
};

// The answer of server.version.
struct VersionOutput {
  std::string JovVersion;               // "jov_version"
  std::string Platform;                 // "platform"
  std::string Commit;                   // "commit", left out when empty
  std::optional<base::Time> BuiltAt;    // "built_at", left out when absent
  bool Dirty = false;                   // "dirty"
  int APIRevision = 0;                  // "api_revision", left out when 0
  int APIMinRevision = 0;               // "api_min_revision", left out when 0
};

Info Current();
VersionOutput Output(const Info& info);
VersionOutput CurrentOutput();

// The facts a build records, as Current() reads them.
struct BuildFacts {
  // Recorded settings: "vcs.revision", "vcs.time", "vcs.modified".
  std::vector<std::pair<std::string, std::string>> settings;
  // The version the build system recorded for the program itself, if any.
  std::string main_version;
  // Texts the build may set; empty when not set.
  std::string version;
  std::string commit;
  std::string build_time;
};
// FromBuild is Current() for given facts.
Info FromBuild(const BuildFacts& facts);
// The facts of this build.
BuildFacts ThisBuild();

namespace detail {
// A decimal count of seconds since 1970 or an RFC 3339 time; nothing otherwise.
std::optional<base::Time> ParseBuildTime(std::string_view text);
// The time from then to now in its largest whole unit: "59s", "4w", "1mo", "1y".
std::string FormatAge(base::Time now, base::Time then);
}  // namespace detail

}  // namespace internal::version
