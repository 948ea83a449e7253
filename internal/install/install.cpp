/*
 * Builds the two systemd user units that start the server, and reads the flags back out of units
 * already installed. On the way out, renderUnits has commandLine quote the flags into ExecStart
 * text, and writeUnits puts the result on disk. On the way back, unitCommand takes the ExecStart
 * value from a marked unit, and parseServerArgs splits it through readArg and readEscape, so
 * resolveServerArgs can carry old flags into a new installation. Quoting and reading must stay in
 * step: whatever quoteArg escapes, the readers have to undo. Nothing here keeps state between
 * calls.
 */
#include "internal/install/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"

namespace internal::install {

std::string ServerArgsError::message() const {
  // Source opens the sentence, so it has to be a capitalised phrase such as the "The unit ..."
  // that unitCommand makes.
  if (!Source.empty()) {
    return fmt::format(
        "{} gives the server flags that \"jov server {}\" does not accept: {}. Give the flags you want after --, "
        "or -- alone for none. Nothing was changed",
        Source, Subcommand, Err.message());
  }
  return fmt::format("The server flags after -- would stop \"jov server {}\" from starting: {}. Nothing was changed",
                     Subcommand, Err.message());
}

// ---------------------------------------------------------------- quoting

namespace {

// Bytes from 0x80 up are not plain, so a word with UTF-8 text gets quoted, though its bytes pass
// through unchanged. '%' and '$' are left out of the set so that they reach the doubling below.
bool plainByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
}

// '%' and '$' mean something to systemd inside quotes too, so they are
// doubled wherever they stand.
void appendSpecialsDoubled(std::string& out, char c) {
  if (c == '%' || c == '$') out += c;
  out += c;
}

}  // namespace

std::string quoteArg(std::string_view arg) {
  // A ; standing alone separates commands in ExecStart; readEscape turns the escaped form back
  // into ";".
  if (arg == ";") return "\\;";
  // An empty argument counts as not plain and comes out as "", since as a bare word it would
  // vanish from the line.
  bool plain = !arg.empty();
  for (unsigned char c : arg) plain = plain && plainByte(c);
  if (plain) return std::string(arg);
  // For example, the argument a b$ becomes "a b$$", with the quotes part of the output.
  std::string out = "\"";
  for (char ch : arg) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // The two digits are padded, 0x01 giving \x01, because readEscape insists on exactly
          // two.
          out += fmt::format("\\x{:02x}", c);
        } else {
          appendSpecialsDoubled(out, ch);
        }
    }
  }
  out += '"';
  return out;
}

std::string commandLine(std::string_view executable, std::span<const std::string> args) {
  std::string out = quoteArg(executable);
  // A plain path is quoted all the same, so the first word never starts
  // with one of ExecStart's prefix characters by accident.
  if (out.empty() || out[0] != '"') out = "\"" + out + "\"";
  for (const auto& a : args) {
    out += ' ';
    out += quoteArg(a);
  }
  return out;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One C escape after a backslash at text[i]; the bytes it stands for and
// the index after it.
base::Result<size_t> readEscape(std::string_view text, size_t i, std::string& out) {
  if (i + 1 >= text.size()) return base::Unexpected(base::New("the command line ends in a lone backslash"));
  char c = text[i + 1];
  switch (c) {
    case 'a': out += '\a'; return i + 2;
    case 'b': out += '\b'; return i + 2;
    case 'f': out += '\f'; return i + 2;
    case 'n': out += '\n'; return i + 2;
    case 'r': out += '\r'; return i + 2;
    case 't': out += '\t'; return i + 2;
    case 'v': out += '\v'; return i + 2;
    case 's': out += ' '; return i + 2;
    case '\\': case '"': case '\'': case ';': out += c; return i + 2;
    case 'x': {
      int hi = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      int lo = i + 3 < text.size() ? hexValue(text[i + 3]) : -1;
      // A digit past the end of the text reads as -1 and lands here too. Zero is refused because
      // an argument cannot hold a NUL byte.
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
        return base::Unexpected(base::New("the command line holds a bad \\x escape"));
      }
      out += static_cast<char>(hi * 16 + lo);
      return i + 4;
    }
    default:
      if (c >= '0' && c <= '7') {
        // Exactly three digits are needed: \101 gives 1*64 + 0*8 + 1 = 65, the letter A, while
        // \777 gives 511 and is refused as more than a byte.
        int v = 0;
        for (size_t k = 1; k <= 3; k++) {
          char d = i + k < text.size() ? text[i + k] : '\0';
          if (d < '0' || d > '7') return base::Unexpected(base::New("the command line holds a bad octal escape"));
          v = v * 8 + (d - '0');
        }
        if (v == 0 || v > 0xff) return base::Unexpected(base::New("the command line holds a bad octal escape"));
        out += static_cast<char>(v);
        return i + 4;
      }
      return base::Unexpected(base::Errorf("the command line holds the unknown escape \\{}", c));
  }
}

}  // namespace

base::Result<std::pair<std::string, std::string_view>> readArg(std::string_view text) {
  // Only a ; that is a whole word is refused; in ";x" or "a;b" it is ordinary text.
  if (text == ";" || text.starts_with("; ") || text.starts_with(";\t")) {
    return base::Unexpected(base::New("the command line holds a ; that would start a second command"));
  }
  std::string word;
  // The open quote character, or 0 outside quotes. Quotes may open and close within a word, so a"b
  // c"d reads as the one word ab cd.
  char quote = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (quote == 0 && blank(c)) break;
    // Tested before the quotes, so an escaped quote character never opens or closes a quotation.
    if (c == '\\') {
      JOV_ASSIGN_OR_RETURN(i, readEscape(text, i, word));
      continue;
    }
    // Undoes the doubling one pair at a time; a single '%' or '$' falls through and is kept as it
    // stands.
    if ((c == '%' || c == '$') && i + 1 < text.size() && text[i + 1] == c) {
      word += c;
      i += 2;
      continue;
    }
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else {
      word += c;
    }
    i++;
  }
  if (quote != 0) return base::Unexpected(base::Errorf("the command line has an unclosed {} quote", quote));
  // The rest is a view into the caller's text, good only as long as that text lives. It is empty
  // or begins at the blank that ended the word.
  return std::pair{std::move(word), text.substr(i)};
}

base::Result<std::vector<std::string>> splitCommandLine(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    if (blank(text[0])) {
      text.remove_prefix(1);
      continue;
    }
    // The text starts with a non-blank here, so readArg either fails or consumes at least one
    // character, and the loop ends.
    JOV_ASSIGN_OR_RETURN(auto got, readArg(text));
    words.push_back(std::move(got.first));
    text = got.second;
  }
  return words;
}

std::pair<std::vector<std::string>, bool> parseServerArgs(std::string_view line, std::string_view subcommand) {
  auto words = splitCommandLine(line);
  // A line that cannot be split counts as not found, which lets resolveServerArgs go on to the
  // next command.
  if (!words) return {{}, false};
  // Starts at 1 so that an executable called "server" is not taken for the subcommand. In
  // "/usr/bin/jov server run --config x" the match is at 1 and the flags start at word 3. A match
  // with nothing after it returns an empty list and true.
  for (size_t i = 1; i + 1 < words->size(); i++) {
    if ((*words)[i] == "server" && (*words)[i + 1] == subcommand) {
      return {std::vector<std::string>(words->begin() + static_cast<ptrdiff_t>(i) + 2, words->end()), true};
    }
  }
  return {{}, false};
}

base::Result<std::vector<std::string>> resolveServerArgs(std::string_view subcommand,
                                                         std::span<const existingCommand> existing,
                                                         const Options& options) {
  std::vector<std::string> flags;
  std::string source;
  if (options.ServerArgsGiven) {
    flags = options.ServerArgs;
  } else {
    for (const auto& e : existing) {
      auto [got, found] = parseServerArgs(e.command, e.subcommand);
      // The first command that runs its subcommand decides, even when it carries no flags; later
      // ones are not consulted.
      if (!found) continue;
      flags = std::move(got);
      source = e.source;
      break;
    }
  }
  // An empty list skips the check, so giving -- alone gets past carried-over flags that would be
  // refused. source is still empty for flags given by the caller, which selects the other wording
  // in ServerArgsError.
  if (!flags.empty() && options.ValidateServerArgs) {
    if (auto err = options.ValidateServerArgs(subcommand, flags)) {
      return base::Unexpected(
          base::Error(std::make_shared<ServerArgsError>(std::string(subcommand), source, std::move(err))));
    }
  }
  return flags;
}

// ---------------------------------------------------------------- units

std::vector<UnitFile> renderUnits(std::string_view executable, std::span<const std::string> flags) {
  // The marker has to be the first line, as isOurUnit compares nothing else. systemd replaces %t
  // with the user's runtime directory.
  std::string socket = fmt::format(
      "{}\n"
      "[Unit]\n"
      "Description=Jov terminal workspace server socket\n"
      "\n"
      "[Socket]\n"
      "ListenStream=%t/jov/server.sock\n"
      "SocketMode=0600\n"
      "DirectoryMode=0700\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n",
      kUnitMarker);
  // parseServerArgs looks for these two words side by side to find where the flags begin in an
  // installed unit.
  std::vector<std::string> args{"server", "run"};
  args.insert(args.end(), flags.begin(), flags.end());
  // KillMode=mixed sends SIGTERM to the server alone, so it saves and closes
  // its terminals before the rest of the group is killed; the stop timeout
  // leaves room for its shutdown and the final save. No [Install]: the
  // socket starts the service.
  std::string service = fmt::format(
      "{}\n"
      "[Unit]\n"
      "Description=Jov terminal workspace server\n"
      "Requires=jov.socket\n"
      "After=jov.socket\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "Environment=JOV_CGROUP_DELEGATED=1\n"
      "Delegate=yes\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=30s\n"
      "Restart=on-failure\n"
      "RestartSec=10s\n",
      kUnitMarker, commandLine(executable, args));
  // The socket unit comes first and writeUnits keeps this order, so if writing it fails the
  // service file has not been touched.
  return {{std::string(kSocketUnitName), std::move(socket)}, {std::string(kServiceUnitName), std::move(service)}};
}

// The whole first line must equal the marker, so a marker with more text after it does not match.
// One trailing '\r' is dropped, which lets a file with CRLF line ends match.
bool isOurUnit(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  return first == kUnitMarker;
}

std::optional<std::string> execStart(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    constexpr std::string_view key = "ExecStart=";
    // The last assignment wins, as in systemd; an empty one resets.
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      // Blanks were trimmed before the key was removed, so "ExecStart=   " counts as empty as
      // well. With "ExecStart=a" followed by "ExecStart=", the result is none.
      if (line.empty()) {
        found.reset();
      } else {
        found = std::string(line);
      }
    }
  }
  return found;
}

base::Result<std::optional<existingCommand>> unitCommand(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file is an ordinary first installation and gives an empty optional, like an
    // unmarked unit; other read errors are passed on, so an unreadable unit is not mistaken for an
    // absent one.
    if (base::Is(text.error(), base::ErrNotExist)) return std::optional<existingCommand>{};
    return base::Unexpected(text.error());
  }
  if (!isOurUnit(*text)) return std::optional<existingCommand>{};
  auto cmd = execStart(*text);
  if (!cmd) return std::optional<existingCommand>{};
  // "run" is the subcommand renderUnits writes, and parseServerArgs needs it to find the flags.
  return existingCommand{fmt::format("The unit {}", path), std::move(*cmd), "run"};
}

base::Result<std::string> unitDir(const Getenv& getenv) {
  auto get = [&](std::string_view name) -> std::string {
    // A getenv that is passed in replaces the process environment entirely, and an unset variable
    // reads as empty.
    if (getenv) return getenv(name).value_or("");
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? "" : v;
  };
  // A relative value is treated like an unset one: XDG_CONFIG_HOME=conf with HOME=/home/u gives
  // /home/u/.config/systemd/user.
  if (std::string xdg = get("XDG_CONFIG_HOME"); !xdg.empty() && xdg[0] == '/') return xdg + "/systemd/user";
  if (std::string home = get("HOME"); !home.empty() && home[0] == '/') return home + "/.config/systemd/user";
  return base::Unexpected(base::New(
      "no configuration directory for the systemd user units: neither XDG_CONFIG_HOME nor HOME is an absolute path"));
}

base::Error writeUnits(const std::string& dir, std::span<const UnitFile> units, std::vector<std::string>& written) {
  for (const auto& u : units) {
    std::string path = dir + "/" + u.Name;
    base::AtomicWriteOptions opts;
    opts.mode = 0644;
    opts.dir_mode = 0755;
    if (auto err = base::WriteFileAtomicFunc(
            path, [&](base::Writer& w) { return w.Write(u.Text).err; }, opts)) {
      return err;
    }
    // Added only after the write succeeded. The caller's vector is not cleared first, so entries
    // it already holds stay in front.
    written.push_back(path);
  }
  return {};
}

}  // namespace internal::install
