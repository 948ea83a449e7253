#include "internal/cli/tunnel/spec.h"

#include <string>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/fs/home.h"
#include "base/fs/path.h"
#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/utf8.h"

namespace internal::cli::tunnel {

namespace {

bool isSocketPath(std::string_view part) { return part.find('/') != std::string_view::npos; }

base::Error forwardError(std::string_view text, const base::Error& cause) {
  return base::Errorf("forward {}: {}", base::Quote(text), cause);
}

base::Error wantError(std::string_view text) {
  return base::New(fmt::format("forward {}: want {}", base::Quote(text), kSpecUsage));
}

std::string_view trimBrackets(std::string_view s) {
  if (s.starts_with('[')) s.remove_prefix(1);
  if (s.ends_with(']')) s.remove_suffix(1);
  return s;
}

base::Result<std::string> processGetwd() { return base::AbsPath("."); }

// The last n characters of s, counting each invalid byte as one.
std::string_view lastRunes(std::string_view s, size_t n) {
  size_t keep = 0;
  for (std::string_view rest = s; n > 0 && !rest.empty(); --n) {
    const base::DecodedRune r = base::DecodeLastRune(rest);
    rest.remove_suffix(static_cast<size_t>(r.size));
    keep += static_cast<size_t>(r.size);
  }
  return s.substr(s.size() - keep);
}

}  // namespace

void Direction::write_json(base::json::Writer& w) const { w.string(MarshalText()); }

base::Error Direction::read_json(base::json::Reader& r) {
  std::string text;
  if (base::Error err = r.read(text)) return err;
  // A direction this build does not know reads as local, as any value but
  // remote does.
  value = text == "remote" ? 1 : 0;
  return {};
}

std::string Spec::ListenString() const {
  if (SSHAgent) return "ssh-agent";
  if (!ListenPath.empty()) return ListenPath;
  if (!Listen.IsValid()) return "";
  return Listen.String();
}

std::string Spec::Target() const {
  if (!TargetPath.empty()) return TargetPath;
  return base::JoinHostPort(Host, Port);
}

std::string Spec::String() const {
  return std::string(Direction.Flag()) + " " + ListenString() + ":" + Target();
}

base::Result<std::vector<std::string>> splitSpec(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '[') {
      const size_t close = text.find(']', i);
      if (close == std::string_view::npos) return base::Unexpected(base::New("unclosed ["));
      i = close + 1;
      continue;
    }
    if (text[i] == ':') {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

base::Result<uint16_t> parsePort(std::string_view text, bool allowZero) {
  const int low = allowZero ? 0 : 1;
  auto refuse = [&] {
    return base::Unexpected(base::New(fmt::format("{} is not a number from {} to 65535", base::Quote(text), low)));
  };
  if (text.empty()) return refuse();
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return refuse();
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return refuse();
  }
  if (v < static_cast<uint32_t>(low)) return refuse();
  return static_cast<uint16_t>(v);
}

base::Result<base::IPAddr> ParseBind(std::string_view text) {
  if (text.empty() || text == "*") return base::IPAddr::V4({0, 0, 0, 0});
  if (text == "localhost") return base::IPAddr::V4({127, 0, 0, 1});
  const std::string_view bare = trimBrackets(text);
  auto notAnAddress = [&] {
    return base::Unexpected(
        base::New(fmt::format("bind address {} is not an IP address, localhost or *", base::Quote(text))));
  };
  if (const size_t zone = bare.find('%'); zone != std::string_view::npos) {
    // Only an IPv6 address carries a zone; a zone on anything else leaves
    // no address at all.
    auto addr = base::IPAddr::Parse(bare.substr(0, zone));
    if (addr && addr->Is6() && zone + 1 < bare.size()) {
      return base::Unexpected(base::New(fmt::format("bind address {} has a zone", base::Quote(text))));
    }
    return notAnAddress();
  }
  auto addr = base::IPAddr::Parse(bare);
  if (!addr) return notAnAddress();
  return *addr;
}

base::Result<std::string> serverPath(std::string_view path) {
  if (path.starts_with("~/")) {
    std::string_view rest = path.substr(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const std::string cleaned = base::CleanPath(rest);
    if (cleaned == ".") return std::string("~");
    return "~/" + cleaned;
  }
  if (path.starts_with('/')) return base::CleanPath(path);
  return base::Unexpected(base::New(
      fmt::format("the socket {} is on the server, so its path must be absolute or start with ~/", base::Quote(path))));
}

base::Result<std::string> localPath(std::string_view path, const LocalEnv& env) {
  std::string full;
  if (path.starts_with("~/")) {
    auto home = env.Home ? env.Home() : base::UserHomeDir();
    if (!home) {
      return base::Unexpected(base::Errorf("the socket {} is in the home directory, which is unknown: {}",
                                           base::Quote(path), home.error()));
    }
    full = base::JoinPath(*home, path.substr(2));
  } else if (path.starts_with('/')) {
    full = base::CleanPath(path);
  } else {
    auto wd = env.Getwd ? env.Getwd() : processGetwd();
    if (!wd) {
      return base::Unexpected(base::Errorf("the socket {} is relative to the working directory, which is unknown: {}",
                                           base::Quote(path), wd.error()));
    }
    full = base::JoinPath(*wd, path);
  }
  if (full.size() > kMaxSocketPath) {
    return base::Unexpected(base::New(fmt::format(
        "the socket {} is on this machine, and its path is {} bytes, over the {} a Unix socket path may have",
        base::Quote(full), full.size(), kMaxSocketPath)));
  }
  return full;
}

base::Result<Spec> ParseSpec(Direction direction, std::string_view text, const LocalEnv& env) {
  auto split = splitSpec(text);
  if (!split) return base::Unexpected(forwardError(text, split.error()));
  const std::vector<std::string>& parts = *split;

  const size_t targetParts = isSocketPath(parts.back()) ? 1 : 2;
  if (parts.size() <= targetParts) return base::Unexpected(wantError(text));
  const size_t listenParts = parts.size() - targetParts;

  Spec spec;
  spec.Direction = direction;
  std::string listenPath;
  if (listenParts == 1 && isSocketPath(parts[0])) {
    listenPath = parts[0];
  } else {
    if (listenParts > 2) return base::Unexpected(wantError(text));
    for (size_t i = 0; i < listenParts; ++i) {
      if (isSocketPath(parts[i])) return base::Unexpected(wantError(text));
    }
    auto bind = ParseBind(listenParts == 2 ? std::string_view(parts[0]) : std::string_view("localhost"));
    if (!bind) return base::Unexpected(forwardError(text, bind.error()));
    auto port = parsePort(parts[listenParts - 1], true);
    if (!port) return base::Unexpected(base::Errorf("forward {}: listen port: {}", base::Quote(text), port.error()));
    spec.Listen = base::AddrPort(*bind, *port);
  }

  std::string targetPath;
  if (targetParts == 1) {
    targetPath = parts.back();
  } else {
    const std::string& hostPart = parts[listenParts];
    if (isSocketPath(hostPart)) return base::Unexpected(wantError(text));
    spec.Host = std::string(trimBrackets(hostPart));
    if (spec.Host.empty()) {
      return base::Unexpected(base::New(fmt::format("forward {}: the host is empty", base::Quote(text))));
    }
    auto port = parsePort(parts.back(), false);
    if (!port) return base::Unexpected(base::Errorf("forward {}: host port: {}", base::Quote(text), port.error()));
    spec.Port = *port;
  }

  // -L listens here and connects there; -R the other way round.
  auto listenSide = [&](std::string_view p) { return direction.IsRemote() ? serverPath(p) : localPath(p, env); };
  auto targetSide = [&](std::string_view p) { return direction.IsRemote() ? localPath(p, env) : serverPath(p); };
  if (!listenPath.empty()) {
    auto p = listenSide(listenPath);
    if (!p) return base::Unexpected(forwardError(text, p.error()));
    spec.ListenPath = std::move(*p);
  }
  if (!targetPath.empty()) {
    auto p = targetSide(targetPath);
    if (!p) return base::Unexpected(forwardError(text, p.error()));
    spec.TargetPath = std::move(*p);
  }
  return spec;
}

base::Result<Spec> AgentSpec(std::string_view path, const LocalEnv& env) {
  auto p = localPath(path, env);
  if (!p) return base::Unexpected(p.error());
  Spec spec;
  spec.Direction = Remote;
  spec.TargetPath = std::move(*p);
  spec.SSHAgent = true;
  return spec;
}

sdk::apitypes::Label forwardLabel(const Spec& spec) {
  constexpr size_t kMax = sdk::apitypes::kMaxLabelChars;
  std::string whole = "fwd " + spec.String();
  if (base::RuneCount(whole) <= kMax) return sdk::apitypes::Label(std::move(whole));
  const std::string prefix = "fwd " + std::string(spec.Direction.Flag()) + " ";
  const size_t budget = (kMax - 1 - base::RuneCount(prefix)) / 2;
  auto shorten = [&](const std::string& s) {
    if (base::RuneCount(s) <= budget) return s;
    return "\u2026" + std::string(lastRunes(s, budget - 1));
  };
  return sdk::apitypes::Label(prefix + shorten(spec.ListenString()) + ":" + shorten(spec.Target()));
}

}  // namespace internal::cli::tunnel
