#!/usr/bin/env bash
# Refreshes the third-party files under internal/web/public/css/ from their npm packages.
# The build never runs this: its output is committed, so building needs no network.
#
# What it does, so that the result can be reproduced and checked:
#  1. `npm pack remixicon@4.6.0 normalize.css@5.0.0` into a temporary directory, and refuses to go
#     on unless each tarball's sha512 equals `npm view <pkg>@<ver> dist.integrity`.
#  2. Remix Icon: copies every file of the package's fonts/ directory (remixicon.css, .eot, .ttf,
#     .woff, .woff2, .svg, .symbol.svg, .glyph.json, .less, .module.less, .scss, .styl) and its
#     licence as remixicon.LICENSE. The package ships no demo pages, so unicode.html (every glyph
#     drawn from the icon font, with its class and code point) and symbol.html (every glyph drawn
#     from remixicon.symbol.svg) are generated from remixicon.glyph.json, in its key order.
#  3. normalize.css: its licence as normalize.LICENSE.md, and normalize-5.0.0.min.css made from
#     the package's normalize.css by a small deterministic minifier: the leading "/*! ... */"
#     licence banner is kept as its own first line; every other comment is dropped; runs of
#     whitespace become one blank; blanks next to "{", "}", ";", "," and ">" and after ":" are
#     dropped; a ";" just before "}" is dropped; the file ends with a line feed.
#
# Usage: tools/vendor-web-assets.sh   (from anywhere inside the repository)
set -euo pipefail

root="$(git -C "$(dirname "$0")" rev-parse --show-toplevel)"
dest="$root/internal/web/public/css"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fetch() {  # fetch <pkg> <version>: unpacks the checked tarball into $work/<pkg>
  local pkg="$1" ver="$2" tgz want got
  tgz="$(cd "$work" && npm pack --silent "$pkg@$ver" | tail -n1)"
  want="$(npm view "$pkg@$ver" dist.integrity)"
  got="sha512-$(openssl dgst -sha512 -binary "$work/$tgz" | base64 -w0)"
  if [[ "$want" != "$got" ]]; then
    echo "integrity mismatch for $pkg@$ver: registry $want, tarball $got" >&2
    exit 1
  fi
  mkdir -p "$work/$pkg"
  tar -xzf "$work/$tgz" -C "$work/$pkg" --no-same-owner 2>/dev/null
  echo "$pkg@$ver $got"
}

fetch remixicon 4.6.0
fetch normalize.css 5.0.0

mkdir -p "$dest"
ri="$work/remixicon/package"
for ext in css eot ttf woff woff2 svg symbol.svg glyph.json less module.less scss styl; do
  cp "$ri/fonts/remixicon.$ext" "$dest/remixicon.$ext"
done
cp "$ri/License" "$dest/remixicon.LICENSE"

nz="$work/normalize.css/package"
cp "$nz/LICENSE.md" "$dest/normalize.LICENSE.md"

node - "$nz/normalize.css" "$dest/normalize-5.0.0.min.css" "$ri/fonts/remixicon.glyph.json" \
  "$dest" <<'EOF'
const fs = require('fs');
const [src, out, glyphs, dest] = process.argv.slice(2);

// normalize.css
const css = fs.readFileSync(src, 'utf8');
const banner = css.match(/^\/\*![\s\S]*?\*\//)[0];
let body = css.slice(banner.length).replace(/\/\*[\s\S]*?\*\//g, '');
body = body.replace(/\s+/g, ' ')
  .replace(/\s*([{};,>])\s*/g, '$1')
  .replace(/:\s+/g, ':')
  .replace(/;}/g, '}')
  .trim();
fs.writeFileSync(out, banner + '\n' + body + '\n');

// demo pages
const names = Object.keys(JSON.parse(fs.readFileSync(glyphs, 'utf8')));
const page = (title, items) =>
  '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n' +
  `<title>Remix Icon 4.6.0 - ${title}</title>\n` +
  '<link rel="stylesheet" href="remixicon.css">\n<style>\n' +
  'body{font-family:sans-serif;margin:2em}ul{list-style:none;padding:0;display:flex;' +
  'flex-wrap:wrap}li{width:9em;margin:.5em;text-align:center;font-size:12px}' +
  'i{font-size:28px}svg{width:28px;height:28px;fill:currentColor}code{display:block}\n' +
  '</style>\n</head>\n<body>\n' + `<h1>Remix Icon 4.6.0 - ${title}</h1>\n<ul>\n` +
  items.join('') + '</ul>\n</body>\n</html>\n';
const data = JSON.parse(fs.readFileSync(glyphs, 'utf8'));
fs.writeFileSync(dest + '/unicode.html', page('Unicode', names.map((n) =>
  `<li><i class="ri-${n}"></i><code>ri-${n}</code><code>${data[n].unicode.replace('&', '&amp;')}` +
  '</code></li>\n')));
fs.writeFileSync(dest + '/symbol.html', page('Symbol', names.map((n) =>
  `<li><svg><use href="remixicon.symbol.svg#ri-${n}"></use></svg><code>ri-${n}</code></li>\n`)));
EOF
echo "vendored into $dest"
