# powershell completion for jov
# Add this to your PowerShell profile.

Register-ArgumentCompleter -CommandName 'jov' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $words = @($CommandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $words[0]
    $before = @()
    if ($words.Count -gt 1) { $before = $words[1..($words.Count - 1)] }
    if ($WordToComplete -ne '' -and $before.Count -gt 0) {
        $before = @($before | Select-Object -First ($before.Count - 1))
    }
    $arguments = @('__complete') + $before + @($WordToComplete)
    $out = @(& $program @arguments 2>$null)
    if ($out.Count -eq 0) { return }
    $last = $out[-1]
    if (-not $last.StartsWith(':')) { return }
    $directive = [int]$last.Substring(1)
    if ($directive -band 1) { return }
    $lines = @()
    if ($out.Count -gt 1) { $lines = $out[0..($out.Count - 2)] }
    if ($lines.Count -eq 0 -and -not ($directive -band 4)) { return }
    foreach ($line in $lines) {
        $parts = $line -split "`t", 2
        $value = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $value }
        if (-not $value.StartsWith($WordToComplete)) { continue }
        $text = $value
        if ($text -match '[\s''"`$&|;(){}<>@]') { $text = "'" + ($text -replace "'", "''") + "'" }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $desc)
    }
}
