#!/usr/bin/env bash
# One entry point for a new machine: installs what is missing, builds, and runs.
#   ./build.sh demo [DIR]   build everything and render the demo phrase through every plug-in
#   ./build.sh test         build everything and run the tests
#   ./build.sh sanitize     the tests again, built with AddressSanitizer and UBSan
#   ./build.sh tsan         the threading test, built with ThreadSanitizer
#   ./build.sh bench        build and run the benchmarks
#   ./build.sh install-user copy the built plug-ins into ~/.clap and the LV2 bundles into ~/.lv2
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the build, the tests and the tools need.
PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libhwy-dev
          libsndfile1-dev libfftw3-dev python3-numpy python3-scipy sox clang libclang-rt-dev
          lv2-dev liblilv-dev lilv-utils sordi
          libcairo2-dev libx11-dev libxcb1-dev libxtst-dev xvfb)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

jobs() { nproc 2>/dev/null || echo 2; }

configure_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$(jobs)"
}

configure_build_targets() {  # dir, target, extra cmake args...
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$(jobs)" --target "$target"
}

run_tests() {  # dir
  ctest --test-dir "$1" -j "$(jobs)" --output-on-failure --timeout 600
}

cmd=${1:-test}
case "$cmd" in
  demo)
    install_missing
    configure_build build
    out=${2:-demo}
    ./build/tollgrave-render --demo "$out"
    ;;
  test)
    install_missing
    configure_build build
    run_tests build
    ;;
  sanitize)
    install_missing
    configure_build build-san -DTG_SANITIZE=ON -DTG_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-san
    ;;
  tsan)
    install_missing
    configure_build_targets build-tsan threads_test -DTG_TSAN=ON -DTG_BENCH=OFF -DTG_TOOLS=OFF
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan -R '^Plugins/Threads' --output-on-failure
    ;;
  bench)
    install_missing
    configure_build build
    for b in build/bench/*; do [ -x "$b" ] && "$b"; done
    ;;
  install-user)
    install_missing
    configure_build build
    cmake --build build --target install-user
    ;;
  *)
    sed -n '2,9p' "$0"; exit 2 ;;
esac
