#!/usr/bin/env bash
# Makes a throw-away certificate authority and the server certificates the TLS tests and a
# TLS dev server need, in DIR (created if missing). Nothing made here is meant to be kept.
#   usage: scripts/make-test-ca.sh DIR
# DIR then holds:
#   ca.pem                  the test CA (trust it through DIR/trust only, never system-wide)
#   trust/                  a hashed certificate directory holding the test CA alone, to be
#                           mounted over /etc/ssl/certs for one process (tests/tls/trusted_view.sh)
#   server.key              the key of every server certificate below
#   server.pem              for 127.0.0.1, localhost and service.velmorand.test (a name only a
#                           test proxy resolves), valid for 30 days
#   wronghost.pem           for wrong-host.invalid only
#   expired.pem             for 127.0.0.1 and localhost, expired in 2020
#   untrusted.pem           for 127.0.0.1 and localhost, from a CA that nobody trusts
set -euo pipefail
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir/trust"
cd "$dir"
umask 077
# openssl's chatter is shown only when it fails.
ossl() {
    local out
    out=$(openssl "$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }
}
newkey() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
selfsigned_ca() { # KEY CERT NAME
    ossl req -x509 -new -key "$1" -out "$2" -days 30 -subj "/CN=$3" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

newkey ca.key
selfsigned_ca ca.key ca.pem "Velmorand test CA"
newkey other-ca.key
selfsigned_ca other-ca.key other-ca.pem "Untrusted test CA"
newkey server.key
ossl req -new -key server.key -subj "/CN=127.0.0.1" -out server.csr
# The common name counts as a host name too: the wrong-host certificate names no good host.
ossl req -new -key server.key -subj "/CN=wrong-host.invalid" -out wronghost.csr

# Leaf certificates are issued with `openssl ca`, the one tool here that can also back-date.
mkdir -p issued
: >index.txt
echo 1000 >serial
cat >ca.cnf <<'CNF'
[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
issue() { # CA-CERT CA-KEY CSR OUT SAN [START END]
    printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$5" >ext.cnf
    local dates=(-days 30)
    [ $# -lt 7 ] || dates=(-startdate "$6" -enddate "$7")
    ossl ca -batch -notext -config ca.cnf -cert "$1" -keyfile "$2" -in "$3" -out "$4" \
        -extfile ext.cnf "${dates[@]}"
}
good_names="IP:127.0.0.1,DNS:localhost,DNS:service.velmorand.test"
issue ca.pem ca.key server.csr server.pem "$good_names"
issue ca.pem ca.key wronghost.csr wronghost.pem "DNS:wrong-host.invalid"
issue ca.pem ca.key server.csr expired.pem "$good_names" 20200101000000Z 20200201000000Z
issue other-ca.pem other-ca.key server.csr untrusted.pem "$good_names"

cp ca.pem trust/
openssl rehash trust
chmod 0755 . trust
chmod 0644 ca.pem trust/* server.pem wronghost.pem expired.pem untrusted.pem server.key
rm -rf issued index.txt* serial* ca.cnf ext.cnf ./*.csr ca.key other-ca.key other-ca.pem
