#!/usr/bin/env bash
# Prints the suite this machine runs and the mirror its apt configuration fetches
# that suite's packages from: "SUITE MIRROR".
set -euo pipefail
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' "Release: $suite" \
  'Component: main' | head -1)
[[ -n $mirror ]] || { echo "no apt source of $suite main is configured" >&2; exit 1; }
echo "$suite $mirror"
