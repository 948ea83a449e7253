#include "internal/shell/resume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/log.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/procinfo/recognise.h"
#include "internal/shell/scripts.h"
#include "internal/shell/shell.h"

namespace internal::shell {

constinit const base::Sentinel ErrJobUnsupported{"shell: cannot start the program as a job"};

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// The variables forms read "vars" beside "argv" and hand the entries to
// the program alone: the subshell that execs it exports them.
constexpr Pair kBashVarsPairs[] = {
    {"  \\builtin unset __jov_a\nfi\n",
     "  \\builtin unset __jov_a\nfi\n"
     "__jov_vars=()\n"
     "if [[ -r $__jov_d/vars ]]; then\n"
     "  while LC_ALL=C IFS= \\builtin read -r -d '' __jov_a; do __jov_vars+=(\"$__jov_a\"); done <\"$__jov_d/vars\"\n"
     "  \\builtin unset __jov_a\n"
     "fi\n"
     "((${#__jov_vars[@]})) || __jov_argv=()\n"},
    {"    \\builtin unset __jov_argv\n    if",
     "    \\builtin unset __jov_argv\n"
     "    \\builtin local -a jov_vars\n"
     "    jov_vars=(\"${__jov_vars[@]}\")\n"
     "    \\builtin unset __jov_vars\n"
     "    if"},
    {"(\\builtin exec -- \"$@\")",
     "(\\builtin trap - DEBUG; \\builtin export -- \"${jov_vars[@]}\"; \\builtin exec -- \"$@\")"},
    {"else\n  \\builtin unset __jov_argv\nfi\n", "else\n  \\builtin unset __jov_argv __jov_vars\nfi\n"},
};

constexpr Pair kZshVarsPairs[] = {
    {"\\builtin typeset -ga jov_argv\n", "\\builtin typeset -ga jov_argv jov_vars\n"},
    {"    (( $#jov_argv )) && [[ -z $jov_argv[-1] ]] && jov_argv[-1]=()\n  fi\n",
     "    (( $#jov_argv )) && [[ -z $jov_argv[-1] ]] && jov_argv[-1]=()\n  fi\n"
     "  if [[ -o interactive && -r $jov_dir/vars ]]; then\n"
     "    jov_vars=(\"${(@ps:\\0:)\"$(<$jov_dir/vars)\"}\")\n"
     "    (( $#jov_vars )) && [[ -z $jov_vars[-1] ]] && jov_vars[-1]=()\n"
     "  fi\n"
     "  (( $#jov_vars )) || jov_argv=()\n"},
    {"$jov_dir/zdotdir $jov_dir/.zshenv", "$jov_dir/zdotdir $jov_dir/vars $jov_dir/.zshenv"},
    {"\\command \"${jov_argv[@]}\";",
     "( \\builtin trap - DEBUG; \\builtin export \"${jov_vars[@]}\"; \\exec \\command \"${jov_argv[@]}\" );"},
    {"unset jov_argv jov_job", "unset jov_argv jov_vars jov_job"},
    {"jov_after jov_argv jov_state", "jov_after jov_argv jov_vars jov_state"},
};

constexpr Pair kNuVarsPairs[] = {
    {"{|d, n, a, line|\n", "{|d, n, a, line, v|\n"},
    {"try { run-external $n ...$a; 0 }",
     "try { with-env ($v | chunks 2 | reduce --fold {} {|p, r| $r | upsert $p.0 $p.1 }) { run-external $n ...$a }; 0 "
     "}"},
};

Launchers makeLaunchers() {
  Launchers l;
  l.bash = scripts::kBashLauncher;
  l.zsh = scripts::kZshLauncher;
  l.nu = scripts::kNuLauncher;
  auto derive = [&l](std::string_view text, std::span<const Pair> pairs, std::string_view name) -> std::string {
    auto r = mustReplace(text, pairs);
    if (!r) {
      if (!l.err) l.err = base::Errorf("shell: the {} launcher's variables form: {}", name, r.error());
      return {};
    }
    return std::move(*r);
  };
  l.bashVars = derive(l.bash, kBashVarsPairs, "bash");
  l.zshVars = derive(l.zsh, kZshVarsPairs, "zsh");
  l.nuVars = derive(l.nu, kNuVarsPairs, "nushell");
  if (l.err) {
    // Only a launcher text edited out of step with its pairs gets here; the
    // shells still start, without their saved programs.
    base::Logger(base::LoggerOptions{}).Error("shell: resume launchers are off", base::Err(l.err));
  }
  return l;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

const std::string* lookup(const std::vector<std::string>& env, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& e : env) {
    if (e.find('=') != std::string::npos && nameOf(e) == name) found = &e;
  }
  return found;
}

std::string nulJoined(std::span<const std::string> items) {
  std::string out;
  for (const auto& s : items) {
    out += s;
    out += '\0';
  }
  return out;
}

base::Error writeFile(const std::string& path, std::string_view data) {
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fd.error();
  base::Error err;
  while (!data.empty()) {
    ssize_t n = ::write(*fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::MakePathError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(*fd) != 0 && !err) err = base::MakePathError("close", path, errno);
  return err;
}

}  // namespace

const Launchers& launchers() {
  static const Launchers l = makeLaunchers();
  return l;
}

std::span<const Pair> bashVarsPairs() { return kBashVarsPairs; }
std::span<const Pair> zshVarsPairs() { return kZshVarsPairs; }
std::span<const Pair> nuVarsPairs() { return kNuVarsPairs; }

bool validVarName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

bool validResumeVars(std::span<const std::string> vars) {
  for (const auto& v : vars) {
    const size_t eq = v.find('=');
    if (eq == std::string::npos) return false;
    const std::string_view name(v.data(), eq);
    if (!validVarName(name) || hasPrefix(name, "jov_")) return false;
    if (v.find('\0', eq + 1) != std::string::npos) return false;
  }
  return true;
}

base::Result<std::string> mustReplace(std::string_view text, std::span<const Pair> pairs) {
  std::string out(text);
  for (const auto& [from, to] : pairs) {
    size_t count = 0;
    size_t at = std::string::npos;
    for (size_t i = out.find(from); i != std::string::npos && !from.empty(); i = out.find(from, i + 1)) {
      if (count++ == 0) at = i;
    }
    if (from.empty()) count = 0;
    if (count != 1) return base::Unexpected(base::Errorf("shell: mustReplace: {} appears {} times, want 1", base::Quote(from), count));
    out.replace(at, from.size(), to);
  }
  return out;
}

void writeNuString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    auto [r, size] = base::DecodeRune(text);
    text.remove_prefix(size > 0 ? static_cast<size_t>(size) : 1);
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) {
      out += static_cast<char>(r);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(r));
    }
  }
  out += '"';
}

std::string resumeNuJobScript(std::string_view dir, std::span<const std::string> command,
                              std::span<const std::string> vars) {
  const Launchers& l = launchers();
  std::string out(vars.empty() ? l.nu : l.nuVars);
  // The values are the launcher call's arguments, so they go on its last
  // line: a line feed would end the call.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The line shown in the editor: plain words as they are, others in
  // nushell's string form.
  std::string line;
  for (const auto& w : command) {
    if (!line.empty()) line += ' ';
    const bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                         "0123456789_./:=+,@%-") == std::string::npos;
    if (plain) {
      line += w;
    } else {
      writeNuString(line, w);
    }
  }
  out += ' ';
  writeNuString(out, dir);
  out += ' ';
  writeNuString(out, command.empty() ? std::string_view() : std::string_view(command[0]));
  out += " [";
  for (size_t i = 1; i < command.size(); i++) {
    if (i > 1) out += ", ";
    writeNuString(out, command[i]);
  }
  out += "] ";
  writeNuString(out, line);
  if (!vars.empty()) {
    out += " [";
    for (size_t i = 0; i < vars.size(); i++) {
      const size_t eq = vars[i].find('=');
      if (i > 0) out += ", ";
      writeNuString(out, std::string_view(vars[i]).substr(0, eq));
      out += ", ";
      writeNuString(out, eq == std::string::npos ? std::string_view() : std::string_view(vars[i]).substr(eq + 1));
    }
    out += ']';
  }
  return out;
}

std::vector<std::string> ResumeJob::Environ(const std::vector<std::string>& base) const {
  std::vector<std::string> out;
  out.reserve(base.size() + env.size());
  auto sets = [this](std::string_view name) {
    for (const auto& e : env) {
      if (nameOf(e) == name) return true;
    }
    return false;
  };
  for (const auto& e : base) {
    if (!sets(nameOf(e))) out.push_back(e);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

base::Error ResumeJob::RemoveTempDir() const {
  if (TempDir.empty()) return {};
  return base::RemoveTree(TempDir);
}

base::Result<ResumeJob> NewResumeJob(const std::string& jobsDir, const std::string& shell,
                                     const std::vector<std::string>& shellArgs,
                                     const std::vector<std::string>& command, const std::vector<std::string>& vars,
                                     bool login, const std::vector<std::string>& env) {
  const Launchers& l = launchers();
  const std::string kind = procinfo::ProgramName(shell);
  if (kind != "bash" && kind != "zsh" && kind != "nu") return base::Unexpected(base::Error(ErrJobUnsupported));
  // A variable the launchers cannot set refuses the job rather than
  // starting the program without it.
  if (l.err || command.empty() || !validResumeVars(vars)) return base::Unexpected(base::Error(ErrJobUnsupported));
  for (const auto& w : command) {
    if (w.find('\0') != std::string::npos) return base::Unexpected(base::Error(ErrJobUnsupported));
  }
  if (kind == "nu") {
    // nushell's strings are UTF-8: text that is not would arrive altered.
    for (const auto& w : command) {
      if (!base::ValidString(w)) return base::Unexpected(base::Error(ErrJobUnsupported));
    }
    for (const auto& v : vars) {
      if (!base::ValidString(v)) return base::Unexpected(base::Error(ErrJobUnsupported));
    }
    // Its hooks and commands change between releases: this nushell must be
    // seen running the launcher before a saved program is handed to it.
    auto probe = [&](const std::string& found) { return probeNuJob(found, jobsDir, env); };
    if (!checkNu(shell, kNuJobCheck, probe)) return base::Unexpected(base::Error(ErrJobUnsupported));
  }

  std::string tmpl = jobsDir + "/resume-job-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Unexpected(base::Errorf("shell: making a resume job: {}", base::MakePathError("mkdtemp", tmpl, errno)));
  }
  ResumeJob job;
  job.TempDir = tmpl;
  job.Kind = kind;
  const std::string& dir = job.TempDir;

  // The launcher goes last, so a shell never finds it beside missing files.
  std::vector<std::pair<std::string, std::string>> files;
  if (kind != "nu") {
    files.emplace_back("argv", nulJoined(command));
    if (!vars.empty()) files.emplace_back("vars", nulJoined(vars));
  }
  std::string launcherPath;
  if (kind == "nu") {
    // nushell has no start-up file to slip a launcher into, so --execute
    // sources it after the user's own files, before the first prompt;
    // sourced, its changes to the hooks stay. The launcher carries its
    // values itself and removes the directory just before the program runs.
    launcherPath = dir + "/launcher.nu";
    files.emplace_back("launcher.nu", resumeNuJobScript(dir, command, vars));
    std::vector<std::string> args;
    if (login) args.push_back("--login");
    args.insert(args.end(), shellArgs.begin(), shellArgs.end());
    std::string source = "source ";
    writeNuString(source, launcherPath);
    args.push_back("--execute");
    args.push_back(std::move(source));
    job.Cmd = internal::shell::Command(shell, args, false);
  } else if (kind == "bash") {
    if (const std::string* old = lookup(env, "ENV")) files.emplace_back("env", old->substr(4) + '\0');
    if (login) files.emplace_back("login", "");
    launcherPath = dir + "/launcher.bash";
    files.emplace_back("launcher.bash", std::string(vars.empty() ? l.bash : l.bashVars));
    // An interactive bash in POSIX mode reads the file ENV names and no other
    // start-up file; the launcher reads the user's files itself. As "-bash"
    // it would read the profile first, so it is never started that way.
    std::vector<std::string> args{"--posix", "-i"};
    args.insert(args.end(), shellArgs.begin(), shellArgs.end());
    job.Cmd = internal::shell::Command(shell, args, false);
    job.env.push_back("ENV=" + launcherPath);
  } else {
    if (const std::string* old = lookup(env, "ZDOTDIR")) files.emplace_back("zdotdir", old->substr(8) + '\0');
    launcherPath = dir + "/.zshenv";
    files.emplace_back(".zshenv", std::string(vars.empty() ? l.zsh : l.zshVars));
    job.Cmd = internal::shell::Command(shell, shellArgs, login);
    job.env.push_back("ZDOTDIR=" + dir);
  }
  for (const auto& [name, data] : files) {
    if (auto err = writeFile(dir + "/" + name, data)) {
      (void)base::RemoveTree(dir);
      return base::Unexpected(base::Errorf("shell: writing the resume job: {}", err));
    }
  }
  return job;
}

ResumeLaunch ResumeCommand(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&, bool,
                           const std::vector<std::string>&) {
  return {};
}

std::string_view FirstPromptScript(std::string_view shellName) {
  if (shellName == "bash") return scripts::kBashFirstPrompt;
  if (shellName == "zsh") return scripts::kZshFirstPrompt;
  return {};
}

bool IsShFamily(std::string_view shellName) {
  static constexpr std::string_view kFamily[] = {"sh", "ash", "dash", "mksh", "oksh"};
  for (std::string_view s : kFamily) {
    if (shellName == s) return true;
  }
  return false;
}

}  // namespace internal::shell
