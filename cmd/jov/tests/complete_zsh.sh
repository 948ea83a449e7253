#!/usr/bin/env bash
# Completes jov command lines in an interactive zsh, inside tmux, through the
# script `jov completion zsh` prints.
set -u
jov=$(readlink -f "$1")
command -v zsh >/dev/null || { echo "zsh is not installed"; exit 1; }
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 1; }
dir=$(mktemp -d)
socks=()
cleanup() {
    local s
    for s in "${socks[@]}"; do tmux -S "$s" kill-server 2>/dev/null; done
    rm -rf "$dir"
}
trap cleanup EXIT
ln -s "$jov" "$dir/jov"
jov_dir=$dir
cat > "$dir/.zshrc" <<ZSHRC
PATH="$jov_dir:\$PATH"
PS1='> '
autoload -Uz compinit && compinit -u -d "$jov_dir/.zcompdump"
zstyle ':completion:*' list-separator '--'
source <(jov completion zsh)
ZSHRC

fail=0
# Types the text in a fresh zsh and waits until the screen shows every
# expected line (or gives up after a while).
expect_screen() {
    local keys=$1
    shift
    local sock="$dir/tmux${#socks[@]}.sock"
    socks+=("$sock")
    if ! ZDOTDIR="$dir" tmux -S "$sock" -f /dev/null new-session -d -x 160 -y 40 "ZDOTDIR='$dir' zsh -i"; then
        echo "FAIL: tmux did not start"
        fail=1
        return
    fi
    local i screen
    for i in $(seq 1 100); do
        screen=$(tmux -S "$sock" capture-pane -p) || break
        [[ $screen == *">"* ]] && break
        sleep 0.1
    done
    tmux -S "$sock" send-keys -l "$keys"
    tmux -S "$sock" send-keys Tab
    local ok=0 want
    for i in $(seq 1 100); do
        screen=$(tmux -S "$sock" capture-pane -p) || break
        ok=1
        for want in "$@"; do
            [[ $screen == *"$want"* ]] || ok=0
        done
        (( ok )) && break
        sleep 0.1
    done
    tmux -S "$sock" kill-server 2>/dev/null
    if (( ! ok )); then
        echo "FAIL: completing '$keys'"
        echo "want lines: $*"
        echo "screen:"; echo "$screen"
        fail=1
    fi
}

expect_screen "jov com" "> jov completion"
expect_screen "jov completion " "bash" "Generate Bash completion" "powershell" "Generate PowerShell completion"
expect_screen "jov --co" "> jov --color"
expect_screen "jov --c" "--client" "act on client CLIENT, given as a label or ID" "--color" "set color WHEN to auto"
exit $fail
