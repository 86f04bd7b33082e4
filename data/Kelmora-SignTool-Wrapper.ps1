<#
.SYNOPSIS
    Signs files with SignTool and Azure Artifact Signing and records every signed file for Kelmora.

.DESCRIPTION
    Kelmora-SignTool-Wrapper.ps1 is called by a build in place of SignTool. For the given files it

      1. signs them with "signtool.exe sign", using the Azure Artifact Signing dlib
         (Azure.CodeSigning.Dlib.dll) and your own metadata file (metadata.json with Endpoint,
         CodeSigningAccountName, CertificateProfileName and ExcludeCredentials),
      2. verifies every signature with "signtool.exe verify /pa",
      3. only then computes the SHA-256 of the finally signed file, and
      4. appends one row per verified file to manual-signature-log.csv in the signing folder,
         the raw log that Kelmora reads. The log is UTF-8 with a byte-order mark, comma-separated,
         quoted only where needed, with CR LF line ends; the header row is written with the first row.
         The file is replaced atomically (written to manual-signature-log.csv.tmp, then swapped in),
         and a named mutex keeps parallel builds from losing each other's rows.

    The script never changes PATH, build scripts or signing scripts, stores no passwords, secrets or
    tokens, and causes no Azure costs of its own (no diagnostic settings, storage, event hubs or Log
    Analytics). Sign-in happens through the Azure CLI ("az login") that you run beforehand; a metadata
    file that carries a key that looks like a password, secret or token is refused.

    File names are handed to SignTool as separate arguments; no command text is ever evaluated.

    Exit code: SignTool's exit code of the signing call when it failed; otherwise that of the first
    failing verification; otherwise 0. When the files were signed and verified but the log could not
    be written, the exit code is 1 (the error names the cause), unless -IgnoreLogErrors is given.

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
    Return SignTool's exit code even when the log could not be written (a warning is still shown).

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
$CentralSigningRoot = 'E:\codex\signing'
$LogMutexName = 'Local\TervaneSoftware.Kelmora.ManualSignatureLog'

function Get-TrimmedEnv([string] $Name) {
    $value = [Environment]::GetEnvironmentVariable($Name)
    if ($null -eq $value) { return '' }
    return $value.Trim()
}

function Get-AppDataFolder {
    $base = [Environment]::GetEnvironmentVariable('LOCALAPPDATA')
    if ($null -eq $base) { $base = [Environment]::GetFolderPath('UserProfile') }
    return (Join-Path (Join-Path $base 'TervaneSoftware') 'Kelmora')
}

function Resolve-SigningRoot {
    if ($SigningRoot) { return $SigningRoot }
    $fromEnv = Get-TrimmedEnv 'TERVANE_SIGNING_ROOT'
    if ($fromEnv) { return $fromEnv }
    if (Test-Path -LiteralPath $CentralSigningRoot -PathType Container) { return $CentralSigningRoot }
    $workspace = Get-TrimmedEnv 'KELMORA_ROOT'
    if ($workspace) { return $workspace }
    return (Join-Path (Get-AppDataFolder) 'data')
}

function Resolve-MetadataPath([string] $Root) {
    if ($MetadataPath) {
        if (-not (Test-Path -LiteralPath $MetadataPath -PathType Leaf)) {
            throw "Die Metadatendatei '$MetadataPath' wurde nicht gefunden."
        }
        return $MetadataPath
    }
    $candidates = @()
    $fromEnv = Get-TrimmedEnv 'KELMORA_AZURE_METADATA'
    if ($fromEnv) { $candidates += $fromEnv }
    foreach ($name in @('TervaneSoftwarePublic.metadata.json', 'artifact-signing.metadata.json', 'metadata.json')) {
        $candidates += (Join-Path $Root $name)
    }
    $candidates += (Join-Path (Join-Path (Get-AppDataFolder) 'Azure') 'metadata.json')
    foreach ($candidate in $candidates) {
        if (Test-Path -LiteralPath $candidate -PathType Leaf) { return $candidate }
    }
    throw ('Keine Azure-Artifact-Signing-Metadatendatei gefunden. Gesucht: ' + ($candidates -join '; '))
}

# The metadata file must hold identifiers only; a key that looks like a credential refuses the file.
function Assert-NoCredentials([string] $Path) {
    $text = [System.IO.File]::ReadAllText($Path, [System.Text.Encoding]::UTF8)
    $json = $text | ConvertFrom-Json
    if ($null -eq $json -or $json -isnot [System.Management.Automation.PSCustomObject]) {
        throw "Die Metadatendatei '$Path' muss ein JSON-Objekt enthalten."
    }
    foreach ($property in $json.PSObject.Properties) {
        $letters = ($property.Name.ToLowerInvariant() -replace '[^a-z]', '')
        if ($letters -match 'password|secret|token') {
            throw "Kennwörter, Secrets und Tokens dürfen nicht in der Metadatendatei stehen ($Path)."
        }
    }
}

function Resolve-SignTool {
    if ($SignToolPath) { return $SignToolPath }
    $fromEnv = Get-TrimmedEnv 'KELMORA_SIGNTOOL'
    if ($fromEnv) { return $fromEnv }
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
    throw 'signtool.exe wurde nicht gefunden. Installieren Sie das Windows SDK oder geben Sie -SignToolPath an.'
}

function Resolve-Dlib {
    if ($DlibPath) { return $DlibPath }
    $fromEnv = Get-TrimmedEnv 'KELMORA_SIGNING_DLIB'
    if ($fromEnv) { return $fromEnv }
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
    throw 'Azure.CodeSigning.Dlib.dll wurde nicht gefunden. Installieren Sie die Artifact Signing Client Tools oder geben Sie -DlibPath an.'
}

# One CSV field: quoted only when it holds a comma, a double quote, CR or LF; inner quotes doubled.
function ConvertTo-CsvField([string] $Value) {
    if ($null -eq $Value) { return '' }
    if ($Value.IndexOfAny([char[]] @(',', '"', "`r", "`n")) -ge 0) {
        return '"' + $Value.Replace('"', '""') + '"'
    }
    return $Value
}

# Column names of the first row of an existing log (simple CSV header reading).
function Get-CsvHeader([string] $Text) {
    $names = New-Object System.Collections.Generic.List[string]
    $field = New-Object System.Text.StringBuilder
    $quoted = $false
    for ($i = 0; $i -lt $Text.Length; $i++) {
        $c = $Text[$i]
        if ($quoted) {
            if ($c -eq '"') {
                if ($i + 1 -lt $Text.Length -and $Text[$i + 1] -eq '"') { [void] $field.Append('"'); $i++ }
                else { $quoted = $false }
            } else { [void] $field.Append($c) }
        } elseif ($c -eq '"') { $quoted = $true }
        elseif ($c -eq ',') { $names.Add($field.ToString()); [void] $field.Clear() }
        elseif ($c -eq "`r" -or $c -eq "`n") { break }
        else { [void] $field.Append($c) }
    }
    $names.Add($field.ToString())
    return ,$names.ToArray()
}

function Add-LogRows([string] $Root, [object[]] $Rows) {
    if (-not (Test-Path -LiteralPath $Root -PathType Container)) {
        New-Item -ItemType Directory -Path $Root -Force | Out-Null
    }
    $logPath = Join-Path $Root $LogFileName
    $tempPath = $logPath + '.tmp'
    $utf8 = New-Object System.Text.UTF8Encoding($false)
    $mutex = New-Object System.Threading.Mutex($false, $LogMutexName)
    $owned = $false
    try {
        try { $owned = $mutex.WaitOne([TimeSpan]::FromMinutes(2)) }
        catch [System.Threading.AbandonedMutexException] { $owned = $true }
        if (-not $owned) { throw 'Das Signaturprotokoll ist gesperrt (Zeitüberschreitung).' }

        $existing = [byte[]] @()
        if (Test-Path -LiteralPath $logPath -PathType Leaf) { $existing = [System.IO.File]::ReadAllBytes($logPath) }
        $builder = New-Object System.Text.StringBuilder
        $columns = $JournalFields
        if ($existing.Length -eq 0 -or ($existing.Length -eq 3 -and $existing[0] -eq 0xEF)) {
            $existing = [byte[]] @(0xEF, 0xBB, 0xBF)
            [void] $builder.Append((($JournalFields | ForEach-Object { ConvertTo-CsvField $_ }) -join ',') + "`r`n")
        } else {
            $text = $utf8.GetString($existing)
            if ($text.Length -gt 0 -and $text[0] -eq [char] 0xFEFF) { $text = $text.Substring(1) }
            $columns = Get-CsvHeader $text
            $missing = @($JournalFields | Where-Object { $columns -cnotcontains $_ })
            if ($missing.Count -gt 0) {
                Write-Warning ("$logPath hat keine Spalten für: " + ($missing -join ', ') + '. Diese Werte werden nicht protokolliert.')
            }
            $last = $existing[$existing.Length - 1]
            if ($last -ne 0x0A -and $last -ne 0x0D) { [void] $builder.Append("`r`n") }
        }
        foreach ($row in $Rows) {
            $cells = foreach ($column in $columns) {
                if ($row.Contains($column)) { ConvertTo-CsvField ([string] $row[$column]) } else { '' }
            }
            [void] $builder.Append(($cells -join ',') + "`r`n")
        }
        $added = $utf8.GetBytes($builder.ToString())
        $stream = [System.IO.File]::Open($tempPath, [System.IO.FileMode]::Create, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
        try {
            $stream.Write($existing, 0, $existing.Length)
            $stream.Write($added, 0, $added.Length)
            $stream.Flush($true)
        } finally { $stream.Dispose() }
        if (Test-Path -LiteralPath $logPath -PathType Leaf) {
            [System.IO.File]::Replace($tempPath, $logPath, [NullString]::Value)
        } else {
            [System.IO.File]::Move($tempPath, $logPath)
        }
        return $logPath
    } finally {
        if ($owned) { $mutex.ReleaseMutex() }
        $mutex.Dispose()
    }
}

function Get-SignerSubject([string] $Path) {
    try {
        $signature = Get-AuthenticodeSignature -LiteralPath $Path -ErrorAction Stop
        if ($signature.SignerCertificate) { return $signature.SignerCertificate.Subject }
    } catch { }
    return ''
}

# ---- main -----------------------------------------------------------------------------------
try {
    $targets = @()
    foreach ($file in $Files) {
        if (-not (Test-Path -LiteralPath $file -PathType Leaf)) { throw "Datei nicht gefunden: $file" }
        $targets += (Resolve-Path -LiteralPath $file).ProviderPath
    }
    $root = Resolve-SigningRoot
    $metadata = Resolve-MetadataPath $root
    Assert-NoCredentials $metadata
    $signTool = Resolve-SignTool
    $dlib = Resolve-Dlib
} catch {
    Write-Error -Message $_.Exception.Message -ErrorAction Continue
    exit 1
}

$signArguments = @('sign', '/v', '/fd', $FileDigest)
if ($TimestampUrl) { $signArguments += @('/tr', $TimestampUrl, '/td', $TimestampDigest) }
if ($Description) { $signArguments += @('/d', $Description) }
$signArguments += @('/dlib', $dlib, '/dmdf', $metadata)
$signArguments += $targets

& $signTool @signArguments
$signExit = $LASTEXITCODE
if ($signExit -ne 0) {
    Write-Error -Message "SignTool konnte nicht signieren (Exitcode $signExit). Es wurde nichts protokolliert." -ErrorAction Continue
    exit $signExit
}

$operationId = [guid]::NewGuid().ToString()
$invariant = [System.Globalization.CultureInfo]::InvariantCulture
$rows = @()
$exitCode = 0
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
        $logPath = Add-LogRows $root $rows
        Write-Host "Kelmora: $($rows.Count) Signatur(en) protokolliert in $logPath"
    } catch {
        $message = "Das Signaturprotokoll konnte nicht geschrieben werden: $($_.Exception.Message)"
        if ($IgnoreLogErrors) {
            Write-Warning $message
        } else {
            Write-Error -Message $message -ErrorAction Continue
            if ($exitCode -eq 0) { $exitCode = 1 }
        }
    }
}
exit $exitCode
