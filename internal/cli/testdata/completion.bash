# bash completion for jov                                -*- shell-script -*-
# Load with: source <(jov completion bash)
# Works with bash-completion 2 and without it.

__jov_words() {
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
}

_jov() {
    local cur words cword
    __jov_words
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

complete -o default -F _jov jov
