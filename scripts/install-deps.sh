#!/usr/bin/env bash
# Installs the Debian packages the project needs when any is missing. Idempotent; run as root.
set -euo pipefail

packages=(
  g++ cmake make pkg-config git
  nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  socat
  # systemd-analyze checks the installed service unit.
  systemd
  # The Vulkan layer: headers and loader, lavapipe (Vulkan on the CPU), vkcube and Xvfb for
  # real-loader runs; the 32-bit deliverable with its i386 loader and lavapipe, run under qemu.
  libvulkan-dev libvulkan1 mesa-vulkan-drivers vulkan-tools xvfb
  # The Khronos validation layer, under the overlay in the layer's tests.
  vulkan-validationlayers
  # The README's picture of the virtual display: ImageMagick's convert reads Xvfb's screen file.
  imagemagick
  g++-multilib qemu-user-static binutils
  libvulkan1:i386 mesa-vulkan-drivers:i386 libx11-6:i386 libxcb1:i386 libwayland-client0:i386
  locales
)

# vkcube of the other width cannot be installed beside the native one; its package is kept here
# and unpacked into the build tree by the layer's 32-bit build.
i386_deb_dir=/var/cache/vuzazazide-deps
i386_vkcube_deb=$i386_deb_dir/vulkan-tools_i386.deb

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)) && [[ -s $i386_vkcube_deb ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages (${missing[*]:-vulkan-tools:i386 package}); run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [[ ! -s $i386_vkcube_deb ]]; then
  echo "install-deps: fetching vulkan-tools:i386 into $i386_deb_dir"
  mkdir -p "$i386_deb_dir"
  download_dir=$(mktemp -d)
  chmod 755 "$download_dir"  # apt fetches as its own user
  (cd "$download_dir" && apt-get download -qq vulkan-tools:i386)
  mv "$download_dir"/vulkan-tools_*_i386.deb "$i386_vkcube_deb.partial"
  rm -rf "$download_dir"
  mv "$i386_vkcube_deb.partial" "$i386_vkcube_deb"
fi
