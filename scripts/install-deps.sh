#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. Idempotent and quick when
# everything is already there: apt is asked only for what dpkg does not report as installed.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake make pkg-config ccache clang-format
  # libraries
  libssl-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libboost-dev libp11-kit-dev
  # zip archives of releases (libzip's CMake files ask for its three tools)
  libzip-dev zipcmp zipmerge ziptool
  # PDF streams (FlateDecode)
  zlib1g-dev
  # the desktop's icons (PNG)
  libpng-dev
  # the desktop: Dear ImGui with its GLFW and OpenGL2 backends, GLFW, libGL, Xlib, fonts
  libimgui-dev libglfw3-dev libgl-dev libx11-dev fonts-dejavu-core
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev openssl softhsm2 opensc python3-asn1crypto wrk
  # the launcher killed at chosen system calls (fault injection)
  strace
  # independent PDF checkers: pdfsig and pdftocairo (poppler), qpdf
  poppler-utils qpdf
  # independent XML signature checkers: xmlsec1, and libxml2's Canonical XML through lxml
  xmlsec1 python3-lxml
  curl
  # a real browser page calling the local signing service (headless), and pdf.js in it
  # reading the signed PDF documents
  chromium libjs-pdf
  # the local signing service's address-filter test: a network namespace with a dummy interface
  iproute2
  # display tests: a virtual X server, a window manager, a tray host, input and screenshots
  xvfb xauth openbox trayer xdotool x11-apps x11-utils imagemagick
)

# Optional groups, never installed by default (CI does not need them):
#   --fuzz   the fuzz build (make fuzz) needs a clang whose C++ library support matches g++ 12's.
#   --bench  bench/pelorus_load.sh measures the update server beside nginx serving the same
#            manifest as a static file.
case "${1:-}" in
  --fuzz) packages+=(clang-19 libclang-rt-19-dev llvm-19) ;;
  --bench) packages+=(nginx) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
