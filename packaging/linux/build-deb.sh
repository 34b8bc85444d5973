#!/usr/bin/env bash
# Builds vesk-shell_<version>_amd64.deb from a release build.
# Usage: packaging/linux/build-deb.sh <release build folder> <output folder>
# The version is the CMake project's, read from the build's cache.
set -euo pipefail
umask 022

here="$(cd "$(dirname "$0")" && pwd)"
tool=build-deb
source "$here/../build-common.sh"
need_programs release server client
arch="$(dpkg --print-architecture)"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
root="$stage/root"
doc="$root/usr/share/doc/vesk-shell"
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/lib/systemd/user" "$root/usr/share/applications" \
  "$root/etc/xdg/autostart" "$root/etc/xdg/VESK-Shell" "$root/usr/share/man/man1" "$doc"

# The programs under names a user can type; they work whatever they are called.
install -m 0755 -s "$build/bin/server" "$root/usr/bin/vesk-server"
install -m 0755 -s "$build/bin/client" "$root/usr/bin/vesk-client"
install -m 0644 "$here/vesk-server.service" "$root/usr/lib/systemd/user/vesk-server.service"
install -m 0644 "$here/vesk-client.desktop" "$root/usr/share/applications/vesk-client.desktop"
install -m 0644 "$here/vesk-client-autostart.desktop" "$root/etc/xdg/autostart/vesk-client.desktop"
# The administrator's server for every user, its line commented out until one is set.
install -m 0644 "$here/vesk-client.conf" "$root/etc/xdg/VESK-Shell/client.conf"
node "$here/icon-sizes.mjs" "$here/../vesk.ico" "$root/usr/share/icons/hicolor"
find "$root/usr/share/icons" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
for page in vesk-server vesk-client; do
  sed "s/@VERSION@/$version/" "$here/$page.1" | gzip -9n > "$root/usr/share/man/man1/$page.1.gz"
done
install -m 0644 "$here/copyright" "$doc/copyright"
# The authenticating reverse proxy of the README, for a server reached from other machines.
install -D -m 0644 "$here/../nginx/vesk-server.conf" "$doc/examples/nginx/vesk-server.conf"
sed "s/@VERSION@/$version/" "$here/changelog" | gzip -9n > "$doc/changelog.gz"
chmod 0644 "$root/usr/share/man/man1/"*.gz "$doc/changelog.gz"

# Depends: what the programs link, as dpkg-shlibdeps reads it from the binaries. GTK, WebKitGTK,
# GLib, gdk-pixbuf and libsecret are loaded at run time when present (window, tray, the keyring), so they are only
# recommended; nothing asks for the NVIDIA tools, which come with the driver.
mkdir -p "$stage/debian"
printf 'Source: vesk-shell\n\nPackage: vesk-shell\nArchitecture: any\n' > "$stage/debian/control"
depends="$(cd "$stage" && dpkg-shlibdeps -O "$root/usr/bin/vesk-server" "$root/usr/bin/vesk-client" |
  sed -n 's/^shlibs:Depends=//p')"
[[ -n "$depends" ]] || { echo "build-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size="$(du -k -s --exclude=DEBIAN "$root" | cut -f1)"

cat > "$root/DEBIAN/control" <<EOF
Package: vesk-shell
Version: $version
Architecture: $arch
Maintainer: VESK Shell developers <packaging@vesk-shell.example>
Installed-Size: $size
Depends: $depends
Recommends: libgtk-3-0, libwebkit2gtk-4.1-0, libglib2.0-0, libgdk-pixbuf-2.0-0, libsecret-1-0
Section: net
Priority: optional
Description: server console and tray client of the VESK service platform
 vesk-server serves a private web console on 127.0.0.1 with host and NVIDIA GPU
 figures, the table of presence sessions clients hold, and its log, plus the
 JSON API the clients use; a systemd user unit runs it at login.
 .
 vesk-client holds one presence session with a server, with its own page, a
 window (GTK and WebKitGTK) and a tray icon; it starts at login.
EOF
printf '%s\n' /etc/xdg/VESK-Shell/client.conf /etc/xdg/autostart/vesk-client.desktop > "$root/DEBIAN/conffiles"
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/"*

deb="$out/vesk-shell_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
