#!/usr/bin/env bash
# Completes jov command lines in fish (complete -C) through the script
# `jov completion fish` prints.
set -u
jov=$(readlink -f "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ln -s "$jov" "$dir/jov"
export PATH="$dir:$PATH"
export HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
command -v fish >/dev/null || { echo "fish is not installed"; exit 1; }
jov completion fish > "$dir/jov.fish"

fail=0
expect() {
    local got
    got=$(fish --no-config -c "source '$dir/jov.fish'; complete -C '$1'")
    if [[ $got != "$2" ]]; then
        echo "FAIL: completing '$1'"
        echo "want:"; echo "$2"
        echo "got:"; echo "$got"
        fail=1
    fi
}

tab=$'\t'
expect "jov com" "completion${tab}Generate shell completion"
expect "jov completion " "bash${tab}Generate Bash completion
fish${tab}Generate Fish completion
nu${tab}Generate Nushell completion
powershell${tab}Generate PowerShell completion
zsh${tab}Generate Zsh completion"
expect "jov --co" "--color${tab}set color WHEN to auto, always, or never"
exit $fail
