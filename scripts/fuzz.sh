#!/usr/bin/env bash
# Builds the libFuzzer targets under AddressSanitizer and UBSan and runs each
# briefly; any crash, leak or undefined behaviour fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-20}  # per target; the container parser, the main untrusted input, gets three times that

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DKIV_TESTS=OFF -DKIV_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=()
for source in fuzz/*.cpp; do
  [[ -e $source ]] && targets+=("$(basename "${source%.cpp}")")
done
((${#targets[@]})) || { echo "fuzz: no targets"; exit 1; }

# Each target gets a fresh corpus seeded by its own seeder. Targets run one per
# core; the first failure is reported with the tail of its log.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
fuzz_one() {
  local target=$1 corpus="$build/corpus/$1" per_target=$seconds
  rm -rf "$corpus" && mkdir -p "$corpus"
  if [[ -x $build/${target}_seeds ]]; then "$build/${target}_seeds" "$corpus"; fi
  [[ $target == structure_fuzz ]] && per_target=$(( seconds * 3 ))
  if "$build/$target" -max_total_time="$per_target" -print_final_stats=1 "$corpus" \
      2>"$build/$target.log"; then
    echo "fuzz: $target for ${per_target}s: $(grep -E '^stat::number_of_executed_units' "$build/$target.log" || true)"
  else
    tail -n 60 "$build/$target.log"
    echo "fuzz: $target failed"
    return 1
  fi
}
export -f fuzz_one
export build seconds
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$1"' _ {} \
  || { echo "fuzz: a target failed"; exit 1; }
