#!/bin/sh
# Builds the Debian package from the build tree into a scratch directory and checks
# its fields, its files, its desktop entry and its program, which must be stripped
# and must start and answer a paired page (the program test of TEST_APP, run on it).
#   check_package.sh CPackConfig.cmake SCRATCH_DIR SOURCE_DIR TEST_APP
# Exits 77 (skipped) when that test skips because Xvfb cannot start.
set -eu
config=$1
scratch=$2
source=$3
test_app=$4
id=com.corvelin.dozez-udirur

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$config" -B "$scratch" >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; fail "cpack"; }
set -- "$scratch"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one package, found: $*"
deb=$1

field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  got=$(field "$1")
  [ "$got" = "$2" ] || fail "$1 is '$got', expected '$2'"
}
expect_field Package corvelin-dozez-udirur
expect_field Version 0.1.0
expect_field Maintainer Corvelin
expect_field Description "Corvelin Dozez Udirur"
expect_field Architecture "$(dpkg --print-architecture)"
case "$(field Depends)" in
  *libwebkit2gtk-4.1*) ;;
  *) fail "Depends does not name the web view library: $(field Depends)" ;;
esac
[ "$(basename "$deb")" = "corvelin-dozez-udirur_0.1.0_$(dpkg --print-architecture).deb" ] || fail "file name $(basename "$deb")"

# Exactly these files, nothing of the build tree besides them.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $NF }' | sort >"$scratch/files"
cat >"$scratch/expected" <<LIST
-rw-r--r-- ./usr/share/applications/$id.desktop
-rw-r--r-- ./usr/share/icons/hicolor/128x128/apps/$id.png
-rw-r--r-- ./usr/share/icons/hicolor/128x128@2/apps/$id.png
-rw-r--r-- ./usr/share/icons/hicolor/32x32/apps/$id.png
-rwxr-xr-x ./usr/bin/corvelin-dozez-udirur
LIST
sort -o "$scratch/expected" "$scratch/expected"
diff -u "$scratch/expected" "$scratch/files" >&2 || fail "package contents"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
entry=$root/usr/share/applications/$id.desktop
out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop entry: $out"
[ -z "$out" ] || fail "desktop entry: $out"
for line in "Name=Corvelin Dozez Udirur" "Exec=corvelin-dozez-udirur" "Icon=$id" "StartupWMClass=$id"; do
  grep -qxF "$line" "$entry" || fail "desktop entry lacks $line"
done
cmp "$source/icons/32x32.png" "$root/usr/share/icons/hicolor/32x32/apps/$id.png" || fail "32x32 icon"
cmp "$source/icons/128x128.png" "$root/usr/share/icons/hicolor/128x128/apps/$id.png" || fail "128x128 icon"
cmp "$source/icons/128x128@2x.png" "$root/usr/share/icons/hicolor/128x128@2/apps/$id.png" || fail "128x128@2 icon"
program=$root/usr/bin/corvelin-dozez-udirur
[ -x "$program" ] || fail "program"

# The build carries debug information (72 MB); the package ships the program without it.
case "$(file -b "$program")" in
  *"not stripped"* | *debug_info*) fail "program not stripped: $(file -b "$program")" ;;
  *ELF*", stripped"*) ;;
  *) fail "program: $(file -b "$program")" ;;
esac
if readelf -S -W "$program" | grep -E '\.(z?debug|symtab)' >&2; then fail "program keeps debug sections or symbols"; fi
size=$(stat -c %s "$program")
# About 3 MB stripped at -O2: far less is not the whole program, far more carries what
# the package should not.
[ "$size" -ge 1048576 ] && [ "$size" -le 16777216 ] || fail "program size $size bytes"

# The program of the package, not the build tree's, starts under a private Xvfb and
# answers a paired page's status job.
run=$scratch/program-test.log
PROGRAM_UNDER_TEST=$program "$test_app" --gtest_filter=Program.StartsShowsItsWindowAndEndsWhenItIsClosed \
  >"$run" 2>&1 || { cat "$run" >&2; fail "the packaged program"; }
if grep -q '^\[  SKIPPED \]' "$run"; then
  cat "$run"
  rm -rf "$scratch"
  exit 77
fi
grep -q '^\[  PASSED  \] 1 test' "$run" || { cat "$run" >&2; fail "the program test did not run"; }

echo "package ok: $(basename "$deb"), $(stat -c %s "$deb") bytes; program $size bytes"
rm -rf "$scratch"
