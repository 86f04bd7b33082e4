<#
.SYNOPSIS
    Signs files with SignTool and Azure Artifact Signing and records every signed file for Kelmora.

.DESCRIPTION
    Kelmora-SignTool-Wrapper.ps1 is called by a build in place of SignTool. For the given files it

      1. checks the metadata file (metadata.json with Endpoint, CodeSigningAccountName,
         CertificateProfileName and ExcludeCredentials) exactly as Kelmora does and hands SignTool a
         cleaned private copy that holds only these four keys,
      2. signs the files with "signtool.exe sign", using the Azure Artifact Signing dlib
         (Azure.CodeSigning.Dlib.dll) and that copy,
      3. verifies every signature with "signtool.exe verify /pa",
      4. only then computes the SHA-256 of the finally signed file, and
      5. appends one row per verified file to manual-signature-log.csv in the signing folder,
         the raw log that Kelmora reads.

    The log is UTF-8 (a new log starts with a byte-order mark), comma-separated, quoted only where
    needed, with CR LF line ends; a new log gets the header row with its first row. Rows are only
    ever appended: the file is never rewritten or replaced, so no failure loses rows that were in it.
    An existing log is read the way Kelmora reads it (byte-order mark optional, blank lines before
    the header skipped, columns in the header's order). A log that Kelmora could not read as intended
    (UTF-16 or UTF-32, NUL bytes or invalid UTF-8 in the parts read, a header without the 16 columns
    the wrapper writes) is a log error: nothing is appended. The log is checked before SignTool runs,
    so that with a broken log nothing is signed, and again just before appending. A last line left
    unfinished by an interrupted writer is ended first, so that it never merges with a new row.

    Parallel runs - also from other logon sessions, services or other machines sharing the folder -
    are kept apart by the lock file manual-signature-log.csv.lock beside the log, opened exclusively
    around the whole check-and-append (waiting up to 2 minutes). The lock file is left in place.

    The script never changes PATH, build scripts or signing scripts, stores no passwords, secrets or
    tokens, and causes no Azure costs of its own (no diagnostic settings, storage, event hubs or Log
    Analytics). Sign-in happens through the Azure CLI ("az login") that you run beforehand; a metadata
    file that carries a key that looks like a password, secret or token is refused, as is an endpoint
    that is not an HTTPS address under the Azure code-signing domain.

    All paths are resolved once, against the current PowerShell location, to absolute paths. File
    names are handed to SignTool as separate arguments; no command text is ever evaluated. Values
    passed on to SignTool must not contain a double quote or end with a backslash, and the program
    name, the notes and the file paths must not contain line breaks; such values are refused before
    anything runs.

    Exit code: 1 when the arguments, the metadata or the log (unless -IgnoreLogErrors) are refused
    before signing; otherwise SignTool's exit code of the signing call when it failed; otherwise that
    of the first failing verification; otherwise 0. When the files were signed and verified but the
    log could not be written, the exit code is 1 (the error names the cause), unless
    -IgnoreLogErrors is given.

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
    Path of signtool.exe. Default: the environment variable KELMORA_SIGNTOOL, else signtool.exe on
    PATH, else the newest x64 SignTool of the Windows SDK (Windows Kits\10\bin).

.PARAMETER DlibPath
    Path of Azure.CodeSigning.Dlib.dll. Default: the environment variable KELMORA_SIGNING_DLIB, else
    the newest x64 copy in the installation folders of the Artifact Signing (formerly Trusted Signing)
    Client Tools.

.PARAMETER FileDigest
    File digest algorithm (signtool /fd). Default SHA256.

.PARAMETER TimestampUrl
    RFC 3161 time-stamp server (signtool /tr). Default http://timestamp.acs.microsoft.com.

.PARAMETER TimestampDigest
    Digest algorithm of the time stamp (signtool /td). Default SHA256.

.PARAMETER Description
    Optional description placed in the signature (signtool /d).

.PARAMETER Notes
    Optional remark for the log (column Notes).

.PARAMETER IgnoreLogErrors
    A log that cannot be read or written is only a warning: the files are signed anyway and the exit
    code is SignTool's.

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
    [switch] $IgnoreLogErrors
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$JournalFields = @(
    'RecordId', 'TimestampLocal', 'TimestampUTC', 'Month', 'Program', 'ArtifactName', 'ArtifactPath',
    'CaptureMode', 'Source', 'Status', 'OperationId', 'Signer', 'FileSha256', 'Notes', 'OriginalRunId',
    'RecordQuality'
)
$LogFileName = 'manual-signature-log.csv'
$LockFileName = 'manual-signature-log.csv.lock'
$CentralSigningRoot = 'E:\codex\signing'
# Must equal Kelmora's build setting KELMORA_AZURE_SIGNING_DOMAIN (the test suite compares them).
$AzureSigningDomain = 'codesigning.azure.net'
$CredentialKinds = @(
    'EnvironmentCredential', 'ManagedIdentityCredential', 'WorkloadIdentityCredential',
    'SharedTokenCacheCredential', 'VisualStudioCredential', 'VisualStudioCodeCredential',
    'AzurePowerShellCredential', 'AzureDeveloperCliCredential', 'InteractiveBrowserCredential'
)
$LockTimeout = [TimeSpan]::FromMinutes(2)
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

# Reads and checks the metadata file as Kelmora's reader does; returns the cleaned profile as an
# ordered map of the four keys. Throws a refusal with Kelmora's German message.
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
        foreach ($known in @('Endpoint', 'CodeSigningAccountName', 'CertificateProfileName', 'ExcludeCredentials')) {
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
    $kinds = New-Object System.Collections.Generic.List[string]
    if ($raw.ContainsKey('ExcludeCredentials')) {
        $list = $raw['ExcludeCredentials'].Value
        if ($list -isnot [System.Collections.ArrayList]) { throw (New-Refusal 'ExcludeCredentials muss eine Liste sein.') }
        foreach ($entry in $list) {
            if ($entry -is [string] -and $CredentialKinds -ccontains $entry) { $kinds.Add($entry) }
        }
    }
    if ($kinds.Count -eq 0) { foreach ($kind in $CredentialKinds) { $kinds.Add($kind) } }
    $profileMap = New-Object System.Collections.Specialized.OrderedDictionary
    $profileMap['Endpoint'] = $endpoint
    $profileMap['CodeSigningAccountName'] = $account
    $profileMap['CertificateProfileName'] = $certificateProfile
    $profileMap['ExcludeCredentials'] = $kinds.ToArray()
    return ,$profileMap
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

# The cleaned copy SignTool receives, laid out as Kelmora saves a profile.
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
    $lines += '  ]'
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

# Reads the start and the end of an open log (never the middle) and tells how to append to it:
# @{ Columns = the header's column names, or $null for a new log; Prefix = text to write before the
# rows (the byte-order mark and header of a new log, the end of an unfinished last line) }.
# Throws a refusal naming the problem when Kelmora could not read the log as intended.
function Get-LogLayout([System.IO.FileStream] $Stream) {
    $length = $Stream.Length
    $headerLine = (($JournalFields | ForEach-Object { ConvertTo-CsvField $_ }) -join ',') + "`r`n"
    if ($length -eq 0) { return @{ Columns = $null; Prefix = ([string] [char] 0xFEFF) + $headerLine } }

    $headCount = [int] [Math]::Min([long] $LogChunkSize, $length)
    $head = Read-Bytes $Stream 0 $headCount
    if (($head.Length -ge 2 -and (($head[0] -eq 0xFF -and $head[1] -eq 0xFE) -or ($head[0] -eq 0xFE -and $head[1] -eq 0xFF))) -or
        ($head.Length -ge 4 -and $head[0] -eq 0 -and $head[1] -eq 0 -and $head[2] -eq 0xFE -and $head[3] -eq 0xFF)) {
        throw (New-Refusal 'die Datei ist UTF-16 oder UTF-32 (Byte-Reihenfolge-Markierung); Kelmora liest nur UTF-8')
    }
    $problem = Get-Utf8Problem $head 0 $head.Length $false ($headCount -lt $length)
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
        $missing = @($JournalFields | Where-Object { $columns -cnotcontains $_ })
        if ($missing.Count -gt 0) {
            throw (New-Refusal ('der Kopfzeile fehlen die Spalten ' + ($missing -join ', ')))
        }
    }

    $tailCount = [int] [Math]::Min([long] $LogChunkSize, $length)
    $tailStart = $length - $tailCount
    $tail = Read-Bytes $Stream $tailStart $tailCount
    $problem = Get-Utf8Problem $tail 0 $tail.Length ($tailStart -gt 0) $false
    if ($problem) { throw (New-Refusal "am Ende der Datei: $problem") }

    $prefix = ''
    $last = $tail[$tail.Length - 1]
    if ($last -ne 13 -and $last -ne 10 -and $null -ne $columns) {
        # An unfinished last line (a writer stopped mid-row): close an open quoted field, then end the
        # line, so that the new rows never merge with it. The line starts after the last CR or LF.
        while ($true) {
            $lineStart = -1
            for ($i = $tail.Length - 1; $i -ge 0; $i--) {
                if ($tail[$i] -eq 13 -or $tail[$i] -eq 10) { $lineStart = $i + 1; break }
            }
            if ($lineStart -ge 0 -or $tailStart -eq 0) { break }
            $tailCount = [int] [Math]::Min([long] ($tail.Length * 2), $length)
            $tailStart = $length - $tailCount
            $tail = Read-Bytes $Stream $tailStart $tailCount
        }
        # No line end at all: the header itself is unfinished; it starts after the byte-order mark.
        if ($lineStart -lt 0) { $lineStart = $start }
        $partial = Read-CsvRow $tail $lineStart $tail.Length $false
        if ($partial.InQuotes) { $prefix = '"' }
        $prefix += "`r`n"
    }
    if ($null -eq $columns) {
        # Only a byte-order mark or blank lines: a new log (the mark belongs at the start only).
        $prefix += $headerLine
    }
    return @{ Columns = $columns; Prefix = $prefix }
}

# Opens a file, retrying while another process holds it (a sharing violation on Windows, a held lock
# elsewhere) until $LockTimeout has passed.
function Open-WithRetry([string] $Path, [System.IO.FileMode] $Mode, [System.IO.FileAccess] $Access, [System.IO.FileShare] $Share, [string] $Busy) {
    $deadline = [DateTime]::UtcNow + $LockTimeout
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
            Start-Sleep -Milliseconds $RetryDelayMilliseconds
        }
    }
}

# Checks the log without the lock and without changing it (before anything is signed).
function Test-Log([string] $LogPath) {
    if (-not (Test-Path -LiteralPath $LogPath -PathType Leaf)) { return }
    $stream = Open-WithRetry $LogPath ([System.IO.FileMode]::Open) ([System.IO.FileAccess]::Read) ([System.IO.FileShare]::ReadWrite) 'die Datei ist dauerhaft von einem anderen Programm geöffnet'
    try {
        [void] (Get-LogLayout $stream)
    } finally { $stream.Dispose() }
}

function Add-LogRows([string] $Root, [object[]] $Rows) {
    if (-not (Test-Path -LiteralPath $Root -PathType Container)) {
        New-Item -ItemType Directory -Path $Root -Force | Out-Null
    }
    $logPath = Join-Path $Root $LogFileName
    $lockPath = Join-Path $Root $LockFileName
    # The lock file is never deleted: deleting it would let a third run lock a new file while a second
    # still holds the old one.
    $lock = Open-WithRetry $lockPath ([System.IO.FileMode]::OpenOrCreate) ([System.IO.FileAccess]::ReadWrite) ([System.IO.FileShare]::None) "die Sperrdatei $lockPath ist seit $($LockTimeout.TotalMinutes) Minuten belegt"
    try {
        $stream = Open-WithRetry $logPath ([System.IO.FileMode]::OpenOrCreate) ([System.IO.FileAccess]::ReadWrite) ([System.IO.FileShare]::Read) 'die Datei ist dauerhaft von einem anderen Programm geöffnet'
        try {
            $layout = Get-LogLayout $stream
            $columns = if ($null -ne $layout.Columns) { $layout.Columns } else { $JournalFields }
            # A name that occurs twice gets its value in the right-most column, where Kelmora reads it.
            $rightmost = New-Object System.Collections.Hashtable ([StringComparer]::Ordinal)
            for ($i = 0; $i -lt $columns.Count; $i++) { $rightmost[$columns[$i]] = $i }
            $builder = New-Object System.Text.StringBuilder
            [void] $builder.Append($layout.Prefix)
            foreach ($row in $Rows) {
                $cells = for ($i = 0; $i -lt $columns.Count; $i++) {
                    $name = $columns[$i]
                    if ($JournalFields -ccontains $name -and $rightmost[$name] -eq $i) { ConvertTo-CsvField ([string] $row[$name]) } else { '' }
                }
                [void] $builder.Append((@($cells) -join ',') + "`r`n")
            }
            $added = $Utf8NoBom.GetBytes($builder.ToString())
            [void] $stream.Seek(0, [System.IO.SeekOrigin]::End)
            $stream.Write($added, 0, $added.Length)
            $stream.Flush($true)
        } finally { $stream.Dispose() }
    } finally { $lock.Dispose() }
    return $logPath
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
try {
    $targets = @()
    foreach ($file in $Files) {
        $target = Resolve-FullPath $file
        if (-not (Test-Path -LiteralPath $target -PathType Leaf)) { throw (New-Refusal "Datei nicht gefunden: $file") }
        Assert-SingleLine 'Der Dateipfad' $target
        Assert-PassThrough 'Der Dateipfad' $target
        $targets += $target
    }
    Assert-SingleLine '-Program' $Program
    Assert-SingleLine '-Notes' $Notes
    foreach ($pair in @(@('-FileDigest', $FileDigest), @('-TimestampUrl', $TimestampUrl), @('-TimestampDigest', $TimestampDigest), @('-Description', $Description))) {
        Assert-PassThrough $pair[0] $pair[1]
    }
    $root = Resolve-SigningRoot
    $metadata = Resolve-MetadataPath $root
    try {
        $profileMap = Read-Profile $metadata.Path
    } catch {
        throw (New-Refusal "Die Metadatendatei '$($metadata.Path)' wird nicht verwendet: $($_.Exception.Message)")
    }
    $signTool = Resolve-SignTool
    if (-not (Test-Path -LiteralPath $signTool -PathType Leaf)) { throw (New-Refusal "SignTool wurde nicht gefunden: $signTool") }
    $dlib = Resolve-Dlib
    if (-not (Test-Path -LiteralPath $dlib -PathType Leaf)) { throw (New-Refusal "Die Dlib wurde nicht gefunden: $dlib") }
    Assert-PassThrough '-DlibPath' $dlib
} catch {
    Write-Error -Message $_.Exception.Message -ErrorAction Continue
    exit 1
}

$logPath = Join-Path $root $LogFileName
try {
    Test-Log $logPath
} catch {
    $message = "Das Signaturprotokoll '$logPath' ist nicht verwendbar: $($_.Exception.Message)."
    if (-not $IgnoreLogErrors) {
        Write-Error -Message "$message Es wurde nichts signiert." -ErrorAction Continue
        exit 1
    }
    Write-Warning $message
}

if ($metadata.InSigningFolder) {
    Write-Host "Kelmora: Metadaten aus dem Signierordner: $($metadata.Path) (geprüft; SignTool erhält eine bereinigte Kopie)"
}

$exitCode = 0
$copyPath = ''
try {
    # SignTool reads a private copy that holds only the four checked keys.
    $copyPath = [System.IO.Path]::GetTempFileName()
    [System.IO.File]::WriteAllText($copyPath, (Format-Profile $profileMap), $Utf8NoBom)
    Assert-PassThrough 'Der Pfad der Metadatenkopie' $copyPath

    $signArguments = @('sign', '/v', '/fd', $FileDigest)
    if ($TimestampUrl) { $signArguments += @('/tr', $TimestampUrl, '/td', $TimestampDigest) }
    if ($Description) { $signArguments += @('/d', $Description) }
    $signArguments += @('/dlib', $dlib, '/dmdf', $copyPath)
    $signArguments += $targets

    & $signTool @signArguments
    $signExit = $LASTEXITCODE
    if ($signExit -ne 0) {
        Write-Error -Message "SignTool konnte nicht signieren (Exitcode $signExit). Es wurde nichts protokolliert." -ErrorAction Continue
        $exitCode = $signExit
    } else {
        $operationId = [guid]::NewGuid().ToString()
        $invariant = [System.Globalization.CultureInfo]::InvariantCulture
        $rows = @()
        foreach ($target in $targets) {
            & $signTool verify /pa $target
            $verifyExit = $LASTEXITCODE
            if ($verifyExit -ne 0) {
                Write-Error -Message "Die Signatur von '$target' konnte nicht verifiziert werden (Exitcode $verifyExit). Die Datei wird nicht protokolliert." -ErrorAction Continue
                if ($exitCode -eq 0) { $exitCode = $verifyExit }
                continue
            }
            # The hash is taken only now, from the finally signed and verified file.
            $hash = (Get-FileHash -LiteralPath $target -Algorithm SHA256).Hash.ToLowerInvariant()
            $now = [DateTimeOffset]::Now
            $rows += [ordered] @{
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
        }

        if ($rows.Count -gt 0) {
            try {
                $written = Add-LogRows $root $rows
                Write-Host "Kelmora: $($rows.Count) Signatur(en) protokolliert in $written"
            } catch {
                Write-LogProblem "Das Signaturprotokoll '$logPath' konnte nicht geschrieben werden: $($_.Exception.Message). Es wurde nichts angefügt."
                if (-not $IgnoreLogErrors -and $exitCode -eq 0) { $exitCode = 1 }
            }
        }
    }
} finally {
    if ($copyPath -and (Test-Path -LiteralPath $copyPath -PathType Leaf)) {
        Remove-Item -LiteralPath $copyPath -Force -ErrorAction SilentlyContinue
    }
}
exit $exitCode
