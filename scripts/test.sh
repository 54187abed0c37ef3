#!/usr/bin/env bash
# Runs every test: C++ unit and integration tests under ASan+UBSan, the
# concurrency suites under TSan, short runs of the fuzz targets, the page's unit
# tests, browser tests, the window smoke test and a check of the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Sanitizer builds: light optimisation and line tables only, which keeps compiling quick and
# reports readable.
SAN=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")
# The suites are independent processes; run as many at once as the machine has cores (at most 6).
JOBS=$(nproc)
((JOBS > 6)) && JOBS=6
((JOBS < 2)) && JOBS=2

echo "== C++ tests (ASan + UBSan)"
scripts/build.sh build/asan "${SAN[@]}" -DNX7_SANITIZE=ON
(cd build/asan && ctest --output-on-failure -j "$JOBS")

echo "== concurrency suites (TSan)"
scripts/build.sh build/tsan "${SAN[@]}" -DNX7_TSAN=ON -DNX7_GUI=OFF -- test_session test_panel test_wifi test_alpaca
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -L tsan -j "$JOBS")

echo "== fuzz targets (short runs)"
# Each fuzzer runs a fixed number of inputs from a fixed seed over its seed corpus, so
# that the targets keep building and the run is repeatable; README: Fuzzing has the long run.
FUZZ_RUNS=50000
fuzz_cxx=$(command -v clang++-16 || true)
mkdir -p build/fuzz
if [ -n "$fuzz_cxx" ] &&
  echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
  "$fuzz_cxx" -fsanitize=fuzzer -x c++ - -o build/fuzz/probe 2>/dev/null; then
  scripts/build.sh build/fuzz "${SAN[@]}" -DCMAKE_CXX_COMPILER="$fuzz_cxx" -DNX7_FUZZ=ON -DNX7_GUI=OFF -DNX7_TESTS=OFF -- fuzz nx7-pack
  # Packages are seeds the builder makes, not files kept in the repository.
  rm -rf build/fuzz/seeds && mkdir -p build/fuzz/seeds/bundle
  seed() {
    build/fuzz/tools/nx7-pack system --key tests/keys/vlm-nx7-test-1.pem --kid vlm-nx7-test-1 \
      --out "build/fuzz/seeds/bundle/$1.vlm" "${@:2}" >/dev/null
  }
  seed system
  seed wifi --product vlm-nx7-wifi
  seed small-panel --rp-size 264
  for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    base=${name#fuzz_}
    work=build/fuzz/short/$base
    [ -x "build/fuzz/fuzz/$name" ] || { echo "fuzz/$name.cpp is not built: add it to fuzz/CMakeLists.txt"; exit 1; }
    [ -d "fuzz/corpus/$base" ] || { echo "$name has no seed inputs in fuzz/corpus/$base"; exit 1; }
    rm -rf "$work" && mkdir -p "$work/found"
    dict=()
    [ -f "fuzz/$base.dict" ] && dict=(-dict="fuzz/$base.dict")
    seeds=()
    [ -d "build/fuzz/seeds/$base" ] && seeds=("build/fuzz/seeds/$base")
    if ! "build/fuzz/fuzz/$name" -seed=1 -runs=$FUZZ_RUNS -timeout=10 "${dict[@]}" -artifact_prefix="$work/" \
      "$work/found" "fuzz/corpus/$base" "${seeds[@]}" >"$work/log" 2>&1; then
      tail -n 60 "$work/log"
      echo "$name failed; the input is in $work/"
      exit 1
    fi
    echo "$name: $(tail -n 1 "$work/log")"
  done
else
  echo "SKIPPED: clang 16 with libFuzzer is not installed (Debian 12: clang-16 and libclang-rt-16-dev;" \
    "scripts/setup.sh installs them where apt offers them)"
fi

echo "== page unit tests"
(cd frontend && npx tsc --noEmit && npx vitest run)

echo "== browser tests and window smoke test"
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DNX7_TESTS=OFF -- nx7-control-panel nx7-pack
NX7_BIN="$PWD/build/release/src/shell/nx7-control-panel" NX7_PACK="$PWD/build/release/tools/nx7-pack" node --test e2e/

echo "== Debian package"
tests/packaging/check-deb.sh build/release
echo "all tests passed"
