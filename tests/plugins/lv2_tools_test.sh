#!/bin/sh
# Debian's LV2 tools over one bundle: lv2_validate checks its data against the LV2
# schemas, lv2apply renders a file through it, lv2bench runs it.
# usage: lv2_tools_test.sh <lv2 folder> <name> <scratch folder>
set -eu
dir=$1 name=$2 work=$3
uri="https://tollgrave.audio/plugins/$name"
bundle="$dir/tollgrave_$name.lv2"
export LV2_PATH="$dir"
mkdir -p "$work"

# A bundle's factory presets, where it has a bank, are checked with the rest of its data.
presets=""
[ -f "$bundle/presets.ttl" ] && presets="$bundle/presets.ttl"
lv2_validate "$bundle"/manifest.ttl "$bundle/$name.ttl" $presets

# Debian's tools are not built with the sanitizers, so they cannot load a sanitized
# library; the data check above still holds there.
if [ "${TG_SANITIZED:-0}" = 1 ]; then
  echo "lv2apply and lv2bench skipped: the bundle is built with the sanitizers"
  exit 77
fi

sox -n -r 48000 -c 2 -b 16 "$work/in.wav" synth 1.5 pinknoise vol 0.3 fade 0 1.5 0.5
rm -f "$work/out.wav"
lv2apply -i "$work/in.wav" -o "$work/out.wav" "$uri"
frames_in=$(soxi -s "$work/in.wav")
frames_out=$(soxi -s "$work/out.wav")
[ "$frames_in" = "$frames_out" ] || { echo "lv2apply wrote $frames_out frames of $frames_in"; exit 1; }
[ "$(soxi -c "$work/out.wav")" = 2 ] || { echo "lv2apply did not write two channels"; exit 1; }
# Something came out: the peak of the rendered file is not zero.
peak=$(sox "$work/out.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
awk -v p="$peak" 'BEGIN { exit !(p > 0) }' || { echo "lv2apply rendered silence"; exit 1; }

for block in 512 100 1; do
  out=$(lv2bench -b $block -n 24000 "$uri")
  echo "$out"
  echo "$out" | grep -q "$uri" || { echo "lv2bench did not run $uri with blocks of $block"; exit 1; }
done
echo "lv2apply rendered $frames_out frames (peak $peak); lv2bench ran"
