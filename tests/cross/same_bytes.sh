#!/usr/bin/env bash
# The same files on two machines: quor-batch built for this machine (the
# reference) and quor-batch built for another one, run in an emulator (the
# candidate), finish the same pictures under the same settings into every
# output format, and the files must be equal byte for byte.
#
#   same_bytes.sh REFERENCE_BATCH GOLDEN_DIR WORK_DIR CANDIDATE_COMMAND...
#
# The pictures: the three golden inputs under their own values.txt; and one
# larger picture (many denoiser tiles, a preview smaller than the picture),
# landscape and portrait, as PNG, JPEG, 16-bit TIFF and four kinds of FITS
# (16-bit planes with BZERO, the same under a BSCALE that is not 1, a grey
# 16-bit image, float planes). The
# settings cover both sides of Magic, the weakest and strongest denoiser,
# the mask blur, temperature, saturation, contrast, --preview and --stretch
# (auto's numbers land in the TIFF's recipe, so they are compared too); each
# writes one of the formats, and every format is written.
#
# No difference is allowed anywhere: the stages where OpenCV's own results
# depend on the CPU (its HSV-to-BGR conversion, which treats the pixels
# after a row's last block of vector width apart, and its weighted sum,
# fused or not) are QUOR's own, and give on every CPU what OpenCV gives on
# x86-64 with AVX2. A landscape preview (500 wide: its columns 480 to 495
# once came out of other code on each machine) with more saturation shows
# the first.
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
# The same planes read under BSCALE 0.37 and BZERO -3.5: stored x BSCALE +
# BZERO is rounded twice on x86-64, once where a multiply-add is fused.
# ImageMagick's header has both cards; each is rewritten in place.
cp "$in/plasma-planes.fits" "$in/plasma-scaled.fits"
for card in "BSCALE  = 0.37" "BZERO   = -3.5"; do
  offset=$(head -c 2880 "$in/plasma-scaled.fits" | grep -abo "${card:0:10}" | head -1 | cut -d: -f1)
  printf '%-80s' "$card" | dd of="$in/plasma-scaled.fits" bs=1 seek="$offset" conv=notrunc status=none
done
"$reference" --opacity 0 "$in/plasma.png" "$in/plasma-float.fits" 2>/dev/null
convert "$in/plasma.png" -rotate 90 "$in/plasma-portrait.png"

runs=0 differing=0
# check_same NAME: the two copies of one output file
check_same() {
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
# named as the controls; enable_blur is 0 or 1). Their pixels are checked
# against expected.png by the golden test; here each goes to one format.
formats=(fits tif jpg)
i=0
for folder in "$golden"/*/; do
  name=$(basename "$folder")
  ext=${formats[i++ % ${#formats[@]}]}
  options=()
  while read -r control value; do
    case $control in
      ''|'#'*) ;;
      enable_blur) [ "$value" = 0 ] || options+=(--enable-blur) ;;
      *) options+=("--${control//_/-}" "$value") ;;
    esac
  done < "$folder/values.txt"
  cp "$folder/input.png" "$in/$name.png"
  batch "golden-$name" --to "$ext" "${options[@]}" "$in/$name.png"
  check_same "golden-$name/$name.$ext"
done

# Each setting: its name, the extension it writes, the pictures it
# finishes, its options. Each format of the larger picture is read under
# two settings or more. Magic at 83 and 91 sharpens by weights that
# OpenCV's addWeighted rounds differently with and without fused
# multiply-adds, and saturation away from 100 goes through its HSV-to-BGR
# conversion, which does too: the stages where one machine's OpenCV parts
# from another's, and QUOR's own code must not.
settings=(
  "defaults|png|plasma.png plasma-jpeg.jpg plasma-16.tif plasma-planes.fits plasma-scaled.fits plasma-grey.fits plasma-float.fits|"
  "soften-strongest|tif|plasma.png plasma-grey.fits plasma-scaled.fits|--magic 0 --noise-reduction 10 --opacity 100"
  "soften-blurred-warm|fits|plasma.png plasma-planes.fits|--magic 30 --enable-blur --blur 4 --opacity 60 --temperature 35"
  "sharpen-strongest|jpg|plasma.png plasma-jpeg.jpg|--magic 100 --noise-reduction 6 --temperature -70 --saturation 170 --contrast 140"
  "sharpen-blurred-flat|tiff|plasma.png plasma-16.tif|--magic 83 --noise-reduction 1 --enable-blur --blur 10 --saturation 30 --contrast 60"
  "preview|png|plasma-portrait.png plasma-float.fits|--preview --magic 91 --noise-reduction 8 --opacity 80 --saturation 0 --contrast 150"
  "preview-soft|fits|plasma-portrait.png|--preview --magic 10 --noise-reduction 2 --temperature 100 --saturation 200"
  "stretch-auto|tif|plasma-16.tif plasma-planes.fits plasma-scaled.fits plasma-grey.fits plasma-float.fits plasma-jpeg.jpg|--stretch auto --opacity 0"
  "stretch-given|fits|plasma.png plasma-16.tif plasma-planes.fits|--stretch 0.1,0.3,0.9 --magic 60"
  "preview-landscape|png|plasma.png|--preview --saturation 150"
)
for setting in "${settings[@]}"; do
  IFS='|' read -r sub ext pictures options <<< "$setting"
  paths=()
  for picture in $pictures; do paths+=("$in/$picture"); done
  # shellcheck disable=SC2086 # the options are words
  batch "$sub" --to "$ext" $options "${paths[@]}"
  for picture in $pictures; do check_same "$sub/${picture%.*}.$ext"; done
done

echo "$runs files compared, $differing differ"
[ "$differing" -eq 0 ]
