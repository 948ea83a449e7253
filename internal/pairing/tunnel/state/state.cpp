#include "internal/pairing/tunnel/state/state.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/json/json.h"

namespace internal::pairing::tunnel {

namespace {

// The shape the file is read into; member names match as the system's
// reader matches them.
struct stateFile {
  std::optional<std::string> key;
  std::optional<std::string> preshared_key;
  std::optional<std::vector<base::json::Raw>> relays;
  std::optional<std::vector<base::json::Raw>> closing;
  JOV_JSON_FIELDS(field(&stateFile::key, "key"), field(&stateFile::preshared_key, "preshared_key"),
                  field(&stateFile::relays, "relays"), field(&stateFile::closing, "closing"))
};

base::Error NotValid(const std::string& path) {
  return base::Errorf("tunnel state {} is not valid (it may have been written by a different version of Jov)", path);
}

base::Error NoKey(const std::string& path) {
  return base::Errorf("tunnel state {} has no key (it may have been written by a different version of Jov)", path);
}

bool Contains(std::span<const int> ids, int id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

void AppendIDs(std::string& out, std::string_view name, const std::vector<int>& ids) {
  out += ",\n  \"";
  out += name;
  out += "\": [";
  for (size_t i = 0; i < ids.size(); ++i) {
    out += i ? ",\n    " : "\n    ";
    out += std::to_string(ids[i]);
  }
  out += "\n  ]";
}

}  // namespace

std::vector<int> parseRelayIDs(std::span<const std::string> raw, std::span<const int> excluded) {
  std::vector<int> ids;
  for (std::string_view text : raw) {
    int id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size() || id < 1 || id > 65535) continue;
    if (Contains(ids, id) || Contains(excluded, id)) continue;
    ids.push_back(id);
  }
  return ids;
}

base::Result<nodeState> readState(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return base::Unexpected(errNoState);
    return base::Unexpected(base::Errorf("reading tunnel state: {}", text.error()));
  }
  auto st = parseState(*text, path);
  std::fill(text->begin(), text->end(), '\0');
  return st;
}

base::Result<nodeState> parseState(std::string_view text, const std::string& path) {
  stateFile f;
  if (base::json::Unmarshal(text, f)) return base::Unexpected(NotValid(path));
  nodeState st;
  if (f.key) {
    auto k = key::ParseNodePrivate(*f.key);
    if (!k) return base::Unexpected(NotValid(path));
    st.Key = *k;
  }
  if (f.preshared_key) {
    auto k = key::ParsePresharedKey(*f.preshared_key);
    if (!k) return base::Unexpected(NotValid(path));
    st.PresharedKey = *k;
  }
  if (st.Key.IsZero() || st.PresharedKey.IsZero()) return base::Unexpected(NoKey(path));
  auto texts = [](const std::optional<std::vector<base::json::Raw>>& raw) {
    std::vector<std::string> out;
    if (raw) {
      for (const base::json::Raw& r : *raw) out.push_back(r.text);
    }
    return out;
  };
  st.Relays = parseRelayIDs(texts(f.relays), {});
  st.Closing = parseRelayIDs(texts(f.closing), st.Relays);
  return st;
}

std::string marshalState(const nodeState& st) {
  std::string out = "{\n  \"key\": ";
  base::json::AppendString(out, st.Key.MarshalText());
  out += ",\n  \"preshared_key\": ";
  base::json::AppendString(out, st.PresharedKey.MarshalText());
  if (!st.Relays.empty()) AppendIDs(out, "relays", st.Relays);
  if (!st.Closing.empty()) AppendIDs(out, "closing", st.Closing);
  out += "\n}\n";
  return out;
}

base::Error writeState(const std::string& path, const nodeState& st) {
  std::string text = marshalState(st);
  base::AtomicWriteOptions options{.mode = 0600,
                                   .temp_prefix = "." + base::Base(path) + "-",
                                   .temp_suffix = ".tmp",
                                   .sync = true,
                                   .dir_mode = 0700,
                                   .decimal_random = true};
  // The directory is flushed after the rename too: a first write lost to a
  // power loss would make the next start draw a new identity, and every
  // paired device would hold an address that leads nowhere.
  base::Error err = base::WriteFileAtomicFunc(
      path, [&](base::Writer& w) { return base::WriteString(w, text); }, options);
  std::fill(text.begin(), text.end(), '\0');
  if (err) return base::Errorf("saving tunnel state: {}", err);
  return {};
}

nodeState newState() {
  nodeState st;
  st.Key = key::NodePrivate::Generate();
  do {
    st.PresharedKey = key::PresharedKey::Generate();
  } while (st.PresharedKey.IsZero());
  return st;
}

std::pair<nodeState, bool> planRelays(std::span<const relaylist::Relay> relays, const RelayPicker& pick,
                                      const nodeState& st) {
  nodeState next = st;
  auto find = [&](int id) -> const relaylist::Relay* {
    for (const relaylist::Relay& r : relays) {
      if (r.ID == id) return &r;
    }
    return nullptr;
  };
  // Worked out afresh each time: every choice changes what is free.
  auto candidates = [&] {
    std::vector<relaylist::Relay> out;
    for (const relaylist::Relay& r : relays) {
      if (r.State == relaylist::State::kActive && !Contains(next.Relays, r.ID) && !Contains(next.Closing, r.ID)) {
        out.push_back(r);
      }
    }
    return out;
  };
  auto choose = [&]() -> int {
    auto c = candidates();
    if (c.empty()) return 0;
    return pick(c);
  };

  for (size_t i = 0; i < next.Relays.size();) {
    int id = next.Relays[i];
    const relaylist::Relay* r = find(id);
    if (!r || r->State == relaylist::State::kActive) {
      ++i;
      continue;
    }
    int chosen = choose();
    if (chosen != 0) {
      next.Relays[i] = chosen;
      if (r->State != relaylist::State::kRetired) next.Closing.push_back(id);
      ++i;
    } else if (r->State == relaylist::State::kRetired && next.Relays.size() > 1) {
      next.Relays.erase(next.Relays.begin() + std::ptrdiff_t(i));
    } else {
      ++i;
    }
  }
  while (next.Relays.size() < 2) {
    int chosen = choose();
    if (chosen == 0) break;
    next.Relays.push_back(chosen);
  }
  std::erase_if(next.Closing, [&](int id) {
    const relaylist::Relay* r = find(id);
    return r && r->State == relaylist::State::kRetired;
  });
  bool changed = next.Relays != st.Relays || next.Closing != st.Closing;
  return {std::move(next), changed};
}

}  // namespace internal::pairing::tunnel
