/*
 * Keeps facts about reaching hosts in one JSON file, where lookups decode a fresh reading and
 * search one of its tables. Changes go through updateEndpoints, which hands a fresh reading to a
 * callback and writes the file only when the callback returns true. storeIn and removeFrom supply
 * that answer, so repeating a known fact costs a read but no write. Times and stdio-host entries
 * are turned into their stored text before the update begins, so a value that cannot be written
 * leaves the file alone.
 */
#include "internal/home/endpoints.h"

#include "base/fs/files.h"
#include "base/json/compact.h"
#include "base/time.h"
#include "internal/home/home.h"

namespace internal::home {

namespace lc = ::internal::server::lifecycle;

namespace {

// Both the version written and the highest one accepted: a file without the member reads as 0 and
// is used, as is 1, while 2 makes the reading read-only.
constexpr int64_t kEndpointsVersion = 1;

// host-endpoints.json as stored. hosts is always written; the ssh tables
// only while they hold something.
struct endpointsFile {
  int64_t version = 0;
  std::optional<stringTable> hosts;
  std::optional<stringTable> ssh_sockets;
  std::optional<stringTable> ssh_forward_refused;
  // Entries stay undecoded here, so one of an unexpected shape fails its own lookup and not the
  // decoding of the whole file, and it is carried along when another fact changes.
  std::optional<std::map<std::string, base::json::Raw>> ssh_stdio_hosts;
  JOV_JSON_FIELDS(field(&endpointsFile::version, "version"), field(&endpointsFile::hosts, "hosts"),
                  field(&endpointsFile::ssh_sockets, "ssh_sockets", omitempty),
                  field(&endpointsFile::ssh_forward_refused, "ssh_forward_refused", omitempty),
                  field(&endpointsFile::ssh_stdio_hosts, "ssh_stdio_hosts", omitempty))
};

// One stdio-host entry as stored.
struct stdioHostEntry {
  std::string jov;
  std::string autostart;
  std::string found_at;
  JOV_JSON_FIELDS(field(&stdioHostEntry::jov, "jov"), field(&stdioHostEntry::autostart, "autostart", omitempty),
                  field(&stdioHostEntry::found_at, "found_at"))
};

// Absent and empty mean the same to a lookup, but the file must omit an empty ssh table, so empty
// is folded into absent.
template <class Table>
void dropIfEmpty(std::optional<Table>& table) {
  if (table && table->empty()) table.reset();
}

// Sets table[key] = value unless it already holds it; whether it changed.
template <class Table, class V>
bool storeIn(std::optional<Table>& table, const std::string& key, V value) {
  if (table) {
    auto it = table->find(key);
    if (it != table->end() && it->second == value) return false;
  } else {
    // An absent table cannot hold the value already, so creating it here always leads to a store
    // and a true result.
    table.emplace();
  }
  (*table)[key] = std::move(value);
  return true;
}

template <class Table>
bool removeFrom(std::optional<Table>& table, const std::string& key) {
  if (!table || table->erase(key) == 0) return false;
  dropIfEmpty(table);
  return true;
}

// The pointer leads into the table, so callers keep the reading in a local variable and copy the
// value out before it goes.
template <class Table>
const typename Table::mapped_type* lookup(const std::optional<Table>& table, const std::string& key) {
  if (!table) return nullptr;
  auto it = table->find(key);
  return it == table->end() ? nullptr : &it->second;
}

// Whole seconds in UTC with "Z"; nullopt for a time RFC 3339 cannot write.
std::optional<std::string> formatTime(std::chrono::system_clock::time_point at) {
  const base::Time t = base::FromSysTime(at).UTC();
  // The year is tested after the change to UTC because that is the year the text will carry.
  if (t.Year() < 0 || t.Year() > 9999) return std::nullopt;
  return t.FormatRFC3339();
}

std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return t->ToSysTime();
}

}  // namespace

rememberedEndpoints readEndpoints(const lc::DirEnv& env) {
  rememberedEndpoints r;
  // Set before anything can return early, so that even a read-only reading can pass its env on to
  // a later set.
  r.env = env;
  auto root = lc::ResolveStateRoot("", env);
  if (!root) {
    r.readOnly = true;
    return r;
  }
  r.path = base::JoinPath(root->Root, "host-endpoints.json");
  // Missing, unreadable, oversized or damaged: empty, and the next change
  // replaces it.
  auto data = readStoredFile(r.path);
  if (!data) return r;
  decodeEndpoints(r, *data);
  return r;
}

void decodeEndpoints(rememberedEndpoints& r, std::string_view data) {
  // Decoding into a local value keeps a half-decoded file out of r: on an error the tables in r
  // stay as they were.
  endpointsFile file;
  if (base::json::Unmarshal(data, file)) return;
  if (file.version > kEndpointsVersion) {
    // A later version's file is neither used nor overwritten.
    r.readOnly = true;
    return;
  }
  r.hosts = std::move(file.hosts);
  r.sockets = std::move(file.ssh_sockets);
  r.refused = std::move(file.ssh_forward_refused);
  r.stdio = std::move(file.ssh_stdio_hosts);
}

std::optional<std::string> encodeEndpoints(const rememberedEndpoints& r) {
  // An absent hosts table becomes an empty one, giving "hosts": {} in the file. The ssh tables are
  // emptied out on this copy, since r is const.
  endpointsFile file{kEndpointsVersion, r.hosts ? r.hosts : stringTable{}, r.sockets, r.refused, r.stdio};
  dropIfEmpty(file.ssh_sockets);
  dropIfEmpty(file.ssh_forward_refused);
  dropIfEmpty(file.ssh_stdio_hosts);
  auto compact = base::json::Marshal(file);
  if (!compact) return std::nullopt;
  // Indenting the finished text also spreads out the embedded stdio-host entries, which is why
  // StoreStdioHost has to compact them again before comparing.
  auto indented = base::json::Indent(*compact, "", "  ");
  if (!indented) return std::nullopt;
  return *indented + "\n";
}

void rememberedEndpoints::write() const {
  // The path is tested as well because a default-constructed value has no path and yet is not
  // marked read-only.
  if (readOnly || path.empty()) return;
  std::optional<std::string> indented = encodeEndpoints(*this);
  if (!indented) return;
  // Not flushed: a file damaged by a crash reads as empty, which costs only
  // a slower next connection.
  (void)writeFileAtomic(path, *indented, false);
}

rememberedEndpoints updateEndpoints(const std::function<bool(rememberedEndpoints&)>& change, const lc::DirEnv& env) {
  rememberedEndpoints r = readEndpoints(env);
  if (r.readOnly) return r;
  // The returned reading holds the change even when the write failed, since write reports nothing.
  if (change(r)) r.write();
  return r;
}

rememberedEndpoints setAll(const std::map<sdk::apitypes::HostRecordID, std::string>& endpoints,
                           const lc::DirEnv& env) {
  return updateEndpoints(
      [&](rememberedEndpoints& r) {
        bool changed = false;
        // With |= storeIn runs for each endpoint even after one has changed; a short-circuiting ||
        // would skip the rest. All of them share a single write.
        for (const auto& [id, endpoint] : endpoints) changed |= storeIn(r.hosts, id.String(), endpoint);
        return changed;
      },
      env);
}

void rememberedEndpoints::set(const sdk::apitypes::HostRecordID& id, const std::string& endpoint) {
  *this = setAll({{id, endpoint}}, env);
}

// ---------------------------------------------------------------- the ssh route's caches

std::pair<std::string, bool> SSHEndpointCache::Load(const std::string& key) {
  const rememberedEndpoints r = readEndpoints(env_);
  if (const std::string* socket = lookup(r.sockets, key)) return {*socket, true};
  return {"", false};
}

void SSHEndpointCache::Store(const std::string& key, const std::string& socket) {
  updateEndpoints([&](rememberedEndpoints& r) { return storeIn(r.sockets, key, socket); }, env_);
}

void SSHEndpointCache::DeleteRefused(const std::string& key) {
  updateEndpoints([&](rememberedEndpoints& r) { return removeFrom(r.refused, key); }, env_);
}

// An unparsable time is a miss just like an absent key, so callers must test the bool before using
// the time.
std::pair<std::chrono::system_clock::time_point, bool> SSHEndpointCache::LoadRefused(const std::string& key) {
  const rememberedEndpoints r = readEndpoints(env_);
  const std::string* text = lookup(r.refused, key);
  if (text == nullptr) return {{}, false};
  auto at = parseTime(*text);
  if (!at) return {{}, false};
  return {*at, true};
}

void SSHEndpointCache::StoreRefused(const std::string& key, std::chrono::system_clock::time_point at) {
  // Fractions are dropped before the comparison in storeIn: 05:06:07.5 becomes 05:06:07Z, so a
  // second refusal within that second changes nothing.
  std::optional<std::string> text = formatTime(at);
  if (!text) return;
  updateEndpoints([&](rememberedEndpoints& r) { return storeIn(r.refused, key, *text); }, env_);
}

void SSHEndpointCache::DeleteStdioHost(const std::string& key) {
  updateEndpoints([&](rememberedEndpoints& r) { return removeFrom(r.stdio, key); }, env_);
}

std::pair<lc::SSHStdioHost, bool> SSHEndpointCache::LoadStdioHost(const std::string& key) {
  const rememberedEndpoints r = readEndpoints(env_);
  const base::json::Raw* raw = lookup(r.stdio, key);
  if (raw == nullptr) return {{}, false};
  stdioHostEntry entry;
  if (base::json::Unmarshal(raw->text, entry)) return {{}, false};
  auto found = parseTime(entry.found_at);
  if (!found) return {{}, false};
  return {lc::SSHStdioHost{entry.jov, entry.autostart, *found}, true};
}

void SSHEndpointCache::StoreStdioHost(const std::string& key, const lc::SSHStdioHost& host) {
  std::optional<std::string> found = formatTime(host.FoundAt);
  if (!found) return;
  auto encoded = base::json::Marshal(stdioHostEntry{host.Program, host.Autostart, *found});
  if (!encoded) return;
  updateEndpoints(
      [&](rememberedEndpoints& r) {
        // The stored entry was read from an indented file: compare it in the
        // form the writer embeds it, so that an unchanged entry is not
        // rewritten.
        if (const base::json::Raw* old = lookup(r.stdio, key)) {
          // When the compact forms differ, or the old text does not compact, the new entry takes
          // its place.
          auto same = base::json::CompactHTML(old->text);
          if (same && *same == *encoded) return false;
        }
        return storeIn(r.stdio, key, base::json::Raw{*encoded});
      },
      env_);
}

}  // namespace internal::home
