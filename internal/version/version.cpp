/*
 * Gathers what the build recorded in macros, settles it into one Info and renders that as text or
 * as the server's answer. ThisBuild collects the raw facts, FromBuild merges them by precedence,
 * and the Info methods and Output only read the result. Nothing is cached, so each Current or
 * CurrentOutput call merges again from the same constants.
 */
#include "internal/version/version.h"

#include <charconv>

#include "fmt/format.h"

#ifndef JOV_VCS_REVISION
#define JOV_VCS_REVISION ""
#endif
#ifndef JOV_VCS_TIME
#define JOV_VCS_TIME ""
#endif
#ifndef JOV_VCS_MODIFIED
#define JOV_VCS_MODIFIED ""
#endif
#ifndef JOV_BUILD_VERSION
#define JOV_BUILD_VERSION ""
#endif
#ifndef JOV_BUILD_COMMIT
#define JOV_BUILD_COMMIT ""
#endif
#ifndef JOV_BUILD_TIME
#define JOV_BUILD_TIME ""
#endif

namespace internal::version {

namespace detail {

std::optional<base::Time> ParseBuildTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t secs = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, secs);
  // Requiring the whole text to be consumed keeps a date from passing as a count:
  // "2024-05-01T10:20:30Z" yields 2024 and stops at the dash, so it falls through to the RFC 3339
  // parser.
  if (ec == std::errc() && ptr == end) return base::Unix(secs, 0);
  auto t = base::ParseRFC3339(text);
  if (t) return *t;
  return std::nullopt;
}

std::string FormatAge(base::Time now, base::Time then) {
  if (now.Before(then)) return "0s";
  const auto elapsed = now.Sub(then);
  using std::chrono::hours;
  struct Unit {
    std::chrono::nanoseconds length;
    std::string_view name;
  };
  static const Unit kUnits[] = {
      {hours(24 * 365), "y"}, {hours(24 * 30), "mo"},          {hours(24 * 7), "w"},
      {hours(24), "d"},       {hours(1), "h"},                 {std::chrono::minutes(1), "m"},
      {std::chrono::seconds(1), "s"},
  };
  // The units run from longest to shortest, so the first that fits is the largest; the count is
  // cut, not rounded. 364 days miss the 365-day year and give 364 / 30 = "12mo".
  for (const Unit& u : kUnits) {
    if (u.length <= elapsed) return fmt::format("{}{}", elapsed / u.length, u.name);
  }
  return "0s";
}

}  // namespace detail

std::string Info::ShortCommit() const {
  std::string_view c = Commit;
  constexpr std::string_view kDirty = "-dirty";
  // The suffix goes before the cut to 7, or "abc-dirty" would come out as "abc-dir".
  if (c.size() >= kDirty.size() && c.substr(c.size() - kDirty.size()) == kDirty) c.remove_suffix(kDirty.size());
  return std::string(c.substr(0, 7));
}

std::string Info::Number() const {
  std::string n = Version;
  if (n.empty() || n == "(devel)") n = "dev";
  if (n == "dev") {
    const std::string short_commit = ShortCommit();
    if (!short_commit.empty()) n += "-" + short_commit;
  }
  // Looks in the built text, not at Commit: ShortCommit has dropped the suffix, so a dirty dev
  // build gets it here, once.
  if (Dirty && n.find("dirty") == std::string::npos) n += "-dirty";
  return n;
}

std::string Info::Format(base::Time now) const {
  if (BuiltAt.IsZero()) return Number();
  const base::Civil c = BuiltAt.UTC().Date();
  const std::string built = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                                        c.minute, c.second, c.nanosecond / 1'000'000);
  return fmt::format("{} (built {}, {} ago)", Number(), built, detail::FormatAge(now, BuiltAt));
}

Info FromBuild(const BuildFacts& facts) {
  Info info;
  bool found_commit = false, found_time = false;
  for (const auto& [key, value] : facts.settings) {
    if (key == "vcs.revision") {
      info.Commit = value;
      found_commit = found_commit || !value.empty();
    } else if (key == "vcs.time") {
      if (auto t = detail::ParseBuildTime(value)) {
        info.BuiltAt = *t;
        found_time = true;
      }
    } else if (key == "vcs.modified") {
      info.Dirty = value == "true";
    }
  }
  // Runs before the packager's texts are applied, so facts.version still wins over main_version. A
  // vcs.time that does not parse leaves found_time false and does not block this fallback.
  if ((info.Version.empty() || info.Version == "dev") && !found_commit && !found_time &&
      !facts.main_version.empty() && facts.main_version != "(devel)") {
    info.Version = facts.main_version;
  }
  if (!facts.version.empty()) info.Version = facts.version;
  if (!facts.commit.empty()) info.Commit = facts.commit;
  if (auto t = detail::ParseBuildTime(facts.build_time)) info.BuiltAt = *t;
  // Comes after the commit override so that it sees the final text. It only ever sets the flag: a
  // commit ending in "-dirty" outweighs a vcs.modified of "false".
  if (info.Commit.find("dirty") != std::string::npos) info.Dirty = true;
  return info;
}

BuildFacts ThisBuild() {
  BuildFacts facts;
  // A setting the build did not learn (no git checkout) is not recorded.
  if (std::string_view(JOV_VCS_REVISION).size() > 0) facts.settings.emplace_back("vcs.revision", JOV_VCS_REVISION);
  if (std::string_view(JOV_VCS_TIME).size() > 0) facts.settings.emplace_back("vcs.time", JOV_VCS_TIME);
  if (std::string_view(JOV_VCS_MODIFIED).size() > 0) facts.settings.emplace_back("vcs.modified", JOV_VCS_MODIFIED);
  facts.version = JOV_BUILD_VERSION;
  facts.commit = JOV_BUILD_COMMIT;
  facts.build_time = JOV_BUILD_TIME;
  return facts;
}

Info Current() { return FromBuild(ThisBuild()); }

VersionOutput Output(const Info& info) {
  VersionOutput out;
  out.JovVersion = info.Number();
  out.Platform = std::string(kPlatform);
  out.Commit = info.Commit;
  if (!info.BuiltAt.IsZero()) out.BuiltAt = info.BuiltAt.UTC();
  out.Dirty = info.Dirty;
  out.APIRevision = kAPIRevision;
  return out;
}

VersionOutput CurrentOutput() { return Output(Current()); }

}  // namespace internal::version
