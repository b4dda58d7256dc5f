#!/usr/bin/env bash
# Resident memory of korva over a long generated sequence: writes the sequence with korva-seqgen,
# drives korva over standard input and output as a TraX client, and prints the resident memory
# (VmRSS) every 100 frames, the growth from frame 100 to the last frame in per cent, the peak
# (VmHWM), and korva's exit status (a build with AddressSanitizer reports leaks at exit and then
# exits with a non-zero status).
#   tools/memory_profile.sh [--build DIR] [--frames N] [--size WxH] [--preset NAME] [--keep]
# Defaults: build, 1000 frames, 640x480, rotation-scale. Measures, asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
frames=1000
size=640x480
preset=rotation-scale
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--frames N] [--size WxH] [--preset NAME] [--keep]" >&2
       exit 2 ;;
  esac
done

folder=$(mktemp -d "${TMPDIR:-/tmp}/korva-memory-XXXXXX")
[ "$keep" -eq 1 ] || trap 'rm -rf "$folder"' EXIT
"$build/tools/korva-seqgen" --out "$folder/sequence" --preset "$preset" --frames "$frames" \
  --size "$size" >&2

kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$2/status"; }

coproc KORVA { exec "$build/korva" 2>"$folder/stderr.txt"; }
pid=$KORVA_PID
exec {toKorva}>&"${KORVA[1]}" {fromKorva}<&"${KORVA[0]}"

# The next protocol message from korva, skipping its other lines.
nextMessage() {
  local line
  while IFS= read -r line <&"$fromKorva"; do
    case "$line" in @@TRAX:*) echo "$line"; return 0 ;; esac
  done
  echo "korva closed its output" >&2
  return 1
}

frame() { printf '%s/sequence/%08d.jpg' "$folder" "$1"; }

nextMessage >/dev/null  # hello
truth=$(head -n 1 "$folder/sequence/groundtruth.txt")
printf '@@TRAX:initialize "file://%s" "%s"\n' "$(frame 1)" "$truth" >&"$toKorva"
nextMessage >/dev/null
echo "frame rss_kib"
for ((k = 2; k <= frames; ++k)); do
  printf '@@TRAX:frame "file://%s"\n' "$(frame "$k")" >&"$toKorva"
  nextMessage >/dev/null
  if ((k % 100 == 0 || k == frames)); then
    rss=$(kib VmRSS "$pid")
    echo "$k $rss"
    [ "$k" -eq 100 ] && rss100=$rss
  fi
done
peak=$(kib VmHWM "$pid")
echo '@@TRAX:quit' >&"$toKorva"
exec {toKorva}>&-
status=0
wait "$pid" || status=$?
if [ -n "${rss100:-}" ]; then
  awk -v a="$rss100" -v b="$rss" -v n="$frames" \
    'BEGIN { printf "growth from frame 100 to frame %d: %+.2f %%\n", n, 100 * (b - a) / a }'
fi
echo "peak resident memory: $peak KiB ($size)"
echo "korva exit status: $status"
if grep -q "LeakSanitizer" "$folder/stderr.txt"; then
  grep -A3 "LeakSanitizer" "$folder/stderr.txt" >&2
fi
