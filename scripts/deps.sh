# Debian 12 packages, shared by scripts/run and scripts/test. Sourced, not run.
# DejaVu sets the text; Symbola has the symbols the screens show that DejaVu lacks.
RUN_PACKAGES="build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  nlohmann-json3-dev libtomlplusplus-dev libfmt-dev libcurl4-openssl-dev libssl-dev
  libnotify-dev libkf5syntaxhighlighting-dev
  openssh-client
  fontconfig fonts-dejavu-core fonts-symbola"
TEST_PACKAGES="$RUN_PACKAGES googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  openssh-server dunst libnotify-bin xvfb xauth dbus dbus-x11 at-spi2-core
  webkit2gtk-driver xdotool gsettings-desktop-schemas dconf-cli dconf-gsettings-backend
  python3 imagemagick"

install_packages() {
  local missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}
