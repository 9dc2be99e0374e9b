#!/usr/bin/env bash
# Installs the build into a temporary prefix, as a user would, and checks what
# lands there:
#  - exactly the two programs, the menu entry, the icon, the AppStream
#    metadata, the two manual pages and the package's copyright file and
#    changelog, and nothing outside the prefix;
#  - the installed quor-batch runs: --version and one conversion;
#  - the menu entry passes desktop-file-validate without even a hint and
#    names an installed
#    program (with no file argument: the window opens none) and icon;
#  - the manual page renders without a warning from man or groff, documents
#    exactly the options that the installed quor-batch --help lists, with the
#    same ranges and defaults, lists the exit statuses the program gives, and
#    its examples run;
#  - the window's manual page renders without a warning and names its keys;
#  - the AppStream metadata passes appstreamcli validate, names the licence
#    GPL-3.0-or-later, launches the installed menu entry, and its latest
#    release is this version; the copyright file grants the GPL 3 or later;
#  - the Debian package that cpack makes of this build passes lintian with
#    no error or warning, and its changelog's latest entry is its version.
# --help is read here, at test time, so that the page and the program are
# compared as they are now rather than against a list kept in this script.
#
#   install_test.sh CMAKE CPACK BUILD_DIR VERSION
set -uo pipefail
cmake=$1
cpack=$2
build=$3
version=$4

work=$(mktemp -d)
# cmake --install records what it wrote in the build folder's
# install_manifest.txt, which a developer may keep to uninstall a real
# install: put back the one that was there.
manifest=$build/install_manifest.txt
[ -f "$manifest" ] && cp "$manifest" "$work/manifest.saved"
restore() {
    if [ -f "$work/manifest.saved" ]; then cp "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
    rm -rf "$work"
}
trap restore EXIT
prefix=$work/prefix
bin=$prefix/bin
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# --- Installing --------------------------------------------------------------
if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install failed" >&2
    exit 1
fi
outside=$(sed -nE 's/^-- (Installing|Up-to-date): //p' "$work/install.log" | grep -v "^$prefix/")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

expected="bin/quor
bin/quor-batch
share/applications/quor.desktop
share/doc/quor/changelog.Debian.gz
share/doc/quor/copyright
share/icons/hicolor/scalable/apps/quor.svg
share/lintian/overrides/quor
share/man/man1/quor-batch.1.gz
share/man/man1/quor.1.gz
share/metainfo/invalid.quorlane.quor.metainfo.xml"
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected" ] ||
    fail "installed files differ from the expected ones:$(diff <(echo "$expected") <(echo "$installed") | sed 's/^/ /')"

# --- The installed quor-batch runs -------------------------------------------
cd "$work"
got=$("$bin/quor-batch" --version 2>&1)
expected="quor-batch $version
License GPL-3.0-or-later: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>."
[ "$got" = "$expected" ] || fail "quor-batch --version printed \"$got\", not \"$expected\""

# A 4 x 3 colour picture as binary PPM, which OpenCV reads by its content.
{
    printf 'P6\n4 3\n255\n'
    for i in $(seq 0 11); do
        printf "\\x$(printf %02x $((i * 20)))\\x40\\x$(printf %02x $((255 - i * 20)))"
    done
} >in.ppm

# The statuses the program gives, to compare with the page's EXIT STATUS.
declare -A given=()
"$bin/quor-batch" in.ppm m31.fits
status=$?
given[$status]=1
[ "$status" -eq 0 ] || fail "converting a PPM into FITS exited with $status"
[ "$(head -c 30 m31.fits 2>/dev/null)" = "SIMPLE  =                    T" ] || fail "the conversion wrote no FITS file"
"$bin/quor-batch" no-such-picture.png out.png 2>/dev/null
given[$?]=1
"$bin/quor-batch" --no-such-option in.ppm out.png 2>/dev/null
given[$?]=1

# --- The menu entry ----------------------------------------------------------
entry=$prefix/share/applications/quor.desktop
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate rejects the entry: $report"
# Hints fail too: one names a second main category, with which menus list
# the program twice.
[ -z "$report" ] || fail "desktop-file-validate reports: $report"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$bin/${exec_line%% *}" ] || fail "Exec=$exec_line does not name an installed program"
case $exec_line in *%*) fail "Exec=$exec_line passes a file, but the window opens none" ;; esac
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "Icon=$icon names no installed icon"

# --- The manual page ---------------------------------------------------------
page=$prefix/share/man/man1/quor-batch.1.gz
# Wide enough that no example command is folded. groff's "w" is every
# warning ("all" leaves out undefined macros).
LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings=w -P cat -l "$page" >page.txt 2>page.err ||
    fail "man -l failed on the page"
[ ! -s page.err ] && [ -s page.txt ] || fail "man -l printed warnings or nothing: $(cat page.err)"
grep -q "QUOR $version" page.txt || fail "the page does not name version $version"

# One section of the rendered page, by its heading.
section() { awk -v want="$1" '/^[A-Z]/ { on = ($0 == want); next } on' page.txt; }

# Options as "SPELLING<TAB>DESCRIPTION", one per line, spelling as in
# "-h, --help" or "--magic N". In --help an option starts two spaces in and
# its description may go on in deeper-indented lines; in the page the tag
# starts seven spaces in and its paragraph follows.
"$bin/quor-batch" --help >help.txt 2>&1 || fail "quor-batch --help failed"
awk '/^Options:/ { on = 1; next }
     on && /^$/ { exit }
     on && /^  -/ { if (tag != "") print tag "\t" text
                    sub(/^  /, ""); tag = $0; sub(/  .*/, "", tag)
                    text = substr($0, length(tag) + 1); sub(/^ +/, "", text); next }
     on { sub(/^ +/, ""); text = text " " $0 }
     END { if (tag != "") print tag "\t" text }' help.txt | sed -E 's/<([A-Z]+)>/\1/' >help-options.txt
section OPTIONS | awk '/^       -/ { if (tag != "") print tag "\t" text
                                   sub(/^ +/, ""); tag = $0; text = ""; next }
                       tag != "" && NF { sub(/^ +/, ""); text = text " " $0 }
                       END { if (tag != "") print tag "\t" text }' >page-options.txt
[ -s help-options.txt ] || fail "found no options in --help"
missing=$(comm -23 <(cut -f1 help-options.txt | LC_ALL=C sort) <(cut -f1 page-options.txt | LC_ALL=C sort))
extra=$(comm -13 <(cut -f1 help-options.txt | LC_ALL=C sort) <(cut -f1 page-options.txt | LC_ALL=C sort))
[ -z "$missing" ] || fail "options in --help but not in the manual page: $(echo $missing)"
[ -z "$extra" ] || fail "options in the manual page but not in --help: $(echo $extra)"
# Ranges and defaults ("from 0 to 100 (default 50)") must read the same.
while IFS=$'\t' read -r tag text; do
    range=$(grep -oiE 'from -?[0-9]+ to -?[0-9]+ \(default -?[0-9]+\)' <<<"$text")
    [ -n "$range" ] || continue
    documented=$(awk -F '\t' -v t="$tag" '$1 == t { print $2 }' page-options.txt | tr -s ' ')
    grep -qiF -- "$range" <<<"$documented" || fail "$tag: --help says \"$range\", the page: \"$documented\""
done <help-options.txt

documented_statuses=$(section 'EXIT STATUS' | sed -nE 's/^       ([0-9]+)( .*)?$/\1/p' | sort -n | tr '\n' ' ')
given_statuses=$(printf '%s\n' "${!given[@]}" | sort -n | tr '\n' ' ')
[ "$documented_statuses" = "$given_statuses" ] ||
    fail "the page documents exit statuses ${documented_statuses:-none}, the program gave $given_statuses"

# Every example runs, from a folder holding the pictures the examples name.
mkdir -p examples/night examples/finished
cp m31.fits examples/m31.fits
cp m31.fits examples/night/frame1.fits
cp m31.fits examples/night/frame2.fits
section EXAMPLES | sed -nE 's/^ +(quor-batch .*)$/\1/p' >examples.txt
[ -s examples.txt ] || fail "the page shows no examples"
while read -r example; do
    (cd examples && PATH="$bin:$PATH" bash -c "$example" 2>&1) >example.log ||
        fail "the example \"$example\" failed: $(cat example.log)"
done <examples.txt

# --- The window's manual page ------------------------------------------------
LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings=w -P cat -l "$prefix/share/man/man1/quor.1.gz" >quor-page.txt 2>quor-page.err ||
    fail "man -l failed on quor.1"
[ ! -s quor-page.err ] && [ -s quor-page.txt ] || fail "man -l printed warnings or nothing for quor.1: $(cat quor-page.err)"
grep -q "QUOR $version" quor-page.txt || fail "quor.1 does not name version $version"
keys=$(awk '/^[A-Z]/ { on = ($0 == "KEYS"); next } on' quor-page.txt)
for key in Ctrl+O Ctrl+S Ctrl+Q; do
    grep -q "^       $key" <<<"$keys" || fail "quor.1 does not list the key $key under KEYS"
done

# --- The AppStream metadata ---------------------------------------------------
metainfo=$(find "$prefix/share/metainfo" -name '*.metainfo.xml')
if report=$(appstreamcli validate --no-net "$metainfo" 2>&1); then
    # Infos (the id's domain is one appstream cannot look up) are advice.
    if grep -E '^[EW]: ' <<<"$report" >&2; then fail "appstreamcli reports problems in the metadata"; fi
else
    fail "appstreamcli validate rejects the metadata: $report"
fi
id=$(sed -n 's|.*<id>\(.*\)</id>.*|\1|p' "$metainfo")
[ "$(basename "$metainfo")" = "$id.metainfo.xml" ] || fail "the metadata file is not named after its id $id"
launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
[ -f "$prefix/share/applications/$launchable" ] || fail "the metadata launches $launchable, which is not installed"
release=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d '"' -f 2)
[ "$release" = "$version" ] || fail "the metadata's latest release is \"$release\", not $version"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" ||
    fail "the metadata does not name the licence GPL-3.0-or-later"

grep -qx 'License: GPL-3+' "$prefix/share/doc/quor/copyright" ||
    fail "the copyright file does not grant the GPL, version 3 or later"

# --- The Debian package -------------------------------------------------------
# cpack makes it of this build into the temporary folder; lintian at its
# default level shows errors and warnings, and there must be none.
if "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >cpack.log 2>&1; then
    deb=$(find "$work/package" -maxdepth 1 -name '*.deb')
    if [ -f "$deb" ]; then
        # Its tags go to standard output; standard error only tells that
        # it runs as root, as CI does.
        if ! lintian --fail-on error,warning "$deb" >lintian.txt 2>lintian.err; then
            fail "lintian fails the package: $(cat lintian.txt lintian.err)"
        elif [ -s lintian.txt ]; then
            fail "lintian reports: $(cat lintian.txt)"
        fi
        package_version=$(dpkg-deb --field "$deb" Version)
        case $package_version in "$version"-*) ;; *) fail "the package's version $package_version is not $version" ;; esac
        gzip -dc "$prefix/share/doc/quor/changelog.Debian.gz" >changelog
        logged=$(dpkg-parsechangelog -l changelog -S Version 2>&1)
        [ "$logged" = "$package_version" ] ||
            fail "the changelog's latest entry is \"$logged\", the package's version $package_version"
    else
        fail "cpack made no package: $(cat cpack.log)"
    fi
else
    fail "cpack failed: $(cat cpack.log)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "installed and checked in a temporary prefix"
