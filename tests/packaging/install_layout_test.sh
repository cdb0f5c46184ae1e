#!/usr/bin/env bash
# install_layout_test.sh SOURCE_DIR BUILD_DIR CMAKE [layer|no-layer]
# Installs the build into a staging root as a Debian system install (prefix /usr, stripped as the
# README installs it) and checks where everything lands; runs `systemd-analyze verify` on the
# installed unit inside that root, bounds its `systemd-analyze security` exposure rating and
# compares it with the figure the documentation gives;
# then configures a second, unbuilt tree with a stand-in for the i386 layer library and checks
# the layers' install rules with and without it. With no-layer (a sanitizer build, which builds
# no layer library) the layers are left to the plain build's run of this test.
set -euo pipefail

source_dir=$1
build_dir=$2
cmake=$3
layer_built=${4:-layer}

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

# The layer of each width: its name's suffix, its multiarch directory, the machine readelf names
# and the manifests' "library_arch".
declare -A layer_libdir=([x86_64]=x86_64-linux-gnu [i386]=i386-linux-gnu)
declare -A layer_machine=([x86_64]="Advanced Micro Devices X86-64" [i386]="Intel 80386")
declare -A layer_library_arch=([x86_64]=64 [i386]=32)

layer_library() { echo "$1/usr/lib/${layer_libdir[$2]}/libVkLayer_dizizored_latency_$2.so"; }
layer_manifest() { echo "$1/usr/share/vulkan/$3_layer.d/VkLayer_dizizored_latency_$2.json"; }
no_debug_information() { ! readelf -S --wide "$1" | grep -q '\.debug_'; }

# check_layer ROOT ARCH [MACHINE]: the layer of that width is installed under ROOT as a library of
# its machine without debug information, with manifests (file format 1.2.1) that name it without
# a directory and mark its width. An empty MACHINE leaves out the library's ELF checks (a
# stand-in, or a library installed without --strip).
check_layer() {
  local root=$1 arch=$2 machine=${3-${layer_machine[$2]}}
  local library
  library=$(layer_library "$root" "$arch")
  check "$arch layer in /usr/lib/${layer_libdir[$arch]}" test -f "$library"
  if [[ -n $machine ]]; then
    check "$arch layer is an ELF library for $machine" bash -c 'readelf -h "$1" | grep -qF "$2"' - "$library" "$machine"
    check "$arch layer installed without debug information" no_debug_information "$library"
  fi
  local kind manifest
  for kind in implicit explicit; do
    manifest=$(layer_manifest "$root" "$arch" "$kind")
    check "$arch $kind manifest names the layer VK_LAYER_DIZIZORED_latency_$arch" \
      grep -q "\"name\": \"VK_LAYER_DIZIZORED_latency_$arch\"" "$manifest"
    check "$arch $kind manifest names the library without a directory" \
      grep -q "\"library_path\": \"libVkLayer_dizizored_latency_$arch.so\"" "$manifest"
    check "$arch $kind manifest marks the width (library_arch ${layer_library_arch[$arch]}, format 1.2.1)" \
      bash -c 'grep -q "\"library_arch\": \"$2\"" "$1" && grep -q "\"file_format_version\": \"1.2.1\"" "$1"' - \
      "$manifest" "${layer_library_arch[$arch]}"
  done
}

# The two widths' manifests of a kind are the same but for the width: one set of variables turns
# either layer on and off.
same_but_for_the_width() {
  diff <(sed -e 's/i386/WIDTH/g' -e 's/"32"/"BITS"/' "$1") <(sed -e 's/x86_64/WIDTH/g' -e 's/"64"/"BITS"/' "$2")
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
if [[ $layer_built == layer ]]; then
  check_layer "$root" x86_64
fi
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

# ---- The layers' install rules ----
if [[ $layer_built != layer ]]; then
  echo "skipped: the layers' install rules (this build builds no layer library)"
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  exit 0
fi
# A second, unbuilt tree whose 32-bit layer library is a stand-in, first missing, then there. Its
# native library is the main build's, copied to where that tree would build it.
layer_build=$work/layer-build
stand_in=$work/layer32/libVkLayer_dizizored_latency_i386.so
"$cmake" -S "$source_dir" -B "$layer_build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DVZ_LAYER_I386_LIBRARY="$stand_in" >"$work/layer-configure.log"
cp "$build_dir/layer/libVkLayer_dizizored_latency_x86_64.so" "$layer_build/layer/"
# The files below a root that are none of the named widths' layer files.
other_files() {
  local root=$1 pattern="" arch
  shift
  for arch in "$@"; do
    pattern+="${pattern:+|}lib/${layer_libdir[$arch]}/libVkLayer_dizizored_latency_$arch\.so"
    pattern+="|share/vulkan/(implicit|explicit)_layer\.d/VkLayer_dizizored_latency_$arch\.json"
  done
  (cd "$root" && find . -type f) | grep -Evx "\./usr/($pattern)" || true
}
layer_root=$work/layer-root
DESTDIR=$layer_root "$cmake" --install "$layer_build" --component layer >"$work/layer-install.log"
check "without the 32-bit build only the 64-bit layer is installed" \
  test -z "$(other_files "$layer_root" x86_64)" -a -e "$(layer_library "$layer_root" x86_64)"
check "and the install says so" grep -qF "Not installed: the 32-bit Vulkan layer ($stand_in is not built)" \
  "$work/layer-install.log"
mkdir -p "$(dirname "$stand_in")"
printf 'stand-in for the i386 layer\n' >"$stand_in"
DESTDIR=$layer_root "$cmake" --install "$layer_build" --component layer >"$work/layer-install.log"
check "i386 layer library installed as built" cmp -s "$stand_in" "$(layer_library "$layer_root" i386)"
check_layer "$layer_root" i386 ""
check_layer "$layer_root" x86_64 ""
for kind in implicit explicit; do
  check "the two widths' $kind manifests differ only in the width" \
    same_but_for_the_width "$(layer_manifest "$layer_root" i386 "$kind")" "$(layer_manifest "$layer_root" x86_64 "$kind")"
done
check "the layer component installs nothing else" test -z "$(other_files "$layer_root" i386 x86_64)"

# --strip strips both layers; a real i386 library with debug information stands in for the 32-bit one.
printf 'int vz_stand_in(void) { return 1; }\n' >"$work/stand-in.c"
cc -m32 -g -shared -o "$stand_in" "$work/stand-in.c"
rm -rf -- "$layer_root"
DESTDIR=$layer_root "$cmake" --install "$layer_build" --component layer --strip >"$work/layer-install.log"
for arch in i386 x86_64; do
  check "the $arch layer is installed stripped with --strip" \
    bash -c 'readelf -h "$1" | grep -qF "$2"' - "$(layer_library "$layer_root" "$arch")" "${layer_machine[$arch]}"
  check "  without debug information" no_debug_information "$(layer_library "$layer_root" "$arch")"
done

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
