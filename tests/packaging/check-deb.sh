#!/usr/bin/env bash
# Builds the .deb in a Release build folder, unpacks it into a scratch root and checks
# that every file is where the desktop, the MIME database and udev look for it, that the
# desktop entry and the AppStream metainfo validate, and that the package depends on the
# libraries the program links.
#   tests/packaging/check-deb.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
id=com.velmora.NX7ControlPanel
prog=nx7-control-panel

work=$(mktemp -d "${TMPDIR:-/tmp}/nx7-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
need() { [ -e "$root/$1" ] || fail "$1 is not in the package"; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
}
debs=("$work"/out/*.deb)
((${#debs[@]} == 1)) && [ -f "${debs[0]}" ] || { echo "FAIL: cpack made no single .deb: ${debs[*]}"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"
dpkg -x "$deb" "$root"
dpkg -e "$deb" "$work/control"
field() { dpkg-deb -f "$deb" "$1"; }

# Nothing goes to /etc (the administrator's) or /usr/local (the local builder's).
for d in etc usr/local; do
  [ ! -e "$root/$d" ] || fail "the package installs into /$d: $(cd "$root" && find "$d" -type f)"
done

# The program, on the PATH, runs without a display.
bin=usr/bin/$prog
if [ -x "$root/$bin" ]; then
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/$bin" --help) || fail "$bin --help exits $?"
  [[ $help == Usage:* ]] || fail "$bin --help prints no usage"
else
  fail "$bin is not in the package, or not executable"
  help=""
fi

# Desktop entry: where $XDG_DATA_DIRS/applications is looked up, named by the reverse-DNS id.
desktop=usr/share/applications/$id.desktop
need "$desktop"
key() { sed -n "s/^$1=//p" "$root/$desktop" | head -n 1; }
if [ -f "$root/$desktop" ]; then
  desktop-file-validate "$root/$desktop" || fail "desktop-file-validate $desktop"
  read -r exec_bin exec_args <<<"$(key Exec)"
  [ -x "$root/usr/bin/$exec_bin" ] || fail "Exec names $exec_bin, which is not in /usr/bin"
  [[ " $exec_args " == *" %F "* ]] || fail "Exec does not take the files (%F): $(key Exec)"
  [ "$(key TryExec)" = "$exec_bin" ] || fail "TryExec is not $exec_bin"
  [ "$(key Icon)" = "$id" ] || fail "Icon is $(key Icon), not $id"
  [[ ";$(key Categories)" == *";Science;"* && ";$(key Categories)" == *";Astronomy;"* ]] ||
    fail "Categories lack Science;Astronomy: $(key Categories)"
  [ "$(key StartupWMClass)" = "$prog" ] || fail "StartupWMClass is $(key StartupWMClass), not $prog"
  mimetypes=$(key MimeType)
  [ -n "$mimetypes" ] || fail "the desktop entry declares no MIME type"
else
  mimetypes=""
fi

# Icon theme: every size of hicolor plus scalable, each PNG as large as its folder says.
for size in 16 32 48 64 128 256; do
  png=usr/share/icons/hicolor/${size}x$size/apps/$id.png
  need "$png"
  [ -f "$root/$png" ] || continue
  # PNG signature, then the IHDR chunk: width and height, four bytes each, big-endian.
  read -r w h < <(od -An -tu1 -j16 -N8 "$root/$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$(head -c 8 "$root/$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is not a PNG"
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "$png is ${w}x$h"
done
svg=usr/share/icons/hicolor/scalable/apps/$id.svg
need "$svg"
[ ! -f "$root/$svg" ] || grep -q "<svg" "$root/$svg" || fail "$svg is not an SVG"

# MIME type: declared in a shared-mime-info package file and known, once the database is
# built, by its glob and by its content (a package whose name lost its extension).
mimedir=$work/data/mime
mkdir -p "$mimedir" "$work/home"
if compgen -G "$root/usr/share/mime/packages/*.xml" >/dev/null; then
  cp -r "$root/usr/share/mime/packages" "$mimedir/"
  update-mime-database "$mimedir" >/dev/null 2>&1 || fail "update-mime-database rejects the package's MIME file"
else
  fail "no usr/share/mime/packages/*.xml in the package"
fi
IFS=';' read -r -a types <<<"$mimetypes"
for t in "${types[@]}"; do
  [ -n "$t" ] || continue
  grep -qx "$t" "$mimedir/types" 2>/dev/null || fail "MIME type $t of the desktop entry is not declared"
done
contentType() {
  XDG_DATA_HOME="$work/home" XDG_DATA_DIRS="$work/data:/usr/share" gio info -a standard::content-type "$1" |
    sed -n 's/^ *standard::content-type: //p'
}
pack=$build/tools/nx7-pack
vlm=${types[0]:-}
if [ -x "$pack" ] && [ -n "$vlm" ]; then
  src=$(cd "$(dirname "$0")/../.." && pwd)
  "$pack" system --key "$src/tests/keys/vlm-nx7-test-1.pem" --kid vlm-nx7-test-1 --out "$work/System.VLM" >/dev/null
  cp "$work/System.VLM" "$work/downloaded-package"
  tar -C "$work" -cf "$work/plain-archive" control
  while read -r file want; do
    got=$(contentType "$work/$file")
    [ "$got" = "$want" ] || fail "$file is taken for $got, not $want"
  done <<EOF
System.VLM $vlm
downloaded-package $vlm
plain-archive application/x-tar
EOF
else
  fail "no $pack to make a package with (build the nx7-pack target)"
fi

# AppStream metainfo: valid, for the desktop entry, offering the program for the panel's USB ids.
metainfo=usr/share/metainfo/$id.metainfo.xml
need "$metainfo"
if [ -f "$root/$metainfo" ]; then
  appstreamcli validate --no-net "$root/$metainfo" || fail "appstreamcli validate $metainfo"
  grep -q "<id>$id</id>" "$root/$metainfo" || fail "the metainfo's id is not $id"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$root/$metainfo" ||
    fail "the metainfo does not launch $id.desktop"
  for alias in 'usb:v2E8Ap000Ad\*' 'usb:v2E8Ap0003d\*' 'usb:v303Ap\*'; do
    grep -q "<modalias>$alias</modalias>" "$root/$metainfo" || fail "the metainfo provides no modalias $alias"
  done
fi

# udev rules: in the folder udev reads, sorting before the seat rules that apply uaccess.
udevdir=$(pkg-config --variable=udevdir udev) || { fail "pkg-config knows no udev (Debian: install udev)"; udevdir=/lib/udev; }
rules=("$root$udevdir"/rules.d/*.rules)
if ((${#rules[@]} != 1)) || [ ! -f "${rules[0]}" ]; then
  fail "not one rules file in $udevdir/rules.d: $(cd "$root" && find . -name '*.rules')"
else
  name=$(basename "${rules[0]}")
  first=$(printf '%s\n' 73-seat-late.rules "$name" | LC_ALL=C sort | head -n 1)
  [ "$first" = "$name" ] && [ "$name" != 73-seat-late.rules ] ||
    fail "$name does not sort before 73-seat-late.rules: uaccess would do nothing"
  # One rule line (comments aside) must match the ids and carry the setting.
  ruleFor() { # vendor product setting
    grep -v '^[[:space:]]*#' "${rules[0]}" | grep -i "idVendor}==\"$1\"" |
      { if [ -n "$2" ]; then grep -i "idProduct}==\"$2\""; else grep -vi "idProduct"; fi } | grep -qF "$3"
  }
  while read -r vendor product setting; do
    [ "$product" = "-" ] && product=""
    ruleFor "$vendor" "$product" "$setting" || fail "$name: no rule gives $vendor:${product:-*} $setting"
  done <<'EOF'
2e8a 000a TAG+="uaccess"
2e8a 0003 TAG+="uaccess"
303a - TAG+="uaccess"
2e8a 000a ENV{ID_MM_DEVICE_IGNORE}="1"
303a - ENV{ID_MM_DEVICE_IGNORE}="1"
EOF
fi

# Man page: renders without warnings and lists every option of --help.
man1=usr/share/man/man1
page=$(ls "$root/$man1/$prog.1"* 2>/dev/null | head -n 1 || true)
if [ -z "$page" ]; then
  fail "no $man1/$prog.1 in the package"
else
  warnings=$(MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "man $page: $warnings"
  text=$(MANWIDTH=100 man -l "$page" 2>/dev/null | col -b)
  for opt in $(grep -oE '^  --[a-z-]+' <<<"$help"); do
    grep -qE -- "(^|[[:space:]])$opt([[:space:]]|\[|$)" <<<"$text" || fail "the man page does not list $opt"
  done
fi

# Depends: every library the program and its window module need, by the package that holds it
# (dpkg-shlibdeps).
depends=$(field Depends)
echo "Depends: $depends"
window=usr/lib/$prog/nx7-window.so
if [[ $help != *"no desktop window"* ]]; then
  need "$window"
fi
depends_of() {
  local elf=$1 checked=0 lib path owner p q
  while read -r lib path; do
    checked=$((checked + 1))
    [ -n "$path" ] || { fail "$lib is not found on this machine"; continue; }
    owner=""
    for p in "$path" "$(readlink -f "$path")"; do
      for q in "$p" "${p#/usr}" "/usr$p"; do
        owner=$(dpkg-query -S "$q" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break 2
      done
    done
    [ -n "$owner" ] || { fail "no Debian package holds $path"; continue; }
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "Depends lacks $owner (holds $lib, needed by $elf)"
  done < <(ldd "$root/$elf" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}
    $2 == "=>" && $3 == "not" {print $1}' | sort -u | while read -r lib path; do
    # Only the libraries the file names itself; the rest are theirs to depend on.
    readelf -d "$root/$elf" | grep -qF "[$lib]" && echo "$lib $path"
  done)
  ((checked > 0)) || fail "ldd finds no library of $elf"
  echo "the package depends on the packages of all $checked libraries $elf links"
}
for elf in "$bin" "$window"; do
  if [ -e "$root/$elf" ]; then depends_of "$elf"; fi
done

# Maintainer scripts: they reload and trigger udev, and do nothing where udev does not run.
for s in postinst postrm; do
  [ -x "$work/control/$s" ] || { fail "no executable $s"; continue; }
  sh -n "$work/control/$s" || fail "$s is not valid sh"
done
if [ -x "$work/control/postinst" ]; then
  grep -q "udevadm control --reload-rules" "$work/control/postinst" || fail "postinst does not reload the udev rules"
  grep -q "udevadm trigger" "$work/control/postinst" || fail "postinst does not trigger udev"
  mkdir -p "$work/fakebin"
  printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/udevadm.calls" >"$work/fakebin/udevadm"
  chmod +x "$work/fakebin/udevadm"
  PATH="$work/fakebin:$PATH" "$work/control/postinst" configure || fail "postinst configure exits $?"
  if [ -S /run/udev/control ]; then
    echo "udev runs here: postinst's guard without udev is not checked"
  else
    [ ! -e "$work/udevadm.calls" ] || fail "postinst calls udevadm where udev does not run: $(cat "$work/udevadm.calls")"
  fi
fi

if ((failures)); then
  echo "$failures packaging checks failed"
  exit 1
fi
echo "the package installs everything where it belongs"
