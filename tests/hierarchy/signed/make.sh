#!/usr/bin/env bash
# Remakes the signed copy of the test hierarchy in this directory with
# Debian's ldnsutils (ldns-keygen, ldns-signzone, ldns-key2ds). Not run by
# the tests, which use the committed output; the private keys are thrown
# away. One algorithm per level:
#   .            RSA/SHA-256 (8), key-signing key and zone-signing key
#   test.        ECDSA P-256 (13), key-signing key and zone-signing key
#   sec.test.    Ed25519 (15), one key for everything; one record altered
#                after signing (tampered.sec.test.)
#   expired.test. Ed25519, every signature expired in 2020
#   deep.sub2.test. Ed25519, delegated from test. below the empty sub2.test.
#   insecure.test. unsigned, no DS at its parent
# Signatures run until 2050. root.key is the trust anchor: the root's
# key-signing key as `. IN DNSKEY 257 3 8 BASE64`.
set -euo pipefail
cd "$(dirname "$0")"
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
src=src
inception=20250101000000
expiration=20500101000000

keygen() { # ALGORITHM ZONE [-k]
  local bits=()
  [ "$1" != RSASHA256 ] || bits=(-b 2048)
  (cd "$keys" && ldns-keygen -a "$1" ${3:-} "${bits[@]}" "$2")
}

sign() { # ZONE FILE OUT INCEPTION EXPIRATION KEY...
  local zone=$1 file out=$PWD/$3 i=$4 e=$5
  file=$(realpath "$2")
  shift 5
  (cd "$keys" && ldns-signzone -i "$i" -e "$e" -o "$zone" -f "$out" "$file" "$@")
}

ds() { # KEY BASE NAME
  ldns-key2ds -n -2 "$keys/$1.key" | cut -d';' -f1
}

sec=$(keygen ED25519 sec.test. -k)
expired=$(keygen ED25519 expired.test. -k)
deep=$(keygen ED25519 deep.sub2.test. -k)
sign sec.test. "$src/sec.test.zone" sec.test.zone.signed "$inception" "$expiration" "$sec"
sed -i 's/^\(tampered\.sec\.test\.[[:space:]].*A[[:space:]]*\)192\.0\.2\.66$/\1192.0.2.67/' sec.test.zone.signed
grep -q '192\.0\.2\.67$' sec.test.zone.signed
sign expired.test. "$src/expired.test.zone" expired.test.zone.signed 20190101000000 20200101000000 "$expired"
sign deep.sub2.test. "$src/deep.sub2.test.zone" deep.sub2.test.zone.signed "$inception" "$expiration" "$deep"

test_ksk=$(keygen ECDSAP256SHA256 test. -k)
test_zsk=$(keygen ECDSAP256SHA256 test.)
{ cat "$src/test.zone"; ds "$sec"; ds "$expired"; ds "$deep"; } >"$keys/test.zone"
sign test. "$keys/test.zone" test.zone.signed "$inception" "$expiration" "$test_ksk" "$test_zsk"

root_ksk=$(keygen RSASHA256 . -k)
root_zsk=$(keygen RSASHA256 .)
{ cat ../zones/root.zone; ds "$test_ksk"; } >"$keys/root.zone"
sign . "$keys/root.zone" root.zone.signed "$inception" "$expiration" "$root_ksk" "$root_zsk"

awk '{print ". IN DNSKEY " $4, $5, $6, $7}' "$keys/$root_ksk.key" >root.key
echo "made: $(ls ./*.signed root.key | tr '\n' ' ')"
