\builtin set +m
[[ -o aliases ]] && jov_a=1 || jov_a=0
\builtin unsetopt aliases
\builtin eval '() {
  (( jov_a )) && \builtin setopt aliases
  \builtin unset jov_a
  \builtin local jov_f
  for jov_f in precmd "${precmd_functions[@]}"; do
    (( ${+functions[$jov_f]} )) || \builtin continue
    \builtin trap : INT
    "$jov_f"
  done
}' || :
\builtin trap - INT
\builtin unsetopt posix_builtins
\exec \command -- "$@"
