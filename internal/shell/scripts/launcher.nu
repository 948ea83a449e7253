do --env {|d, n, a, line|
  let flat = {|x|
    mut todo = [$x]
    mut out = []
    while not ($todo | is-empty) {
      let h = ($todo | first)
      $todo = ($todo | skip 1)
      if ($h | describe | str starts-with 'list') {
        $todo = ($h | append $todo)
      } else if $h != null {
        $out = ($out | append [$h])
      }
    }
    $out
  }
  let wrap = {|x, k|
    let h = if ($x | describe | str starts-with 'record') { $x } else { {code: $x} }
    let c = ($h.condition? | default null)
    let f = ($h.code? | default null)
    let s = if ($f | describe) != 'string' { null } else if $k == null { $f } else {
      $"let before = null; let after = $env.($k | to nuon)\n($f)"
    }
    {
      condition: {||
        ($k == null or $k in $env) and (try {
          ($c == null or (do --env $c)) and ($s == null or ($s | nu-check --debug))
        } catch {|e| print -e $e.rendered; false })
      }
      code: (if $s != null { $s } else {{||
        try { do --env $f } catch {|e| if ($e.exit_code? | default null) == null { print -e $e.rendered } }
      }})
    }
  }
  let o = ($env.config.hooks.pre_prompt? | default null)
  let pre = (do $flat $o | each {|h| do $wrap $h null })
  let exe = (do $flat ($env.config.hooks.pre_execution? | default null) | each {|h| do $wrap $h null })
  let edit = if ($exe | is-empty) { [] } else { [{|| commandline edit --replace $line }] }
  let run = {||
    if not ($exe | is-empty) { commandline edit --replace '' }
    try { ^rm -rf -- $d } catch {|e| print -e $e.rendered }
    sleep 10ms
    let t = (date now)
    let s = try { run-external $n ...$a; 0 } catch {|e|
      if ($e.exit_code? | default null) != null { $e.exit_code } else {
        let l = ($e.details? | default {} | get labels?.0?.text? | default null)
        print -e $"Error: (if $l != null { $l } else { $e.msg })"
        1
      }
    }
    $env.CMD_DURATION_MS = ((((date now) - $t) / 1ms) | math floor | into string)
    $env.LAST_EXIT_CODE = $s
    sleep 10ms
  }
  $env.config.hooks.pre_prompt = ([{|| $env.config.hooks.pre_prompt = $o }] | append $pre | append $edit | append $exe | append [$run] | append $pre)
}
