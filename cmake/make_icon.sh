#!/usr/bin/env bash
# Draws the exe's icon as the tray draws its own (a disc in the starting colour, a white "K"
# centred on its black box, raised by a sixteenth), at 256 pixels, and averages it down to every
# size Windows asks for; the 256 one is stored as PNG.
# Usage: make_icon.sh out.ico
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert=/usr/bin/convert
"$convert" -size 256x256 xc:none -fill '#FFA500' -draw 'circle 128,128 128,16' "$work/disc.png"
"$convert" -background none -fill white -font Liberation-Sans -pointsize 128 label:K -trim +repage \
    "$work/letter.png"
"$convert" "$work/disc.png" "$work/letter.png" -gravity center -geometry +0-16 -composite \
    "$work/256.png"
small=()
for size in 16 20 24 32 40 48 64; do
    # -scale averages whole areas (a box filter), as the tray's own scaling does.
    "$convert" "$work/256.png" -scale "${size}x${size}" "$work/$size.png"
    small+=("$work/$size.png")
done
"$convert" "${small[@]}" "$work/256.png" "$work/icon.ico"
mv "$work/icon.ico" "$out"
