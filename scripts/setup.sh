#!/usr/bin/env bash
# Installs what building and testing lowvox needs on Debian (run as root). Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libcli11-dev libsoxr-dev libogg-dev
  asterisk-core-sounds-en-wav asterisk-core-sounds-es-wav asterisk-core-sounds-it-wav
  asterisk-prompt-it-menardi-wav
  libbcg729-dev libopus-dev libspeex-dev libgsm1-dev libcodec2-dev libopencore-amrnb-dev
  time sox
)
# lowvox.dll for 32-bit Windows: the MinGW-w64 cross compiler, and Wine with its 32-bit part to
# run the Windows test host.
packages+=(g++-mingw-w64-i686 wine wine32:i386)
# The WebAssembly build (emscripten; its optimizer runs on node-acorn), Node.js, Chromium for the
# browser test of the listening page, and TypeScript to check the API's type declarations.
packages+=(emscripten node-acorn nodejs chromium node-typescript)
# scripts/callgrind.sh counts instructions per audio second under valgrind's callgrind.
packages+=(valgrind)
# The GStreamer plugin: GStreamer's core and base-plugin headers, gst-launch-1.0 and the base and
# good plugin sets its tests build pipelines from (wavparse, wavenc, udpsrc/udpsink, rtpjitterbuffer,
# opus for the typefinder's neighbours). Nothing from -libav, -ugly or -bad.
packages+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good)
# The man page test renders lowvox.1 with man -l.
packages+=(man-db)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser-test driver below is installed with npm: Debian's, unless the machine has one.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # No recommended packages: wine's recommended audio plugins would bring a general multimedia
  # decoder library (libavcodec) onto the machine, and nothing here needs them.
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The browser-test driver: puppeteer-core, which drives the chromium above and downloads no browser.
(cd "$(dirname "$0")/../web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
