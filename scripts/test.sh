#!/usr/bin/env bash
# Runs every test: C++ unit and integration tests under ASan+UBSan, the
# concurrency suites under TSan, the page's unit tests, browser tests and the
# window smoke test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Sanitizer builds: light optimisation and line tables only, which keeps compiling quick and
# reports readable.
SAN=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")

echo "== C++ tests (ASan + UBSan)"
scripts/build.sh build/asan "${SAN[@]}" -DNX7_SANITIZE=ON
(cd build/asan && ctest --output-on-failure -j 2)

echo "== concurrency suites (TSan)"
scripts/build.sh build/tsan "${SAN[@]}" -DNX7_TSAN=ON -DNX7_GUI=OFF -- test_session test_panel
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -L tsan -j 2)

echo "== page unit tests"
(cd frontend && npx tsc --noEmit && npx vitest run)

echo "== browser tests and window smoke test"
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DNX7_TESTS=OFF -- nx7-control-panel
NX7_BIN="$PWD/build/release/src/shell/nx7-control-panel" node --test e2e/
echo "all tests passed"
