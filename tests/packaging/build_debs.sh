#!/usr/bin/env bash
# build_debs.sh CPACK BUILD_DIR OUT: builds the Debian packages of BUILD_DIR afresh into OUT, for
# the tests that read them (the package test, the lab test that installs them).
set -euo pipefail

cpack=$1
build=$2
out=$3
rm -rf "$out"
if ! "$cpack" -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$out.log" 2>&1; then
  cat "$out.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
rm -rf "$out/_CPack_Packages" "$out.log"
ls "$out"
