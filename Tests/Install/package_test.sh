#!/usr/bin/env bash
# The Debian package on a fresh Debian 12: scripts/package.sh makes it in a fresh copy of the
# sources, apt installs it into a minimal root that debootstrap made from Debian's packages,
# where neither the clone nor any of the build's packages can be found. There the program must resolve every library, show its
# window with the engines loaded from its private folder, print its version, and leave no file
# behind when removed (but the user's meetings).
#
# package_test.sh <source dir> <build dir> <project version>
#
# The root with the package's dependencies is kept in CORVEL_PACKAGE_ROOT_CACHE (outside the
# clone, like ccache) and made anew when the package's dependencies change; each run works on
# an overlay of it, so the kept root never sees the package.
set -euo pipefail

src=$(realpath "$1")
build=$(realpath "$2")
version=$3

say() { echo "[package test $(date +%T)] $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

readonly private_dir=/usr/lib/x86_64-linux-gnu/corvelmeeting
readonly suite=bookworm
readonly mirror=${CORVEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
readonly security_mirror=${CORVEL_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

# ---- Inside a mount namespace of its own: every mount ends with it. ----
if [ "${CORVEL_PACKAGE_TEST_INNER:-}" = 1 ]; then
  tmp=$CORVEL_PACKAGE_TEST_TMP
  deb=$CORVEL_PACKAGE_TEST_DEB
  cached=$CORVEL_PACKAGE_TEST_ROOT
  stage=${CORVEL_PACKAGE_TEST_STAGE:-}

  # A device folder of its own, so nothing in the root reaches the machine's /dev.
  mount_basics() {
    local root=$1
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
    local node
    for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
      set -- $node
      mknod -m 0666 "$root/dev/$1" c "$2" "$3"
    done
    mkdir "$root/dev/pts" "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  }
  # Running and not yet a zombie waiting for this shell.
  alive() { [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)" != Z ]; }
  in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

  if [ -n "$stage" ]; then
    say "making a minimal $suite root with debootstrap from $mirror"
    debootstrap --variant=minbase "$suite" "$stage" "$mirror" > "$tmp/debootstrap.log" 2>&1 \
      || { tail -n 30 "$tmp/debootstrap.log" >&2; fail "debootstrap did not finish"; }
    cat > "$stage/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security_mirror $suite-security main
EOF
    # No service starts inside the root.
    printf '#!/bin/sh\nexit 101\n' > "$stage/usr/sbin/policy-rc.d"
    chmod 0755 "$stage/usr/sbin/policy-rc.d"
    root=$stage
    mount_basics "$root"
    say "installing the package's dependencies into the root"
    in_root apt-get update -qq
    in_root apt-get satisfy -y -qq "$CORVEL_PACKAGE_TEST_DEPENDS" > "$tmp/satisfy.log" 2>&1 \
      || { tail -n 30 "$tmp/satisfy.log" >&2; fail "the package's dependencies could not be installed"; }
    if [ -n "$CORVEL_PACKAGE_TEST_RECOMMENDS" ]; then
      in_root apt-get satisfy -y -qq "$CORVEL_PACKAGE_TEST_RECOMMENDS" >> "$tmp/satisfy.log" 2>&1 \
        || { tail -n 30 "$tmp/satisfy.log" >&2; fail "the package's recommendations could not be installed"; }
    fi
    in_root apt-get clean
    umount -R "$root/dev" "$root/proc"
    exit 0
  fi

  # A failed check leaves no program or X server of the test running.
  app="" xvfb=""
  stop_processes() {
    local pid
    for pid in $app $xvfb; do kill -KILL "$pid" 2>/dev/null || true; done
  }
  trap stop_processes EXIT

  root=$tmp/root
  mkdir -p "$tmp/upper" "$tmp/work" "$root"
  mount -t overlay overlay -o "lowerdir=$cached,upperdir=$tmp/upper,workdir=$tmp/work" "$root"
  mount_basics "$root"

  # None of the build's packages is there.
  dev_packages=$(in_root dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" && $2 ~ /-dev$/ { print $2 }')
  [ -z "$dev_packages" ] || fail "the fresh root holds development packages: $dev_packages"
  in_root dpkg-query -W corvelmeeting > /dev/null 2>&1 && fail "the fresh root already holds the package"

  say "apt install ./$(basename "$deb")"
  cp "$deb" "$root/tmp/"
  in_root apt-get install -y -qq "/tmp/$(basename "$deb")" > "$tmp/install.log" 2>&1 \
    || { cat "$tmp/install.log" >&2; fail "apt could not install the package"; }
  [ "$(in_root dpkg-query -W -f '${Version}' corvelmeeting)" = "$version" ] || fail "the installed package's version is not $version"
  in_root dpkg-query -L corvelmeeting > "$tmp/files"
  in_root sh -c 'while read -r f; do [ -d "$f" ] || echo "$f"; done' < "$tmp/files" > "$tmp/plain-files"
  [ -s "$tmp/plain-files" ] || fail "the package installed no files"

  # No installed file names the clone, the build or a Python environment.
  venv_real=$(realpath "$src/.venv" 2>/dev/null || echo "$src/.venv")
  fresh=$CORVEL_PACKAGE_TEST_FRESH
  while read -r f; do
    if grep -a -q -F -e "$src" -e "$build" -e "$fresh" -e "$venv_real" -e ".venv/" -e "site-packages" "$root$f"; then
      fail "$f names the build tree, the clone or a Python environment"
    fi
  done < "$tmp/plain-files"

  # The voice-activity model travels with the program: the pinned silero-vad v6.2 file.
  vad=/usr/share/corvelmeeting/silero-vad/silero_vad.onnx
  [ "$(in_root sha256sum "$vad" 2>/dev/null | cut -d' ' -f1)" = 1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3 ] \
    || fail "the package carries no $vad with the pinned SHA-256"

  say "ldd in the root"
  program=/usr/bin/corvelmeeting
  in_root ldd "$program" > "$tmp/ldd" 2>&1 || { cat "$tmp/ldd" >&2; fail "ldd failed on $program"; }
  for lib in "$root$private_dir"/*.so*; do
    in_root ldd "${lib#"$root"}" >> "$tmp/ldd" 2>&1 || fail "ldd failed on ${lib#"$root"}"
  done
  if grep -q "not found" "$tmp/ldd"; then
    grep "not found" "$tmp/ldd" >&2
    fail "libraries left unresolved in the root"
  fi
  # The program's own search path reads $ORIGIN/../lib/..., which ldd prints unresolved.
  for engine in libsherpa-onnx-c-api.so libonnxruntime.so libmlx.so; do
    resolved=$(awk -v lib="$engine" '$1 == lib && $2 == "=>" { print $3; exit }' "$tmp/ldd")
    [ -n "$resolved" ] && [ "$(in_root realpath "$resolved")" = "$private_dir/$engine" ] \
      || { cat "$tmp/ldd" >&2; fail "$engine does not resolve to $private_dir"; }
  done

  # mlx's BLAS and LAPACK calls bind to Debian's, which the program loads for pocketsphinx
  # anyway; the package carries no copy of the wheel's.
  say "mlx's BLAS and LAPACK bindings"
  if ls "$root$private_dir" | grep -E '^lib(blas|lapack|gfortran|quadmath)' >&2; then
    fail "the package carries the wheel's BLAS or LAPACK in $private_dir"
  fi
  in_root env LD_BIND_NOW=1 LD_DEBUG=bindings "$program" --version > /dev/null 2> "$tmp/bindings" \
    || { tail -n 20 "$tmp/bindings" >&2; fail "$program --version failed with every call bound at start"; }
  for pair in "cblas_sgemm libblas.so.3" "ssyevd_ liblapack.so.3" "sgesdd_ liblapack.so.3"; do
    set -- $pair
    # binding file /usr/bin/../lib/.../libmlx.so [0] to /lib/.../libblas.so.3 [0]: normal symbol `cblas_sgemm'
    target=$(awk -v symbol="\`$1'" '$2 == "binding" && $4 ~ /\/libmlx\.so$/ && $NF == symbol { print $7; exit }' "$tmp/bindings")
    [ -n "$target" ] || fail "libmlx.so's $1 was bound nowhere"
    debians=$(in_root realpath "/usr/lib/x86_64-linux-gnu/$2")
    [ "$(in_root realpath "$target")" = "$debians" ] || fail "libmlx.so's $1 binds to $target, not to Debian's $2"
  done

  say "$program --version"
  printed=$(in_root "$program" --version 2>&1) || fail "--version failed: $printed"
  [ "$printed" = "corvelmeeting $version" ] || fail "--version printed '$printed', not 'corvelmeeting $version'"

  say "starting the installed program on an X server of its own"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3> "$tmp/display" > "$tmp/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 600); do [ -s "$tmp/display" ] && break; alive "$xvfb" || break; sleep 0.1; done
  display=:$(head -n 1 "$tmp/display")
  [ "$display" != ":" ] || { cat "$tmp/xvfb.log" >&2; fail "Xvfb did not start"; }
  home=/home/tester
  mkdir -p "$root$home" "$root/tmp/run"
  chmod 0700 "$root/tmp/run"
  # The root shares this machine's network namespace, so the server's abstract socket is there.
  chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR=/tmp/run \
    DISPLAY="$display" QT_QPA_PLATFORM=xcb "$program" > "$tmp/app.log" 2>&1 &
  app=$!
  window=""
  for _ in $(seq 900); do
    alive "$app" || break
    window=$(DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -E '^\s*0x[0-9a-f]+ "Corvel Meeting Notes": \(' || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  # The maps as the program sees its own files, from inside the root.
  in_root cat "/proc/$app/maps" > "$tmp/maps" 2>/dev/null || true
  running=no
  alive "$app" && running=yes
  [ "$running" = yes ] && kill -TERM "$app"
  # A program that ignores SIGTERM is killed after a minute, and its exit status says so.
  for _ in $(seq 300); do alive "$app" || break; sleep 0.2; done
  kill -KILL "$app" 2>/dev/null || true
  app_rc=0
  wait "$app" || app_rc=$?
  app=""
  kill -TERM "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  xvfb=""
  if [ -z "$window" ]; then
    cat "$tmp/app.log" >&2
    fail "the installed program mapped no main window"
  fi
  [ "$running" = yes ] && [ "$app_rc" = 0 ] || { cat "$tmp/app.log" >&2; fail "the program did not end cleanly on SIGTERM (exit $app_rc)"; }
  for engine in libsherpa-onnx-c-api.so libonnxruntime.so libmlx.so; do
    grep -q " $private_dir/$engine\$" "$tmp/maps" || { cat "$tmp/maps" >&2; fail "$engine is not mapped from $private_dir"; }
  done
  if awk '{ print $6 }' "$tmp/maps" | grep -E 'libsherpa|libonnxruntime|libmlx' | grep -v "^$private_dir/" >&2; then
    fail "an engine is mapped from outside $private_dir"
  fi
  store=$home/.local/share/CorvelMeeting/CorvelMeeting.store
  [ -f "$root$store" ] || fail "the program made no meeting store in $store"

  say "apt remove corvelmeeting"
  in_root apt-get remove -y -qq corvelmeeting > "$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log" >&2; fail "apt could not remove the package"; }
  while read -r f; do
    [ -e "$root$f" ] || [ -L "$root$f" ] && fail "$f is left after removing the package"
  done < "$tmp/plain-files"
  [ -e "$root$private_dir" ] && fail "$private_dir is left after removing the package"
  [ -f "$root$store" ] || fail "removing the package removed the user's meetings"
  say "passed"
  exit 0
fi

# ---- On the machine ----
if [ "$(id -u)" -ne 0 ]; then
  [ "${CI:-}" = true ] && fail "the package test needs root (debootstrap, chroot), and CI runs as root"
  echo "SKIP: debootstrap and chroot need root"
  exit 77
fi
for tool in debootstrap unshare chroot Xvfb xwininfo dpkg-deb lintian patchelf; do
  command -v "$tool" > /dev/null || fail "$tool is missing: run scripts/setup.sh"
done

started=$(date +%s)
# As a new user would: scripts/package.sh alone in a fresh copy of the sources (the files git
# tracks or would add, as they are now), with no Python environment and no build folder, so
# that it has to set itself up.
fresh=$(mktemp -d "${TMPDIR:-/tmp}/corvel-package-clone.XXXXXX")
remove_fresh() { rm -rf --one-file-system "$fresh"; }
trap remove_fresh EXIT
bash "$(dirname "$0")/fresh_copy.sh" "$src" "$fresh"
say "scripts/package.sh in a fresh copy of the sources ($fresh)"
(cd "$fresh" && env -u BUILD_DIR bash scripts/package.sh) > "$build/package-test-package.log" 2>&1 \
  || { tail -n 40 "$build/package-test-package.log" >&2; fail "scripts/package.sh failed in a fresh copy of the sources"; }
deb=$fresh/build/corvelmeeting_${version}_amd64.deb
[ -f "$deb" ] || fail "scripts/package.sh made no $deb"
[ -z "$(ls "$fresh"/build/*.ddeb 2>/dev/null)" ] || fail "scripts/package.sh made a -dbgsym package"
cp "$deb" "$build/"
deb=$build/$(basename "$deb")
src_fresh=$fresh
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
for lib in libblas3 liblapack3; do
  grep -qE "(^|, )$lib( |,|\$)" <<< "$depends" || fail "the package does not depend on $lib (Depends: $depends)"
done
# Qt's Wayland plugin, for a Wayland desktop.
grep -qE "(^|, )qt6-wayland( |,|\$)" <<< "$recommends" || fail "the package does not recommend qt6-wayland (Recommends: $recommends)"
say "package: $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"

cache=${CORVEL_PACKAGE_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvel-package-root}
mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9
# What the kept root was made from: a change to any of it makes a new one.
key=$(printf '%s\n' 3 "$suite" "$mirror" "$security_mirror" "$depends" "$recommends" | sha256sum | cut -c1-16)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvel-package-test.XXXXXX")
cleanup() { rm -rf --one-file-system "$tmp"; remove_fresh; }
trap cleanup EXIT
inner() {
  CORVEL_PACKAGE_TEST_INNER=1 CORVEL_PACKAGE_TEST_TMP=$tmp CORVEL_PACKAGE_TEST_DEB=$deb \
    CORVEL_PACKAGE_TEST_ROOT=$cache/$key CORVEL_PACKAGE_TEST_DEPENDS=$depends \
    CORVEL_PACKAGE_TEST_RECOMMENDS=$recommends CORVEL_PACKAGE_TEST_FRESH=$src_fresh "$@" \
    unshare --mount --propagation private bash "$0" "$src" "$build" "$version"
}
if [ ! -d "$cache/$key" ]; then
  stage=$cache/making-$key
  rm -rf --one-file-system "$stage"
  inner env CORVEL_PACKAGE_TEST_STAGE="$stage"
  mv "$stage" "$cache/$key"
  # Roots made for other dependencies are not needed any more.
  find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" -exec rm -rf --one-file-system {} +
  say "fresh root made and kept in $cache/$key"
else
  say "using the kept root $cache/$key"
fi
inner env
say "took $(( $(date +%s) - started )) s"
