// The completion scripts. Each one only collects the typed words, asks the
// program (`NAME __complete ...`) and shows the answer, so completion follows
// the program's current tree without regenerating the script.
#include <cctype>

#include <fmt/format.h>

#include "internal/cli/command/complete.h"

namespace internal::cli::command {
namespace {

// A program name usable inside shell function names.
std::string Ident(std::string_view name) {
  std::string out;
  for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  return out;
}

constexpr std::string_view kBash = R"BASH(# bash completion for @NAME@                                -*- shell-script -*-
# Load with: source <(@NAME@ completion bash)
# Works with bash-completion 2 and without it.

__@ID@_words() {
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
}

_@ID@() {
    local cur words cword
    __@ID@_words
    COMPREPLY=()

    local out
    out=$("${words[0]}" __complete "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return
    local IFS=$'\n'
    local -a lines
    lines=($out)
    unset IFS
    (( ${#lines[@]} > 0 )) || return
    local last=${lines[${#lines[@]}-1]}
    [[ $last == :* ]] || return
    local directive=${last#:}
    unset "lines[${#lines[@]}-1]"

    (( directive & 1 )) && return
    # "-o default" would offer file names whenever nothing matched.
    if (( directive & 4 )); then
        compopt +o default 2>/dev/null
    fi
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & 8 )); then
        local ext="" line
        for line in "${lines[@]}"; do ext+="${ext:+|}${line%%$'\t'*}"; done
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -X "!*.@($ext)" -- "$cur") $(compgen -d -- "$cur"))
        return
    fi
    if (( directive & 16 )); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        return
    fi

    local -a values descs
    local line value width=0
    for line in "${lines[@]}"; do
        value=${line%%$'\t'*}
        [[ $value == "$cur"* ]] || continue
        values+=("$value")
        if [[ $line == *$'\t'* ]]; then descs+=("${line#*$'\t'}"); else descs+=(""); fi
        (( ${#value} > width )) && width=${#value}
    done

    if (( ${#values[@]} == 0 )); then
        if (( (directive & 4) == 0 )); then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return
    fi
    if (( ${#values[@]} == 1 )); then
        COMPREPLY=("${values[0]}")
        return
    fi

    # When the values share more than what is typed, bash inserts that part;
    # otherwise it lists them, and the list shows the descriptions.
    local prefix=${values[0]} v
    for v in "${values[@]}"; do
        while [[ $v != "$prefix"* ]]; do prefix=${prefix%?}; done
    done
    if [[ ${#prefix} -gt ${#cur} ]]; then
        COMPREPLY=("${values[@]}")
        return
    fi
    local i
    for i in "${!values[@]}"; do
        if [[ -n ${descs[i]} ]]; then
            COMPREPLY+=("$(printf '%-*s  (%s)' "$width" "${values[i]}" "${descs[i]}")")
        else
            COMPREPLY+=("${values[i]}")
        fi
    done
}

complete -o default -F _@ID@ @NAME@
)BASH";

constexpr std::string_view kZsh = R"ZSH(#compdef @NAME@
# zsh completion for @NAME@
# Install with: @NAME@ completion zsh > "${fpath[1]}/_@NAME@"

_@ID@() {
    local -a lines comps opts
    local out directive line value desc
    out=$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    (( ${#lines} > 0 )) || return 1
    directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")

    (( directive & 1 )) && return 1
    (( directive & 2 )) && opts+=(-S '')
    (( directive & 32 )) && opts+=(-V unsorted)
    if (( directive & 8 )); then
        local -a exts
        for line in "${lines[@]}"; do exts+=("${line%%$'\t'*}"); done
        _files -g "*.(${(j:|:)exts})"
        return
    fi
    if (( directive & 16 )); then
        _files -/
        return
    fi
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        value=${line%%$'\t'*}
        value=${value//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            desc=${line#*$'\t'}
            comps+=("$value:$desc")
        else
            comps+=("$value")
        fi
    done
    if (( ${#comps} > 0 )); then
        _describe -t @ID@ '@NAME@' comps "${opts[@]}"
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}

if [[ $funcstack[1] == _@ID@ ]]; then
    _@ID@ "$@"
else
    compdef _@ID@ @NAME@
fi
)ZSH";

constexpr std::string_view kFish = R"FISH(# fish completion for @NAME@
# Install with: @NAME@ completion fish > ~/.config/fish/completions/@NAME@.fish

function __@ID@_prepare
    set -g __@ID@_results
    set -g __@ID@_files 0
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out (command $tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null)
    test (count $out) -gt 0; or return 0
    set -l directive (string replace -r '^:' '' -- $out[-1])
    string match -qr '^[0-9]+$' -- $directive; or return 0
    set -e out[-1]
    test (math "$directive % 2") -eq 1; and return 0
    if test (math "floor($directive / 8) % 2") -eq 1; or test (math "floor($directive / 16) % 2") -eq 1
        set -g __@ID@_files 1
        return 0
    end
    set -g __@ID@_results $out
    if test (count $out) -eq 0; and test (math "floor($directive / 4) % 2") -eq 0
        set -g __@ID@_files 1
    end
    return 0
end

complete -c @NAME@ -e
complete -c @NAME@ -f -n '__@ID@_prepare' -a '$__@ID@_results'
complete -c @NAME@ -F -n 'test "$__@ID@_files" = 1'
)FISH";

constexpr std::string_view kPowerShell = R"PS(# powershell completion for @NAME@
# Add this to your PowerShell profile.

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $words = @($CommandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $words[0]
    $before = @()
    if ($words.Count -gt 1) { $before = $words[1..($words.Count - 1)] }
    if ($WordToComplete -ne '' -and $before.Count -gt 0) {
        $before = @($before | Select-Object -First ($before.Count - 1))
    }
    $arguments = @('__complete') + $before + @($WordToComplete)
    $out = @(& $program @arguments 2>$null)
    if ($out.Count -eq 0) { return }
    $last = $out[-1]
    if (-not $last.StartsWith(':')) { return }
    $directive = [int]$last.Substring(1)
    if ($directive -band 1) { return }
    $lines = @()
    if ($out.Count -gt 1) { $lines = $out[0..($out.Count - 2)] }
    if ($lines.Count -eq 0 -and -not ($directive -band 4)) { return }
    foreach ($line in $lines) {
        $parts = $line -split "`t", 2
        $value = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $value }
        if (-not $value.StartsWith($WordToComplete)) { continue }
        $text = $value
        if ($text -match '[\s''"`$&|;(){}<>@]') { $text = "'" + ($text -replace "'", "''") + "'" }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $desc)
    }
}
)PS";

std::string Fill(std::string_view tmpl, const Command& root) {
  const std::string name = root.Name();
  const std::string id = Ident(name);
  std::string out;
  out.reserve(tmpl.size() + 64);
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i).starts_with("@NAME@")) {
      out += name;
      i += 6;
    } else if (tmpl.substr(i).starts_with("@ID@")) {
      out += id;
      i += 4;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

}  // namespace

std::string BashScript(const Command& root) { return Fill(kBash, root); }
std::string ZshScript(const Command& root) { return Fill(kZsh, root); }
std::string FishScript(const Command& root) { return Fill(kFish, root); }
std::string PowerShellScript(const Command& root) { return Fill(kPowerShell, root); }

}  // namespace internal::cli::command
