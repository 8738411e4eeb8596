#!/usr/bin/env bash
# Remakes the README's spectrograms: builds, renders the demo phrase through every
# plug-in into DEMO_DIR (default: demo), and draws each render with sox into docs/images/.
#   tools/render/demo_images.sh [DEMO_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
demo=${1:-demo}
out=docs/images
./build.sh demo "$demo"
mkdir -p "$out"
shopt -s nullglob
files=("$demo"/*.wav)
[ ${#files[@]} -gt 0 ] || { echo "no renders in $demo" >&2; exit 1; }
for f in "${files[@]}"; do
  name=$(basename "$f" .wav)
  # Both channels summed, 0-24 kHz, 90 dB of range, the first 10 s (the 6.5 s phrase and
  # what follows it) on the same time axis in every image.
  # The title keeps ".wav": a bare "echo" would be read by sox as its echo effect. -V1
  # quiets sox's note that libsndfile's float WAV header has no extension.
  pad=$(soxi -V1 -D "$f" | awk '{ p = 10 - $1; print (p > 0 ? p : 0) }')
  sox -V1 "$f" -n remix 1,2 pad 0 "$pad" trim 0 10 \
      spectrogram -x 640 -y 257 -z 90 -t "$name.wav" -c "tollgrave-render --demo" -o "$out/$name.png"
  echo "$out/$name.png"
done
