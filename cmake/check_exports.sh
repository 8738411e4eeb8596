#!/bin/sh
# Compares the dynamic symbols a plug-in defines with the list it may export.
# usage: check_exports.sh <library> <file with one expected symbol per line>
set -eu
got=$(nm -D --defined-only "$1" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
want=$(sort -u "$2")
if [ "$got" != "$want" ]; then
  echo "exported symbols of $1 differ from the list:"
  printf '%s\n' "$got" > /tmp/tg_exports_got.$$
  printf '%s\n' "$want" | diff - /tmp/tg_exports_got.$$ || true
  rm -f /tmp/tg_exports_got.$$
  exit 1
fi
echo "$(echo "$got" | wc -l) symbols, as listed"
