# Checks that a script uses nothing that Windows PowerShell 5.1 lacks, by walking the syntax tree of
# PowerShell's own parser. Prints one line per finding ("<line>: <what>") and exits 1 when there is
# any; exits 0 and prints nothing otherwise. Usage: pwsh -File check_windows_powershell_syntax.ps1 <script>
param([Parameter(Mandatory = $true)] [string] $Path)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$tokens = $null
$errors = $null
$ast = [System.Management.Automation.Language.Parser]::ParseFile($Path, [ref] $tokens, [ref] $errors)
$findings = New-Object System.Collections.Generic.List[string]
foreach ($e in $errors) { $findings.Add("$($e.Extent.StartLineNumber): parse error: $($e.Message)") }

# Commands that only PowerShell 6 or 7 has.
$commands = @('Join-String', 'Test-Json', 'Get-Error', 'ConvertFrom-Markdown', 'Show-Markdown', 'Get-MarkdownOption',
    'Set-MarkdownOption', 'Remove-Alias', 'Remove-Service', 'Get-Uptime', 'Get-SecureRandom',
    'Get-PSSubsystem', 'Enable-ExperimentalFeature', 'Disable-ExperimentalFeature', 'Get-ExperimentalFeature')
# Parameters that only PowerShell 6 or 7 has, by command.
$parameters = @{
    'ForEach-Object'   = @('Parallel', 'ThrottleLimit', 'TimeoutSeconds', 'AsJob', 'UseNewRunspace')
    'ConvertFrom-Json' = @('AsHashtable', 'Depth', 'NoEnumerate', 'DateKind')
    'ConvertTo-Json'   = @('EscapeHandling', 'AsArray')
    'Get-Content'      = @('AsByteStream')
    'Set-Content'      = @('AsByteStream', 'NoNewline')
    'Add-Content'      = @('AsByteStream')
    'Join-Path'        = @('AdditionalChildPath', 'Extension')
    'Split-Path'       = @('LeafBase', 'Extension')
    'Select-String'    = @('Raw', 'NoEmphasis', 'Culture')
    'Sort-Object'      = @('Top', 'Bottom', 'Stable')
    'Get-Random'       = @('Shuffle')
    'Out-String'       = @('NoNewline')
    'Invoke-WebRequest' = @('SkipCertificateCheck', 'SkipHttpErrorCheck', 'Authentication', 'Token', 'SslProtocol', 'Resume')
    'Invoke-RestMethod' = @('SkipCertificateCheck', 'SkipHttpErrorCheck', 'Authentication', 'Token', 'SslProtocol', 'Resume')
    'Start-Process'    = @('Environment')
    'Test-Connection'  = @('TargetName', 'Ping', 'TcpPort', 'Traceroute')
}
# Values of -Encoding that Windows PowerShell 5.1 does not know.
$encodings = @('utf8NoBOM', 'utf8BOM', 'ansi')
# Variables that Windows PowerShell 5.1 does not set (an error under Set-StrictMode).
$variables = @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle', 'PSNativeCommandArgumentPassing')
# .NET types and static members that .NET Framework lacks.
$types = @('FileStreamOptions', 'System.IO.FileStreamOptions', 'HashCode', 'System.HashCode', 'Range', 'System.Range',
    'Index', 'System.Index', 'OperatingSystem', 'System.OperatingSystem', 'System.Text.Json.JsonSerializer',
    'System.Text.Json.JsonDocument', 'DateOnly', 'TimeOnly', 'System.DateOnly', 'System.TimeOnly')
$staticMembers = @('GetRelativePath', 'ToHexString', 'FromHexString', 'HashData', 'ReadAllTextAsync', 'WriteAllTextAsync',
    'ReadAllBytesAsync', 'WriteAllBytesAsync', 'IsWindows', 'IsLinux', 'IsMacOS', 'Shared')
# Instance methods whose [char] overloads only .NET Core has.
$charOverloads = @('Contains', 'StartsWith', 'EndsWith')

function Add-Finding($Node, [string] $What) { $findings.Add("$($Node.Extent.StartLineNumber): $What") }

$nodes = $ast.FindAll({ $true }, $true)
foreach ($node in $nodes) {
    $type = $node.GetType().Name
    switch ($type) {
        'TernaryExpressionAst' { Add-Finding $node 'ternary operator ?:' }
        'PipelineChainAst' { Add-Finding $node 'pipeline chain && / ||' }
        'BinaryExpressionAst' {
            if ($node.Operator.ToString() -eq 'QuestionQuestion') { Add-Finding $node 'null-coalescing operator ??' }
        }
        'AssignmentStatementAst' {
            if ($node.Operator.ToString() -eq 'QuestionQuestionEquals') { Add-Finding $node 'assignment ??=' }
        }
        { $_ -in @('MemberExpressionAst', 'InvokeMemberExpressionAst', 'IndexExpressionAst') } {
            if ($node.NullConditional) { Add-Finding $node 'null-conditional access ?. / ?[]' }
        }
        'PipelineAst' {
            if ($node.Background) { Add-Finding $node 'background operator &' }
        }
        'ScriptBlockAst' {
            if ($null -ne $node.CleanBlock) { Add-Finding $node 'clean block' }
        }
        'CommandAst' {
            $name = $node.GetCommandName()
            if ($null -eq $name) { break }
            if ($commands -contains $name) { Add-Finding $node "command $name" }
            foreach ($element in $node.CommandElements) {
                if ($element -isnot [System.Management.Automation.Language.CommandParameterAst]) { continue }
                $parameter = $element.ParameterName
                if ($parameters.ContainsKey($name) -and $parameters[$name] -contains $parameter) {
                    Add-Finding $node "parameter -$parameter of $name"
                }
                if ($parameter -eq 'Encoding') {
                    $index = $node.CommandElements.IndexOf($element)
                    $value = if ($null -ne $element.Argument) { $element.Argument } elseif ($index + 1 -lt $node.CommandElements.Count) { $node.CommandElements[$index + 1] } else { $null }
                    if ($null -ne $value -and $encodings -contains $value.Extent.Text.Trim("'", '"')) {
                        Add-Finding $node "encoding $($value.Extent.Text)"
                    }
                }
            }
            # Join-Path with a third positional argument binds -AdditionalChildPath.
            if ($name -eq 'Join-Path') {
                $positional = @($node.CommandElements | Select-Object -Skip 1 | Where-Object { $_ -isnot [System.Management.Automation.Language.CommandParameterAst] })
                if ($positional.Count -gt 2) { Add-Finding $node 'Join-Path with more than two paths' }
            }
        }
        'TypeExpressionAst' {
            if ($types -contains $node.TypeName.FullName) { Add-Finding $node "type [$($node.TypeName.FullName)]" }
        }
        'TypeConstraintAst' {
            if ($types -contains $node.TypeName.FullName) { Add-Finding $node "type [$($node.TypeName.FullName)]" }
        }
        'ConvertExpressionAst' {
            if ($types -contains $node.Type.TypeName.FullName) { Add-Finding $node "type [$($node.Type.TypeName.FullName)]" }
        }
        'VariableExpressionAst' {
            if ($variables -contains $node.VariablePath.UserPath) { Add-Finding $node "variable `$$($node.VariablePath.UserPath)" }
        }
    }
    if ($node -is [System.Management.Automation.Language.InvokeMemberExpressionAst] -or
        $node -is [System.Management.Automation.Language.MemberExpressionAst]) {
        $member = $node.Member.Extent.Text
        if ($node.Static -and $staticMembers -contains $member) { Add-Finding $node "static member ::$member" }
        if ($node -is [System.Management.Automation.Language.InvokeMemberExpressionAst] -and -not $node.Static -and
            $charOverloads -contains $member -and $null -ne $node.Arguments) {
            foreach ($argument in $node.Arguments) {
                if ($argument -is [System.Management.Automation.Language.ConvertExpressionAst] -and
                    $argument.Type.TypeName.FullName -eq 'char') {
                    Add-Finding $node ".$member([char]) overload"
                }
            }
        }
    }
}

foreach ($finding in $findings) { Write-Output $finding }
if ($findings.Count -gt 0) { exit 1 }
exit 0
