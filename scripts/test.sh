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
#   scripts/test.sh --soak [minutes] [--desktop x11]
#                                    build as the default does and run scripts/soak.sh: QEL with its
#                                    driver host and three emulated tablets for that long (2), on
#                                    the simulated desktop or, with --desktop x11, on a private
#                                    Xorg with the dummy driver; with --sanitize before it, the
#                                    sanitized build
#   scripts/test.sh --tsan           build the radio plugins' test programs into build-tsan/ with
#                                    ThreadSanitizer and run them; any report fails the run
#   scripts/test.sh --stress         build as the default does, then run the suite on a quiet
#                                    machine (two tests at a time) and five times over under load
#                                    (twice as many tests as cores); the first failure stops it
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=default
FUZZ_SECONDS=60
SOAK_MINUTES=
SOAK_DESKTOP=standin
usage() { echo "usage: $0 [--sanitize | --tsan | --stress | --fuzz [seconds] | [--sanitize] --soak [minutes] [--desktop standin|x11]]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) [ "$MODE" = default ] || usage; MODE=sanitize ;;
    --stress) [ "$MODE" = default ] || usage; MODE=stress ;;
    --tsan) [ "$MODE" = default ] || usage; MODE=tsan ;;
    --fuzz)
      [ "$MODE" = default ] || usage
      MODE=fuzz
      if [ -n "${2:-}" ] && [[ "$2" != --* ]]; then FUZZ_SECONDS=$2; shift; fi
      [[ "$FUZZ_SECONDS" =~ ^[0-9]+$ ]] || { echo "--fuzz takes a number of seconds" >&2; exit 2; }
      ;;
    --soak)
      SOAK_MINUTES=2
      if [ -n "${2:-}" ] && [[ "$2" != --* ]]; then SOAK_MINUTES=$2; shift; fi
      [[ "$SOAK_MINUTES" =~ ^[0-9]+$ ]] && [ "$SOAK_MINUTES" -ge 1 ] || { echo "--soak takes a number of minutes" >&2; exit 2; }
      ;;
    --desktop)
      [ -n "$SOAK_MINUTES" ] || usage
      SOAK_DESKTOP=${2:-}
      [ "$SOAK_DESKTOP" = standin ] || [ "$SOAK_DESKTOP" = x11 ] || usage
      shift
      ;;
    *) usage ;;
  esac
  shift
done
if [ -n "$SOAK_MINUTES" ]; then
  case "$MODE" in default) MODE=soak ;; sanitize) MODE=sanitize-soak ;; *) usage ;; esac
fi
if [ "$MODE" = fuzz ]; then scripts/deps.sh --fuzz; else scripts/deps.sh; fi
# Everything the tests start listens, broadcasts and dials on loopback only.
export QEL_NET_SCOPE=loopback

if [ "$MODE" = default ]; then
  # The tested build is free of warnings: any warning fails it.
  scripts/build.sh -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  BUILD_DIR=$(realpath -m "${QEL_BUILD_DIR:-build}")
  ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 300
  # The display driver tried by hand: driver host, device node, panelctl's self-test.
  QEL_BUILD_DIR=$BUILD_DIR scripts/driver-selftest.sh
  exit 0
fi

if [ "$MODE" = soak ]; then
  scripts/build.sh -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  exec scripts/soak.sh "$SOAK_MINUTES" --desktop "$SOAK_DESKTOP"
fi

if [ "$MODE" = stress ]; then
  scripts/build.sh -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  BUILD_DIR=$(realpath -m "${QEL_BUILD_DIR:-build}")
  # Quiet: timing that only holds on a busy machine shows here.
  ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel 2 --timeout 300
  # Loaded: every test five times, twice as many at once as there are cores.
  ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel $(( 2 * $(nproc) )) --timeout 600 \
    --repeat until-fail:5
  exit 0
fi

if [ "$MODE" = tsan ]; then
  # The plugins whose workers and radio events run on threads of their own.
  BUILD_DIR=build-tsan
  TSAN_PROGRAMS=(test_radio test_ble test_wfd_plugin test_wfd_owner)
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TSAN=ON \
      -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
  fi
  cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target "${TSAN_PROGRAMS[@]}" qel-air-helper
  export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp
  # What ctest gives every test program.
  export QT_QPA_PLATFORM=offscreen QEL_USB_BUS=none QEL_BLE_BACKEND=sim QEL_BIN_DIR=$(realpath -m "$BUILD_DIR")/bin
  rc=0
  for p in "${TSAN_PROGRAMS[@]}"; do
    "$BUILD_DIR/bin/$p" || rc=$?
  done
  exit "$rc"
fi

if [ "$MODE" = sanitize ] || [ "$MODE" = sanitize-soak ]; then
  BUILD_DIR=build-sanitize
  # Every process, the test programs and whatever they start, writes its reports into one folder;
  # a report there fails the run even when the process that wrote it was not waited for.
  REPORTS=$(realpath -m "$BUILD_DIR")/sanitizer-reports
  rm -rf "$REPORTS"
  mkdir -p "$REPORTS"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$REPORTS/asan
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan
  export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0:log_path=$REPORTS/lsan
  SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    # Tests are listed when ctest runs: a sanitized program starts slowly on a busy machine.
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_EXE_LINKER_FLAGS="$SAN" -DCMAKE_SHARED_LINKER_FLAGS="$SAN" \
      -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
  fi
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
  rc=0
  if [ "$MODE" = sanitize-soak ]; then
    QEL_BUILD_DIR=$BUILD_DIR SOAK_REPORTS=$REPORTS scripts/soak.sh "$SOAK_MINUTES" --desktop "$SOAK_DESKTOP"
    exit $?
  fi
  ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 600 || rc=$?
  QEL_BUILD_DIR=$BUILD_DIR scripts/driver-selftest.sh || rc=$?
  # A report is any non-empty file (the suppressed library leaks are not printed).
  if [ -n "$(find "$REPORTS" -type f -size +0 -print -quit)" ]; then
    echo "sanitizer reports (from $REPORTS):" >&2
    for f in $(find "$REPORTS" -type f -size +0); do
      echo "== $f" >&2
      cat "$f" >&2
    done
    rc=1
  fi
  exit "$rc"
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
ARTIFACTS="$(realpath -m "$BUILD_DIR")/artifacts"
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
