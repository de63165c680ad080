#!/bin/sh
# Makes the keys of an installation in DIR (default: the current directory), refusing to overwrite any:
#   gateway.key  the RSA private key that PRIVATE_KEY holds (PKCS#1 PEM, "BEGIN RSA PRIVATE KEY"); root only.
#                rollbook.service hands it to the service from /etc/rollbook/gateway.key.
#   gateway.pub  its public half (PEM, "BEGIN PUBLIC KEY") for the sign-in gateway, which wraps each AES key
#                with it (RSA-OAEP with SHA-256).
#   token.key    the value of JWT_KEY: 48 random bytes in Base64, the same for every instance;
#                rollbook.service hands it to the service from /etc/rollbook/token.key.
#
# usage: deploy/keys.sh [DIR]
set -eu
dir=${1:-.}
umask 077
mkdir -p "$dir"
cd "$dir"
for file in gateway.key gateway.pub token.key; do
  if [ -e "$file" ]; then
    echo "keys.sh: $dir/$file exists; not overwriting it" >&2
    exit 1
  fi
done
# -traditional: OpenSSL 3 writes PKCS#8 ("BEGIN PRIVATE KEY") otherwise, which the service refuses.
openssl genrsa -traditional -out gateway.key 3072 2>/dev/null
openssl rsa -in gateway.key -pubout -out gateway.pub 2>/dev/null
chmod 644 gateway.pub
openssl rand -base64 48 >token.key
echo "keys.sh: wrote $dir/gateway.key, $dir/gateway.pub and $dir/token.key"
