#!/usr/bin/env bash
# Set-up, build, tests and demo of korva in one place.
#   ./run.sh demo   install what is missing, build, generate the sample sequences and evaluate
#                   korva and OpenCV's trackers on them (results in demo/results)
#   ./run.sh test   install what is missing, build, and run the whole test suite
#   ./run.sh setup  install what is missing and build, nothing else
#   ./run.sh sanitize  the whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#   ./run.sh fuzz   build the libFuzzer targets with clang and fuzz each for KORVA_FUZZ_SECONDS (60)
#   ./run.sh tsan   the tracker's tests and a short end-to-end run built with ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${KORVA_BUILD_DIR:-build}
PACKAGES=(build-essential cmake ninja-build pkg-config libopencv-dev libopencv-contrib-dev
          libgtest-dev libgmock-dev libbenchmark-dev gnuplot-nox)
DEMO_DIR=demo

installMissing() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
}

SANITIZE_DIR=${KORVA_SANITIZE_DIR:-build-sanitize}
FUZZ_DIR=${KORVA_FUZZ_DIR:-build-fuzz}
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
FUZZ_TARGETS=(message region handshake)

# Any sanitizer report ends the process at once (a child korva too, since the TraX client passes
# the environment on), so the test that ran it fails; AddressSanitizer checks for leaks at exit.
sanitizerOptions() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
}

# The generator a build folder was configured with (CMake refuses another one there), or Ninja
# for a new folder.
generatorOf() {
  local cache="$1/CMakeCache.txt"
  if [ -f "$cache" ] && grep -q '^CMAKE_GENERATOR:' "$cache"; then
    sed -n 's/^CMAKE_GENERATOR:[A-Z]*=//p' "$cache"
  else
    echo Ninja
  fi
}

build() {
  cmake -S . -B "$BUILD_DIR" -G "$(generatorOf "$BUILD_DIR")" -DKORVA_WERROR="${KORVA_WERROR:-OFF}"
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

# The whole test suite, built with the normal compiler under both sanitizers.
sanitize() {
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1"
  cmake -S . -B "$SANITIZE_DIR" -G "$(generatorOf "$SANITIZE_DIR")" -DKORVA_WERROR="${KORVA_WERROR:-OFF}" \
    -DKORVA_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
  cmake --build "$SANITIZE_DIR" -j "$(nproc)"
  sanitizerOptions
  ctest --test-dir "$SANITIZE_DIR" --output-on-failure -j "$(nproc)"
}

TSAN_DIR=${KORVA_TSAN_DIR:-build-tsan}
# The tests of the tracker's own code; they run its parallel loops on KORVA_THREADS threads (and
# the fast-path tests at several counts).
TSAN_UNIT_TESTS=(algebra ccmath cvutils intersection geometry corrs ransacTools ransac KORVA
                 fastpaths parallel)
# A short end-to-end run: korva on 20 generated frames under the TraX client, twice, on 8 threads.
# (The golden digests hold for the GCC build only: clang rounds some results differently.)
TSAN_E2E_TEST="e2e.Korva.AnswersBitIdenticallyOnEveryRun"

# The tracker's tests and a short end-to-end run built with clang's ThreadSanitizer; any report
# fails the test that produced it (tests/tsan.supp names what lies outside our code).
tsan() {
  local flags="-fsanitize=thread -fno-omit-frame-pointer -g1"
  cmake -S . -B "$TSAN_DIR" -G "$(generatorOf "$TSAN_DIR")" -DCMAKE_C_COMPILER=clang-14 \
    -DCMAKE_CXX_COMPILER=clang++-14 -DKORVA_WERROR="${KORVA_WERROR:-OFF}" \
    -DKORVA_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  cmake --build "$TSAN_DIR" -j "$(nproc)" --target "${TSAN_UNIT_TESTS[@]/%/_test}" korva \
    korva_e2e_test korva-seqgen
  export KORVA_THREADS=8
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
  local pattern
  pattern="^($(IFS='|'; echo "${TSAN_UNIT_TESTS[*]}"))\$|^${TSAN_E2E_TEST}\$"
  ctest --test-dir "$TSAN_DIR" --output-on-failure -j "$(nproc)" -R "$pattern"
}

# Each libFuzzer target for KORVA_FUZZ_SECONDS, every library instrumented for coverage and both
# sanitizers, starting from the seed corpus; new inputs go to $FUZZ_DIR/corpus, findings to
# $FUZZ_DIR/findings, and a finding is replayed with its report before the run fails.
fuzz() {
  local seconds=${KORVA_FUZZ_SECONDS:-60}
  local flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all"
  flags+=" -fno-omit-frame-pointer"
  cmake -S . -B "$FUZZ_DIR" -G "$(generatorOf "$FUZZ_DIR")" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVA_BUILD_BENCH=OFF -DKORVA_BUILD_FUZZERS=ON \
    -DCMAKE_CXX_FLAGS="$flags"
  local target passed=0 failed=0
  cmake --build "$FUZZ_DIR" -j "$(nproc)" --target "${FUZZ_TARGETS[@]/#/fuzz_}"
  sanitizerOptions
  for target in "${FUZZ_TARGETS[@]}"; do
    local corpus="$FUZZ_DIR/corpus/$target" findings="$FUZZ_DIR/findings/$target"
    mkdir -p "$corpus" "$findings"
    echo "fuzz: $target for $seconds s" >&2
    if "$FUZZ_DIR/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -dict=fuzz/trax.dict -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$target"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      "$FUZZ_DIR/fuzz/fuzz_$target" "$findings"/* || true
    fi
  done
  echo "fuzz: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

case "${1:-}" in
  setup)
    installMissing "${PACKAGES[@]}"
    build
    ;;
  test)
    installMissing "${PACKAGES[@]}"
    build
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
    ;;
  demo)
    installMissing "${PACKAGES[@]}"
    build
    for preset in translation rotation-scale occlusion noisy; do
      "$BUILD_DIR/tools/korva-seqgen" --out "$DEMO_DIR/sequences/$preset" --preset "$preset"
    done
    "$BUILD_DIR/eval/korva-eval" --peers all -j "$(nproc)" --out "$DEMO_DIR/results" \
      "$DEMO_DIR/sequences"
    ;;
  sanitize)
    installMissing "${PACKAGES[@]}"
    sanitize
    ;;
  fuzz)
    installMissing "${PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    fuzz
    ;;
  tsan)
    installMissing "${PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    tsan
    ;;
  *)
    echo "usage: $0 demo|test|setup|sanitize|fuzz|tsan" >&2
    exit 2
    ;;
esac
