#!/usr/bin/env bash
# Installs the Debian packages QEL needs to build, run and test (with --fuzz, also clang and
# its runtime libraries for the fuzz targets; with --bench, GStreamer for the GNOME benches'
# plain pipeline). Safe to run again.
set -euo pipefail
PKGS=(build-essential cmake ninja-build ccache pkg-config git
      qt6-base-dev qt6-wayland qcoro-qt6-dev libsodium-dev nlohmann-json3-dev libfontconfig-dev
      libgtest-dev libgmock-dev
      libsecret-1-dev
      libgmp-dev
      libavcodec-dev libavutil-dev libswscale-dev libavformat-dev libswresample-dev ffmpeg
      libpulse-dev pulseaudio libspeexdsp-dev
      libturbojpeg0-dev
      libqrencode-dev libusb-1.0-0-dev umockdev libumockdev-dev
      xvfb xauth xdotool libxcb1-dev x11-apps openbox xcompmgr imagemagick dbus-daemon python3-dbusmock libglib2.0-dev edid-decode
      libxcb-randr0-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-xinput-dev
      libxcb-render0-dev libxcb-shape0-dev libxcb-res0-dev
      xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
      tesseract-ocr
      mutter xwayland pipewire wireplumber libpipewire-0.3-dev python3-gi gir1.2-gtk-4.0
      libzip-dev pkexec gsettings-desktop-schemas libglib2.0-bin openssl)
for opt in "$@"; do
  case "$opt" in
    # The fuzz targets build with clang and libFuzzer.
    --fuzz) PKGS+=(clang libclang-rt-14-dev) ;;
    # The GNOME benches' plain pipeline: mutter's stream through pipewiresrc into x264enc.
    --bench) PKGS+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
                    gstreamer1.0-plugins-ugly gstreamer1.0-pipewire) ;;
  esac
done
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
