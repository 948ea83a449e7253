# Add this to your config.nu to complete Jov commands.
let jov_completer = {|place|
    # The parameter must be named place: Nushell 0.116 and later pass a record
    # whose member command holds the typed words, and warn about any other
    # positional parameter name. Earlier releases pass the word list itself.
    let words = if ($place | describe | str starts-with "list") { $place } else { $place.command }
    if ($words | is-empty) or ($words | first) != "jov" {
        return null
    }
    # Nushell already includes the word being typed, also the empty word after
    # a blank, which is what the completion request expects.
    let lines = (^jov __complete ...($words | skip 1) | complete | get stdout | lines)
    let directive = ($lines | last | str replace ":" "" | into int)
    # A list of records already stops Nushell's file completion, so only the
    # error bit needs handling.
    if ($directive mod 2) == 1 {
        return []
    }
    $lines | drop 1 | each {|line|
        let fields = ($line | split row "\t")
        {value: ($fields | first), description: ($fields | get -i 1 | default "")}
    }
}

$env.config.completions.external = {
    enable: true
    completer: $jov_completer
}
