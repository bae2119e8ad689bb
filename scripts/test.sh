#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#
#   scripts/test.sh                  build into build/ (or $QEL_BUILD_DIR), warnings as errors,
#                                    and run the suite, then scripts/driver-selftest.sh
#   scripts/test.sh --sanitize       build into build-sanitize/ with AddressSanitizer (leak
#                                    checking included) and UndefinedBehaviorSanitizer, then run
#                                    the suite; any sanitizer report fails the run
#   scripts/test.sh --fuzz [seconds] build the fuzz targets with clang into build-fuzz/ and run
#                                    each from its seeds; the seconds (default 60) are a total
#                                    budget split evenly over the targets, at least 5 s each
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=default
FUZZ_SECONDS=60
case "${1:-}" in
  "") ;;
  --sanitize) MODE=sanitize ;;
  --fuzz)
    MODE=fuzz
    if [ -n "${2:-}" ]; then FUZZ_SECONDS=$2; fi
    [[ "$FUZZ_SECONDS" =~ ^[0-9]+$ ]] || { echo "--fuzz takes a number of seconds" >&2; exit 2; }
    ;;
  *) echo "usage: $0 [--sanitize | --fuzz [seconds]]" >&2; exit 2 ;;
esac
if [ "$MODE" = fuzz ]; then scripts/deps.sh --fuzz; else scripts/deps.sh; fi
# Everything the tests start listens, broadcasts and dials on loopback only.
export QEL_NET_SCOPE=loopback

if [ "$MODE" = default ]; then
  # The tested build is free of warnings: any warning fails it.
  scripts/build.sh -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  BUILD_DIR=${QEL_BUILD_DIR:-build}
  ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 300
  # The display driver tried by hand: driver host, device node, panelctl's self-test.
  QEL_BUILD_DIR=$BUILD_DIR scripts/driver-selftest.sh
  exit 0
fi

if [ "$MODE" = sanitize ]; then
  BUILD_DIR=build-sanitize
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp
  SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    # Tests are listed when ctest runs: a sanitized program starts slowly on a busy machine.
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_EXE_LINKER_FLAGS="$SAN" -DCMAKE_SHARED_LINKER_FLAGS="$SAN" \
      -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
  fi
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
  ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 600
  QEL_BUILD_DIR=$BUILD_DIR scripts/driver-selftest.sh
  exit 0
fi

# Fuzzing: clang with libFuzzer, ASan and UBSan; only the libraries the targets need are built.
BUILD_DIR=build-fuzz
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_FUZZ=ON
fi
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target qel_fuzz_all
mapfile -t TARGETS < "$BUILD_DIR/fuzz/targets.txt"
PER=$(( FUZZ_SECONDS / ${#TARGETS[@]} ))
[ "$PER" -lt 5 ] && PER=5
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ARTIFACTS="$PWD/$BUILD_DIR/artifacts"
mkdir -p "$ARTIFACTS"
failed=()
for t in "${TARGETS[@]}"; do
  echo "== $t: ${PER}s"
  mkdir -p "$WORK/$t"
  # New inputs go to a scratch corpus; the checked-in seeds are only read. An input
  # that fails is kept in $BUILD_DIR/artifacts/.
  if ! "$BUILD_DIR/bin/fuzz/fuzz_$t" -max_total_time="$PER" -timeout=10 -rss_limit_mb=4096 \
       -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$t-" "$WORK/$t" "fuzz/seeds/$t" \
       > "$WORK/$t.log" 2>&1; then
    tail -n 60 "$WORK/$t.log"
    failed+=("$t")
  else
    grep -E "^stat::number_of_executed_units" "$WORK/$t.log" || true
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
echo "all ${#TARGETS[@]} fuzz targets ran ${PER}s each without a fault"
