#!/usr/bin/env bash
# Runs every benchmark: each bench/*.py with the given Python (the extension must
# be installed in it) and each bench executable built in the given build dir.
# Benchmarks print ratios against a baseline measured in the same process.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/cpp}
python=${2:-.venv/bin/python}

status=0
for script in bench/*.py; do
  [[ -e $script ]] || continue
  [[ $(basename "$script") == _* ]] && continue  # shared modules, not benchmarks
  echo "bench: $script"
  "$python" "$script" || status=1
done
for source in bench/*.cpp; do
  [[ -e $source ]] || continue
  executable="$build/$(basename "${source%.cpp}")"
  if [[ ! -x $executable ]]; then
    echo "bench: $executable is not built (configure with -DKIV_BENCH=ON)"
    status=1
    continue
  fi
  echo "bench: $executable"
  "$executable" || status=1
done
exit $status
