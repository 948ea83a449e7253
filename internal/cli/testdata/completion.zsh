#compdef jov
# zsh completion for jov
# Install with: jov completion zsh > "${fpath[1]}/_jov"

_jov() {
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
        _describe -t jov 'jov' comps "${opts[@]}"
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}

if [[ $funcstack[1] == _jov ]]; then
    _jov "$@"
else
    compdef _jov jov
fi
