#!/bin/sh
# Makes the update server's manifest signing key pair with the openssl command:
#   private_key.pem  one PEM block of 64 bytes, the Ed25519 seed followed by its public key
#                    (the form Pelorus reads), mode 0600
#   public_key.pem   the public key as a SubjectPublicKeyInfo PEM file, mode 0644
# and prints the public key as the 64 hex digits of the build setting
# ORVANE_MANIFEST_PUBLIC_KEY, which the launcher verifies manifests with.
#
# usage: keygen.sh [-output DIR]      (DIR defaults to the working directory)
set -eu

out=.
while [ $# -gt 0 ]; do
  case "$1" in
    -output | --output)
      [ $# -ge 2 ] || { echo "keygen: -output needs a directory" >&2; exit 2; }
      out=$2
      shift 2
      ;;
    -output=* | --output=*) out=${1#*=}; shift ;;
    *) echo "usage: keygen.sh [-output DIR]" >&2; exit 2 ;;
  esac
done

if [ -e "$out/private_key.pem" ]; then
  echo "keygen: $out/private_key.pem exists; delete it first to make a new pair" >&2
  exit 1
fi
mkdir -p "$out"
umask 077
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

openssl genpkey -algorithm ed25519 -outform DER -out "$tmp/key.der"
openssl pkey -inform DER -in "$tmp/key.der" -pubout -outform DER -out "$tmp/pub.der"
# The DER forms end in the raw values: PKCS#8 in the 32-byte seed (RFC 8410 section 7),
# SubjectPublicKeyInfo in the 32-byte public key (RFC 8410 section 4).
tail -c 32 "$tmp/key.der" >"$tmp/raw"
tail -c 32 "$tmp/pub.der" >>"$tmp/raw"
{
  echo "-----BEGIN ED25519 PRIVATE KEY-----"
  openssl base64 -in "$tmp/raw"
  echo "-----END ED25519 PRIVATE KEY-----"
} >"$tmp/private_key.pem"
openssl pkey -pubin -inform DER -in "$tmp/pub.der" -outform PEM -out "$tmp/public_key.pem"
chmod 0600 "$tmp/private_key.pem"
chmod 0644 "$tmp/public_key.pem"
mv "$tmp/public_key.pem" "$out/public_key.pem"
mv "$tmp/private_key.pem" "$out/private_key.pem"

echo "Private key: $out/private_key.pem"
echo "Public key:  $out/public_key.pem"
echo "ORVANE_MANIFEST_PUBLIC_KEY=$(tail -c 32 "$tmp/pub.der" | od -An -v -tx1 | tr -d ' \n')"
