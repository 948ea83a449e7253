# Read by an interactive bash in POSIX mode as the file ENV names. It turns
# the shell back into the user's own, reads the user's start-up files and
# sets the program listed in "argv" beside it to run once at the first
# prompt. Every builtin is reached through \builtin or \command, so nothing
# the user's files define can stand in for it.
__jov_d=${BASH_SOURCE[0]:-${ENV-}}
__jov_d=${__jov_d%/*}
if \builtin shopt -oq posix; then
  \builtin set +o posix
  \builtin shopt -u inherit_errexit shift_verbose 2>/dev/null
  __jov_h=~
  [[ ${HISTFILE-} == "$__jov_h/.sh_history" ]] && HISTFILE=$__jov_h/.bash_history
  [[ ${MAILCHECK-} == 600 ]] && MAILCHECK=60
  \builtin unset __jov_h
  if [[ -r $__jov_d/env ]]; then
    LC_ALL=C IFS= \builtin read -r -d '' ENV <"$__jov_d/env"
  else
    \builtin unset ENV
  fi
fi
if [[ -e $__jov_d/login ]]; then
  [[ -r /etc/profile ]] && . /etc/profile
  if [[ -r ~/.bash_profile ]]; then
    . ~/.bash_profile
  elif [[ -r ~/.bash_login ]]; then
    . ~/.bash_login
  elif [[ -r ~/.profile ]]; then
    . ~/.profile
  fi
else
  [[ -r /etc/bash.bashrc ]] && . /etc/bash.bashrc
  [[ -r ~/.bashrc ]] && . ~/.bashrc
fi
# The rest is parsed without the aliases that the files above may define.
__jov_o=$-
\builtin shopt -q expand_aliases && __jov_o=${__jov_o}E
\builtin set +au
\builtin shopt -u expand_aliases
__jov_argv=()
if [[ -r $__jov_d/argv ]]; then
  while LC_ALL=C IFS= \builtin read -r -d '' __jov_a; do __jov_argv+=("$__jov_a"); done <"$__jov_d/argv"
  \builtin unset __jov_a
fi
[[ $__jov_d == /*/resume-job-* ]] && \command rm -rf -- "$__jov_d" 2>/dev/null
\builtin unset __jov_d
if ((${#__jov_argv[@]})); then
  __jov_resume() {
    \builtin local __jov_o=$- __jov_e='__jov_resume; \builtin eval "${__jov_pc-}"' __jov_i __jov_c __jov_s=0
    \builtin set +au
    \builtin local -a __jov_n
    __jov_n=()
    if ((BASH_VERSINFO[0] > 5 || (BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] >= 1))) && [[ ${PROMPT_COMMAND@a} == *a* ]]; then
      for __jov_c in "${PROMPT_COMMAND[@]}"; do
        [[ $__jov_c == "$__jov_e" ]] && \builtin continue
        __jov_c=${__jov_c//$'\n'"$__jov_e"/}
        __jov_c=${__jov_c//;"$__jov_e"/}
        [[ $__jov_c == "$__jov_e"[$'\n;']* ]] && __jov_c=${__jov_c:${#__jov_e}+1}
        __jov_n+=("$__jov_c")
      done
      if ((${#__jov_n[@]})); then
        PROMPT_COMMAND=("${__jov_n[@]}")
      else
        \builtin unset PROMPT_COMMAND
        \builtin declare -ga PROMPT_COMMAND
        PROMPT_COMMAND=()
      fi
    elif [[ -n ${PROMPT_COMMAND+x} ]]; then
      __jov_c=$PROMPT_COMMAND
      if [[ $__jov_c == "$__jov_e" ]]; then
        __jov_c=
      else
        __jov_c=${__jov_c//$'\n'"$__jov_e"/}
        __jov_c=${__jov_c//;"$__jov_e"/}
        [[ $__jov_c == "$__jov_e"[$'\n;']* ]] && __jov_c=${__jov_c:${#__jov_e}+1}
      fi
      if [[ -n $__jov_c ]]; then
        PROMPT_COMMAND=$__jov_c
      else
        \builtin unset PROMPT_COMMAND
      fi
    fi
    \builtin unset -f __jov_resume
    \builtin set -- "${__jov_argv[@]}"
    \builtin unset __jov_argv
    if [[ -n ${bash_preexec_imported-}${__bp_imported-} ]]; then
      \builtin printf -v __jov_c '%q ' "$@"
      __jov_c=${__jov_c% }
      for __jov_i in "${preexec_functions[@]}"; do
        \builtin declare -F -- "$__jov_i" >/dev/null && { "$__jov_i" "$__jov_c" || :; }
      done
    fi
    if ((BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 4))) && [[ -n ${PS0+x} ]]; then
      __jov_c=$PS0
      while [[ $__jov_c == *__bp_invoke_preexec_from_ps0* ]]; do
        __jov_i=${__jov_c%%__bp_invoke_preexec_from_ps0*}
        __jov_c=${__jov_c#*__bp_invoke_preexec_from_ps0}
        __jov_c=${__jov_i%\$*}${__jov_c#*[\})]}
      done
      [[ -n $__jov_c ]] && \builtin printf '%s' "${__jov_c@P}" >&2
    fi
    ((BASH_VERSINFO[0] < 5)) && \builtin local -x SHLVL=$((SHLVL + 1))
    [[ $__jov_o == *a* ]] && \builtin set -a
    [[ $__jov_o == *u* ]] && \builtin set -u
    [[ -n ${BLE_ATTACHED-} ]] && \builtin declare -F ble/term/leave >/dev/null && ble/term/leave
    (\builtin exec -- "$@") || __jov_s=$?
    [[ -n ${BLE_ATTACHED-} ]] && \builtin declare -F ble/term/enter >/dev/null && ble/term/enter
    ((__jov_s > 128)) && \builtin jobs -ns
    if ((BASH_VERSINFO[0] > 5 || (BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] >= 1))); then
      \builtin local IFS=$'\n'
      __jov_c="${PROMPT_COMMAND[*]-}"
    else
      __jov_c=${PROMPT_COMMAND-}
    fi
    __jov_status() {
      \builtin unset -f __jov_status
      \builtin return "$1"
    }
    __jov_pc="\\builtin unset __jov_pc; __jov_status $__jov_s"$'\n'"$__jov_c"
    \builtin return "$__jov_s"
  }
  if ((BASH_VERSINFO[0] > 5 || (BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] >= 1))) && [[ ${PROMPT_COMMAND@a} == *a* ]]; then
    if [[ ${PROMPT_COMMAND[*]: -1} == ble/base/attach-from-PROMPT_COMMAND ]]; then
      __jov_a=("${!PROMPT_COMMAND[@]}")
      PROMPT_COMMAND[${__jov_a[-1]}]='__jov_resume; \builtin eval "${__jov_pc-}"'
      PROMPT_COMMAND+=(ble/base/attach-from-PROMPT_COMMAND)
      \builtin unset __jov_a
    else
      PROMPT_COMMAND+=('__jov_resume; \builtin eval "${__jov_pc-}"')
    fi
  elif [[ -n ${PROMPT_COMMAND-} ]]; then
    PROMPT_COMMAND+=$'\n''__jov_resume; \builtin eval "${__jov_pc-}"'
  else
    PROMPT_COMMAND='__jov_resume; \builtin eval "${__jov_pc-}"'
  fi
else
  \builtin unset __jov_argv
fi
[[ $__jov_o == *E* ]] && \builtin shopt -s expand_aliases
[[ $__jov_o == *a* ]] && \builtin set -a
[[ $__jov_o == *u* ]] && \builtin set -u
\builtin unset __jov_o
