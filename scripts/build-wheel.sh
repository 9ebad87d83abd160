#!/usr/bin/env bash
# Makes the release wheel, dist/marlune-<version>-cp311-abi3-manylinux_2_N_x86_64.whl: OpenCV's
# core and imgproc, zlib, libdeflate and the C++ runtime are linked into its modules, so pip
# installs it on any x86-64 Linux with glibc 2.N or later and CPython 3.11 or later, with nothing
# else to install. The everyday build (scripts/build.sh, pip install .) links Debian's shared
# libraries instead and is unchanged.
#
#  1. Installs the Debian packages the build needs (scripts/install-deps.sh, dpkg-dev).
#  2. Fetches Debian's source of the OpenCV that the everyday build links (`apt-get source` of
#     libopencv-core-dev's source version, from deb-src entries of its own made from this
#     machine's apt sources; nothing in /etc/apt changes).
#  3. Builds OpenCV's core and imgproc from it as static PIC archives with Debian's compile flags,
#     CPU baseline and dispatch (as cv2.getBuildInformation() reports them; -g left out), without
#     IPP, TBB, OpenMP, OpenCL, LAPACK, Eigen or plugins, the source folder mapped to "." as Debian
#     maps it. The result is cached, keyed by the source version, the compilers and the flags,
#     and reused when present (the first build takes about 12 CPU-minutes).
#  4. Builds the wheel against them (setup.py with MARLUNE_STATIC_OPENCV).
#  5. Checks every extension module in it (scripts/wheel_modules.py) and tags the wheel
#     manylinux_2_N_x86_64, N being the highest glibc symbol version the modules need; refuses
#     when a module needs a library beyond glibc's and libgcc_s, exports more than its init
#     function or holds a path of this machine.
#
#   bash scripts/build-wheel.sh [--dist DIR]     (default dist/)
#
# Cache: $MARLUNE_WHEEL_CACHE, default ${XDG_CACHE_HOME:-~/.cache}/marlune-wheel (sources,
# OpenCV builds, logs). Delete a folder there to rebuild it.
set -euo pipefail
cd "$(dirname "$0")/.."

dist=dist
while [ $# -gt 0 ]; do
  case $1 in
    --dist) [ $# -ge 2 ] || { echo "usage: bash scripts/build-wheel.sh [--dist DIR]" >&2; exit 2; }
            dist=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: bash scripts/build-wheel.sh [--dist DIR]" >&2; exit 2 ;;
  esac
done

cache=${MARLUNE_WHEEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marlune-wheel}
started=$SECONDS
say() { printf 'build-wheel: %s\n' "$*"; }
die() { say "error: $*" >&2; exit 1; }
# Runs a command with its output added to a log; on failure shows the log's end.
logged() {
  local log=$1; shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "failed: $* (whole log: $log)"
  fi
}
mkdir -p "$cache/logs"

# 1. Packages.
say "checking the Debian packages the build needs"
bash scripts/install-deps.sh
bash scripts/install-packages.sh dpkg-dev xz-utils binutils time

# 2. OpenCV's source, the release the everyday build links.
opencv_version=$(dpkg-query -W -f='${source:Version}' libopencv-core-dev)
sources=$cache/sources
dsc=$sources/opencv_${opencv_version#*:}.dsc
if [ ! -s "$dsc" ]; then
  say "fetching Debian's source of OpenCV $opencv_version"
  : >"$cache/logs/apt-source.log"
  apt_dir=$cache/apt
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$sources"
  # deb-src twins of this machine's deb entries (both formats), in a folder of our own.
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  for file in "$list" "${parts%/}"/*.list; do
    [ -f "$file" ] && sed -n 's/^[ \t]*deb\([ \t]\)/deb-src\1/p' "$file"
  done >"$apt_dir/sources.list.d/deb-src.list"
  for file in "${parts%/}"/*.sources; do
    [ -f "$file" ] && sed 's/^Types:.*\bdeb\b.*/Types: deb-src/' "$file" && echo
  done >"$apt_dir/sources.list.d/deb-src.sources"
  apt_options=(-q -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" -o Dir::Etc::SourceList=/dev/null
               -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache::Archives="$apt_dir/archives"
               -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
  logged "$cache/logs/apt-source.log" apt-get "${apt_options[@]}" update
  (cd "$sources" && logged "$cache/logs/apt-source.log" \
     apt-get "${apt_options[@]}" source --download-only "opencv=$opencv_version")
  [ -s "$dsc" ] || die "apt-get source gave no $dsc"
fi

# 3. The static OpenCV. Debian's flags (dpkg-buildflags with hardening=+all on Debian 12, the
# preprocessor flags appended as debhelper appends them); the prefix map of the source folder is
# added below, as Debian's build adds its own.
c_flags="-O2 -fstack-protector-strong -Wformat -Werror=format-security"
cpp_flags="-Wdate-time -D_FORTIFY_SOURCE=2"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
opencv_options=(
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch"
  -DBUILD_LIST=core,imgproc -DBUILD_SHARED_LIBS=OFF -DENABLE_PIC=ON
  -DCPU_BASELINE=SSE2 -DCPU_BASELINE_DISABLE=SSE3
  -DWITH_IPP=OFF -DWITH_TBB=OFF -DWITH_OPENMP=OFF -DWITH_PTHREADS_PF=ON -DWITH_OPENCL=OFF
  -DWITH_LAPACK=OFF -DWITH_EIGEN=OFF -DWITH_ITT=OFF -DWITH_CAROTENE=OFF -DWITH_VA=OFF
  -DWITH_ADE=OFF -DWITH_PROTOBUF=OFF -DWITH_QUIRC=OFF -DWITH_OPENVX=OFF -DWITH_VULKAN=OFF
  -DWITH_1394=OFF -DWITH_V4L=OFF -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_GTK=OFF
  -DWITH_QT=OFF -DWITH_OPENGL=OFF -DWITH_JPEG=OFF -DWITH_PNG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF
  -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF -DWITH_OPENEXR=OFF -DWITH_GDAL=OFF -DWITH_GDCM=OFF
  -DBUILD_ZLIB=OFF -DPARALLEL_ENABLE_PLUGINS=OFF -DOPENCV_PYTHON_SKIP_DETECTION=ON
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF
  -DBUILD_opencv_apps=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF
  -DOPENCV_GENERATE_PKGCONFIG=OFF -DBUILD_INFO_SKIP_TIMESTAMP=ON -DENABLE_PRECOMPILED_HEADERS=OFF
  -DOPENCV_DOWNLOAD_TRIES_LIST=
)
compilers="$(cc --version | head -n 1); $(c++ --version | head -n 1)"
key=$(printf '%s\n' "$opencv_version" "$compilers" "$c_flags" "$cpp_flags" "${opencv_options[@]}" |
      sha256sum | cut -c1-12)
gcc_version=$(c++ -dumpfullversion)
opencv=$cache/opencv-${opencv_version#*:}-gcc$gcc_version-$key
if [ -f "$opencv/complete" ]; then
  say "static OpenCV $opencv_version from the cache: $opencv"
else
  say "building OpenCV $opencv_version's core and imgproc as static libraries (about 12 CPU-minutes; log: $cache/logs/opencv-$key.log)"
  t=$SECONDS
  work=$cache/work-$key
  rm -rf "$work" "$opencv.partial"
  mkdir -p "$work"
  log=$cache/logs/opencv-$key.log
  : >"$log"
  logged "$log" dpkg-source -x "$dsc" "$work/opencv"
  src=$work/opencv
  # As Debian's: the build folder inside the source folder, both mapped to "." in __FILE__, so
  # that OpenCV's error texts read "OpenCV(4.6.0) ./modules/imgproc/src/resize.cpp:...".
  flags="$c_flags -ffile-prefix-map=$src=."
  (cd "$src" && CFLAGS="$flags $cpp_flags" CXXFLAGS="$flags $cpp_flags" \
     logged "$log" cmake -S . -B obj-static "${opencv_options[@]}" \
       -DCMAKE_C_FLAGS_RELEASE="$flags" -DCMAKE_CXX_FLAGS_RELEASE="$flags")
  # The build information compiled into the library names no folder of this machine (as
  # debian/rules does it).
  sed -i -e "s,$src,<<PKGBUILDDIR>>,g" -e "s,$(uname -sr),,g" "$src/obj-static/modules/core/version_string.inc"
  # Its time is kept beside the archives: the next uncached build's cost stays on record.
  logged "$log" /usr/bin/time -o "$work/build-time" -f '%e s wall, %U s user, %S s system' \
    nice -n 10 cmake --build "$src/obj-static" -j "$(nproc)"
  build_time=$(cat "$work/build-time")
  DESTDIR=$opencv.partial logged "$log" cmake --install "$src/obj-static"
  mkdir -p "$opencv.partial/usr/share/licenses/opencv"
  cp "$src/LICENSE" "$src/debian/copyright" "$opencv.partial/usr/share/licenses/opencv/"
  printf '%s\n' "$opencv_version" "$compilers" "flags: $flags $cpp_flags" "${opencv_options[@]}" \
    "built in $build_time" >"$opencv.partial/build-settings.txt"
  touch "$opencv.partial/complete"
  mv "$opencv.partial" "$opencv"
  rm -rf "$work"
  say "static OpenCV built in $((SECONDS - t)) s (the compiling: $build_time): $opencv"
fi

# 4. The wheel, built against the static OpenCV. The notices of everything linked in: OpenCV's
# licence and Debian's account of its source's copyrights, and the copyright files of the Debian
# packages whose archives are linked (zlib, libdeflate, the GCC runtime with its exception).
say "building the wheel against it (log: $cache/logs/wheel.log)"
t=$SECONDS
build_base=build-wheel-static
mkdir -p "$build_base"
# The CMake build folder is kept from run to run; what setuptools gathers is made afresh.
find "$build_base" -mindepth 1 -maxdepth 1 ! -name 'temp.*' -exec rm -rf {} +
notices=$build_base/notices
mkdir -p "$notices"
cp "$opencv/usr/share/licenses/opencv/LICENSE" "$notices/OpenCV-LICENSE"
cp "$opencv/usr/share/licenses/opencv/copyright" "$notices/OpenCV-copyright"
notice_of() {   # the copyright file of the Debian package that installed archive $2, as $1
  local package
  package=$(dpkg -S "$(readlink -f "$2")" | cut -d: -f1)
  cp "/usr/share/doc/$package/copyright" "$notices/$1"
}
notice_of zlib-copyright "/usr/lib/$multiarch/libz.a"
notice_of libdeflate-copyright "/usr/lib/$multiarch/libdeflate.a"
notice_of GCC-runtime-copyright "$(c++ -print-file-name=libstdc++.a)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
: >"$cache/logs/wheel.log"
MARLUNE_STATIC_OPENCV=$opencv logged "$cache/logs/wheel.log" \
  /usr/bin/python3 -m pip wheel --no-index --no-build-isolation --no-deps -w "$scratch" .
say "wheel built in $((SECONDS - t)) s"

# 5. Every module checked, the wheel tagged.
forbidden=(--forbid "$PWD" --forbid "$cache" --forbid "$scratch")
[ "${HOME:-/}" = / ] || forbidden+=(--forbid "$HOME")
mkdir -p "$dist"
report=$(/usr/bin/python3 scripts/wheel_modules.py "$scratch"/marlune-*.whl "${forbidden[@]}" \
           --notices "$notices" --out "$dist") ||
  die "the wheel was refused (above)"
printf '%s\n' "$report" | sed '$d; s/^/build-wheel: /'
wheel=$(printf '%s\n' "$report" | tail -n 1)
# For scripts/test-wheel.sh, whose differential tests run against the OpenCV of the wheel.
printf '%s\n' "$opencv" >"$cache/wheel-opencv"
say "$wheel: $(stat -c %s "$wheel") bytes, in $((SECONDS - started)) s"
