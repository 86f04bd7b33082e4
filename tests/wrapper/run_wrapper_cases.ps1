# Runs the wrapper script once per case inside one PowerShell process (each start of PowerShell
# costs about a second). The cases file is a JSON list of
#   { "cwd": folder, "args": [arguments], "env": { name: value }, "nativeErrors": true|false }
# ("nativeErrors": run with $PSNativeCommandUseErrorActionPreference set, as a caller may have it).
# The results file receives a JSON list of { "exit": exit code, "output": all streams as text, one
# message a line }.
# Usage: pwsh -File run_wrapper_cases.ps1 <wrapper.ps1> <cases.json> <results.json>
param(
    [Parameter(Mandatory = $true)] [string] $Wrapper,
    [Parameter(Mandatory = $true)] [string] $CasesPath,
    [Parameter(Mandatory = $true)] [string] $ResultsPath
)
$ErrorActionPreference = 'Stop'
$cases = @(Get-Content -Raw -LiteralPath $CasesPath | ConvertFrom-Json)
$results = New-Object System.Collections.Generic.List[object]
foreach ($case in $cases) {
    $saved = @{}
    foreach ($property in $case.env.PSObject.Properties) {
        $saved[$property.Name] = [Environment]::GetEnvironmentVariable($property.Name)
        [Environment]::SetEnvironmentVariable($property.Name, [string] $property.Value)
    }
    Push-Location -LiteralPath $case.cwd
    try {
        # Bound as "pwsh -File" binds them: "-Name value" pairs by name (array splatting would pass
        # them as positional texts), the rest by position.
        $named = @{}
        $positional = New-Object System.Collections.Generic.List[string]
        $arguments = @($case.args)
        for ($i = 0; $i -lt $arguments.Count; $i++) {
            $argument = [string] $arguments[$i]
            if ($argument -eq '-IgnoreLogErrors' -or $argument -eq '-UseFolderMetadata') { $named[$argument.Substring(1)] = $true; continue }
            if ($argument -match '^-[A-Za-z]+$' -and $i + 1 -lt $arguments.Count) {
                $named[$argument.Substring(1)] = [string] $arguments[$i + 1]
                $i++
                continue
            }
            $positional.Add($argument)
        }
        $files = $positional.ToArray()
        $global:LASTEXITCODE = -1
        $PSNativeCommandUseErrorActionPreference = [bool] ($case.PSObject.Properties['nativeErrors'] -and $case.nativeErrors)
        # Messages as plain text (the formatted error view would wrap them at the console width).
        $lines = foreach ($item in @(& $Wrapper @named @files *>&1)) {
            if ($item -is [System.Management.Automation.ErrorRecord]) { 'FEHLER: ' + $item.Exception.Message }
            elseif ($item -is [System.Management.Automation.WarningRecord]) { 'WARNUNG: ' + $item.Message }
            else { [string] $item }
        }
        $output = (@($lines) -join "`n")
        $code = $global:LASTEXITCODE
    } catch {
        $output = "driver: $($_.Exception.Message)"
        $code = -2
    } finally {
        Pop-Location
        foreach ($name in $saved.Keys) { [Environment]::SetEnvironmentVariable($name, $saved[$name]) }
    }
    $results.Add([pscustomobject] @{ exit = $code; output = $output })
}
ConvertTo-Json -InputObject $results.ToArray() -Depth 3 | Set-Content -LiteralPath $ResultsPath -Encoding utf8
