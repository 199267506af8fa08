#!/bin/sh
# Regenerates the PDF corpus of the PAdES tests from the hand-written sources in src/ (damaged
# with damage.py where a file stands for a broken one), with the real tools that make such files in the wild: qpdf (object streams, linearization,
# encryption), poppler's pdftocairo (a cairo-produced document) and `openssl cms -sign` (a
# document already signed by another producer). Tests read the committed files; run this
# only to change the corpus, then commit what it writes. Every file is checked with
# `qpdf --check` (the encrypted one with its empty user password).
#
# Needs: python3, qpdf 11, poppler-utils, openssl.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Classic files written by hand: one table per revision, offsets computed by assemble.py.
for name in sample incremental acroform pagetree info_id annots_ref rich chain_notype \
  freed_acroform freed_annot revised stream_update fpdf_annots; do
  python3 assemble.py "src/$name.src" "$name.pdf"
done

# Damaged files, as producers and editors leave them: a startxref a few bytes off, a table
# with three wrong offsets (the catalog, the form, a widget), every offset a few bytes off (a
# line put after the header), once in a classic file and once in one whose last update is a
# cross-reference stream.
python3 damage.py startxref incremental.pdf startxref_off.pdf 3
python3 damage.py entries acroform.pdf xref_offsets.pdf 2 1,6,7
python3 damage.py shift revised.pdf shifted.pdf '%\xe2\xe3\n'
python3 damage.py shift stream_update.pdf stream_update_shifted.pdf '%\xe2\xe3\n'
# Trailers that cross-reference repair must correct, behind a startxref past the end: a /Size
# no document can have, and a table cut to its free entry 0 (every object found only by the
# scan).
python3 damage.py size sample.pdf "$tmp/size.pdf" 9223372036854775807
python3 damage.py startxref "$tmp/size.pdf" size_impossible.pdf 100000
python3 damage.py short sample.pdf "$tmp/short.pdf"
python3 damage.py startxref "$tmp/short.pdf" short_table.pdf 100000
# A document security store of 40 Flate streams of 63 MiB of zeros each (2.5 MB of file), every
# offset a few bytes off.
python3 dss_bombs.py "$tmp/bombs.pdf" 40 63
python3 damage.py shift "$tmp/bombs.pdf" dss_bombs.pdf '%\xe2\xe3\n'

# Cross-reference and object streams: the catalog and the pages inside compressed object
# streams behind a cross-reference stream.
qpdf --deterministic-id --object-streams=generate --min-version=1.7 rich.pdf objstreams.pdf
# Linearized ("fast web view"): a first-page cross-reference section and hint stream in front,
# the main table at the end; once classic and once with object streams.
qpdf --deterministic-id --linearize pagetree.pdf linearized.pdf
qpdf --deterministic-id --linearize --object-streams=generate pagetree.pdf linearized_objstreams.pdf
# AES-256 with an empty user password: readable by anyone, and refused by the signer.
qpdf --encrypt "" owner 256 -- sample.pdf encrypted.pdf
# A cairo-produced PDF 1.5 (indirect stream lengths, an embedded font subset, a flat page tree).
pdftocairo -pdf rich.pdf cairo.pdf

# Already signed by another producer: an incremental update with an ETSI.CAdES.detached
# signature from `openssl cms -sign -cades`. The signer's root CA is kept for verifying it;
# its keys are thrown away.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -out signed_ca.pem \
  -subj "/CN=Corpus Test Root CA" -days 36500 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tmp/signer.key" -out "$tmp/signer.csr" \
  -subj "/C=TR/CN=Corpus Signer" 2>/dev/null
printf 'keyUsage=critical,digitalSignature,nonRepudiation\n' >"$tmp/ext"
openssl x509 -req -in "$tmp/signer.csr" -CA signed_ca.pem -CAkey "$tmp/ca.key" \
  -set_serial 1 -days 36500 -extfile "$tmp/ext" -out "$tmp/signer.pem" 2>/dev/null
python3 sign_update.py sample.pdf signed.pdf "$tmp/signer.key" "$tmp/signer.pem"

# Certified by another producer (ISO 32000-1 12.8.2.2): a certification signature whose DocMDP
# transform allows no changes (/P 1, refused by the signer) or form filling and signing (/P 2).
# Its own root, kept as certified_ca.pem; its keys are thrown away.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/cert_ca.key" -out certified_ca.pem \
  -subj "/CN=Corpus Certification Root CA" -days 36500 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tmp/certifier.key" -out "$tmp/certifier.csr" \
  -subj "/C=TR/CN=Corpus Certifier" 2>/dev/null
openssl x509 -req -in "$tmp/certifier.csr" -CA certified_ca.pem -CAkey "$tmp/cert_ca.key" \
  -set_serial 1 -days 36500 -extfile "$tmp/ext" -out "$tmp/certifier.pem" 2>/dev/null
for p in 1 2; do
  python3 sign_update.py sample.pdf "certified_p$p.pdf" "$tmp/certifier.key" "$tmp/certifier.pem" \
    --docmdp=$p
done

for f in *.pdf; do
  case "$f" in
    # Damaged on purpose: qpdf reads them with warnings (chain_notype.pdf's page lacks /Type).
    startxref_off.pdf|xref_offsets.pdf|shifted.pdf|stream_update_shifted.pdf|\
    chain_notype.pdf|size_impossible.pdf|short_table.pdf|dss_bombs.pdf) continue ;;
    # Streams inside its annotations' /AP dictionaries, which qpdf reads as stray tokens.
    fpdf_annots.pdf) continue ;;
  esac
  if [ "$f" = encrypted.pdf ]; then password=--password=; else password=; fi
  out=$(qpdf $password --check "$f" 2>&1) || { echo "$f: qpdf --check failed:"; echo "$out"; exit 1; }
  case "$out" in
    *WARNING*|*ERROR*) echo "$f: qpdf --check:"; echo "$out"; exit 1 ;;
  esac
done
ls -l *.pdf
