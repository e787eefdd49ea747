#!/usr/bin/env bash
# Each layer includes only from the layers below it. A project include outside
# the layer's list fails the check, with the offending line.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [src/format]="format"
  [src/decode]="format decode"
  [src/zarr]="format decode zarr"
  [src/encode/catalog]="format encode/errors.hpp encode/catalog"
  [src/encode/model]="format decode zarr encode/errors.hpp encode/catalog encode/model"
  [src/encode/output]="format decode zarr encode/errors.hpp encode/catalog encode/model encode/output"
  [src/encode/input]="format encode/errors.hpp encode/catalog encode/model encode/input"
  [src/encode/driver]="format decode zarr encode"
  [src/binding]="format decode zarr encode binding"
)

status=0
for layer in "${!allowed[@]}"; do
  [[ -d $layer ]] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$line")
    ok=0
    for prefix in ${allowed[$layer]}; do
      [[ $target == "$prefix" || $target == "$prefix"/* ]] && ok=1 && break
    done
    if ((!ok)); then
      echo "layers: $file includes \"$target\", outside ${layer#src/}'s layers (${allowed[$layer]})"
      status=1
    fi
  done < <(grep -rHn '^#include "' "$layer" --include='*.hpp' --include='*.cpp' | grep -v "^$layer/[^:]*/" || true; \
           grep -rHn '^#include "' "$layer" --include='*.hpp' --include='*.cpp' | grep "^$layer/[^:]*/" | \
           while IFS= read -r l; do f=${l%%:*}; sub=${f#"$layer"/}; sub=${sub%%/*}; [[ -n ${allowed["$layer/$sub"]+x} ]] || echo "$l"; done)
done
exit $status
