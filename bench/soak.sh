#!/usr/bin/env bash
# Builds bench/soak.cpp against the stand-in host and runs it on the built
# module (./bryl~.pd_linux, from `make` at the top).  Arguments go to soak;
# see bench/soak.cpp.  A full run (1e9 samples) takes a few minutes.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
out=$top/build/soak
mkdir -p "$out"
g++ -O2 -std=c++17 -fno-fast-math -ffp-contract=off -I"$top/src" -I"$top/tests/host" -I"$top/tests" -I"${PDINCLUDEDIR:-/usr/include/pd}" \
    -rdynamic -o "$out/soak" "$here/soak.cpp" "$top/tests/host/fake_pd.cpp" "$top/tests/host/loader.cpp" -ldl
exec "$out/soak" "$@" "$top/bryl~.pd_linux"
