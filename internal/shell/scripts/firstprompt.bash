\builtin set +m
\builtin shopt -q expand_aliases && jov_a=1 || jov_a=0
\builtin shopt -u expand_aliases
\builtin eval 'jov_hooks() {
  ((jov_a)) && \builtin shopt -s expand_aliases
  \builtin unset jov_a
  \builtin local jov_c
  for jov_c in "${PROMPT_COMMAND[@]}"; do
    \builtin trap : INT
    \builtin eval "$jov_c"
    ((BASH_VERSINFO[0] * 100 + BASH_VERSINFO[1] < 501)) && \builtin break
  done
}
jov_hooks
\builtin unset -f jov_hooks' || :
\builtin trap - INT
\builtin exec -- "$@"
