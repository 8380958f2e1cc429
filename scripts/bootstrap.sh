#!/usr/bin/env bash
# Brings a fresh Debian 12/13 machine (as root) to the point where the project builds and
# tests: Debian packages for the tool chain and native libraries, and a .venv with Python 3.13
# and the PyPI packages the tests and benchmarks use. Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(build-essential cmake ninja-build pkg-config libgtest-dev
      libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
      libsoxr-dev libsndfile1-dev libmpg123-dev libflac-dev ffmpeg)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${pkgs[@]}"; do installed "$p" || missing+=("$p"); done
need_taglib=0
installed libtag1-dev || installed libtag-dev || need_taglib=1
if [ ${#missing[@]} -gt 0 ] || [ "$need_taglib" -eq 1 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  # TagLib's -dev package is libtag1-dev up to Debian 12 and libtag-dev from Debian 13 on;
  # the package lists are only reliable after the update.
  if [ "$need_taglib" -eq 1 ]; then
    if apt-cache show libtag1-dev >/dev/null 2>&1; then missing+=(libtag1-dev); else missing+=(libtag-dev); fi
  fi
  echo "bootstrap: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

find_python() {
  for c in python3.13 /root/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; assert sys.version_info[:2]==(3,13)' 2>/dev/null; then
      command -v "$c"; return 0
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2]==(3,13)' 2>/dev/null; then
  py=$(find_python || true)
  if [ -z "$py" ]; then
    echo "bootstrap: python3.13 not found; installing Debian's"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.13 python3.13-venv python3.13-dev >/dev/null
    py=$(find_python)
  fi
  rm -rf .venv
  "$py" -m venv .venv
fi

stamp=.venv/.tavrin-reqs
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi

# The fuzz targets (make fuzz, make fuzz-ci) need clang with libFuzzer and the sanitizer
# runtimes; asked for by those targets only, so ordinary builds do not wait for them.
if [ "${TAVRIN_FUZZ_DEPS:-0}" = 1 ]; then
  fuzz_missing=()
  for p in clang-14 libclang-rt-14-dev; do installed "$p" || fuzz_missing+=("$p"); done
  if [ ${#fuzz_missing[@]} -gt 0 ]; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq
    echo "bootstrap: installing ${fuzz_missing[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${fuzz_missing[@]}" >/dev/null
  fi
fi
