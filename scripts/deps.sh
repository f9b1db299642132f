#!/usr/bin/env bash
# Installs what building and testing Veldrun needs and is missing: Debian packages, then npm modules.
# Quick and offline when everything is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev nlohmann-json3-dev libssl-dev libcrypt-dev libre2-dev libarchive-dev
  libcurl4-openssl-dev libyaml-cpp-dev libtomlplusplus-dev libfmt-dev media-types
  googletest libgtest-dev libgmock-dev libbenchmark-dev liblmdb-dev unzip
  nodejs npm chromium
  # The fuzz targets: libFuzzer with clang. 19 is the oldest of Debian 12's clangs that compiles
  # libstdc++ 12's std::expected (14 to 16 report too old a __cpp_concepts and leave it out).
  clang-19 libclang-rt-19-dev
  # The race run (make race): the ThreadSanitizer runtime of g++ 12.
  libtsan2
  # The load run in make test.
  wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian's packages; a working command is enough.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null || filtered+=("$p") ;;
    npm) command -v npm >/dev/null || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done

if ((${#filtered[@]})); then
  echo "deps: installing ${filtered[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

# npm modules: reinstall only when the lock file is newer than what is installed.
for dir in frontend tests/api tests/e2e; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    echo "deps: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
