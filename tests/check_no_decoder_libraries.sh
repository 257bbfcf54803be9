#!/usr/bin/env bash
# The machine holds no general multimedia decoder library and none of the packages that carry
# other codecs' decoders: the set-up installs without recommended packages so that none comes in
# (wine's recommended audio plugins would bring libavcodec). Exit 77 (skipped) without dpkg.
set -euo pipefail
command -v dpkg-query >/dev/null || { echo "no dpkg-query: not a Debian system"; exit 77; }
patterns=('libavcodec*' 'libavformat*' 'ffmpeg' 'gstreamer1.0-libav' 'gstreamer1.0-plugins-ugly'
  'gstreamer1.0-plugins-bad')
# The second letter of the status is the package's state: n (not installed) and c (only its
# configuration files left) mean it is not there; anything else (installed, unpacked, half
# installed, ...) means it is.
found=$(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' "${patterns[@]}" 2>/dev/null |
  awk 'substr($1, 2, 1) != "n" && substr($1, 2, 1) != "c" { print $2 }' || true)
if [ -n "$found" ]; then
  echo "installed, and not to be on this machine:" $found
  echo "(find what pulled it in with: apt-cache rdepends --installed <package>)"
  exit 1
fi
echo "no multimedia decoder library installed (checked: ${patterns[*]})"
