#!/usr/bin/env bash
# Proves the one wheel in dist/: abi3audit --strict, then tools/wheel_smoke.py in a venv
# of every other CPython this machine has, then in a minimal Debian root made with
# debootstrap (python3 and python3-venv only: no compiler, no -dev package, no GDAL),
# where pip installs the wheel from dependencies downloaded here, with --no-index.
#
# usage: scripts/wheel/check.sh PYTHON   (the project's venv: writes the inputs with ecCodes)
set -euo pipefail
cd "$(dirname "$0")/../.."
python=$(realpath -s "${1:?usage: check.sh PYTHON}")  # -s: a venv's python stays in its venv
root=$PWD/build/wheel
check=$root/check
smoke=$PWD/tools/wheel_smoke.py

wheels=(dist/kiv_weather-*.whl)
if ((${#wheels[@]} != 1)) || [[ ! -f ${wheels[0]} ]]; then
  echo "wheel-check: expected exactly one wheel in dist/ (make wheel)" >&2
  exit 1
fi
wheel=$(realpath "${wheels[0]}")
echo "wheel-check: $(basename "$wheel"), $(du -k "$wheel" | cut -f1) kB"
"$root/tools/bin/abi3audit" --strict --report "$wheel"

inputs=$check/inputs
if [[ ! -f $inputs/.complete || $smoke -nt $inputs/.complete ]]; then
  rm -rf "$inputs" && mkdir -p "$inputs"
  "$python" "$smoke" inputs "$inputs"
  touch "$inputs/.complete"
fi

# installed_size VENV: the package and the libraries the wheel carries, in kB.
installed_size() {
  du -sck "$1"/lib/python3*/site-packages/{kiv,kiv_weather.libs} | tail -1 | cut -f1
}

pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
for interpreter in ${KIV_WHEEL_PYTHONS:-$pyenv_root/versions/3.1[2-9].*/bin/python3}; do
  [[ -x $interpreter ]] || continue
  version=$("$interpreter" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  echo "wheel-check: CPython $version ($interpreter)"
  venv=$check/venv-$version
  rm -rf "$venv" && "$interpreter" -m venv "$venv"
  "$venv/bin/pip" install -q "$wheel[xarray]"
  (cd / && "$venv/bin/python" "$smoke" check "$inputs")
  echo "installed: $(installed_size "$venv") kB"
done

# The Python suite against the installed wheel instead of the source build: the wheel's own
# GDAL must read every input the suite makes as the system's does.
suite=$check/venv-suite
rm -rf "$suite" && "$python" -m venv "$suite"
"$suite/bin/pip" install -q -r requirements-dev.txt "$wheel[xarray]"
echo "wheel-check: tests/python against $("$suite/bin/python" -c 'import kiv._native as m; print(m.__file__)')"
"$suite/bin/python" -m pytest -q -p no:cacheprovider tests/python

# The clean root: made once, reused; everything the check puts into it lives under /opt.
debian=$root/debian
if [[ ! -f $debian/.made ]]; then
  read -r suite mirror < <(bash scripts/wheel/debian_mirror.sh)
  echo "wheel-check: debootstrap $suite (python3, python3-venv)"
  rm -rf "$debian"
  nice -n 19 debootstrap --variant=minbase --include=python3,python3-venv "$suite" "$debian" \
    "$mirror" >"$root/debootstrap.log"
  touch "$debian/.made"
fi
for absent in cc gcc g++ c++ make; do
  if chroot "$debian" /bin/sh -c "command -v $absent" >/dev/null; then
    echo "wheel-check: the root has $absent" >&2
    exit 1
  fi
done
if chroot "$debian" /bin/sh -c 'ls /usr/lib/*/libgdal* /usr/include/*.h' >/dev/null 2>&1; then
  echo "wheel-check: the root has GDAL or C headers" >&2
  exit 1
fi

# Its dependencies, downloaded here for the root's CPython (Debian's 3.11, like this venv's).
# NumPy 1.26 there, 2.x in the venvs above: one build serves both.
wheelhouse=$check/wheelhouse
rm -rf "$wheelhouse"
"$python" -m pip download -q --only-binary=:all: -d "$wheelhouse" "$wheel[xarray]" 'numpy<2'
rm -rf "$debian/opt" && mkdir -p "$debian/opt"
cp -a "$wheelhouse" "$debian/opt/wheelhouse"
cp -a "$inputs" "$debian/opt/inputs"
cp "$smoke" "$debian/opt/"
in_root() {
  chroot "$debian" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
mountpoint -q "$debian/proc" || mount -t proc proc "$debian/proc"
trap 'umount "$debian/proc"' EXIT
echo "wheel-check: Debian root, $(in_root /usr/bin/python3 --version)"
in_root /usr/bin/python3 -m venv /opt/venv
in_root /opt/venv/bin/pip install -q --no-index --find-links /opt/wheelhouse "kiv-weather[xarray]"
in_root /opt/venv/bin/python -c 'import numpy; print("numpy", numpy.__version__)'
# Data locations a user might have set for another GDAL or PROJ do not lead the wheel's astray.
in_root GDAL_DATA=/nonexistent PROJ_DATA=/nonexistent PROJ_LIB=/nonexistent \
  /opt/venv/bin/python /opt/wheel_smoke.py check /opt/inputs
echo "installed: $(installed_size "$debian/opt/venv") kB"
echo "wheel-check: passed"
