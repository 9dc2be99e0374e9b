#!/usr/bin/env bash
# The same files on two machines: quor-batch built for this machine (the
# reference) and quor-batch built for another one, run in an emulator (the
# candidate), finish the same pictures under the same settings into every
# output format, and every file must be equal byte for byte.
#
#   same_bytes.sh REFERENCE_BATCH GOLDEN_DIR WORK_DIR CANDIDATE_COMMAND...
#
# The pictures: the three golden inputs under their own values.txt, into
# every format; and one larger picture (many denoiser tiles, a preview
# smaller than the picture) as PNG, JPEG, 16-bit TIFF and three kinds of
# FITS (16-bit planes with BZERO, a grey 16-bit image, float planes). The
# settings cover both sides of Magic, the weakest and strongest denoiser,
# the mask blur, temperature, saturation, contrast and --preview; each
# writes one of the formats, and every format is written.
#
# A differing file is named with the first differing byte; both copies stay
# in WORK_DIR/reference and WORK_DIR/candidate.
set -euo pipefail
reference=$1 golden=$2 work=$3
shift 3
candidate=("$@")

rm -rf "$work"
mkdir -p "$work/in" "$work/reference" "$work/candidate"
in=$work/in

# The larger picture: fractal colour fields with noise, 640 x 427, and the
# same in the other formats that loading reads (the float FITS is what
# saving writes).
convert -seed 19 -size 640x427 plasma:fractal -attenuate 0.5 +noise Gaussian "$in/plasma.png"
convert "$in/plasma.png" -quality 90 "$in/plasma-jpeg.jpg"
convert "$in/plasma.png" -depth 16 "$in/plasma-16.tif"
convert "$in/plasma.png" -depth 16 "$in/plasma-planes.fits"
convert "$in/plasma.png" -colorspace gray -depth 16 "$in/plasma-grey.fits"
"$reference" --opacity 0 "$in/plasma.png" "$in/plasma-float.fits" 2>/dev/null

runs=0 differing=0
# compare NAME: the two copies of one output file
compare() {
  local name=$1
  runs=$((runs + 1))
  if ! cmp -s "$work/reference/$name" "$work/candidate/$name"; then
    differing=$((differing + 1))
    echo "DIFFERENT: $name: $(cmp "$work/reference/$name" "$work/candidate/$name" 2>&1 | head -1)"
  fi
}

# batch SUBFOLDER ARGS...: both programs, each into its own copy of SUBFOLDER
batch() {
  local sub=$1 side
  shift
  for side in reference candidate; do
    mkdir -p "$work/$side/$sub"
    local program=("$reference")
    [ "$side" = candidate ] && program=("${candidate[@]}")
    if ! "${program[@]}" --output-dir "$work/$side/$sub" "$@" 2> "$work/$side/$sub.log"; then
      echo "FAILED: the $side's quor-batch $*:" >&2
      cat "$work/$side/$sub.log" >&2
      exit 1
    fi
  done
}

# The golden pictures, each under its own values.txt ("name value" lines
# named as the controls; enable_blur is 0 or 1), into every format.
for folder in "$golden"/*/; do
  name=$(basename "$folder")
  options=()
  while read -r control value; do
    case $control in
      ''|'#'*) ;;
      enable_blur) [ "$value" = 0 ] || options+=(--enable-blur) ;;
      *) options+=("--${control//_/-}" "$value") ;;
    esac
  done < "$folder/values.txt"
  cp "$folder/input.png" "$in/$name.png"
  for ext in fits tif tiff png jpg; do
    batch "golden-$name" --to "$ext" "${options[@]}" "$in/$name.png"
    compare "golden-$name/$name.$ext"
  done
done

# Each setting: its name, the extension it writes, the pictures it
# finishes, its options. Every setting finishes the PNG; each other format
# of the larger picture is read under two settings or more. Magic at 83 and
# 91 sharpens by weights that OpenCV's addWeighted rounds differently with
# and without fused multiply-adds, and saturation away from 100 goes
# through its HSV-to-BGR conversion, which does too: the stages where one
# machine's OpenCV could part from another's.
settings=(
  "defaults|png|plasma.png plasma-jpeg.jpg plasma-16.tif plasma-planes.fits plasma-grey.fits plasma-float.fits|"
  "soften-strongest|tif|plasma.png plasma-grey.fits|--magic 0 --noise-reduction 10 --opacity 100"
  "soften-blurred-warm|fits|plasma.png plasma-planes.fits|--magic 30 --enable-blur --blur 4 --opacity 60 --temperature 35"
  "sharpen-strongest|jpg|plasma.png plasma-jpeg.jpg|--magic 100 --noise-reduction 6 --temperature -70 --saturation 170 --contrast 140"
  "sharpen-blurred-flat|tiff|plasma.png plasma-16.tif|--magic 83 --noise-reduction 1 --enable-blur --blur 10 --saturation 30 --contrast 60"
  "preview|png|plasma.png plasma-float.fits|--preview --magic 91 --noise-reduction 8 --opacity 80 --saturation 0 --contrast 150"
  "preview-soft|fits|plasma.png|--preview --magic 10 --noise-reduction 2 --temperature 100 --saturation 200"
)
for setting in "${settings[@]}"; do
  IFS='|' read -r sub ext pictures options <<< "$setting"
  paths=()
  for picture in $pictures; do paths+=("$in/$picture"); done
  # shellcheck disable=SC2086 # the options are words
  batch "$sub" --to "$ext" $options "${paths[@]}"
  for picture in $pictures; do compare "$sub/${picture%.*}.$ext"; done
done

echo "$runs files compared, $differing differ"
[ "$differing" -eq 0 ]
