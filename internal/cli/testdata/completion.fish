# fish completion for jov
# Install with: jov completion fish > ~/.config/fish/completions/jov.fish

function __jov_prepare
    set -g __jov_results
    set -g __jov_files 0
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out (command $tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null)
    test (count $out) -gt 0; or return 0
    set -l directive (string replace -r '^:' '' -- $out[-1])
    string match -qr '^[0-9]+$' -- $directive; or return 0
    set -e out[-1]
    test (math "$directive % 2") -eq 1; and return 0
    if test (math "floor($directive / 8) % 2") -eq 1; or test (math "floor($directive / 16) % 2") -eq 1
        set -g __jov_files 1
        return 0
    end
    set -g __jov_results $out
    if test (count $out) -eq 0; and test (math "floor($directive / 4) % 2") -eq 0
        set -g __jov_files 1
    end
    return 0
end

complete -c jov -e
complete -c jov -f -n '__jov_prepare' -a '$__jov_results'
complete -c jov -F -n 'test "$__jov_files" = 1'
