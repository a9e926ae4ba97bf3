#!/usr/bin/env bash
# Puts the design system's font files into build-deps/fonts/ (git-ignored), where the build
# compiles them into the VeskDesign resources. Inter and JetBrains Mono come from Debian's font
# packages, Instrument Serif from its npm package. Every file is checked against a pinned
# SHA-256; each family's licence lies beside its files. Called by scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=build-deps/fonts
npm_package=@expo-google-fonts/instrument-serif
npm_version=0.4.1

# name in build-deps/fonts | where it comes from | SHA-256
debian_files=(
  "Inter.otf|/usr/share/fonts/opentype/inter/Inter-Regular.otf|a7e791e8f5a0fb02b65663f7fca73e1d1ca9543f772ad480cbd76f4e3fe3f8cc"
  "Inter-Light.otf|/usr/share/fonts/opentype/inter/Inter-Light.otf|e66f130fbadda71e297a9a78025e2f05e8d225ae9dfcea9f51f6570b68fdd905"
  "Inter-Medium.otf|/usr/share/fonts/opentype/inter/Inter-Medium.otf|99dab2bdcb613c4c8264000a94351d1227f74dc95a86d1249493aeee0c0179c4"
  "Inter-LICENSE.txt|/usr/share/doc/fonts-inter/copyright|953925ebc2803fe274edec636e2dbcd882bdac36b753f620e2944fab8eb2a80b"
  "JetBrainsMono.ttf|/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf|a3014fb90ae8ddfbdfc778de75f95b49a857947fde5335ab3f50b6d56eb517be"
  "JetBrainsMono-Medium.ttf|/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Medium.ttf|9c99efc72a85799cb92f234fdefaad72641f9741b8a00df6c5fbcac7831b6ec8"
  "JetBrainsMono-LICENSE.txt|/usr/share/doc/fonts-jetbrains-mono/copyright|242873d0c120ddca4922bb7a4a17da2b5dd5b99800480110c4db06fccd14c0e3"
)
# name in build-deps/fonts | path inside the npm package | SHA-256
npm_files=(
  "InstrumentSerif.ttf|package/400Regular/InstrumentSerif_400Regular.ttf|56ac3be03ac3ba283196b3e77850ab2ffcf56cfb6fd3212c5620109a972f8c99"
  "InstrumentSerif-Italic.ttf|package/400Regular_Italic/InstrumentSerif_400Regular_Italic.ttf|9c86e4d5a47b50224a2463a9eca8535835257c8e85c470c2c6b454b1af6f046e"
  "InstrumentSerif-LICENSE.txt|package/LICENSE_FONT|129ed7618959716959f2941fdd5b49e0ad6e6c1d78726761786a00253d865521"
)

verified() { [[ -f "$1" ]] && [[ $(sha256sum "$1" | cut -d' ' -f1) == "$2" ]]; }

install_checked() { # source, target name, pinned hash
  if ! verified "$1" "$3"; then
    echo "fetch-fonts: $1 does not match its pinned SHA-256 ($3)" >&2
    exit 1
  fi
  install -m 0644 "$1" "$dest/$2"
}

mkdir -p "$dest"

for entry in "${debian_files[@]}"; do
  IFS='|' read -r name source hash <<<"$entry"
  verified "$dest/$name" "$hash" || install_checked "$source" "$name" "$hash"
done

need_npm=0
for entry in "${npm_files[@]}"; do
  IFS='|' read -r name _ hash <<<"$entry"
  verified "$dest/$name" "$hash" || need_npm=1
done

if ((need_npm)); then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if command -v npm >/dev/null; then
    (cd "$work" && npm pack --silent "$npm_package@$npm_version" >/dev/null)
  else
    # Without npm, the same tarball straight from the registry; the pins below check it.
    curl -fsSL -o "$work/package.tgz" \
      "https://registry.npmjs.org/$npm_package/-/instrument-serif-$npm_version.tgz"
  fi
  tar -xzf "$work"/*.tgz -C "$work"
  for entry in "${npm_files[@]}"; do
    IFS='|' read -r name inside hash <<<"$entry"
    install_checked "$work/$inside" "$name" "$hash"
  done
fi

echo "fetch-fonts: fonts ready in $dest"
