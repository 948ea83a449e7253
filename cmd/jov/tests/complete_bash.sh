#!/usr/bin/env bash
# Completes jov command lines in bash through the script `jov completion bash`
# prints, with bash-completion loaded (second argument "bash-completion") or
# without it ("plain").
set -u
jov=$(readlink -f "$1")
mode=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s "$jov" "$dir/jov"
export PATH="$dir:$PATH"
cd "$dir" || exit 1

if [[ $mode == bash-completion ]]; then
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed"; exit 1; }
    declare -F _get_comp_words_by_ref >/dev/null || { echo "bash-completion did not load"; exit 1; }
fi
# shellcheck disable=SC1090
source <(jov completion bash)

# Sets the variables bash gives a completion function for the line (cursor
# at its end) and prints what the function answers, one candidate a line.
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#1}
    COMP_TYPE=63
    read -ra COMP_WORDS <<< "$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMPREPLY=()
    _jov jov "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s\n' "${COMPREPLY[@]}"
}

fail=0
expect() {
    local got
    got=$(complete_line "$1")
    if [[ $got != "$2" ]]; then
        echo "FAIL: completing '$1'"
        echo "want:"; echo "$2"
        echo "got:"; echo "$got"
        fail=1
    fi
}

expect "jov com" "completion"
expect "jov completion " "bash        (Generate Bash completion)
zsh         (Generate Zsh completion)
fish        (Generate Fish completion)
powershell  (Generate PowerShell completion)
nu          (Generate Nushell completion)"
expect "jov --co" "--color"
expect "jov --c" "--client  (act on client CLIENT, given as a label or ID)
--color   (set color WHEN to auto, always, or never)"
expect "jov --color " "auto
always
never"
expect "jov -S work l" "ls            (List sessions)
login-server  (Run the multi-account login server)"
# A shared prefix longer than the word is inserted, without descriptions.
expect "jov completion p" "powershell"
exit $fail
