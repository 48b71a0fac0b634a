#!/bin/bash
# Installs what building and testing vrix needs, on a Debian machine.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libtirpc-dev
      libgtest-dev libgmock-dev libbenchmark-dev iproute2 rpcbind procps psmisc
      util-linux fuse3 libfuse3-dev libbpf-dev bpftool libelf-dev zlib1g-dev groff-base groff
      lintian dpkg-dev gzip passwd nlohmann-json3-dev jq python3)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
