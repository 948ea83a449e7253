#!/usr/bin/env bash
# Completes jov command lines in an interactive bash with bash-completion,
# inside tmux: what readline does with the answers (file names held back,
# descriptions listed).
set -u
jov=$(readlink -f "$1")
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 1; }
[[ -f /usr/share/bash-completion/bash_completion ]] || { echo "bash-completion is not installed"; exit 1; }
dir=$(mktemp -d)
socks=()
cleanup() {
    local s
    for s in "${socks[@]}"; do tmux -S "$s" kill-server 2>/dev/null; done
    rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/bin" "$dir/work"
ln -s "$jov" "$dir/bin/jov"
touch "$dir/work/xfile"
cat > "$dir/bashrc" <<BASHRC
PATH="$dir/bin:\$PATH"
PS1='> '
source /usr/share/bash-completion/bash_completion
source <(jov completion bash)
cd "$dir/work"
BASHRC

fail=0
# Types keys (then Tab, twice when asked) in a fresh bash and waits until
# the screen shows every expected text; "!text" must not show.
expect_screen() {
    local keys=$1 tabs=$2
    shift 2
    local sock="$dir/tmux${#socks[@]}.sock"
    socks+=("$sock")
    if ! tmux -S "$sock" -f /dev/null new-session -d -x 160 -y 40 "bash --rcfile '$dir/bashrc' -i"; then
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
    for (( i = 0; i < tabs; i++ )); do
        tmux -S "$sock" send-keys Tab
        sleep 0.3
    done
    local ok=0 want
    for i in $(seq 1 50); do
        screen=$(tmux -S "$sock" capture-pane -p) || break
        ok=1
        for want in "$@"; do
            if [[ $want == !* ]]; then
                [[ $screen != *"${want#!}"* ]] || ok=0
            else
                [[ $screen == *"$want"* ]] || ok=0
            fi
        done
        (( ok )) && break
        sleep 0.1
    done
    tmux -S "$sock" kill-server 2>/dev/null
    if (( ! ok )); then
        echo "FAIL: completing '$keys'"
        echo "want: $*"
        echo "screen:"; echo "$screen"
        fail=1
    fi
}

expect_screen "jov com" 1 "> jov completion"
expect_screen "jov completion " 2 "bash        (Generate Bash completion)" "nu          (Generate Nushell completion)"
expect_screen "jov --co" 1 "> jov --color"
# Nothing matches and file names are not wanted: the word stays as typed.
expect_screen "jov completion x" 2 "> jov completion x" "!xfile"
# An option value without a completer: file names.
expect_screen "jov -S x" 1 "> jov -S xfile"
exit $fail
