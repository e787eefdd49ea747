#!/usr/bin/env bash
# Builds the native libraries the wheel carries that Debian's packages would
# bring too much with: HDF5, netCDF and PROJ without curl and TLS, and a GDAL
# with the drivers the engine reads (GRIB, netCDF) and nothing that reaches a
# network. Sources are Debian's own (deb-src of the same suite, Debian's
# patches applied), fetched through a source list of our own so the system's
# apt configuration stays untouched. Every library installs into one prefix;
# a stamp per library makes a re-run cost nothing.
#
# usage: scripts/wheel/deps.sh BUILD_DIR   (prints nothing but progress)
set -euo pipefail
root=$(realpath "${1:?usage: deps.sh BUILD_DIR}")
jobs=${JOBS:-$(nproc)}
apt_dir=$root/apt src_dir=$root/src obj_dir=$root/obj prefix=$root/prefix
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src_dir" "$obj_dir" "$prefix"

# Debian's own optimisation level for these libraries.
optimize="-O2 -DNDEBUG"
# Debian 12's CMake: some of these releases predate the policies CMake 4 dropped.
cmake=/usr/bin/cmake
read -r suite mirror < <(bash "$(dirname "$0")/debian_mirror.sh")
cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")

# fetch PACKAGE VERSION: unpacks Debian's source, patches applied, into src/PACKAGE.
fetch() {
  local package=$1 version=$2 dir=$src_dir/$1
  [[ -f $dir/.fetched ]] && return
  [[ -f $apt_dir/.updated ]] || { apt-get -qq "${apt_opts[@]}" update && touch "$apt_dir/.updated"; }
  echo "wheel deps: fetching $package $version"
  rm -rf "$dir" "$src_dir/$package.tmp" && mkdir -p "$src_dir/$package.tmp"
  (cd "$src_dir/$package.tmp" && apt-get -qq "${apt_opts[@]}" source "$package=$version" >/dev/null 2>&1)
  mv "$(find "$src_dir/$package.tmp" -mindepth 1 -maxdepth 1 -type d)" "$dir"
  rm -rf "$src_dir/$package.tmp"
  touch "$dir/.fetched"
}

# build PACKAGE CMAKE_OPTIONS...: configures, builds and installs into the prefix once.
build() {
  local package=$1 && shift
  local stamp=$prefix/.built-$package
  [[ -f $stamp ]] && return
  echo "wheel deps: building $package"
  nice -n 19 "$cmake" -S "$src_dir/$package" -B "$obj_dir/$package" -G Ninja -Wno-dev \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$optimize" \
    -DCMAKE_CXX_FLAGS_RELEASE="$optimize" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_RPATH='$ORIGIN' -DBUILD_SHARED_LIBS=ON \
    -DBUILD_TESTING=OFF "$@" >"$obj_dir/$package.configure.log"
  nice -n 19 "$cmake" --build "$obj_dir/$package" -j "$jobs" >"$obj_dir/$package.build.log"
  "$cmake" --install "$obj_dir/$package" >"$obj_dir/$package.install.log"
  touch "$stamp"
}

# configure PACKAGE OPTIONS...: the same for a package built with its configure script.
configure() {
  local package=$1 && shift
  local stamp=$prefix/.built-$package
  [[ -f $stamp ]] && return
  echo "wheel deps: building $package"
  rm -rf "$obj_dir/$package" && mkdir -p "$obj_dir/$package"
  (cd "$obj_dir/$package" &&
    CFLAGS=$optimize nice -n 19 "$src_dir/$package/configure" --prefix="$prefix" --libdir="$prefix/lib" \
      --enable-shared --disable-static "$@" >"$obj_dir/$package.configure.log" &&
    nice -n 19 make -j "$jobs" >"$obj_dir/$package.build.log" &&
    make install >"$obj_dir/$package.install.log")
  touch "$stamp"
}

# pkg-config's view of HDF5, which its configure script does not install: the engine links
# HDF5 itself to keep its diagnostics quiet, and must link this one.
hdf5_pc() {
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/hdf5.pc" <<PC
prefix=$prefix
Name: hdf5
Description: HDF5 built for the wheel
Version: 1.10.8
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lhdf5
PC
}

main() {
# Debian builds HDF5 with its configure script too: its CMake checks predate CMake 3.24's
# try_run and fail with it.
fetch hdf5 1.10.8+repack1-1
configure hdf5 --disable-fortran --disable-cxx --disable-java --disable-parallel --enable-hl \
  --with-zlib --without-szlib --disable-ros3-vfd --disable-tests --disable-tools
hdf5_pc

fetch netcdf 1:4.9.0-3
build netcdf -DENABLE_DAP=OFF -DENABLE_BYTERANGE=OFF -DENABLE_NCZARR=OFF -DENABLE_TESTS=OFF \
  -DENABLE_EXAMPLES=OFF -DBUILD_UTILITIES=OFF -DENABLE_PLUGINS=OFF -DENABLE_FILTER_TESTING=OFF \
  -DENABLE_NETCDF_4=ON -DENABLE_HDF4=OFF -DENABLE_PARALLEL4=OFF -DENABLE_LIBXML2=OFF \
  -DHDF5_C_LIBRARY="$prefix/lib/libhdf5.so" -DHDF5_HL_LIBRARY="$prefix/lib/libhdf5_hl.so" \
  -DHDF5_INCLUDE_DIR="$prefix/include"

fetch proj 9.1.1-1
build proj -DENABLE_CURL=OFF -DENABLE_TIFF=OFF -DBUILD_APPS=OFF -DBUILD_PROJSYNC=OFF

fetch gdal 3.6.2+dfsg-1
# GTiff, MEM and VRT are part of every GDAL; their codecs come from GDAL's own copies. The GRIB
# driver decodes JPEG 2000 packing through GDAL's OpenJPEG driver, as Debian's GDAL does.
build gdal -DGDAL_USE_EXTERNAL_LIBS=OFF -DGDAL_BUILD_OPTIONAL_DRIVERS=OFF \
  -DOGR_BUILD_OPTIONAL_DRIVERS=OFF -DGDAL_ENABLE_DRIVER_GRIB=ON -DGDAL_ENABLE_DRIVER_NETCDF=ON \
  -DGDAL_ENABLE_DRIVER_JP2OPENJPEG=ON -DGDAL_USE_NETCDF=ON -DGDAL_USE_OPENJPEG=ON \
  -DGDAL_USE_ZLIB=ON -DGDAL_USE_PNG_INTERNAL=ON -DGDAL_USE_TIFF_INTERNAL=ON \
  -DGDAL_USE_GEOTIFF_INTERNAL=ON -DGDAL_USE_JSONC_INTERNAL=ON -DGDAL_USE_ZLIB_INTERNAL=OFF \
  -DBUILD_APPS=OFF -DBUILD_PYTHON_BINDINGS=OFF -DBUILD_JAVA_BINDINGS=OFF \
  -DBUILD_CSHARP_BINDINGS=OFF -DGDAL_ENABLE_PLUGINS=OFF -DENABLE_IPO=OFF \
  -DnetCDF_DIR="$prefix/lib/cmake/netCDF"
}

# Whole, so that editing this file never changes a run under way.
main
