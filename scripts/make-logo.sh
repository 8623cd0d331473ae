#!/usr/bin/env bash
# Draws the logo at the size it is shown (240 x 56 units) for 1x screens and at twice that
# for 2x screens, each drawn at its own size from the same shapes rather than scaled, as 8-bit
# RGBA PNGs: assets/logo_velmorand.png and assets/logo_velmorand@2x.png.
# Needs ImageMagick and the DejaVu fonts (scripts/install-deps.sh installs both).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

# Coordinates are those of the 2x picture; $1 is the scale (1 or 2), $2 the output file.
draw() {
    local s=$1 out=$2
    px() { awk -v s="$s" -v v="$1" 'BEGIN { printf "%g", v * s / 2 }'; }
    local v="" point
    for point in 24,32 37,32 50,66 63,32 76,32 56,82 44,82; do
        v+=" $(px "${point%,*}"),$(px "${point#*,}")"
    done
    convert -size "$((240 * s))x$((56 * s))" xc:none \
        -fill '#E0241B' -draw "roundrectangle $(px 8),$(px 14) $(px 92),$(px 98) $(px 14),$(px 14)" \
        -fill white -draw "polygon$v" \
        -fill '#16181D' -font "$font" -pointsize "$(px 46)" -annotate "+$(px 110)+$(px 73)" Velmorand \
        -depth 8 -strip "PNG32:$out"
}

draw 1 "$repo/assets/logo_velmorand.png"
draw 2 "$repo/assets/logo_velmorand@2x.png"
file "$repo/assets/logo_velmorand.png" "$repo/assets/logo_velmorand@2x.png"
