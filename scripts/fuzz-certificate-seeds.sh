#!/usr/bin/env bash
# Makes the self-signed seeds of the certificate fuzz target again, with fresh keys:
# fuzz/corpus/certificate/{ec-explicit,ec-p256,rsa-1024}.der, valid from 2020-01-01 to 2059-12-31,
# so that the fuzz stage's fixed clock (fuzz/CMakeLists.txt) lies inside every seed's validity
# whatever the day it runs. Each keeps its key type, subject, serial number and extensions.
#   bash scripts/fuzz-certificate-seeds.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=$root/fuzz/corpus/certificate
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/seeds.cnf" <<EOF
[ ca ]
default_ca = seeds
[ seeds ]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = any_name
unique_subject = no
preserve = yes
x509_extensions = seed_extensions
[ any_name ]
countryName = optional
serialNumber = optional
organizationName = optional
commonName = supplied
[ seed_extensions ]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
basicConstraints = critical, CA:TRUE
[ req ]
distinguished_name = no_prompt
[ no_prompt ]
EOF

# make NAME SUBJECT SERIAL GENPKEY-OPTIONS...
make() {
  local name=$1 subject=$2 serial=$3; shift 3
  : >"$work/index.txt"
  echo "$serial" >"$work/serial"
  openssl genpkey "$@" -out "$work/$name.key" 2>/dev/null
  openssl req -new -config "$work/seeds.cnf" -key "$work/$name.key" -subj "$subject" -out "$work/$name.csr"
  openssl ca -batch -config "$work/seeds.cnf" -selfsign -keyfile "$work/$name.key" -in "$work/$name.csr" \
    -startdate 20200101000000Z -enddate 20591231235959Z -notext -out "$work/$name.pem" 2>/dev/null
  openssl x509 -in "$work/$name.pem" -outform DER -out "$seeds/$name.der"
}

make ec-p256 "/C=TR/serialNumber=12345678901/CN=Seed One" 20CF0489D5445CC34419D32DDC31130F9DD8563D \
  -algorithm EC -pkeyopt ec_paramgen_curve:P-256
make rsa-1024 "/CN=Seed Three" 4F32AEB112928DF800B0754002189EDED708DF94 \
  -algorithm RSA -pkeyopt rsa_keygen_bits:1024
# The curve's parameters written out in the key, not named.
make ec-explicit "/CN=Seed Four" 782D80D18456A2A6AEBEA01E7F31499D75C86098 \
  -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:explicit
