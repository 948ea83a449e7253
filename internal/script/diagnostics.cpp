/*
 * Turns Lua errors and script complaints into configuration diagnostics with a source position. A
 * load failure is split by parseLuaError into file, line and message, then goes through diagnose;
 * argument errors take their position from the running Lua stack instead. The host's loaded flag
 * decides what happens: until it is set, errors and warnings are collected in diagnostics, and
 * afterwards diagnose and warn drop them while rejectArgument raises a Lua error.
 */
#include <charconv>

#include "internal/script/host.h"

namespace internal::script {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view dropTraceback(std::string_view text) {
  size_t at = text.find("\nstack traceback:");
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The words of text without the traceback, joined by single blanks.
std::string tidy(std::string_view text) {
  // The traceback is cut first, while its line break is still there to be found.
  text = dropTraceback(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !isBlank(text[i])) i++;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// A decimal integer that fits 64 bits, with an optional sign; nothing else.
bool readLine(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes a minus but no plus, so "+12" is passed on as "12". A number too large for 64
  // bits comes back as an error and gives false.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

parsedLuaError parseLuaError(std::string_view chunkName, std::string_view text) {
  std::string name = chunkName.empty() ? std::string("<string>") : std::string(chunkName);
  // 1. "name:line: message".
  if (text.starts_with(name + ":")) {
    std::string_view rest = text.substr(name.size() + 1);
    size_t colon = rest.find(':');
    std::string_view num = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    std::string message = colon == std::string_view::npos ? std::string() : tidy(rest.substr(colon + 1));
    int64_t line = 0;
    if (readLine(num, line) && !message.empty()) return {name, line, message};
  }
  // 2. Another file's error, or one without a position.
  return {"", 0, std::string(trimBlanks(dropTraceback(text)))};
}

overlay::Source luaHost::callSite() {
  // The running thread: an action body runs on a coroutine of its own.
  lua::LState* th = L->G->CurrentThread ? L->G->CurrentThread : L.get();
  // Level 0 is the function running now, so the search starts at its caller. It stops after eight
  // levels, and an empty source means no line was found.
  for (int level = 1; level <= 8; level++) {
    lua::Debug d;
    if (!th->GetStack(level, &d)) break;
    auto [fn, err] = th->GetInfo("Sl", &d, lua::LNil);
    if (err) break;
    // Frames without a current line, such as native functions, are passed over.
    if (!d.Source.empty() && d.CurrentLine > 0) return {d.Source, d.CurrentLine};
  }
  return {};
}

void luaHost::diagnose(const overlay::Source& source, std::string message) {
  if (loaded) return;
  diagnostics.push_back({.Severity = ::sdk::apitypes::DiagnosticSeverityError,
                         .Source = source.String(),
                         .Message = std::move(message)});
}

void luaHost::warn(const overlay::Source& source, std::string message) {
  if (loaded) return;
  diagnostics.push_back({.Severity = ::sdk::apitypes::DiagnosticSeverityWarning,
                         .Source = source.String(),
                         .Message = std::move(message)});
}

void luaHost::rejectArgument(lua::LState* Ls, std::string message) {
  // While loading, this returns normally after recording the error, so the calling function goes
  // on and must cope with the bad argument itself.
  if (!loaded) {
    diagnose(callSite(), std::move(message));
    return;
  }
  Ls->raiseError(1, message);
}

void luaHost::recordLoadFailure(std::string_view chunkName, const base::Error& err) {
  parsedLuaError p = parseLuaError(chunkName, err.message());
  diagnose(overlay::Source{p.File, p.Line}, std::move(p.Message));
}

}  // namespace internal::script
