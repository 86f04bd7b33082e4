#!/usr/bin/env bash
# Makes the signed files the signature tests examine, with Debian's own tools: a small Windows program
# from MinGW-w64, a test CA with a code-signing and a time-stamping certificate (openssl), signatures by
# osslsigncode with and without an RFC 3161 time stamp from a local responder (openssl ts behind a
# loopback HTTP server), a signed PowerShell script, and spoiled copies.
#
# Usage: make_fixtures.sh OUT_DIR
# Exit status 77 when a tool is missing (the caller turns that into a skip, or a failure in CI).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$1"
for tool in openssl osslsigncode x86_64-w64-mingw32-gcc python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"
cd "$out"

# --- certificates: a CA, a code-signing and a time-stamping certificate under it; another CA ---------
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Kelmora Test CA" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 3650 \
  -subj "/CN=Another CA" -addext "basicConstraints=critical,CA:true" 2>/dev/null
issue() {  # NAME SUBJECT EXTENSIONS SERIAL [CA]
  local ca="${5:-ca}"
  openssl req -utf8 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf '%b' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$ca.pem" -CAkey "$ca.key" -set_serial "$4" -out "$1.pem" -days 365 \
    -extfile "$1.ext" 2>/dev/null
}
issue code "/CN=Kelmora Test Signer/O=Prüfstelle Süd" "extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n" 0x4B454C
issue tsa "/CN=Kelmora Test TSA" "extendedKeyUsage=critical,timeStamping\nkeyUsage=digitalSignature\n" 0x7453
issue server "/CN=Not For Code" "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n" 0x5345
# A time-stamping authority under the other CA, which the tests' roots do not trust.
issue rogue-tsa "/CN=Rogue TSA" "extendedKeyUsage=critical,timeStamping\nkeyUsage=digitalSignature\n" 0x5254 other-ca

cat >ts.cnf <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = $out
serial = \$dir/tsaserial
crypto_device = builtin
signer_cert = \$dir/tsa.pem
certs = \$dir/ca.pem
signer_key = \$dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
echo 01 >tsaserial
sed -e 's/tsa\.pem/rogue-tsa.pem/; s/tsa\.key/rogue-tsa.key/; s/ca\.pem/other-ca.pem/' ts.cnf >rogue-ts.cnf

# --- the local time-stamping authority --------------------------------------------------------------
python3 "$here/../support/rfc3161_responder.py" "$out/ts.cnf" "$out/port" &
responder=$!
python3 "$here/../support/rfc3161_responder.py" "$out/rogue-ts.cnf" "$out/rogue-port" &
rogue_responder=$!
trap 'kill "$responder" "$rogue_responder" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -s port && -s rogue-port ]] && break; sleep 0.1; done
[[ -s port && -s rogue-port ]] || { echo "the time-stamping responders did not start" >&2; exit 1; }
ts_url="http://127.0.0.1:$(cat port)/"
rogue_url="http://127.0.0.1:$(cat rogue-port)/"

# --- the program and its signed forms ----------------------------------------------------------------
cat >hello.c <<'C'
#include <stdio.h>
int main(void) { puts("Kelmora signature test"); return 0; }
C
x86_64-w64-mingw32-gcc -O1 -s -o unsigned.exe hello.c
sign() {  # IN OUT EXTRA...
  local in="$1" to="$2"
  shift 2
  osslsigncode sign -certs code.pem -key code.key -n "Kelmora Test" "$@" -in "$in" -out "$to" >/dev/null
}
sign unsigned.exe signed-sha256.exe -h sha256
sign unsigned.exe timestamped.exe -h sha256 -ts "$ts_url"
sign unsigned.exe signed-sha1.exe -h sha1
sign timestamped.exe nested.exe -h sha512 -nest -ts "$ts_url"
osslsigncode sign -certs server.pem -key server.key -h sha256 -ts "$ts_url" -in unsigned.exe \
  -out wrong-purpose.exe >/dev/null
sign unsigned.exe rogue-timestamp.exe -h sha256 -ts "$rogue_url"
cp unsigned.exe renamed.bin
cp timestamped.exe timestamped.dat

# A copy changed after signing: one byte in the middle of the program, before the certificate table.
python3 - <<'PY'
import struct
data = bytearray(open("timestamped.exe", "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
magic = struct.unpack_from("<H", data, pe + 24)[0]
entry = pe + 24 + (144 if magic == 0x20B else 128)
table, size = struct.unpack_from("<II", data, entry)
data[table // 2] ^= 0xFF
open("changed.exe", "wb").write(data)
# The table cut short: the file ends inside it.
open("truncated.exe", "wb").write(timestamped := bytes(open("timestamped.exe", "rb").read())[: table + size // 2])
# Bytes appended behind the table, which no signature covers.
open("appended.exe", "wb").write(bytes(open("timestamped.exe", "rb").read()) + b"EXTRA DATA")
# The certificate table's PKCS#7 overwritten in its middle.
spoiled = bytearray(open("timestamped.exe", "rb").read())
for i in range(table + 200, table + 260):
    spoiled[i] ^= 0x5A
open("spoiled-signature.exe", "wb").write(spoiled)
PY

# --- PowerShell ----------------------------------------------------------------------------------------
printf 'Write-Output "Grüße aus Kelmora"\r\n$x = 1 + 2\r\nWrite-Output $x\r\n' >script.ps1
sign script.ps1 signed.ps1 -h sha256 -ts "$ts_url"
sign script.ps1 signed-no-ts.psm1 -h sha256
# PowerShell's XML files carry the block in XML comments.
printf '<?xml version="1.0" encoding="utf-8"?>\r\n<Types>\r\n  <Type><Name>Grüße</Name></Type>\r\n</Types>\r\n' >types.ps1xml
sign types.ps1xml signed.ps1xml -h sha256 -ts "$ts_url"
cp types.ps1xml module.cdxml
sign module.cdxml signed-no-ts.cdxml -h sha256
python3 - <<'PY'
text = open("signed.ps1", "rb").read()
open("changed.ps1", "wb").write(text.replace(b"1 + 2", b"1 + 3", 1))
xml = open("signed.ps1xml", "rb").read()
open("changed.psc1", "wb").write(xml.replace(b"<Types>", b"<Types >", 1))
# A block line that is no comment of the file's language.
open("foreign-line.ps1xml", "wb").write(xml.replace(b"<!-- SIG # Begin signature block -->\r\n<!-- ",
                                                     b"<!-- SIG # Begin signature block -->\r\n# ", 1))
PY

# --- formats not examined, and a plain file ----------------------------------------------------------
printf 'not really an installer' >setup.msi
printf 'readme\n' >README.txt
echo done
