<#
.SYNOPSIS
    Signs files with SignTool and Azure Artifact Signing and records every signed file for Kelmora.

.DESCRIPTION
    Kelmora-SignTool-Wrapper.ps1 is called by a build in place of SignTool. For the given files it

      1. checks the metadata file (metadata.json with Endpoint, CodeSigningAccountName,
         CertificateProfileName, ExcludeCredentials and CorrelationId) exactly as Kelmora does and
         hands SignTool a cleaned private copy that holds only these keys,
      2. takes the SHA-256 of every file, then signs the files with "signtool.exe sign", using the
         Azure Artifact Signing dlib (Azure.CodeSigning.Dlib.dll) and that copy, in as few calls as
         the Windows command-line limit allows (a file named twice is signed once),
      3. verifies every signature with "signtool.exe verify /pa /v"; a signature without a time
         stamp gets up to three more attempts with "signtool.exe timestamp" (pauses of 2, 4 and 8
         seconds, see -TimestampRetryDelaySeconds),
      4. only then computes the SHA-256 of the finally signed file, and
      5. appends one row per verified file to manual-signature-log.csv in the signing folder,
         the raw log that Kelmora reads, and one row per file that failed to
         manual-signature-failures.csv beside it.

    A signing call that fails (any exit code but 0 and 2; 2 means "completed with warnings") may
    still have signed some of its files. Every file is then looked at on its own: a file whose bytes
    changed during the call and whose signature verifies was signed and is recorded like any other;
    every other file gets a failure row. A file that is signed but still has no time stamp after the
    retries is recorded (it is signed) and gets a failure row as well, since its signature ends with
    the signing certificate's short validity.

    The failure log has the columns TimestampLocal, TimestampUTC, Program, ArtifactName,
    ArtifactPath, Phase (sign, timestamp or verify), ExitCode, ErrorCode (the first 0x... code that
    SignTool printed for the file), Message (SignTool's error lines for the file, at most 1,000
    characters, line breaks written as " | "), Endpoint, CodeSigningAccountName,
    CertificateProfileName, CorrelationId, Machine, OperationId and FileSha256 (the file before the
    attempt). SignTool's output is shown as it runs and read for these rows; anything in it that
    looks like a token, key or password is masked before it reaches the log.

    Both logs are UTF-8 (a new log starts with a byte-order mark), comma-separated, quoted only where
    needed, with CR LF line ends, one physical line per row; a new log gets the header row with its
    first row. Rows are only ever appended: a file is never rewritten or replaced, so no failure
    loses rows that were in it. An existing log is read the way Kelmora reads it (byte-order mark
    optional, blank lines before the header skipped, columns in the header's order). A log that
    Kelmora could not read as intended (UTF-16 or UTF-32, NUL bytes or invalid UTF-8 in the parts
    read, a header without the columns the wrapper writes), and a log or lock file that is a folder,
    a link or anything else than a regular file, is a log error: nothing is appended. Before SignTool
    runs, the wrapper takes the lock and opens the logs for writing, so that with a broken or busy
    lock or signature log nothing is signed; the check is repeated just before appending. A failure
    log that cannot be used only gives a warning: the files are signed, and failures are then
    reported on the console only. What an interrupted writer left at the end is closed first, so that it never merges with a new row: an open quoted field is
    ended, and a cut UTF-8 sequence or NUL padding is closed as a line of its own (with a warning).

    Parallel runs - also from other logon sessions, services or other machines sharing the folder -
    are kept apart by the lock file manual-signature-log.csv.lock beside the log, opened exclusively
    around the check before signing and around the append (waiting up to -LockTimeoutSeconds). The
    lock file is left in place.

    The script never changes PATH, build scripts or signing scripts, stores no passwords, secrets or
    tokens, and causes no Azure costs of its own (no diagnostic settings, storage, event hubs or Log
    Analytics). Sign-in happens through the Azure CLI ("az login") that you run beforehand: the copy
    SignTool receives excludes every other credential kind, unless your own saved profile
    (%LOCALAPPDATA%\TervaneSoftware\Kelmora\Azure\metadata.json, saved by Kelmora's Azure dialog)
    leaves a kind allowed or -AllowCredential names it. A metadata file in the signing folder whose
    account or certificate profile differs from your own saved profile is refused unless
    -UseFolderMetadata is given. A metadata file that carries a key that looks like a password,
    secret or token is refused, as is an endpoint that is not an HTTPS address under the Azure
    code-signing domain.

    All paths are resolved once, against the current PowerShell location, to absolute paths. File
    names are handed to SignTool as separate arguments; no command text is ever evaluated. SignTool
    must be an .exe file (a .cmd or .bat file would let cmd.exe read the arguments), digest names are
    SHA256, SHA384 or SHA512, and values passed on to SignTool must not contain a double quote or end
    with a backslash; the program name, the notes and the file paths must not contain line breaks.
    Such values are refused before anything runs. Copies of the metadata file that killed earlier
    runs left in the temporary folder are removed at the start.

    Exit code: 1 when the arguments, the metadata, the lock or the signature log (unless
    -IgnoreLogErrors) are refused before signing; otherwise, when a signing call failed, its exit
    code (even when every file ended signed after the time stamp retries); otherwise, when a file
    failed, the exit code of the first failing SignTool call (time stamp or verification), or 1 for
    a file that could not be read; otherwise 2 when SignTool completed with warnings, else 0.
    When files were signed but a log could not be written, the exit code is 1 (the error names the
    cause) unless another failure already set one, or -IgnoreLogErrors is given.

.PARAMETER Files
    The files to sign. Wildcards are not expanded; pass each file name as its own argument.

.PARAMETER Program
    Display name of the program the files belong to (column Program). Empty: Kelmora infers the name
    from the file path.

.PARAMETER SigningRoot
    Folder that holds manual-signature-log.csv (Kelmora's source root). Default: the environment
    variable TERVANE_SIGNING_ROOT, else E:\codex\signing when it exists, else KELMORA_ROOT, else
    %LOCALAPPDATA%\TervaneSoftware\Kelmora\data.

.PARAMETER MetadataPath
    Azure Artifact Signing metadata file. Default: the environment variable KELMORA_AZURE_METADATA,
    else TervaneSoftwarePublic.metadata.json, artifact-signing.metadata.json or metadata.json in the
    signing folder, else %LOCALAPPDATA%\TervaneSoftware\Kelmora\Azure\metadata.json (the file that
    Kelmora's Azure dialog saves) - the first that exists.

.PARAMETER SignToolPath
    Path of signtool.exe (an .exe file). Default: the environment variable KELMORA_SIGNTOOL, else
    signtool.exe on PATH, else the newest x64 SignTool of the Windows SDK (Windows Kits\10\bin).

.PARAMETER DlibPath
    Path of Azure.CodeSigning.Dlib.dll. Default: the environment variable KELMORA_SIGNING_DLIB, else
    the newest x64 copy in the installation folders of the Artifact Signing (formerly Trusted Signing)
    Client Tools.

.PARAMETER FileDigest
    File digest algorithm (signtool /fd): SHA256, SHA384 or SHA512. Default SHA256.

.PARAMETER TimestampUrl
    RFC 3161 time-stamp server (signtool /tr). Default http://timestamp.acs.microsoft.com. Empty:
    no time stamp.

.PARAMETER TimestampDigest
    Digest algorithm of the time stamp (signtool /td): SHA256, SHA384 or SHA512. Default SHA256.

.PARAMETER Description
    Optional description placed in the signature (signtool /d).

.PARAMETER Notes
    Optional remark for the log (column Notes).

.PARAMETER IgnoreLogErrors
    A log that cannot be read or written is only a warning: the files are signed anyway and the exit
    code is SignTool's.

.PARAMETER CorrelationId
    Identifier handed to Azure with every signature (metadata key CorrelationId) and written to the
    failure log, for finding a signing in Azure's own logs. Used when the metadata file has none;
    default: the computer name and the run's OperationId. At most 255 printable characters.

.PARAMETER AllowCredential
    Credential kinds (for example ManagedIdentityCredential on a build server) that SignTool may use
    besides the Azure CLI sign-in.

.PARAMETER UseFolderMetadata
    Use the metadata file in the signing folder even when its account or certificate profile differs
    from your own saved profile.

.PARAMETER TimestampRetryDelaySeconds
    Pause before the first repeated time stamp attempt; it doubles before each further one. 0 to 600,
    default 2.

.PARAMETER LockTimeoutSeconds
    How long to wait for the lock file that another run holds. 0 to 86400, default 120.

.EXAMPLE
    powershell -NoProfile -ExecutionPolicy Bypass -File "$env:LOCALAPPDATA\TervaneSoftware\Kelmora\LocalWrapper\Kelmora-SignTool-Wrapper.ps1" -Program "PlotWise" "dist\PlotWise-Setup.exe"

    Signs one installer, verifies it and records it for Kelmora.

.EXAMPLE
    .\Kelmora-SignTool-Wrapper.ps1 -Program "TKR Stations" -SigningRoot "E:\codex\signing" -MetadataPath "E:\codex\signing\metadata.json" "out\Stations.exe" "out\Stations-Setup.msi"

    Signs two files in one SignTool call with an explicit metadata file and signing folder.

.EXAMPLE
    .\Kelmora-SignTool-Wrapper.ps1 -SignToolPath "C:\Program Files (x86)\Windows Kits\10\bin\10.0.22621.0\x64\signtool.exe" -DlibPath "C:\Tools\ArtifactSigning\bin\x64\Azure.CodeSigning.Dlib.dll" "build\app.dll"

    Uses explicitly given SignTool and dlib paths.

.NOTES
    Part of Kelmora. Requires Windows PowerShell 5.1 or PowerShell 7, Windows SDK SignTool and the
    Azure Artifact Signing Client Tools. See WRAPPER-EINRICHTUNG.txt and AZURE-EINRICHTUNG.txt.
#>
[CmdletBinding()]
param(
    [Parameter(Mandatory = $true, Position = 0, ValueFromRemainingArguments = $true)]
    [string[]] $Files,
    [string] $Program = '',
    [string] $SigningRoot = '',
    [string] $MetadataPath = '',
    [string] $SignToolPath = '',
    [string] $DlibPath = '',
    [string] $FileDigest = 'SHA256',
    [string] $TimestampUrl = 'http://timestamp.acs.microsoft.com',
    [string] $TimestampDigest = 'SHA256',
    [string] $Description = '',
    [string] $Notes = '',
    [switch] $IgnoreLogErrors,
    [string] $CorrelationId = '',
    [string[]] $AllowCredential = @(),
    [switch] $UseFolderMetadata,
    [double] $TimestampRetryDelaySeconds = 2,
    [double] $LockTimeoutSeconds = 120
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
# A caller's preference would turn every failing SignTool call into an exception and cut the result
# handling short: the wrapper reads exit codes itself.
$PSNativeCommandUseErrorActionPreference = $false

$JournalFields = @(
    'RecordId', 'TimestampLocal', 'TimestampUTC', 'Month', 'Program', 'ArtifactName', 'ArtifactPath',
    'CaptureMode', 'Source', 'Status', 'OperationId', 'Signer', 'FileSha256', 'Notes', 'OriginalRunId',
    'RecordQuality'
)
$LogFileName = 'manual-signature-log.csv'
$LockFileName = 'manual-signature-log.csv.lock'
# Kelmora reads the failure log by these names; the order is the file's column order.
$FailureLogFileName = 'manual-signature-failures.csv'
$FailureFields = @(
    'TimestampLocal', 'TimestampUTC', 'Program', 'ArtifactName', 'ArtifactPath', 'Phase', 'ExitCode', 'ErrorCode',
    'Message', 'Endpoint', 'CodeSigningAccountName', 'CertificateProfileName', 'CorrelationId', 'Machine',
    'OperationId', 'FileSha256'
)
$CentralSigningRoot = 'E:\codex\signing'
# Must equal Kelmora's build setting KELMORA_AZURE_SIGNING_DOMAIN (the test suite compares them).
$AzureSigningDomain = 'codesigning.azure.net'
$CredentialKinds = @(
    'EnvironmentCredential', 'ManagedIdentityCredential', 'WorkloadIdentityCredential',
    'SharedTokenCacheCredential', 'VisualStudioCredential', 'VisualStudioCodeCredential',
    'AzurePowerShellCredential', 'AzureDeveloperCliCredential', 'InteractiveBrowserCredential'
)
# Set once -LockTimeoutSeconds has been checked.
$LockTimeout = [TimeSpan]::Zero
# The largest accepted pauses: the retry pause doubles before each attempt, and both become
# milliseconds in a 32-bit number.
$MaxRetryDelaySeconds = 600
$MaxLockTimeoutSeconds = 86400
$TimestampRetries = 3
# Below the 32,767 characters of a Windows command line, with room for what PowerShell adds.
$MaxCommandLine = 32000
$MaxMessageLength = 1000
$MetadataCopyPrefix = 'Kelmora-SignTool-Metadata-'
# The digests SignTool and Artifact Signing accept; anything else (an empty value included, which
# Windows PowerShell 5.1 drops from the command line, shifting every later argument) is refused.
$DigestNames = @('SHA256', 'SHA384', 'SHA512')
$CorrelationIdRule = 'höchstens 255 druckbare Zeichen'
$RetryDelayMilliseconds = 200
# How much of the log is read at its start and at its end; the rest is never read, so the cost of a
# signing does not grow with the log.
$LogChunkSize = 65536
$MaxHeaderBytes = 1048576
$Utf8Strict = New-Object System.Text.UTF8Encoding($false, $true)
$Utf8NoBom = New-Object System.Text.UTF8Encoding($false)

# A refusal of the input (arguments, metadata file, log); its message is shown as it stands.
function New-Refusal([string] $Message) {
    return (New-Object System.InvalidOperationException($Message))
}

function Get-TrimmedEnv([string] $Name) {
    $value = [Environment]::GetEnvironmentVariable($Name)
    if ($null -eq $value) { return '' }
    return $value.Trim()
}

# The absolute path of $Path against the current PowerShell location (not the process's working
# folder, which .NET and SignTool would use), resolved once so that every later step uses the same file.
function Resolve-FullPath([string] $Path) {
    return $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($Path)
}

function Get-AppDataFolder {
    $base = [Environment]::GetEnvironmentVariable('LOCALAPPDATA')
    if ($null -eq $base) { $base = [Environment]::GetFolderPath('UserProfile') }
    return (Join-Path (Join-Path $base 'TervaneSoftware') 'Kelmora')
}

function Resolve-SigningRoot {
    if ($SigningRoot) { return (Resolve-FullPath $SigningRoot) }
    $fromEnv = Get-TrimmedEnv 'TERVANE_SIGNING_ROOT'
    if ($fromEnv) { return (Resolve-FullPath $fromEnv) }
    if (Test-Path -LiteralPath $CentralSigningRoot -PathType Container) { return $CentralSigningRoot }
    $workspace = Get-TrimmedEnv 'KELMORA_ROOT'
    if ($workspace) { return (Resolve-FullPath $workspace) }
    return (Resolve-FullPath (Join-Path (Get-AppDataFolder) 'data'))
}

# The metadata file to use: @{ Path = absolute path; InSigningFolder = found under one of the
# signing folder's names }.
function Resolve-MetadataPath([string] $Root) {
    if ($MetadataPath) {
        $path = Resolve-FullPath $MetadataPath
        if (-not (Test-Path -LiteralPath $path -PathType Leaf)) {
            throw (New-Refusal "Die Metadatendatei '$path' wurde nicht gefunden.")
        }
        return @{ Path = $path; InSigningFolder = $false }
    }
    $candidates = @()
    $fromEnv = Get-TrimmedEnv 'KELMORA_AZURE_METADATA'
    if ($fromEnv) { $candidates += @{ Path = (Resolve-FullPath $fromEnv); InSigningFolder = $false } }
    foreach ($name in @('TervaneSoftwarePublic.metadata.json', 'artifact-signing.metadata.json', 'metadata.json')) {
        $candidates += @{ Path = (Join-Path $Root $name); InSigningFolder = $true }
    }
    $candidates += @{ Path = (Resolve-FullPath (Join-Path (Join-Path (Get-AppDataFolder) 'Azure') 'metadata.json')); InSigningFolder = $false }
    foreach ($candidate in $candidates) {
        if (Test-Path -LiteralPath $candidate.Path -PathType Leaf) { return $candidate }
    }
    throw (New-Refusal ('Keine Azure-Artifact-Signing-Metadatendatei gefunden. Gesucht: ' + (($candidates | ForEach-Object { $_.Path }) -join '; ')))
}

# ---- metadata: the same checks as Kelmora's own reader -------------------------------------------

# White space as Kelmora trims it (ICU's u_isspace): .NET's white space plus U+001C..U+001F.
function Test-SpaceChar([char] $c) {
    return ([char]::IsWhiteSpace($c) -or ([int] $c -ge 0x1C -and [int] $c -le 0x1F))
}

function Get-TrimmedText([string] $Text) {
    $start = 0
    $end = $Text.Length
    while ($start -lt $end -and (Test-SpaceChar $Text[$start])) { $start++ }
    while ($end -gt $start -and (Test-SpaceChar $Text[$end - 1])) { $end-- }
    return $Text.Substring($start, $end - $start)
}

# A strict JSON reader (RFC 8259, as Kelmora's): objects become OrderedDictionary (a repeated key
# keeps its first place and takes the last value), arrays ArrayList, numbers a JsonNumber note
# holding their text. ConvertFrom-Json is not used: it accepts comments, single quotes and trailing
# commas, turns date-like texts into dates, refuses keys that differ only in letter case, and
# behaves differently in Windows PowerShell 5.1 and PowerShell 7. The text is cut into tokens by one
# regular expression (a loop over characters is slow in PowerShell); a gap between tokens is an error.
$JsonTokenPattern = New-Object System.Text.RegularExpressions.Regex('\G(?:[ \t\n\r]+|"(?:[^"\\\u0000-\u001F]|\\["\\/bfnrt]|\\u[0-9A-Fa-f]{4})*"|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?|true|false|null|[{}\[\]:,])')

function ConvertFrom-StrictJson([string] $Text) {
    $tokens = New-Object System.Collections.Generic.List[object]
    $pos = 0
    $depth = 0
    while ($pos -lt $Text.Length) {
        $match = $JsonTokenPattern.Match($Text, $pos)
        if (-not $match.Success) { throw (New-Refusal "ungültiges JSON an Zeichen $($pos + 1)") }
        $token = $match.Value
        $first = $token[0]
        if ($first -ne ' ' -and $first -ne "`t" -and $first -ne "`n" -and $first -ne "`r") {
            $tokens.Add(@($token, ($pos + 1)))
            # Nesting is limited as Kelmora limits it.
            if ($token -eq '{' -or $token -eq '[') {
                $depth++
                if ($depth -gt 256) { throw (New-Refusal 'JSON ist zu tief verschachtelt') }
            } elseif ($token -eq '}' -or $token -eq ']') { $depth-- }
        }
        $pos += $match.Length
    }
    $state = @{ Tokens = $tokens; Index = 0 }
    $value = Read-JsonValue $state
    if ($state.Index -lt $tokens.Count) { throw (New-JsonError $state 'unerwartete Zeichen nach dem JSON-Wert') }
    return ,$value
}

function New-JsonError($State, [string] $Problem) {
    if ($State.Index -lt $State.Tokens.Count) { return (New-Refusal "$Problem (Zeichen $($State.Tokens[$State.Index][1]))") }
    return (New-Refusal "$Problem (am Ende)")
}

# The next token's text, or '' at the end.
function Get-JsonToken($State) {
    if ($State.Index -lt $State.Tokens.Count) { return [string] $State.Tokens[$State.Index][0] }
    return ''
}

function Read-JsonValue($State) {
    $token = Get-JsonToken $State
    if ($token -eq '') { throw (New-JsonError $State 'unerwartetes Ende des JSON-Textes') }
    $State.Index++
    if ($token -ceq '{') {
        $object = New-Object System.Collections.Specialized.OrderedDictionary
        if ((Get-JsonToken $State) -ceq '}') { $State.Index++; return ,$object }
        while ($true) {
            $key = Get-JsonToken $State
            if (-not $key.StartsWith('"')) { throw (New-JsonError $State 'Schlüssel erwartet') }
            $State.Index++
            if ((Get-JsonToken $State) -cne ':') { throw (New-JsonError $State "':' erwartet") }
            $State.Index++
            $object[(ConvertFrom-JsonString $key)] = Read-JsonValue $State
            $next = Get-JsonToken $State
            $State.Index++
            if ($next -ceq ',') { continue }
            if ($next -ceq '}') { return ,$object }
            $State.Index--
            throw (New-JsonError $State "',' oder '}' erwartet")
        }
    }
    if ($token -ceq '[') {
        $list = New-Object System.Collections.ArrayList
        if ((Get-JsonToken $State) -ceq ']') { $State.Index++; return ,$list }
        while ($true) {
            [void] $list.Add((Read-JsonValue $State))
            $next = Get-JsonToken $State
            $State.Index++
            if ($next -ceq ',') { continue }
            if ($next -ceq ']') { return ,$list }
            $State.Index--
            throw (New-JsonError $State "',' oder ']' erwartet")
        }
    }
    if ($token.StartsWith('"')) { return (ConvertFrom-JsonString $token) }
    if ($token -ceq 'true') { return $true }
    if ($token -ceq 'false') { return $false }
    if ($token -ceq 'null') { return $null }
    if ($token -cmatch '\A-?[0-9]') { return (New-Object PSObject -Property @{ JsonNumber = $token }) }
    $State.Index--
    throw (New-JsonError $State 'ungültiger JSON-Wert')
}

# The text of a string token (quotes included, escapes already checked by the token pattern). A
# lone half of a surrogate pair is refused, as Kelmora's reader refuses it.
function ConvertFrom-JsonString([string] $Token) {
    $inner = $Token.Substring(1, $Token.Length - 2)
    if (-not $inner.Contains('\')) { return $inner }
    $builder = New-Object System.Text.StringBuilder
    $i = 0
    while ($i -lt $inner.Length) {
        $c = $inner[$i]
        if ($c -ne '\') { [void] $builder.Append($c); $i++; continue }
        $e = [string] $inner[$i + 1]
        $i += 2
        switch -CaseSensitive ($e) {
            'b' { [void] $builder.Append([char] 8) }
            'f' { [void] $builder.Append([char] 12) }
            'n' { [void] $builder.Append([char] 10) }
            'r' { [void] $builder.Append([char] 13) }
            't' { [void] $builder.Append([char] 9) }
            'u' {
                $unit = [Convert]::ToInt32($inner.Substring($i, 4), 16)
                $i += 4
                if ($unit -ge 0xDC00 -and $unit -le 0xDFFF) { throw (New-Refusal 'unvollständiges Ersatzzeichenpaar in einer Zeichenkette') }
                if ($unit -ge 0xD800 -and $unit -le 0xDBFF) {
                    if ($i + 6 -gt $inner.Length -or $inner.Substring($i, 2) -cne '\u') { throw (New-Refusal 'unvollständiges Ersatzzeichenpaar in einer Zeichenkette') }
                    $low = [Convert]::ToInt32($inner.Substring($i + 2, 4), 16)
                    if ($low -lt 0xDC00 -or $low -gt 0xDFFF) { throw (New-Refusal 'unvollständiges Ersatzzeichenpaar in einer Zeichenkette') }
                    [void] $builder.Append([char] $unit).Append([char] $low)
                    $i += 6
                } else {
                    [void] $builder.Append([char] $unit)
                }
            }
            default { [void] $builder.Append($e) }
        }
    }
    return $builder.ToString()
}

function Test-JsonFalsy($Value) {
    if ($null -eq $Value) { return $true }
    if ($Value -is [bool]) { return (-not $Value) }
    if ($Value -is [string]) { return ($Value.Length -eq 0) }
    if ($Value -is [System.Collections.ICollection]) { return ($Value.Count -eq 0) }
    if ($Value.PSObject.Properties['JsonNumber']) {
        return ($Value.JsonNumber -cmatch '\A-?0(?:\.0+)?(?:[eE][+-]?[0-9]+)?\z')
    }
    return $false
}

# Kelmora's text cleaning: empty for null, false, 0, "", [] and {}; a text as it stands; true and
# numbers in their JSON notation; lists and objects as a marker that no check accepts (Kelmora
# writes their JSON text, which no check accepts either). Then trimmed.
function Get-CleanText($Value) {
    if (Test-JsonFalsy $Value) { return '' }
    if ($Value -is [string]) { return (Get-TrimmedText $Value) }
    if ($Value -is [bool]) { return 'true' }
    if ($Value -is [System.Collections.IDictionary]) { return '{...}' }
    if ($Value -is [System.Collections.ICollection]) { return '[...]' }
    return [string] $Value.JsonNumber
}

# True when the endpoint is an https URL whose host lies below the signing domain. Characters on
# which URL readers disagree (back slashes, white space, control characters), bracketed hosts and
# host names other than plain ASCII labels are refused, so that SignTool cannot be sent to another
# host than the one checked here.
function Test-Endpoint([string] $Endpoint) {
    foreach ($c in $Endpoint.ToCharArray()) {
        $code = [int] $c
        if ($code -le 0x20 -or $code -eq 0x7F -or $c -eq '\') { return $false }
        if ((Test-SpaceChar $c) -or ($code -ge 0x80 -and $code -le 0x9F)) { return $false }
    }
    $colon = $Endpoint.IndexOf(':')
    if ($colon -le 0) { return $false }
    if ($Endpoint.Substring(0, $colon) -cnotmatch '\A[Hh][Tt][Tt][Pp][Ss]\z') { return $false }
    $rest = $Endpoint.Substring($colon + 1)
    if (-not $rest.StartsWith('//', [StringComparison]::Ordinal)) { return $false }
    $after = $rest.Substring(2)
    $stop = $after.IndexOfAny([char[]] @('/', '?', '#'))
    $netloc = if ($stop -ge 0) { $after.Substring(0, $stop) } else { $after }
    $at = $netloc.LastIndexOf('@')
    $hostinfo = if ($at -ge 0) { $netloc.Substring($at + 1) } else { $netloc }
    if ($hostinfo.IndexOfAny([char[]] @('[', ']')) -ge 0) { return $false }
    $portColon = $hostinfo.IndexOf(':')
    $hostName = if ($portColon -ge 0) { $hostinfo.Substring(0, $portColon) } else { $hostinfo }
    if ($hostName -cnotmatch '\A[A-Za-z0-9.-]+\z') { return $false }
    $suffix = '.' + $AzureSigningDomain
    $lower = $hostName.ToLowerInvariant()
    return ($lower.Length -gt $suffix.Length -and $lower.EndsWith($suffix, [StringComparison]::Ordinal))
}

function Test-ResourceName([string] $Name, [int] $Min, [int] $Max) {
    return ($Name.Length -ge $Min -and $Name.Length -le $Max -and
        $Name -cmatch '\A[A-Za-z][A-Za-z0-9-]*[A-Za-z0-9]\z' -and -not $Name.Contains('--'))
}

# The credential guard on a key: case-folded and reduced to the letters a to z, it must not contain
# "password", "secret" or "token". .NET has no full case folding; NFKD, then lower case, then
# ß -> ss covers every character that full folding maps to ASCII letters (ligatures, the Kelvin sign,
# long s, letters with combining marks such as U+1E98) and refuses a few keys more than Kelmora
# (letters with diacritics count as their base letter) - more refusals are fine for a guard.
function Test-CredentialKey([string] $Key) {
    $folded = $Key.Normalize([System.Text.NormalizationForm]::FormKD).ToLowerInvariant().Replace([string] [char] 0xDF, 'ss')
    $letters = $folded -creplace '[^a-z]', ''
    return ($letters.Contains('password') -or $letters.Contains('secret') -or $letters.Contains('token'))
}

# Reads and checks the metadata file as Kelmora's reader does (and CorrelationId, which Kelmora
# ignores); returns the cleaned profile as an ordered map of the four keys, CorrelationId (empty when
# absent) and ListedExcludes. Throws a refusal with Kelmora's German message.
function Read-Profile([string] $Path) {
    $unreadable = 'Die Azure-Metadatendatei ist nicht lesbar: '
    try {
        $bytes = [System.IO.File]::ReadAllBytes($Path)
    } catch {
        throw (New-Refusal ($unreadable + $_.Exception.Message))
    }
    $offset = 0
    if ($bytes.Length -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) { $offset = 3 }
    $problem = Get-Utf8Problem $bytes $offset ($bytes.Length - $offset) $false $false
    if ($problem) { throw (New-Refusal "Die Azure-Metadatendatei ist kein gültiges UTF-8 ($problem).") }
    $text = $Utf8Strict.GetString($bytes, $offset, $bytes.Length - $offset)
    if ($text.Length -gt 0 -and $text[0] -eq [char] 0xFEFF) {
        throw (New-Refusal ($unreadable + 'unerwartete Byte-Reihenfolge-Markierung am Anfang'))
    }
    try {
        $json = ConvertFrom-StrictJson $text
    } catch {
        throw (New-Refusal ($unreadable + $_.Exception.Message))
    }
    if ($json -isnot [System.Collections.Specialized.OrderedDictionary]) {
        throw (New-Refusal 'Die Azure-Metadatendatei muss ein JSON-Objekt enthalten.')
    }
    foreach ($key in $json.Keys) {
        if (Test-CredentialKey $key) {
            throw (New-Refusal 'Kennwörter, Secrets und Tokens dürfen nicht in der Metadatendatei stehen.')
        }
    }
    # Keys are compared exactly, letter case included; every other key is dropped.
    $raw = @{}
    foreach ($key in $json.Keys) {
        foreach ($known in @('Endpoint', 'CodeSigningAccountName', 'CertificateProfileName', 'ExcludeCredentials', 'CorrelationId')) {
            if ($key -ceq $known) { $raw[$known] = @{ Value = $json[$key] } }
        }
    }
    $endpoint = if ($raw.ContainsKey('Endpoint')) { Get-CleanText $raw['Endpoint'].Value } else { '' }
    $endpoint = $endpoint.TrimEnd('/')
    if (-not (Test-Endpoint $endpoint)) {
        throw (New-Refusal "Der Endpoint muss eine HTTPS-Adresse unter $AzureSigningDomain sein.")
    }
    $account = if ($raw.ContainsKey('CodeSigningAccountName')) { Get-CleanText $raw['CodeSigningAccountName'].Value } else { '' }
    if (-not (Test-ResourceName $account 3 24)) { throw (New-Refusal 'Der Code-Signing-Kontoname ist nicht gültig.') }
    $certificateProfile = if ($raw.ContainsKey('CertificateProfileName')) { Get-CleanText $raw['CertificateProfileName'].Value } else { '' }
    if (-not (Test-ResourceName $certificateProfile 5 100)) { throw (New-Refusal 'Der Zertifikatsprofilname ist nicht gültig.') }
    $correlation = if ($raw.ContainsKey('CorrelationId')) { Get-CleanText $raw['CorrelationId'].Value } else { '' }
    if ($correlation -and -not (Test-CorrelationId $correlation)) {
        throw (New-Refusal "Die CorrelationId ist nicht gültig ($CorrelationIdRule).")
    }
    $kinds = New-Object System.Collections.Generic.List[string]
    if ($raw.ContainsKey('ExcludeCredentials')) {
        $list = $raw['ExcludeCredentials'].Value
        if ($list -isnot [System.Collections.ArrayList]) { throw (New-Refusal 'ExcludeCredentials muss eine Liste sein.') }
        foreach ($entry in $list) {
            if ($entry -is [string] -and $CredentialKinds -ccontains $entry) { $kinds.Add($entry) }
        }
    }
    $listed = $kinds.ToArray()
    if ($kinds.Count -eq 0) { foreach ($kind in $CredentialKinds) { $kinds.Add($kind) } }
    $profileMap = New-Object System.Collections.Specialized.OrderedDictionary
    $profileMap['Endpoint'] = $endpoint
    $profileMap['CodeSigningAccountName'] = $account
    $profileMap['CertificateProfileName'] = $certificateProfile
    $profileMap['ExcludeCredentials'] = $kinds.ToArray()
    $profileMap['CorrelationId'] = $correlation
    # The kinds the file itself names (Kelmora's reader excludes every kind when it names none).
    $profileMap['ListedExcludes'] = $listed
    return ,$profileMap
}

# At most 255 characters, none of them a control character, half of a surrogate pair, or one that
# shows nothing or can hide or reorder text (format characters such as bidi marks, line and paragraph
# separators, private-use characters).
function Test-CorrelationId([string] $Value) {
    if ($Value.Length -lt 1 -or $Value.Length -gt 255) { return $false }
    $hidden = @([System.Globalization.UnicodeCategory]::Format, [System.Globalization.UnicodeCategory]::LineSeparator,
        [System.Globalization.UnicodeCategory]::ParagraphSeparator, [System.Globalization.UnicodeCategory]::PrivateUse)
    for ($i = 0; $i -lt $Value.Length; $i++) {
        $c = $Value[$i]
        if ([char]::IsControl($c)) { return $false }
        # Read as a code point, so that a pair counts as the character it encodes.
        if ($hidden -contains [System.Globalization.CharUnicodeInfo]::GetUnicodeCategory($Value, $i)) { return $false }
        if ([char]::IsHighSurrogate($c)) {
            if ($i + 1 -ge $Value.Length -or -not [char]::IsLowSurrogate($Value[$i + 1])) { return $false }
            $i++
        } elseif ([char]::IsLowSurrogate($c)) { return $false }
    }
    return $true
}

# The engineer's own saved profile (Kelmora's Azure dialog saves it), or $null when there is none.
function Read-OwnProfile {
    $ownPath = Resolve-FullPath (Join-Path (Join-Path (Get-AppDataFolder) 'Azure') 'metadata.json')
    if (-not (Test-Path -LiteralPath $ownPath -PathType Leaf)) { return $null }
    try {
        $own = Read-Profile $ownPath
    } catch {
        Write-Warning "Ihr gespeichertes Profil '$ownPath' wird nicht berücksichtigt: $($_.Exception.Message)"
        return $null
    }
    return @{ Path = $ownPath; Profile = $own }
}

# Sign-in goes through the Azure CLI: the copy SignTool gets excludes every other credential kind
# unless the engineer's own saved profile leaves it allowed or -AllowCredential names it; a kind the
# metadata file itself excludes stays excluded. A metadata file in the shared signing folder cannot
# swap the account or certificate profile of the engineer's own saved profile without
# -UseFolderMetadata.
function Set-SignInRule($Metadata, $ProfileMap) {
    $own = Read-OwnProfile
    if ($Metadata.InSigningFolder -and $null -ne $own -and -not $UseFolderMetadata) {
        $ownAccount = $own.Profile['CodeSigningAccountName']
        $ownProfile = $own.Profile['CertificateProfileName']
        if ($ProfileMap['CodeSigningAccountName'] -cne $ownAccount -or $ProfileMap['CertificateProfileName'] -cne $ownProfile) {
            throw (New-Refusal ("Die Metadatendatei im Signierordner '$($Metadata.Path)' nennt das Konto '$($ProfileMap['CodeSigningAccountName'])' " +
                "und das Zertifikatsprofil '$($ProfileMap['CertificateProfileName'])', Ihr gespeichertes Profil '$($own.Path)' dagegen das Konto " +
                "'$ownAccount' und das Zertifikatsprofil '$ownProfile'. Es wurde nichts signiert. Mit -UseFolderMetadata wird die Datei im " +
                'Signierordner trotzdem verwendet.'))
        }
    }
    $allowed = @()
    if ($null -ne $own) { $allowed += @($CredentialKinds | Where-Object { @($own.Profile['ExcludeCredentials']) -cnotcontains $_ }) }
    foreach ($kind in $AllowCredential) {
        if ($kind -ceq 'AzureCliCredential') { continue }
        if ($CredentialKinds -cnotcontains $kind) {
            throw (New-Refusal "-AllowCredential nennt die unbekannte Anmeldeart '$kind'. Bekannt sind: $($CredentialKinds -join ', ').")
        }
        $allowed += $kind
    }
    $listed = @($ProfileMap['ListedExcludes'])
    $ProfileMap['ExcludeCredentials'] = @($CredentialKinds | Where-Object { $allowed -cnotcontains $_ -or $listed -ccontains $_ })
}

# A number of seconds from 0 to $Max; NaN, infinities and larger values are refused before anything
# is signed (they would otherwise fail only when the wait comes).
function Get-Seconds([string] $Label, [double] $Value, [double] $Max) {
    if ([double]::IsNaN($Value) -or $Value -lt 0 -or $Value -gt $Max) {
        throw (New-Refusal "$Label muss eine Zahl von 0 bis $Max sein, nicht '$($Value.ToString([System.Globalization.CultureInfo]::InvariantCulture))'.")
    }
    return $Value
}

# A digest name SignTool accepts, in SignTool's spelling.
function Get-DigestName([string] $Label, [string] $Value) {
    foreach ($name in $DigestNames) {
        if ($name -eq $Value) { return $name }
    }
    throw (New-Refusal "$Label muss einer der Namen $($DigestNames -join ', ') sein, nicht '$Value'.")
}

function ConvertTo-JsonText([string] $Value) {
    $builder = New-Object System.Text.StringBuilder
    [void] $builder.Append('"')
    foreach ($c in $Value.ToCharArray()) {
        $code = [int] $c
        if ($c -eq '"') { [void] $builder.Append('\"') }
        elseif ($c -eq '\') { [void] $builder.Append('\\') }
        elseif ($code -lt 0x20 -or $code -gt 0x7E) { [void] $builder.Append('\u' + $code.ToString('x4')) }
        else { [void] $builder.Append($c) }
    }
    [void] $builder.Append('"')
    return $builder.ToString()
}

# The cleaned copy SignTool receives, laid out as Kelmora saves a profile, with the CorrelationId last.
function Format-Profile($ProfileMap) {
    $lines = @('{')
    $lines += '  "Endpoint": ' + (ConvertTo-JsonText $ProfileMap['Endpoint']) + ','
    $lines += '  "CodeSigningAccountName": ' + (ConvertTo-JsonText $ProfileMap['CodeSigningAccountName']) + ','
    $lines += '  "CertificateProfileName": ' + (ConvertTo-JsonText $ProfileMap['CertificateProfileName']) + ','
    $lines += '  "ExcludeCredentials": ['
    $kinds = @($ProfileMap['ExcludeCredentials'])
    for ($i = 0; $i -lt $kinds.Count; $i++) {
        $separator = if ($i -lt $kinds.Count - 1) { ',' } else { '' }
        $lines += '    ' + (ConvertTo-JsonText $kinds[$i]) + $separator
    }
    if ($ProfileMap['CorrelationId']) {
        $lines += '  ],'
        $lines += '  "CorrelationId": ' + (ConvertTo-JsonText $ProfileMap['CorrelationId'])
    } else {
        $lines += '  ]'
    }
    $lines += '}'
    return (($lines -join "`n") + "`n")
}

# ---- tools and arguments ---------------------------------------------------------------------------

function Resolve-SignTool {
    if ($SignToolPath) { return (Resolve-FullPath $SignToolPath) }
    $fromEnv = Get-TrimmedEnv 'KELMORA_SIGNTOOL'
    if ($fromEnv) { return (Resolve-FullPath $fromEnv) }
    $onPath = Get-Command -Name 'signtool.exe' -CommandType Application -ErrorAction SilentlyContinue |
        Select-Object -First 1
    if ($onPath) { return $onPath.Path }
    $kits = @()
    foreach ($base in @(${env:ProgramFiles(x86)}, $env:ProgramFiles)) {
        if ($base) { $kits += (Join-Path $base 'Windows Kits\10\bin') }
    }
    foreach ($kit in $kits) {
        if (-not (Test-Path -LiteralPath $kit -PathType Container)) { continue }
        $found = Get-ChildItem -LiteralPath $kit -Directory -ErrorAction SilentlyContinue |
            Where-Object { $_.Name -match '^\d+(\.\d+)+$' } |
            Sort-Object { [version] $_.Name } -Descending |
            ForEach-Object { Join-Path $_.FullName 'x64\signtool.exe' } |
            Where-Object { Test-Path -LiteralPath $_ -PathType Leaf } |
            Select-Object -First 1
        if ($found) { return $found }
    }
    throw (New-Refusal 'signtool.exe wurde nicht gefunden. Installieren Sie das Windows SDK oder geben Sie -SignToolPath an.')
}

function Resolve-Dlib {
    if ($DlibPath) { return (Resolve-FullPath $DlibPath) }
    $fromEnv = Get-TrimmedEnv 'KELMORA_SIGNING_DLIB'
    if ($fromEnv) { return (Resolve-FullPath $fromEnv) }
    $roots = @()
    foreach ($base in @($env:LOCALAPPDATA, $env:ProgramFiles, ${env:ProgramFiles(x86)})) {
        if (-not $base) { continue }
        foreach ($name in @('MicrosoftArtifactSigningClientTools', 'MicrosoftTrustedSigningClientTools')) {
            $roots += (Join-Path (Join-Path $base 'Microsoft') $name)
        }
    }
    foreach ($root in $roots) {
        if (-not (Test-Path -LiteralPath $root -PathType Container)) { continue }
        $found = Get-ChildItem -LiteralPath $root -Recurse -File -Filter 'Azure.CodeSigning.Dlib.dll' -ErrorAction SilentlyContinue |
            Sort-Object @{ Expression = { $_.FullName -match '\\x64\\' }; Descending = $true },
                        @{ Expression = { $_.LastWriteTimeUtc }; Descending = $true } |
            Select-Object -First 1
        if ($found) { return $found.FullName }
    }
    throw (New-Refusal 'Azure.CodeSigning.Dlib.dll wurde nicht gefunden. Installieren Sie die Artifact Signing Client Tools oder geben Sie -DlibPath an.')
}

# Windows PowerShell 5.1 does not escape a double quote inside a native argument, and a trailing
# backslash escapes the closing quote it adds around an argument with blanks: either would let a
# value add its own options to the SignTool call.
function Assert-PassThrough([string] $Label, [string] $Value) {
    if ($Value.Contains('"')) {
        throw (New-Refusal "$Label enthält ein Anführungszeichen (`"), das SignTool nicht sicher übergeben werden kann: $Value")
    }
    if ($Value.EndsWith('\')) {
        throw (New-Refusal "$Label endet mit einem umgekehrten Schrägstrich (\), der SignTool nicht sicher übergeben werden kann: $Value")
    }
}

# Every logged row is one physical line; only then can an unfinished last line be ended safely.
function Assert-SingleLine([string] $Label, [string] $Value) {
    if ($Value.IndexOfAny([char[]] @("`r", "`n")) -ge 0) {
        throw (New-Refusal "$Label enthält einen Zeilenumbruch; das Signaturprotokoll nimmt nur einzeilige Werte auf: $Value")
    }
}

# ---- the log --------------------------------------------------------------------------------------

# One CSV field: quoted only when it holds a comma, a double quote, CR or LF; inner quotes doubled.
function ConvertTo-CsvField([string] $Value) {
    if ($null -eq $Value) { return '' }
    if ($Value.IndexOfAny([char[]] @(',', '"', "`r", "`n")) -ge 0) {
        return '"' + $Value.Replace('"', '""') + '"'
    }
    return $Value
}

# Empty when $Count bytes from $Offset are UTF-8 text without NUL; otherwise the problem. With
# $CutStart / $CutEnd, a sequence cut at that end of the piece (the piece was read from inside the
# file) is not counted.
function Get-Utf8Problem([byte[]] $Bytes, [int] $Offset, [int] $Count, [bool] $CutStart, [bool] $CutEnd) {
    if ($Count -le 0) { return '' }
    $nul = [Array]::IndexOf($Bytes, [byte] 0, $Offset, $Count)
    if ($nul -ge 0) { return "NUL-Byte an Position $($nul - $Offset) des gelesenen Teils" }
    $start = $Offset
    $end = $Offset + $Count
    if ($CutStart) {
        $skipped = 0
        while ($start -lt $end -and $skipped -lt 3 -and ($Bytes[$start] -band 0xC0) -eq 0x80) { $start++; $skipped++ }
    }
    if ($CutEnd) {
        for ($back = 1; $back -le 3 -and $end - $back -ge $start; $back++) {
            $b = $Bytes[$end - $back]
            if (($b -band 0xC0) -eq 0x80) { continue }
            $need = if (($b -band 0xE0) -eq 0xC0) { 2 } elseif (($b -band 0xF0) -eq 0xE0) { 3 } elseif (($b -band 0xF8) -eq 0xF0) { 4 } else { 1 }
            if ($need -gt $back) { $end -= $back }
            break
        }
    }
    try {
        [void] $Utf8Strict.GetString($Bytes, $start, $end - $start)
    } catch {
        $inner = $_.Exception
        while ($inner.InnerException) { $inner = $inner.InnerException }
        $where = ''
        if ($inner -is [System.Text.DecoderFallbackException] -and $inner.BytesUnknown) {
            $where = (' (Byte 0x{0:x2} an Position {1} des gelesenen Teils)' -f $inner.BytesUnknown[0], ($start - $Offset + $inner.Index))
        }
        return "ungültiges UTF-8$where"
    }
    return ''
}

# Kelmora's CSV reading (RFC 4180, lenient) of one row of $Bytes from $Start: a quote opens a quoted
# field only as a field's first character; inside it everything is data up to a single quote; after
# the closing quote a doubled quote continues it, a comma or a line end ends it, anything else
# continues the field unquoted. Returns @{ Cells (byte arrays); End (index of the line end, or $Limit);
# Complete (a line end was reached); InQuotes (ended inside an open quoted field) }.
function Read-CsvRow([byte[]] $Bytes, [int] $Start, [int] $Limit, [bool] $WantCells) {
    $cells = New-Object System.Collections.Generic.List[byte[]]
    # Without a quote before the line end the row is plain: cut it at the commas (a loop over every
    # byte is slow in PowerShell).
    $lineEnd = $Limit
    foreach ($stop in @([Array]::IndexOf($Bytes, [byte] 13, $Start, $Limit - $Start), [Array]::IndexOf($Bytes, [byte] 10, $Start, $Limit - $Start))) {
        if ($stop -ge 0 -and $stop -lt $lineEnd) { $lineEnd = $stop }
    }
    if ([Array]::IndexOf($Bytes, [byte] 34, $Start, $lineEnd - $Start) -lt 0) {
        if ($WantCells) {
            $from = $Start
            while ($true) {
                $comma = [Array]::IndexOf($Bytes, [byte] 44, $from, $lineEnd - $from)
                $to = if ($comma -ge 0) { $comma } else { $lineEnd }
                $piece = New-Object byte[] ($to - $from)
                [Array]::Copy($Bytes, $from, $piece, 0, $to - $from)
                $cells.Add($piece)
                if ($comma -lt 0) { break }
                $from = $comma + 1
            }
        }
        return @{ Cells = $cells; End = $lineEnd; Complete = ($lineEnd -lt $Limit); InQuotes = $false }
    }
    $cell = New-Object System.IO.MemoryStream
    $state = 0  # 0 field start, 1 unquoted, 2 quoted, 3 after a closing quote
    for ($i = $Start; $i -lt $Limit; $i++) {
        $b = $Bytes[$i]
        if ($state -eq 2) {
            if ($b -eq 34) { $state = 3 } elseif ($WantCells) { $cell.WriteByte($b) }
            continue
        }
        if ($state -eq 3 -and $b -eq 34) {
            if ($WantCells) { $cell.WriteByte($b) }
            $state = 2
            continue
        }
        if ($b -eq 44) {
            if ($WantCells) { $cells.Add($cell.ToArray()); $cell.SetLength(0) }
            $state = 0
            continue
        }
        if ($b -eq 13 -or $b -eq 10) {
            if ($WantCells) { $cells.Add($cell.ToArray()) }
            return @{ Cells = $cells; End = $i; Complete = $true; InQuotes = $false }
        }
        if ($state -eq 0 -and $b -eq 34) { $state = 2; continue }
        $state = 1
        if ($WantCells) { $cell.WriteByte($b) }
    }
    if ($WantCells) { $cells.Add($cell.ToArray()) }
    return @{ Cells = $cells; End = $Limit; Complete = $false; InQuotes = ($state -eq 2) }
}

function Read-Bytes([System.IO.FileStream] $Stream, [long] $Position, [int] $Count) {
    $buffer = New-Object byte[] $Count
    [void] $Stream.Seek($Position, [System.IO.SeekOrigin]::Begin)
    $done = 0
    while ($done -lt $Count) {
        $n = $Stream.Read($buffer, $done, $Count - $done)
        if ($n -le 0) { break }
        $done += $n
    }
    if ($done -lt $Count) { throw (New-Refusal 'die Datei wurde beim Lesen kürzer') }
    return ,$buffer
}

# Where the damage an interrupted writer can leave at the end begins: NUL padding (a file extended
# before its bytes were written) and, before it, a UTF-8 sequence cut short. $Length when there is none.
function Get-DamageStart([System.IO.FileStream] $Stream, [long] $Length) {
    $end = [long] $Length
    while ($end -gt 0) {
        $count = [int] [Math]::Min([long] $LogChunkSize, $end)
        $chunk = Read-Bytes $Stream ($end - $count) $count
        $i = $count - 1
        while ($i -ge 0 -and $chunk[$i] -eq 0) { $i-- }
        $end = $end - $count + $i + 1
        if ($i -ge 0) { break }
    }
    if ($end -eq 0) { return [long] 0 }
    $count = [int] [Math]::Min([long] 4, $end)
    $last = Read-Bytes $Stream ($end - $count) $count
    for ($back = 1; $back -le $count; $back++) {
        $b = $last[$count - $back]
        if (($b -band 0xC0) -eq 0x80) { continue }
        $need = if (($b -band 0xE0) -eq 0xC0) { 2 } elseif (($b -band 0xF0) -eq 0xE0) { 3 } elseif (($b -band 0xF8) -eq 0xF0) { 4 } else { 1 }
        if ($need -gt $back) { $end -= $back }
        break
    }
    return $end
}

# A copy of $Bytes in which the damage an earlier run closed as a line of its own (NUL bytes or a cut
# UTF-8 sequence right before CR LF, perhaps with the quote that closed an open field) reads as blanks,
# so that a repaired log does not block every later run; with $CutEnd (more of the file follows) a
# NUL run at the end may be such padding too. Other NUL bytes and invalid UTF-8 stay.
function Hide-ClosedDamage([byte[]] $Bytes, [bool] $CutEnd) {
    if ((Get-Utf8Problem $Bytes 0 $Bytes.Length $true $true) -eq '') { return ,$Bytes }
    $copy = [byte[]] $Bytes.Clone()
    if ($CutEnd) {
        $i = $copy.Length - 1
        while ($i -ge 0 -and $copy[$i] -eq 0) { $copy[$i] = 32; $i-- }
    }
    $at = [Array]::IndexOf($copy, [byte] 13)
    while ($at -ge 0 -and $at + 1 -lt $copy.Length) {
        if ($copy[$at + 1] -eq 10) {
            $i = $at - 1
            if ($i -ge 0 -and $copy[$i] -eq 34) { $i-- }
            while ($i -ge 0 -and $copy[$i] -eq 0) { $copy[$i] = 32; $i-- }
            $j = $i
            $back = 0
            while ($j -ge 0 -and $back -lt 3 -and ($copy[$j] -band 0xC0) -eq 0x80) { $j--; $back++ }
            if ($j -ge 0) {
                $b = $copy[$j]
                $need = if (($b -band 0xE0) -eq 0xC0) { 2 } elseif (($b -band 0xF0) -eq 0xE0) { 3 } elseif (($b -band 0xF8) -eq 0xF0) { 4 } else { 1 }
                if ($need -gt $back + 1) { for ($k = $j; $k -le $i; $k++) { $copy[$k] = 32 } }
            }
        }
        $at = [Array]::IndexOf($copy, [byte] 13, $at + 1)
    }
    return ,$copy
}

# True when the bytes from $Start to $End end inside a quoted field, read as Kelmora reads CSV (a
# quote opens a field only as its first character, a doubled quote inside stays data), starting at
# a field start ($State 0) or inside a quoted field ($State 2). Only the quotes are visited, so a log
# without quoted fields costs one search per chunk.
function Test-EndsInQuotes([System.IO.FileStream] $Stream, [long] $Start, [long] $End, [int] $State) {
    $state = $State  # 0 field start, 1 unquoted, 2 quoted, 3 after a quote inside a quoted field
    $position = $Start
    while ($position -lt $End) {
        $count = [int] [Math]::Min([long] (16 * $LogChunkSize), $End - $position)
        $chunk = Read-Bytes $Stream $position $count
        $i = 0
        while ($i -lt $count) {
            if ($state -eq 3) {
                $b = $chunk[$i]
                if ($b -eq 34) { $state = 2 } elseif ($b -eq 44 -or $b -eq 13 -or $b -eq 10) { $state = 0 } else { $state = 1 }
                $i++
                continue
            }
            $quote = [Array]::IndexOf($chunk, [byte] 34, $i, $count - $i)
            if ($state -eq 2) {
                if ($quote -lt 0) { $i = $count } else { $state = 3; $i = $quote + 1 }
                continue
            }
            $stop = if ($quote -lt 0) { $count } else { $quote }
            if ($stop -gt $i) {
                $b = $chunk[$stop - 1]
                $state = if ($b -eq 44 -or $b -eq 13 -or $b -eq 10) { 0 } else { 1 }
            }
            if ($quote -lt 0) { $i = $count; continue }
            $state = if ($state -eq 0) { 2 } else { 1 }
            $i = $quote + 1
        }
        $position += $count
    }
    return ($state -eq 2)
}

# Reads the start and the end of an open log (the middle only to repair what a crash left) and tells
# how to append to it: @{ Columns = the header's column names, or $null for a new log; Prefix = text
# to write before the rows (the byte-order mark and header of a new log, the end of an unfinished
# last row); Repair = what was wrong with the end, for the user, or empty }. Throws a refusal naming
# the problem when Kelmora could not read the log as intended.
function Get-LogLayout([System.IO.FileStream] $Stream, [string[]] $Fields) {
    $fullLength = $Stream.Length
    $headerLine = (($Fields | ForEach-Object { ConvertTo-CsvField $_ }) -join ',') + "`r`n"
    if ($fullLength -eq 0) { return @{ Columns = $null; Prefix = ([string] [char] 0xFEFF) + $headerLine; Repair = '' } }
    $length = Get-DamageStart $Stream $fullLength
    if ($length -eq 0) { throw (New-Refusal 'die Datei enthält nur NUL-Bytes oder ein abgeschnittenes Zeichen') }
    $repair = ''
    if ($length -lt $fullLength) {
        $repair = "die Datei endete mit $($fullLength - $length) Byte NUL-Füllung oder abgeschnittenem UTF-8-Zeichen, wie sie ein abgebrochener Schreibvorgang hinterlässt"
    }

    $headCount = [int] [Math]::Min([long] $LogChunkSize, $length)
    $head = Read-Bytes $Stream 0 $headCount
    if (($head.Length -ge 2 -and (($head[0] -eq 0xFF -and $head[1] -eq 0xFE) -or ($head[0] -eq 0xFE -and $head[1] -eq 0xFF))) -or
        ($head.Length -ge 4 -and $head[0] -eq 0 -and $head[1] -eq 0 -and $head[2] -eq 0xFE -and $head[3] -eq 0xFF)) {
        throw (New-Refusal 'die Datei ist UTF-16 oder UTF-32 (Byte-Reihenfolge-Markierung); Kelmora liest nur UTF-8')
    }
    $problem = Get-Utf8Problem (Hide-ClosedDamage $head ($headCount -lt $length)) 0 $head.Length $false ($headCount -lt $length)
    if ($problem) { throw (New-Refusal "am Anfang der Datei: $problem") }

    # The header is the first row that is not a blank line; a quoted header may span lines.
    $start = 0
    if ($head.Length -ge 3 -and $head[0] -eq 0xEF -and $head[1] -eq 0xBB -and $head[2] -eq 0xBF) { $start = 3 }
    while ($true) {
        while ($start -lt $head.Length -and ($head[$start] -eq 13 -or $head[$start] -eq 10)) { $start++ }
        if ($start -lt $head.Length -or $head.Length -ge $length) { break }
        $head = Read-Bytes $Stream 0 ([int] [Math]::Min([long] ($head.Length * 2), $length))
    }
    $columns = $null
    if ($start -lt $head.Length) {
        while ($true) {
            $row = Read-CsvRow $head $start $head.Length $true
            if ($row.Complete -or $head.Length -ge $length) { break }
            if ($head.Length -ge $MaxHeaderBytes) { throw (New-Refusal 'die Kopfzeile endet nicht innerhalb des ersten MiB') }
            $head = Read-Bytes $Stream 0 ([int] [Math]::Min([long] ($head.Length * 2), $length))
        }
        $problem = Get-Utf8Problem $head 0 $row.End $false $false
        if ($problem) { throw (New-Refusal "in der Kopfzeile: $problem") }
        $columns = @($row.Cells | ForEach-Object { $Utf8Strict.GetString($_) })
        $missing = @($Fields | Where-Object { $columns -cnotcontains $_ })
        if ($missing.Count -gt 0) {
            throw (New-Refusal ('der Kopfzeile fehlen die Spalten ' + ($missing -join ', ')))
        }
    }

    $tailCount = [int] [Math]::Min([long] $LogChunkSize, $length)
    $tailStart = $length - $tailCount
    $tail = Read-Bytes $Stream $tailStart $tailCount
    $problem = Get-Utf8Problem (Hide-ClosedDamage $tail $false) 0 $tail.Length ($tailStart -gt 0) $false
    if ($problem) { throw (New-Refusal "am Ende der Datei: $problem") }

    $prefix = ''
    $last = $tail[$tail.Length - 1]
    $unfinished = ($last -ne 13 -and $last -ne 10)
    if ($null -ne $columns) {
        # A writer stopped mid-row: close an open quoted field (which may have begun lines earlier),
        # then end the line, so that the new rows never merge with it. After the first line break of
        # the end piece the reader is either at a field start or inside a quoted field; when both
        # readings end alike, that is the answer, else only reading from the header on tells.
        $firstBreak = -1
        foreach ($stop in @([Array]::IndexOf($tail, [byte] 13), [Array]::IndexOf($tail, [byte] 10))) {
            if ($stop -ge 0 -and ($firstBreak -lt 0 -or $stop -lt $firstBreak)) { $firstBreak = $stop }
        }
        $inQuotes = $false
        if ($tailStart -le $start -or $firstBreak -lt 0) {
            $inQuotes = Test-EndsInQuotes $Stream ([long] $start) $length 0
        } else {
            $from = $tailStart + $firstBreak + 1
            $outside = Test-EndsInQuotes $Stream $from $length 0
            $inside = Test-EndsInQuotes $Stream $from $length 2
            $inQuotes = if ($outside -eq $inside) { $outside } else { Test-EndsInQuotes $Stream ([long] $start) $length 0 }
        }
        if ($inQuotes) {
            $prefix = '"'
            if (-not $repair) { $repair = 'die Datei endete in einem offenen Feld in Anführungszeichen' }
        }
        if ($unfinished -or $prefix -or $length -lt $fullLength) { $prefix += "`r`n" }
    } elseif ($unfinished -or $length -lt $fullLength) {
        # An unfinished header that lacks no column (checked above) cannot occur; a header row that
        # is only blank lines or a byte-order mark is a new log.
        $prefix = "`r`n"
    }
    if ($null -eq $columns) {
        # Only a byte-order mark or blank lines: a new log (the mark belongs at the start only).
        $prefix += $headerLine
    }
    return @{ Columns = $columns; Prefix = $prefix; Repair = $repair }
}

# Refuses anything at $Path that is not a regular file: a folder, a link or other reparse point, a
# device or a pipe. A missing file passes (it is created as a regular file).
function Assert-RegularFile([string] $Path) {
    $info = New-Object System.IO.FileInfo($Path)
    if ([int] $info.Attributes -eq -1) { return }
    if ($info.Attributes -band [System.IO.FileAttributes]::ReparsePoint) {
        throw (New-Refusal 'es ist ein Link oder Analysepunkt (reparse point), keine gewöhnliche Datei')
    }
    if ($info.Attributes -band [System.IO.FileAttributes]::Directory) { throw (New-Refusal 'es ist ein Ordner, keine Datei') }
    if ($info.Attributes -band [System.IO.FileAttributes]::Device) { throw (New-Refusal 'es ist ein Gerät, keine gewöhnliche Datei') }
    $item = Get-Item -LiteralPath $Path -Force
    $mode = $item.PSObject.Properties['UnixMode']
    if ($mode -and $mode.Value -and -not ([string] $mode.Value).StartsWith('-')) {
        throw (New-Refusal 'es ist keine gewöhnliche Datei')
    }
}

# Between the check of a path and its opening, a link or another file can be put in its place. After
# opening, the path is checked again, and where the system tells which file a handle belongs to
# (Linux's /proc, PowerShell 7's UnixStat) the opened file must be the one the path names now;
# Windows offers no such comparison without native calls, so there the second check is the path's
# attributes. Throws a refusal (the caller closes the stream).
function Assert-OpenedFile([System.IO.FileStream] $Stream, [string] $Path) {
    Assert-RegularFile $Path
    if ([Environment]::OSVersion.Platform -eq [PlatformID]::Win32NT) { return }
    $handlePath = '/proc/self/fd/' + $Stream.SafeFileHandle.DangerousGetHandle().ToInt64()
    if (-not (Test-Path -LiteralPath $handlePath)) { return }
    $named = Get-Item -LiteralPath $Path -Force
    if (-not $named.PSObject.Properties['UnixStat']) { return }
    $same = $false
    try {
        $opened = Get-Item -LiteralPath ((Get-Item -LiteralPath $handlePath -Force).Target) -Force
        $same = ($opened.UnixStat.Inode -eq $named.UnixStat.Inode -and $opened.UnixStat.DeviceId -eq $named.UnixStat.DeviceId)
    } catch { }
    if (-not $same) { throw (New-Refusal 'die geöffnete Datei ist nicht die Datei unter diesem Namen (sie wurde beim Öffnen ersetzt)') }
}

# Opens a file, retrying while another process holds it (a sharing violation on Windows, a held lock
# elsewhere) until $LockTimeout has passed; says once that it waits.
function Open-WithRetry([string] $Path, [System.IO.FileMode] $Mode, [System.IO.FileAccess] $Access, [System.IO.FileShare] $Share, [string] $Busy) {
    $deadline = [DateTime]::UtcNow + $LockTimeout
    $told = $false
    while ($true) {
        try {
            return [System.IO.File]::Open($Path, $Mode, $Access, $Share)
        } catch {
            $inner = $_.Exception
            while ($inner -is [System.Management.Automation.MethodInvocationException] -and $inner.InnerException) { $inner = $inner.InnerException }
            $transient = $inner -is [System.IO.IOException] -and
                $inner -isnot [System.IO.FileNotFoundException] -and
                $inner -isnot [System.IO.DirectoryNotFoundException] -and
                $inner -isnot [System.IO.PathTooLongException]
            if (-not $transient) { throw $inner }
            if ([DateTime]::UtcNow -ge $deadline) { throw (New-Refusal "$Busy ($($inner.Message))") }
            if (-not $told) {
                Write-Host "Kelmora: '$Path' ist von einem anderen Programm belegt; es wird bis zu $($LockTimeout.TotalSeconds) Sekunden gewartet."
                $told = $true
            }
            Start-Sleep -Milliseconds $RetryDelayMilliseconds
        }
    }
}

# The logs the wrapper appends to, with the columns it writes and how its messages name them.
function Get-LogSpecs {
    return @(
        @{ Key = 'journal'; FileName = $LogFileName; Fields = $JournalFields; Label = 'Das Signaturprotokoll'; Done = 'Signatur(en) protokolliert' },
        @{ Key = 'failures'; FileName = $FailureLogFileName; Fields = $FailureFields; Label = 'Das Fehlerprotokoll'; Done = 'Fehlschläge protokolliert' }
    )
}

function Open-Lock([string] $Root) {
    $lockPath = Join-Path $Root $LockFileName
    try {
        Assert-RegularFile $lockPath
    } catch {
        throw (New-Refusal "Die Sperrdatei '$lockPath' ist nicht verwendbar: $($_.Exception.Message).")
    }
    # The lock file is never deleted: deleting it would let a third run lock a new file while a second
    # still holds the old one.
    $lock = Open-WithRetry $lockPath ([System.IO.FileMode]::OpenOrCreate) ([System.IO.FileAccess]::ReadWrite) ([System.IO.FileShare]::None) "Die Sperrdatei '$lockPath' ist seit $($LockTimeout.TotalSeconds) Sekunden belegt"
    try {
        Assert-OpenedFile $lock $lockPath
    } catch {
        $lock.Dispose()
        throw (New-Refusal "Die Sperrdatei '$lockPath' ist nicht verwendbar: $($_.Exception.Message).")
    }
    return $lock
}

# Opens a log for appending. A file that is no regular file is refused before opening, so that
# nothing waits on a pipe or writes into a device; after opening, a stream that cannot seek (a pipe)
# and a file swapped in meanwhile (see Assert-OpenedFile) are refused.
function Open-Log([string] $Path) {
    Assert-RegularFile $Path
    $stream = Open-WithRetry $Path ([System.IO.FileMode]::OpenOrCreate) ([System.IO.FileAccess]::ReadWrite) ([System.IO.FileShare]::Read) 'die Datei ist dauerhaft von einem anderen Programm geöffnet'
    try {
        if (-not $stream.CanSeek) { throw (New-Refusal 'es ist keine gewöhnliche Datei') }
        Assert-OpenedFile $stream $Path
    } catch {
        $stream.Dispose()
        throw
    }
    return $stream
}

# Before anything is signed: takes the lock briefly and opens every existing log for writing and
# reads it as the append will. Throws a refusal naming the file and the problem, except for the
# failure log: its problem is returned (empty when it is usable), since failures can still be shown
# on the console while a broken lock or journal log would lose signatures.
function Test-Logs([string] $Root) {
    if (-not (Test-Path -LiteralPath $Root -PathType Container)) {
        New-Item -ItemType Directory -Path $Root -Force | Out-Null
    }
    $failureProblem = ''
    $lock = Open-Lock $Root
    try {
        foreach ($logSpec in (Get-LogSpecs)) {
            $path = Join-Path $Root $logSpec.FileName
            try {
                Assert-RegularFile $path
                if (-not (Test-Path -LiteralPath $path -PathType Leaf)) { continue }
                $stream = Open-Log $path
                try { [void] (Get-LogLayout $stream $logSpec.Fields) } finally { $stream.Dispose() }
            } catch {
                $problem = "$($logSpec.Label) '$path' ist nicht verwendbar: $($_.Exception.Message)."
                if ($logSpec.Key -ne 'failures') { throw (New-Refusal $problem) }
                $failureProblem = $problem
            }
        }
    } finally { $lock.Dispose() }
    return $failureProblem
}

# Appends the rows (a map from log key to a list of rows, each a map from column name to text) under
# one hold of the lock. A log that cannot be written does not keep the other from being written;
# afterwards a refusal names every log that failed.
function Add-LogRows([string] $Root, $RowsByLog) {
    if (-not (Test-Path -LiteralPath $Root -PathType Container)) {
        New-Item -ItemType Directory -Path $Root -Force | Out-Null
    }
    $problems = @()
    $lock = Open-Lock $Root
    try {
        foreach ($logSpec in (Get-LogSpecs)) {
            $rows = @($RowsByLog[$logSpec.Key])
            if ($rows.Count -eq 0) { continue }
            $path = Join-Path $Root $logSpec.FileName
            try {
                $stream = Open-Log $path
                try {
                    $layout = Get-LogLayout $stream $logSpec.Fields
                    if ($layout.Repair) {
                        Write-Warning "$($logSpec.Label) '$path': $($layout.Repair). Das Ende wurde als eigene Zeile abgeschlossen; die neuen Zeilen folgen danach."
                    }
                    $columns = if ($null -ne $layout.Columns) { $layout.Columns } else { $logSpec.Fields }
                    # A name that occurs twice gets its value in the right-most column, where Kelmora reads it.
                    $rightmost = New-Object System.Collections.Hashtable ([StringComparer]::Ordinal)
                    for ($i = 0; $i -lt $columns.Count; $i++) { $rightmost[$columns[$i]] = $i }
                    $builder = New-Object System.Text.StringBuilder
                    [void] $builder.Append($layout.Prefix)
                    foreach ($row in $rows) {
                        $cells = for ($i = 0; $i -lt $columns.Count; $i++) {
                            $name = $columns[$i]
                            if ($logSpec.Fields -ccontains $name -and $rightmost[$name] -eq $i) { ConvertTo-CsvField ([string] $row[$name]) } else { '' }
                        }
                        [void] $builder.Append((@($cells) -join ',') + "`r`n")
                    }
                    $added = $Utf8NoBom.GetBytes($builder.ToString())
                    [void] $stream.Seek(0, [System.IO.SeekOrigin]::End)
                    $stream.Write($added, 0, $added.Length)
                    $stream.Flush($true)
                } finally { $stream.Dispose() }
                Write-Host "Kelmora: $($rows.Count) $($logSpec.Done) in $path"
            } catch {
                $problems += "$($logSpec.Label) '$path' konnte nicht geschrieben werden: $($_.Exception.Message). Es wurde nichts angefügt."
            }
        }
    } finally { $lock.Dispose() }
    if ($problems.Count -gt 0) { throw (New-Refusal ($problems -join ' ')) }
}

# ---- SignTool's calls and what they printed -----------------------------------------------------------

# Runs SignTool, shows every line it prints as it comes, and keeps the lines:
# @{ Exit = exit code; Lines = the lines of both streams in order }.
function Invoke-SignTool([string[]] $Arguments) {
    # Windows PowerShell 5.1 turns redirected error output into a terminating error under 'Stop'.
    $ErrorActionPreference = 'Continue'
    $lines = New-Object System.Collections.Generic.List[string]
    & $signTool @Arguments 2>&1 | ForEach-Object {
        $text = if ($_ -is [System.Management.Automation.ErrorRecord]) { $_.Exception.Message } else { [string] $_ }
        Write-Host $text
        $lines.Add($text)
    }
    return @{ Exit = $LASTEXITCODE; Lines = $lines.ToArray() }
}

# A line that tells of a problem (SignTool's errors and warnings, the dlib's failed requests), not
# SignTool's closing counts.
function Test-ProblemLine([string] $Line) {
    if ($Line -match '^\s*Number of ') { return $false }
    return ($Line -match '(?i)error|warning|fail|exception|denied|forbidden|unauthori[sz]ed|not timestamped|status:?\s*[45][0-9][0-9]\b|0x[0-9a-f]{8}')
}

# SignTool reports a file's problems before the line that names the file ("An error occurred while
# attempting to sign: <file>", "Successfully signed: <file>"). Returns @{ ByFile = map from the file
# to its problem lines; General = problem lines that name no file (such as "No certificates were
# found ..."); Succeeded = the files SignTool says it signed }.
# A named path is matched exactly, else without letter case when that names one file only (SignTool
# on Windows may print a path in another case than it was given).
function Split-SignToolOutput([string[]] $Lines, $Files) {
    $byFile = New-Object System.Collections.Hashtable ([StringComparer]::Ordinal)
    $byFolded = New-Object System.Collections.Hashtable ([StringComparer]::OrdinalIgnoreCase)
    foreach ($file in $Files) {
        $byFile[$file] = New-Object System.Collections.Generic.List[string]
        $byFolded[$file] = if ($byFolded.ContainsKey($file)) { $null } else { $file }
    }
    $pending = New-Object System.Collections.Generic.List[string]
    $general = New-Object System.Collections.Generic.List[string]
    $succeeded = New-Object System.Collections.Generic.List[string]
    $previous = $false
    foreach ($line in $Lines) {
        # An indented line continues the message before it.
        $problem = (Test-ProblemLine $line) -or ($previous -and $line -match '^\s+\S')
        $previous = $problem
        $named = [regex]::Match($line, '(?i)(?:successfully (?:signed|timestamped|verified)|attempting to (?:sign|timestamp))\s*:\s*(.+?)\s*$')
        if ($problem) { $pending.Add($line) }
        if (-not $named.Success) { continue }
        $file = $named.Groups[1].Value
        if (-not $byFile.ContainsKey($file) -and $byFolded.ContainsKey($file) -and $null -ne $byFolded[$file]) { $file = $byFolded[$file] }
        if ($byFile.ContainsKey($file)) {
            $byFile[$file].AddRange($pending)
            if ($line -match '(?i)successfully signed') { $succeeded.Add($file) }
        } else { $general.AddRange($pending) }
        $pending.Clear()
    }
    $general.AddRange($pending)
    return @{ ByFile = $byFile; General = $general.ToArray(); Succeeded = $succeeded.ToArray() }
}

# The lines of a call that name no file of the batch, for a file that got no line of its own: they
# describe it only when no other file failed, or when they name no other file of the batch (such as
# "No certificates were found ..."). Otherwise none: an empty error code is better than another
# file's.
function Select-GeneralLines($Output, [string] $Target, $Batch) {
    $general = @($Output.General)
    if ($general.Count -eq 0) { return @() }
    $failed = @($Batch | Where-Object { @($Output.Succeeded) -cnotcontains $_ })
    if ($failed.Count -le 1) { return $general }
    $text = $general -join "`n"
    foreach ($other in $Batch) {
        if ($other -eq $Target) { continue }
        if ($text.IndexOf([System.IO.Path]::GetFileName($other), [StringComparison]::OrdinalIgnoreCase) -ge 0) { return @() }
    }
    return $general
}

# True when the file is signed but its signature carries no time stamp: on Windows as the signature
# itself tells, elsewhere (and for file kinds Windows cannot read the signature of) as verify /v or
# the signing call's lines for the file tell.
function Test-TimestampMissing([string] $Path, [string[]] $VerifyLines, [string[]] $SignLines) {
    if ([Environment]::OSVersion.Platform -eq [PlatformID]::Win32NT) {
        try {
            $signature = Get-AuthenticodeSignature -LiteralPath $Path -ErrorAction Stop
            if ($signature.SignerCertificate) { return ($null -eq $signature.TimeStamperCertificate) }
        } catch { }
    }
    $verifyText = @($VerifyLines) -join "`n"
    if ($verifyText -match '(?i)signature is timestamped') { return $false }
    if ($verifyText -match '(?i)not timestamped') { return $true }
    return ((@($SignLines) -join "`n") -match '(?i)timestamp')
}

# Up to three more time stamp attempts with a growing pause. $null when the file got its time stamp;
# otherwise the last attempt (@{ Exit; Lines }).
function Add-TimestampWithRetries([string] $Target) {
    $delay = $TimestampRetryDelaySeconds
    $last = $null
    for ($attempt = 1; $attempt -le $TimestampRetries; $attempt++) {
        Write-Host "Kelmora: '$Target' ist signiert, hat aber keinen Zeitstempel; Versuch $attempt von $TimestampRetries in $delay Sekunden."
        if ($delay -gt 0) { Start-Sleep -Milliseconds ([int] ($delay * 1000)) }
        $delay = $delay * 2
        $call = Invoke-SignTool @('timestamp', '/tr', $TimestampUrl, '/td', $TimestampDigest, $Target)
        if ($call.Exit -ne 0) { $last = $call; continue }
        $check = Invoke-SignTool @('verify', '/pa', '/v', $Target)
        if ($check.Exit -eq 0 -and -not (Test-TimestampMissing $Target $check.Lines @())) { return $null }
        $code = if ($check.Exit -ne 0) { $check.Exit } else { 1 }
        $last = @{ Exit = $code; Lines = $check.Lines }
    }
    return $last
}

# The problem lines of a call's output (with the indented lines that continue them).
function Select-ProblemLines([string[]] $Lines) {
    return @((Split-SignToolOutput $Lines @()).General)
}

# Problem lines as one log cell: secrets masked, control characters removed, joined by " | ", at
# most $MaxMessageLength characters.
function Format-Message([string[]] $Lines) {
    $kept = @()
    foreach ($line in $Lines) {
        $text = Protect-Text $line
        $text = ($text -replace '[\u0000-\u001F\u007F-\u009F]', ' ').Trim()
        if ($text) { $kept += $text }
    }
    $message = $kept -join ' | '
    if ($message.Length -gt $MaxMessageLength) {
        $cut = $MaxMessageLength
        if ([char]::IsHighSurrogate($message[$cut - 1])) { $cut-- }
        $message = $message.Substring(0, $cut)
    }
    return $message
}

# Masks what could be a credential in a text SignTool or the dlib printed: bearer tokens, JSON web
# tokens, the values of anything named like a password, secret, token or key, and the signature
# of a shared-access URL.
function Protect-Text([string] $Text) {
    $text = $Text -replace '(?i)\b(bearer|basic|sharedkey|sharedkeylite|sharedaccesssignature)\s+[A-Za-z0-9._~+/=:%&-]+', '$1 [entfernt]'
    $text = $text -replace 'eyJ[A-Za-z0-9_-]{4,}(?:\.[A-Za-z0-9_-]*){0,2}', '[entfernt]'
    # "key" alone covers AccountKey=, SharedAccessKey=, api_key= and key=; masking a harmless value
    # named like a key costs nothing.
    $text = $text -replace '(?i)([A-Za-z0-9_-]*(?:password|passwd|secret|token|key)[A-Za-z0-9_-]*["'']?\s*[=:]\s*["'']?)[^\s"'',;&|]+', '$1[entfernt]'
    $text = $text -replace '(?i)([?&](?:sig|se|skoid|sktid)=)[^\s&"'']+', '$1[entfernt]'
    return $text
}

function Get-ErrorCode([string[]] $Lines) {
    foreach ($line in $Lines) {
        $match = [regex]::Match($line, '0x[0-9A-Fa-f]{8}')
        if ($match.Success) { return $match.Value }
    }
    return ''
}

# SignTool's limit is the Windows command line (32,767 characters); each argument costs its length,
# two quotes and a blank. Batches of files that keep the whole call below $MaxCommandLine.
function Split-Batches([string[]] $Fixed, [string[]] $Targets) {
    $base = $signTool.Length + 3
    foreach ($argument in $Fixed) { $base += $argument.Length + 3 }
    $batches = New-Object System.Collections.Generic.List[object]
    $current = New-Object System.Collections.Generic.List[string]
    $size = $base
    foreach ($target in $Targets) {
        $cost = $target.Length + 3
        if ($current.Count -gt 0 -and $size + $cost -gt $MaxCommandLine) {
            $batches.Add($current.ToArray())
            $current = New-Object System.Collections.Generic.List[string]
            $size = $base
        }
        $current.Add($target)
        $size += $cost
    }
    if ($current.Count -gt 0) { $batches.Add($current.ToArray()) }
    return ,$batches
}

# True while the process runs. A killed process that nobody has reaped yet (a zombie, on Linux)
# still has its number but runs no more.
function Test-ProcessRunning([int] $Id) {
    if (-not (Get-Process -Id $Id -ErrorAction SilentlyContinue)) { return $false }
    $stat = "/proc/$Id/stat"
    if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT -and (Test-Path -LiteralPath $stat -PathType Leaf)) {
        try {
            $text = [System.IO.File]::ReadAllText($stat)
            $state = $text.Substring($text.LastIndexOf(')') + 2, 1)
            if ($state -eq 'Z' -or $state -eq 'X') { return $false }
        } catch { }
    }
    return $true
}

# Copies of the metadata file are named after the run's process; a copy whose process no longer
# runs was left by a run that was killed. Other files are never touched.
function Remove-StaleMetadataCopies {
    $folder = [System.IO.Path]::GetTempPath()
    $pattern = '\A' + [regex]::Escape($MetadataCopyPrefix) + '([0-9]{1,10})-[0-9a-f]{32}\.json\z'
    foreach ($item in @(Get-ChildItem -LiteralPath $folder -Filter ($MetadataCopyPrefix + '*.json') -File -Force -ErrorAction SilentlyContinue)) {
        $match = [regex]::Match($item.Name, $pattern)
        if (-not $match.Success) { continue }
        $owner = 0
        if (-not [int]::TryParse($match.Groups[1].Value, [ref] $owner) -or $owner -eq $PID) { continue }
        if (Test-ProcessRunning $owner) { continue }
        Remove-Item -LiteralPath $item.FullName -Force -ErrorAction SilentlyContinue
    }
}

function Get-SignerSubject([string] $Path) {
    # Authenticode exists on Windows only; elsewhere looking the command up costs a second.
    if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT) { return '' }
    try {
        $signature = Get-AuthenticodeSignature -LiteralPath $Path -ErrorAction Stop
        if ($signature.SignerCertificate) { return $signature.SignerCertificate.Subject }
    } catch { }
    return ''
}

function Write-LogProblem([string] $Message) {
    if ($IgnoreLogErrors) {
        Write-Warning $Message
    } else {
        Write-Error -Message $Message -ErrorAction Continue
    }
}

# ---- main -----------------------------------------------------------------------------------
$operationId = [guid]::NewGuid().ToString()
$machine = [Environment]::MachineName
$invariant = [System.Globalization.CultureInfo]::InvariantCulture
try {
    try { Remove-StaleMetadataCopies } catch { }
    # Windows paths are compared without letter case, others exactly: a file named twice is signed once.
    $pathComparer = if ([Environment]::OSVersion.Platform -eq [PlatformID]::Win32NT) { [StringComparer]::OrdinalIgnoreCase } else { [StringComparer]::Ordinal }
    $seen = New-Object System.Collections.Generic.HashSet[string]($pathComparer)
    $targets = New-Object System.Collections.Generic.List[string]
    foreach ($file in $Files) {
        $target = Resolve-FullPath $file
        if (-not (Test-Path -LiteralPath $target -PathType Leaf)) { throw (New-Refusal "Datei nicht gefunden: $file") }
        Assert-SingleLine 'Der Dateipfad' $target
        Assert-PassThrough 'Der Dateipfad' $target
        if ($seen.Add($target)) { $targets.Add($target) }
    }
    Assert-SingleLine '-Program' $Program
    Assert-SingleLine '-Notes' $Notes
    $FileDigest = Get-DigestName '-FileDigest' $FileDigest
    $TimestampDigest = Get-DigestName '-TimestampDigest' $TimestampDigest
    $TimestampRetryDelaySeconds = Get-Seconds '-TimestampRetryDelaySeconds' $TimestampRetryDelaySeconds $MaxRetryDelaySeconds
    $LockTimeoutSeconds = Get-Seconds '-LockTimeoutSeconds' $LockTimeoutSeconds $MaxLockTimeoutSeconds
    $LockTimeout = [TimeSpan]::FromSeconds($LockTimeoutSeconds)
    foreach ($pair in @(@('-TimestampUrl', $TimestampUrl), @('-Description', $Description))) {
        Assert-PassThrough $pair[0] $pair[1]
    }
    $root = Resolve-SigningRoot
    $metadata = Resolve-MetadataPath $root
    try {
        $profileMap = Read-Profile $metadata.Path
    } catch {
        throw (New-Refusal "Die Metadatendatei '$($metadata.Path)' wird nicht verwendet: $($_.Exception.Message)")
    }
    Set-SignInRule $metadata $profileMap
    if (-not $profileMap['CorrelationId']) {
        if ($CorrelationId) {
            if (-not (Test-CorrelationId $CorrelationId)) { throw (New-Refusal "-CorrelationId ist nicht gültig: $CorrelationIdRule") }
            $profileMap['CorrelationId'] = $CorrelationId
        } else {
            $profileMap['CorrelationId'] = "$machine/$operationId"
        }
    }
    $signTool = Resolve-SignTool
    if (-not $signTool.EndsWith('.exe', [StringComparison]::OrdinalIgnoreCase)) {
        throw (New-Refusal "SignTool muss eine .exe-Datei sein (eine .cmd- oder .bat-Datei liest cmd.exe mit eigenen Regeln): $signTool")
    }
    if (-not (Test-Path -LiteralPath $signTool -PathType Leaf)) { throw (New-Refusal "SignTool wurde nicht gefunden: $signTool") }
    $dlib = Resolve-Dlib
    if (-not (Test-Path -LiteralPath $dlib -PathType Leaf)) { throw (New-Refusal "Die Dlib wurde nicht gefunden: $dlib") }
    Assert-PassThrough '-DlibPath' $dlib
} catch {
    Write-Error -Message $_.Exception.Message -ErrorAction Continue
    exit 1
}

$failureLogUsable = $true
try {
    $failureProblem = Test-Logs $root
    if ($failureProblem) {
        $failureLogUsable = $false
        Write-Warning "$failureProblem Es wird trotzdem signiert; Fehlschläge werden nur hier in der Konsole gemeldet."
    }
} catch {
    if (-not $IgnoreLogErrors) {
        Write-Error -Message "$($_.Exception.Message) Es wurde nichts signiert." -ErrorAction Continue
        exit 1
    }
    Write-Warning $_.Exception.Message
}

if ($metadata.InSigningFolder) {
    Write-Host "Kelmora: Metadaten aus dem Signierordner: $($metadata.Path) (geprüft; SignTool erhält eine bereinigte Kopie)"
}

# One row of the failure log.
function New-FailureRow([string] $Target, [string] $Phase, [int] $Code, [string[]] $Lines, [string] $Before) {
    $now = [DateTimeOffset]::Now
    return [ordered] @{
        'TimestampLocal'         = $now.ToString("yyyy-MM-dd'T'HH:mm:sszzz", $invariant)
        'TimestampUTC'           = $now.UtcDateTime.ToString("yyyy-MM-dd'T'HH:mm:ss'Z'", $invariant)
        'Program'                = $Program
        'ArtifactName'           = [System.IO.Path]::GetFileName($Target)
        'ArtifactPath'           = $Target
        'Phase'                  = $Phase
        'ExitCode'               = [string] $Code
        'ErrorCode'              = (Get-ErrorCode $Lines)
        'Message'                = (Format-Message $Lines)
        'Endpoint'               = $profileMap['Endpoint']
        'CodeSigningAccountName' = $profileMap['CodeSigningAccountName']
        'CertificateProfileName' = $profileMap['CertificateProfileName']
        'CorrelationId'          = $profileMap['CorrelationId']
        'Machine'                = $machine
        'OperationId'            = $operationId
        'FileSha256'             = $Before
    }
}

# Opened so that another program's open handle (even one that writes or deletes) does not get in the
# way; what still fails (a file locked exclusively, a folder in its place) throws.
function Get-Sha256([string] $Path) {
    $stream = [System.IO.File]::Open($Path, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::ReadWrite -bor [System.IO.FileShare]::Delete)
    try {
        $sha = [System.Security.Cryptography.SHA256]::Create()
        try { $digest = $sha.ComputeHash($stream) } finally { $sha.Dispose() }
    } finally { $stream.Dispose() }
    return ([BitConverter]::ToString($digest) -replace '-', '').ToLowerInvariant()
}

# The message of an exception from a .NET call, without PowerShell's wrapping.
function Get-InnerMessage($ErrorRecord) {
    $inner = $ErrorRecord.Exception
    while ($inner -is [System.Management.Automation.MethodInvocationException] -and $inner.InnerException) { $inner = $inner.InnerException }
    return $inner.Message
}

# Appends the rows; $false when a log could not be written (the problem is shown). Failure rows are
# not written when the failure log was found unusable before signing: they were shown on the console.
function Save-Rows($JournalRows, $FailureRows) {
    $rowsByLog = @{ journal = @($JournalRows); failures = @() }
    if ($failureLogUsable) { $rowsByLog['failures'] = @($FailureRows) }
    if ($rowsByLog['journal'].Count -eq 0 -and $rowsByLog['failures'].Count -eq 0) { return $true }
    try {
        Add-LogRows $root $rowsByLog
    } catch {
        Write-LogProblem $_.Exception.Message
        return $false
    }
    return $true
}

$exitCode = 0
$copyPath = ''
try {
    # SignTool reads a private copy that holds only the checked keys; its name tells a later run
    # whose it is, should this run be killed before it removes it.
    $copyPath = Join-Path ([System.IO.Path]::GetTempPath()) ($MetadataCopyPrefix + $PID + '-' + [guid]::NewGuid().ToString('N') + '.json')
    $copyBytes = $Utf8NoBom.GetBytes((Format-Profile $profileMap))
    $copy = [System.IO.File]::Open($copyPath, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write, [System.IO.FileShare]::Read)
    try { $copy.Write($copyBytes, 0, $copyBytes.Length) } finally { $copy.Dispose() }
    Assert-PassThrough 'Der Pfad der Metadatenkopie' $copyPath

    # The bytes before signing tell afterwards which files a failing call still signed. A file that
    # cannot be read now is not handed to SignTool: nothing could tell afterwards whether it changed.
    $journalRows = @()
    $failureRows = @()
    $firstFailure = 0
    $before = New-Object System.Collections.Hashtable ($pathComparer)
    $readable = New-Object System.Collections.Generic.List[string]
    foreach ($target in $targets) {
        try {
            $before[$target] = Get-Sha256 $target
            $readable.Add($target)
        } catch {
            $reason = Get-InnerMessage $_
            Write-Error -Message "'$target' kann nicht gelesen werden und wird nicht signiert: $reason Ein Fehlschlag wird protokolliert." -ErrorAction Continue
            $failureRows += New-FailureRow $target 'sign' 1 @($reason) ''
            if ($firstFailure -eq 0) { $firstFailure = 1 }
        }
    }
    $targets = $readable

    $fixed = @('sign', '/v', '/fd', $FileDigest)
    if ($TimestampUrl) { $fixed += @('/tr', $TimestampUrl, '/td', $TimestampDigest) }
    if ($Description) { $fixed += @('/d', $Description) }
    $fixed += @('/dlib', $dlib, '/dmdf', $copyPath)

    $signed = New-Object System.Collections.Hashtable ($pathComparer)
    $warned = $false
    $signFailure = 0
    foreach ($batch in (Split-Batches $fixed $targets.ToArray())) {
        $call = Invoke-SignTool ($fixed + $batch)
        $output = Split-SignToolOutput $call.Lines $batch
        if ($call.Exit -eq 2) { $warned = $true }
        if ($call.Exit -ne 0 -and $call.Exit -ne 2 -and $signFailure -eq 0) { $signFailure = $call.Exit }
        foreach ($target in $batch) {
            $lines = @($output.ByFile[$target])
            if ($lines.Count -eq 0) { $lines = @(Select-GeneralLines $output $target $batch) }
            $signed[$target] = @{ Exit = $call.Exit; Lines = $lines }
        }
    }

    # Whatever ends the loop unexpectedly, the rows of the files handled so far are written first:
    # those files are signed.
    try {
        foreach ($target in $targets) {
            $sign = $signed[$target]
            $ok = ($sign.Exit -eq 0 -or $sign.Exit -eq 2)
            if (-not $ok) {
                # A file that cannot be read after a failing call counts as unchanged: without its bytes
                # nothing shows that it was signed.
                $after = ''
                try { $after = Get-Sha256 $target } catch { Write-Warning "'$target' kann nach dem Signieren nicht gelesen werden: $(Get-InnerMessage $_)" }
                if ($after -eq '' -or $after -eq $before[$target]) {
                    Write-Error -Message "'$target' wurde nicht signiert (SignTool-Exitcode $($sign.Exit)); ein Fehlschlag wird protokolliert." -ErrorAction Continue
                    $failureRows += New-FailureRow $target 'sign' $sign.Exit $sign.Lines $before[$target]
                    continue
                }
                Write-Host "Kelmora: '$target' hat sich trotz des Fehlers von SignTool geändert; die Signatur wird geprüft."
            }
            $verify = Invoke-SignTool @('verify', '/pa', '/v', $target)
            if ($verify.Exit -ne 0) {
                Write-Error -Message "Die Signatur von '$target' konnte nicht verifiziert werden (Exitcode $($verify.Exit)). Die Datei wird nicht protokolliert; ein Fehlschlag wird protokolliert." -ErrorAction Continue
                $failureRows += New-FailureRow $target 'verify' $verify.Exit (Select-ProblemLines $verify.Lines) $before[$target]
                if ($firstFailure -eq 0) { $firstFailure = $verify.Exit }
                continue
            }
            $timestampFailure = $null
            if ($TimestampUrl -and (Test-TimestampMissing $target $verify.Lines $sign.Lines)) {
                $timestampFailure = Add-TimestampWithRetries $target
            }
            # The hash is taken only now, from the finally signed, time-stamped and verified file. A file
            # that cannot be read now is signed but cannot be journalled (its row needs the hash): it gets
            # a failure row, and the other files go on.
            try {
                $hash = Get-Sha256 $target
            } catch {
                $reason = Get-InnerMessage $_
                Write-Error -Message "'$target' ist signiert, kann aber nicht mehr gelesen werden und wird deshalb nicht protokolliert: $reason Ein Fehlschlag wird protokolliert." -ErrorAction Continue
                $failureRows += New-FailureRow $target 'verify' 1 @($reason) $before[$target]
                if ($firstFailure -eq 0) { $firstFailure = 1 }
                continue
            }
            $now = [DateTimeOffset]::Now
            $journalRows += [ordered] @{
                'RecordId'       = ''
                'TimestampLocal' = $now.ToString("yyyy-MM-dd'T'HH:mm:sszzz", $invariant)
                'TimestampUTC'   = $now.UtcDateTime.ToString("yyyy-MM-dd'T'HH:mm:ss'Z'", $invariant)
                'Month'          = $now.ToString('yyyy-MM', $invariant)
                'Program'        = $Program
                'ArtifactName'   = [System.IO.Path]::GetFileName($target)
                'ArtifactPath'   = $target
                'CaptureMode'    = 'Lokaler Wrapper'
                'Source'         = 'Zentrale Signierung'
                'Status'         = 'Valid'
                'OperationId'    = $operationId
                'Signer'         = (Get-SignerSubject $target)
                'FileSha256'     = $hash
                'Notes'          = $Notes
                'OriginalRunId'  = ''
                'RecordQuality'  = 'Direkt protokolliert'
            }
            if ($null -ne $timestampFailure) {
                Write-Error -Message "'$target' ist signiert, hat aber auch nach $TimestampRetries weiteren Versuchen keinen Zeitstempel; die Signatur endet mit dem Zertifikat. Ein Fehlschlag wird protokolliert." -ErrorAction Continue
                $failureRows += New-FailureRow $target 'timestamp' $timestampFailure.Exit (Select-ProblemLines $timestampFailure.Lines) $before[$target]
                if ($firstFailure -eq 0) { $firstFailure = $timestampFailure.Exit }
            }
        }
    } catch {
        $problem = $_
        Save-Rows $journalRows $failureRows | Out-Null
        throw $problem
    }
    # A failing signing call keeps its exit code, even when every file ended signed after retries:
    # a build must see that SignTool failed.
    if ($signFailure -ne 0) {
        $exitCode = $signFailure
    } elseif ($failureRows.Count -gt 0) {
        $exitCode = $firstFailure
    } elseif ($warned) {
        $exitCode = 2
    }

    if (-not (Save-Rows $journalRows $failureRows) -and -not $IgnoreLogErrors -and ($exitCode -eq 0 -or $exitCode -eq 2)) { $exitCode = 1 }
} finally {
    if ($copyPath -and (Test-Path -LiteralPath $copyPath -PathType Leaf)) {
        Remove-Item -LiteralPath $copyPath -Force -ErrorAction SilentlyContinue
    }
}
exit $exitCode
