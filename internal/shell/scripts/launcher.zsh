# Read as .zshenv, ZDOTDIR naming the job directory. It puts ZDOTDIR back,
# removes the job's files and schedules the program listed in "argv" to run
# once when the first prompt is made, between the prompt's hooks, and then
# reads the user's own .zshenv.
jov_job=('[[ -o aliases ]] && jov_state=1 || jov_state=0; \builtin unsetopt aliases; \builtin eval "$jov_before[1]"; \command "${jov_argv[@]}"; \builtin eval "$jov_fallback[1]"')
jov_fallback_job=('\builtin eval "$jov_fallback[1]"')
jov_before=('(( jov_state )) && \builtin setopt aliases
if \builtin zle 2>/dev/null; then
  jov_argv=()
  jov_in_zle=1
else
  if [[ -o posix_builtins ]]; then
    \builtin unsetopt posix_builtins
    jov_posix=1
  fi
  (( ${+__p9k_instant_prompt_active} && ${+functions[_p9k_on_expand]} )) && _p9k_on_expand
  \builtin sched +1 "$jov_fallback_job[1]"
  jov_l=${(j: :)${(q-)jov_argv}}
  (( ${+functions[preexec]} )) && preexec "$jov_l" "$jov_l" "$jov_l"
  for jov_f in "${preexec_functions[@]}"; do
    (( ${+functions[$jov_f]} )) && "$jov_f" "$jov_l" "$jov_l" "$jov_l"
  done
fi')
jov_fallback=('jov_state=($? 0); [[ -o aliases ]] && jov_state[2]=1; \builtin unsetopt aliases; \builtin eval "$jov_after[1]"')
jov_after=('() {
  (( $2 )) && \builtin setopt aliases
  (( ${+jov_posix} )) && \builtin setopt posix_builtins
  \builtin local jov_i=${zsh_scheduled_events[(I)*:${(b)jov_fallback_job[1]}]} jov_z=${+jov_in_zle}
  (( jov_i )) && \builtin sched -$jov_i
  \builtin unset jov_job jov_fallback_job jov_before jov_fallback jov_after jov_argv jov_state jov_posix jov_in_zle jov_l jov_f
  if (( ! jov_z )); then
    if (( ${+functions[precmd]} )); then
      () { \builtin return $1 } $1
      precmd
    fi
    for jov_i in "${precmd_functions[@]}"; do
      if (( ${+functions[$jov_i]} )); then
        () { \builtin return $1 } $1
        "$jov_i"
      fi
    done
    \builtin zle 2>/dev/null && \builtin zle .reset-prompt
  fi
  \builtin return $1
} "${jov_state[@]}"')
() {
  \builtin emulate -L zsh
  \builtin setopt no_aliases
  \builtin local jov_dir=$ZDOTDIR jov_had
  \builtin typeset -ga jov_argv
  if [[ -o interactive && -r $jov_dir/argv ]]; then
    jov_argv=("${(@ps:\0:)"$(<$jov_dir/argv)"}")
    (( $#jov_argv )) && [[ -z $jov_argv[-1] ]] && jov_argv[-1]=()
  fi
  if [[ -r $jov_dir/zdotdir ]]; then
    \builtin export ZDOTDIR=${"$(<$jov_dir/zdotdir)"%%$'\0'*}
  else
    \builtin unset ZDOTDIR
  fi
  if [[ -o interactive ]]; then
    jov_had=${+builtins[zf_rm]}
    if \builtin zmodload -F zsh/files b:zf_rm b:zf_rmdir 2>/dev/null; then
      \builtin zf_rm -f -- $jov_dir/argv $jov_dir/zdotdir $jov_dir/.zshenv 2>/dev/null
      \builtin zf_rmdir -- $jov_dir 2>/dev/null
      (( jov_had )) || \builtin zmodload -F zsh/files -b:zf_rm -b:zf_rmdir 2>/dev/null
    fi
  fi
  if (( $#jov_argv )) && \builtin zmodload zsh/sched 2>/dev/null; then
    \builtin sched +0 "$jov_job[1]"
  else
    \builtin unset jov_argv jov_job jov_fallback_job jov_before jov_fallback jov_after
  fi
}
if [[ -r ${ZDOTDIR:-$HOME}/.zshenv ]]; then
  \builtin source ${ZDOTDIR:-$HOME}/.zshenv
fi
