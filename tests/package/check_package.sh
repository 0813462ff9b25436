#!/bin/sh
# Builds the Debian package from the build tree into a scratch directory and checks
# its fields, its files and its desktop entry.
#   check_package.sh CPackConfig.cmake SCRATCH_DIR SOURCE_DIR
set -eu
config=$1
scratch=$2
source=$3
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
[ -x "$root/usr/bin/corvelin-dozez-udirur" ] || fail "program"
rm -rf "$scratch"
echo "package ok: $(basename "$deb")"
