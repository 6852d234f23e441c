#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those
# already present.  Runs apt-get only when something is missing.
set -euo pipefail
pkgs=(cmake g++ make python3 libgdal-dev gdal-bin nlohmann-json3-dev libgtest-dev libbenchmark-dev libcerf-dev libhdf5-dev libnetcdf-dev netcdf-bin snakemake zlib1g-dev pkg-config libcairo2-dev fonts-dejavu-core clang-format clang-tidy)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
