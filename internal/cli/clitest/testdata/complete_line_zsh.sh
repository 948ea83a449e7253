#!/usr/bin/env bash
# Types LINE and Tab in an interactive zsh inside tmux, through the
# script `jov completion zsh` prints, and prints the screen it then shows.
# Usage: complete_line_zsh.sh JOV_BINARY DIR LINE (DIR holds nothing else of value).
set -u
jov=$(readlink -f "$1")
dir=$2
line=$3
sock="$dir/tmux.sock"
trap 'tmux -S "$sock" kill-server 2>/dev/null' EXIT
ln -sf "$jov" "$dir/jov"
cat > "$dir/.zshrc" <<ZSHRC
PATH="$dir:\$PATH"
PS1='> '
autoload -Uz compinit && compinit -u -d "$dir/.zcompdump"
zstyle ':completion:*' list-separator '--'
source <(jov completion zsh)
ZSHRC
ZDOTDIR="$dir" tmux -S "$sock" -f /dev/null new-session -d -x 160 -y 40 "ZDOTDIR='$dir' zsh -i" || exit 1
for _ in $(seq 1 100); do
    screen=$(tmux -S "$sock" capture-pane -p) || exit 1
    [[ $screen == *">"* ]] && break
    sleep 0.1
done
tmux -S "$sock" send-keys -l "$line"
tmux -S "$sock" send-keys Tab
# The completion answer takes a moment: wait until a list shows below the
# prompt line, then a little longer for it to settle.
for _ in $(seq 1 100); do
    sleep 0.2
    screen=$(tmux -S "$sock" capture-pane -p) || exit 1
    (( $(grep -c . <<< "$screen") > 1 )) && break
done
sleep 0.3
screen=$(tmux -S "$sock" capture-pane -p) || exit 1
printf '%s\n' "$screen"
