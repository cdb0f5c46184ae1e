#!/usr/bin/env bash
# install_layout_test.sh SOURCE_DIR BUILD_DIR CMAKE
# Installs the build into a staging root as a Debian system install (prefix /usr, stripped as the
# README installs it) and checks where everything lands; runs `systemd-analyze verify` on the
# installed unit inside that root, bounds its `systemd-analyze security` exposure rating and
# compares it with the figure the documentation gives;
# then configures a second, unbuilt tree with a stand-in for the i386 layer library and checks
# the layer's install rules with and without it.
set -euo pipefail

source_dir=$1
build_dir=$2
cmake=$3

work=$(mktemp -d /tmp/vztest-install-XXXXXX)
trap 'rm -rf -- "$work"' EXIT

failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# ---- The daemon, the helper and the unit ----
root=$work/root
DESTDIR=$root "$cmake" --install "$build_dir" --prefix /usr --strip >"$work/install.log"
unit=$root/usr/lib/systemd/system/vuzazazide.service
check "daemon installed in /usr/sbin" test -x "$root/usr/sbin/vuzazazide"
check "the installed daemon carries no debug information" \
  bash -c '! readelf -S --wide "$1" | grep -q "\.debug_"' - "$root/usr/sbin/vuzazazide"
check "helper installed in /usr/sbin" test -x "$root/usr/sbin/vuzazazide-desktop-user"
check "unit installed in /usr/lib/systemd/system" test -f "$unit"
check "the unit starts the installed daemon" \
  grep -qx 'ExecStart=/usr/sbin/vuzazazide serve --socket /run/vuzazazide.sock' "$unit"
check "the unit reads the helper's environment file" \
  grep -qx 'EnvironmentFile=-/etc/vuzazazide/desktop-user.env' "$unit"
check "the helper writes that file by default" \
  grep -q "^output='/etc/vuzazazide/desktop-user.env'\$" "$root/usr/sbin/vuzazazide-desktop-user"
check "the unit is a notify service" grep -qx 'Type=notify' "$unit"
check "no native (64-bit) build of the layer installed" test -z "$(find "$root" -name '*latency_x86_64*')"
# The daemon's beat is every 10 s: the watchdog allows three.
check "the unit's watchdog is 30 s, three of the daemon's 10 s beats" grep -qx 'WatchdogSec=30s' "$unit"
doc_dir=$root/usr/share/doc/vuzazazide
check "the README installed as the unit's documentation" cmp -s "$source_dir/README.md" "$doc_dir/README.md"
check "the unit names it" grep -qx 'Documentation=file:/usr/share/doc/vuzazazide/README.md' "$unit"
# The pages the README links to are installed beside it, so its links resolve there as well.
for page in "$source_dir"/docs/*; do
  check "docs/${page##*/} installed beside the README" cmp -s "$page" "$doc_dir/docs/${page##*/}"
done
check "the installed README's links resolve" bash "$source_dir/tests/packaging/doc_links_test.sh" "$doc_dir"

# systemd-analyze verify resolves the unit's dependencies (sysinit.target, ...) and its
# ExecStart inside the root: give the root the system's own units.
command -v systemd-analyze >/dev/null || { echo "FAILED: systemd-analyze is missing (scripts/install-deps.sh)" >&2; exit 1; }
mkdir -p "$root/lib/systemd"
cp -r /usr/lib/systemd/system "$root/lib/systemd/"
verify_status=0
(cd "$work" && systemd-analyze verify --root="$root" --man=no vuzazazide.service) >"$work/verify.log" 2>&1 ||
  verify_status=$?
cat "$work/verify.log"
# verify exits 0 on unknown keys and values it ignores: any message counts as a failure.
check "systemd-analyze verify accepts the unit without a message" \
  test "$verify_status" -eq 0 -a ! -s "$work/verify.log"

# The sandbox: systemd's own exposure rating of the installed unit (0 safest, 10 unsafe) stays
# at or below 5.5. Without sandboxing options the unit rates 9.6.
max_exposure=5.5
security_status=0
(cd "$work" && systemd-analyze security --offline=yes --root="$root" vuzazazide.service) >"$work/security.log" 2>&1 ||
  security_status=$?
exposure=$(sed -n 's/.*Overall exposure level for vuzazazide.service: \([0-9.]*\).*/\1/p' "$work/security.log")
echo "systemd-analyze security: exposure ${exposure:-unknown} (at most $max_exposure)"
check "systemd-analyze security rates the installed unit" test "$security_status" -eq 0 -a -n "$exposure"
check "the unit's exposure is at most $max_exposure" \
  awk -v exposure="${exposure:-99}" -v limit="$max_exposure" 'BEGIN { exit !(exposure <= limit) }'
if [[ -z $exposure ]]; then cat "$work/security.log"; fi
# The documentation's figure for the rating is the installed unit's, so that it cannot go stale.
for page in docs/service.md docs/contributing.md; do
  documented=$(tr '\n' ' ' <"$source_dir/$page" | grep -oE 'rates (it )?[0-9]+\.[0-9]+' | head -n 1 | grep -oE '[0-9.]+$' || true)
  check "$page gives the rating (${documented:-none}) that the installed unit has (${exposure:-unknown})" \
    test -n "$documented" -a "$documented" = "$exposure"
done

# ---- The layer's install rules ----
# A second, unbuilt tree whose 32-bit layer library is a stand-in, first missing, then there.
layer_build=$work/layer-build
stand_in=$work/layer32/libVkLayer_dizizored_latency_i386.so
"$cmake" -S "$source_dir" -B "$layer_build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DVZ_LAYER_I386_LIBRARY="$stand_in" >"$work/layer-configure.log"
layer_root=$work/layer-root
DESTDIR=$layer_root "$cmake" --install "$layer_build" --component layer >"$work/layer-install.log"
check "without the 32-bit build the layer is left out" test ! -e "$layer_root"
check "and the install says so" grep -qF "Not installed: the 32-bit Vulkan layer ($stand_in is not built)" \
  "$work/layer-install.log"
mkdir -p "$(dirname "$stand_in")"
printf 'stand-in for the i386 layer\n' >"$stand_in"
DESTDIR=$layer_root "$cmake" --install "$layer_build" --component layer >"$work/layer-install.log"
check "layer library in the i386 multiarch directory" \
  cmp -s "$stand_in" "$layer_root/usr/lib/i386-linux-gnu/libVkLayer_dizizored_latency_i386.so"
for kind in implicit explicit; do
  manifest=$layer_root/usr/share/vulkan/${kind}_layer.d/VkLayer_dizizored_latency_i386.json
  check "$kind manifest names the i386 layer" grep -q '"name": "VK_LAYER_DIZIZORED_latency_i386"' "$manifest"
  check "$kind manifest names the library without a directory" \
    grep -q '"library_path": "libVkLayer_dizizored_latency_i386.so"' "$manifest"
done
# Only the i386 deliverable is installed, not the native (64-bit) test build of the layer.
check "the layer component installs nothing else" \
  test "$(cd "$layer_root" && find . -type f | grep -cv -e '/i386-linux-gnu/libVkLayer_dizizored_latency_i386\.so$' \
    -e '/vulkan/[a-z]*_layer\.d/VkLayer_dizizored_latency_i386\.json$')" -eq 0

# --strip strips the layer too; a real i386 library with debug information stands in for it.
printf 'int vz_stand_in(void) { return 1; }\n' >"$work/stand-in.c"
cc -m32 -g -shared -o "$stand_in" "$work/stand-in.c"
rm -rf -- "$layer_root"
DESTDIR=$layer_root "$cmake" --install "$layer_build" --component layer --strip >"$work/layer-install.log"
check "the layer is installed stripped with --strip" \
  bash -c '! readelf -S --wide "$1" | grep -q "\.debug_" && readelf -h "$1" | grep -q "Intel 80386"' - \
  "$layer_root/usr/lib/i386-linux-gnu/libVkLayer_dizizored_latency_i386.so"

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
