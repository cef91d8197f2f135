#!/usr/bin/env bash
# Writes the WebP, HEIF/AVIF and TIFF variants of test_formats.cpp into DIR
# with each format's own tools, and beside each the reference tool's decode
# (dwebp and heif-convert write PNG, tiff2rgba an uncompressed RGBA TIFF of
# the picture as stored).
# DIR/MANIFEST lists "name file reference" a line.
#   make_format_fixtures.sh DIR
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
# An odd-sized photograph, and the same with a radial alpha falling to 0.
convert rose: -resize '97x61!' -depth 8 photo.png
convert photo.png \( -size 97x61 radial-gradient:white-black \) -alpha off \
  -compose copy_opacity -composite -depth 8 photo_a.png
convert -size 8x6 xc:'#3070b0' -depth 8 flat.png
manifest=()
add() { manifest+=("$1 $2 $3"); }

webp() { # name, cwebp options...
  local name=$1
  shift
  cwebp -quiet "$@" -o "$name.webp"
  dwebp -quiet "$name.webp" -o "$name.ref.png"
  add "$name" "$name.webp" "$name.ref.png"
}
webp webp_lossy -q 75 photo.png
webp webp_lossy_alpha -q 75 photo_a.png
webp webp_lossless -lossless photo.png
webp webp_lossless_alpha -lossless photo_a.png
webp webp_lossy_sharp -q 90 -sharp_yuv -sns 0 photo.png
webp webp_flat -lossless flat.png
# An animation of two frames; its first covers the whole canvas.
img2webp -q 75 photo.png -lossless photo_a.png -o webp_animated.webp 2>/dev/null
webpmux -get frame 1 webp_animated.webp -o frame1.webp >/dev/null 2>&1
dwebp -quiet frame1.webp -o webp_animated.ref.png
add webp_animated webp_animated.webp webp_animated.ref.png

heif() { # name, file, encoder and options...
  local name=$1 file=$2
  shift 2
  "$@" >/dev/null 2>&1
  heif-convert "$file" "$name.ref.png" >/dev/null 2>&1
  add "$name" "$file" "$name.ref.png"
}
heif heic_8bit heic_8bit.heic heif-enc -q 60 photo.png -o heic_8bit.heic
heif heic_alpha heic_alpha.heic heif-enc -q 60 photo_a.png -o heic_alpha.heic
# A grid of 2 x 3 references to one tile, as phones write grids of tiles.
heif heic_grid heic_grid.heic python3 "$here/make_heif_grid.py" heic_8bit.heic heic_grid.heic 2 3
heif heic_10bit heic_10bit.heic heif-enc -q 60 -b 10 photo.png -o heic_10bit.heic
heif avif_8bit avif_8bit.avif avifenc -s 10 photo_a.png avif_8bit.avif
heif avif_10bit avif_10bit.avif avifenc -s 10 -d 10 photo.png avif_10bit.avif
heif avif_12bit avif_12bit.avif avifenc -s 10 -d 12 photo_a.png avif_12bit.avif
heif avif_444 avif_444.avif avifenc -s 10 -y 444 photo.png avif_444.avif
# Turned a quarter (irot) and mirrored (imir): libheif applies both.
heif avif_turned avif_turned.avif avifenc -s 10 --irot 1 photo.png avif_turned.avif
heif avif_mirrored avif_mirrored.avif avifenc -s 10 --imir 1 photo.png avif_mirrored.avif

tiff() { # name, ImageMagick options for photo.png / photo_a.png
  local name=$1 source=$2
  shift 2
  convert "$source" "$@" "$name.tif"
  # The library reads a TIFF as stored: the reference is the decode of the
  # same file tagged as stored.
  cp "$name.tif" stored.tif
  tiffset -s 274 1 stored.tif
  tiff2rgba -c none stored.tif "$name.ref.tif"
  add "$name" "$name.tif" "$name.ref.tif"
}
tiff tiff_rgb_strips photo.png -compress lzw -define tiff:rows-per-strip=7
tiff tiff_rgb_raw photo.png -compress none
tiff tiff_rgba_tiles photo_a.png -compress zip -define tiff:tile-geometry=16x16
tiff tiff_rgba_packbits photo_a.png -compress rle
tiff tiff_grey photo.png -colorspace gray -compress zip
tiff tiff_grey_16 photo.png -colorspace gray -depth 16 -compress lzw
tiff tiff_rgb_16 photo.png -depth 16 -compress zip
tiff tiff_palette photo.png -type palette -compress lzw
tiff tiff_bilevel photo.png -monochrome -compress group4
tiff tiff_cmyk photo.png -colorspace cmyk -compress lzw
tiff tiff_jpeg photo.png -compress jpeg -quality 80
tiff tiff_planar photo_a.png -interlace plane -compress lzw
tiff tiff_big_endian photo.png -endian msb -compress lzw
tiff tiff_bottom_up photo.png -orient bottom-left -compress lzw
tiff tiff_flat flat.png -compress zip
tiff tiff_grey_alpha photo_a.png -colorspace gray -compress lzw
tiff tiff_lab photo.png -colorspace Lab -compress lzw
printf '%s\n' "${manifest[@]}" >MANIFEST
