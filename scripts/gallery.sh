#!/usr/bin/env bash
# Renders every design-system component in the dark and the light appearance to PNG files in
# build/gallery/ (not committed), for a person to look at. Fails when a text is not set in one
# of the shipped font families.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/gallery}
cmake --preset ci >/dev/null
cmake --build --preset ci --target vesk-gallery
build/ci/Sources/VeskDesign/vesk-gallery "$out"
