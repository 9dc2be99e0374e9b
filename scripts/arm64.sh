#!/usr/bin/env bash
# Builds QUOR (the libraries, the window, quor-batch) and its tests for
# 64-bit ARM and runs them on this machine under qemu-user:
#
#   scripts/arm64.sh [ctest arguments...]      (./test.sh --arm64 calls it)
#   scripts/arm64.sh --sysroot                 steps 1 and 2 alone (CI makes the
#                                              sysroot while the x86 builds run)
#
# 1. installs what is missing: Debian's cross compiler, qemu-user-static,
#    mmdebstrap;
# 2. makes an arm64 sysroot of Debian's own packages once, in
#    build-arm64-sysroot/ (made again only when the list below changes);
# 3. builds everything but the benchmarks in build-arm64/ with
#    cmake/aarch64-linux-gnu.cmake (the sysroot has what quor-bench needs:
#    -DQUOR_BENCH=ON there builds it);
# 4. runs the tests under qemu with ctest (the largest denoiser pictures stay
#    on x86), with the comparison of the arm64 quor-batch's files against
#    those of build/'s (tests/cross/same_bytes.sh); extra arguments go to
#    ctest.
#
# Left out under the emulator, each where its tests are declared: the
# denoiser's preview-sized and larger pictures (too slow there), the fault
# tests and the window's refusal under a memory limit (their faults and
# limits would land on the emulator), and the install test (it runs the
# installed programs itself).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# (ImageMagick makes the larger picture of the comparison with build/.)
scripts/install-deps.sh g++-aarch64-linux-gnu qemu-user-static mmdebstrap imagemagick

sysroot=$root/build-arm64-sysroot
build=$root/build-arm64

# What the arm64 build links, with the C and C++ development files the cross
# compiler expects to find in its sysroot.
packages=(
  libc6-dev libstdc++-12-dev
  libopencv-dev libhwy-dev libcfitsio-dev libtiff-dev libpng-dev zlib1g-dev wcslib-dev
  qt6-base-dev libqt6svg6
  libgtest-dev libbenchmark-dev
)

make_sysroot() {
  local suite sources=() tmp=$sysroot.new
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  # This machine's own Debian mirror, where it names one.
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [ -s "$f" ]; then sources=("$f"); break; fi
  done
  rm -rf "$tmp"
  echo "arm64.sh: making the arm64 sysroot in $sysroot (once)" >&2
  # Unpacked only, never configured: no arm64 program runs while it is made.
  mmdebstrap --quiet --arch=arm64 --variant=extract --include="$(IFS=,; echo "${packages[*]}")" \
    "$suite" "$tmp" "${sources[@]}"

  # Links that point at absolute paths point at this machine's files once
  # seen from outside the sysroot (libz.so, libm.so, ...): made relative.
  local link target
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    [ -e "$tmp$target" ] || continue
    ln -sfn "$(realpath -s --relative-to="$(dirname "$link")" "$tmp$target")" "$link"
  done < <(find "$tmp" -lname '/*' -not -path "$tmp/dev/*" -print0)

  # The alternatives that the packages' scripts would have set up: the
  # reference BLAS and LAPACK, which OpenCV links.
  local lib=$tmp/usr/lib/aarch64-linux-gnu
  ln -sfn blas/libblas.so.3 "$lib/libblas.so.3"
  ln -sfn lapack/liblapack.so.3 "$lib/liblapack.so.3"

  # Anything else the unconfigured packages leave out shows here: every
  # library that a shared library of the sysroot needs must be present.
  local missing
  # (readelf fails on the linker scripts among them, such as libc.so.)
  missing=$( { find "$tmp/lib/aarch64-linux-gnu" "$lib" -maxdepth 1 -name '*.so*' -type f -print0 |
    xargs -0 readelf -d 2>/dev/null || true; } | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u |
    while read -r so; do
      for d in lib/aarch64-linux-gnu usr/lib/aarch64-linux-gnu lib usr/lib; do
        [ -e "$tmp/$d/$so" ] && continue 2
      done
      echo "$so"
    done)
  if [ -n "$missing" ]; then
    echo "arm64.sh: the sysroot lacks libraries its own libraries need:" $missing >&2
    exit 1
  fi

  printf '%s\n' "${packages[@]}" > "$tmp/.quor-packages"
  rm -rf "$sysroot"
  mv "$tmp" "$sysroot"
}

if ! printf '%s\n' "${packages[@]}" | cmp -s - "$sysroot/.quor-packages" 2>/dev/null; then
  started=$SECONDS
  make_sysroot
  echo "arm64.sh: sysroot made in $((SECONDS - started)) s" >&2
fi
[ "${1:-}" = "--sysroot" ] && exit 0

# The reference that the arm64 quor-batch's files must equal: quor-batch
# built for this machine in build/, where ./test.sh builds it too.
# shellcheck disable=SC2086  # QUOR_CMAKE_OPTIONS (scripts/build.sh) is a list of words
[ -f build/CMakeCache.txt ] || cmake -S "$root" -B build -G Ninja ${QUOR_CMAKE_OPTIONS:-} >/dev/null
cmake --build build -j2 --target quor-batch

# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja ${QUOR_CMAKE_OPTIONS:-} \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DQUOR_ARM64_SYSROOT="$sysroot" \
  -DQUOR_REFERENCE_BATCH="$root/build/bin/quor-batch" \
  -DQUOR_BENCH=OFF
started=$SECONDS
cmake --build "$build" -j2
echo "arm64.sh: built in $((SECONDS - started)) s" >&2

exec ctest --test-dir "$build" --output-on-failure -j2 -LE denoiser_large "$@"
