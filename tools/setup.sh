# Sourced by the drivers: installs, as root on Debian 12, whatever of the build
# and test dependencies is missing.
VESK_PACKAGES=(
  cmake ninja-build g++ binutils util-linux procps
  googletest libbenchmark-dev zlib1g-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  wine wine64
  python3 python3-pytest python3-setuptools python3-wheel python3-venv python3-pip mypy pkg-config
  jdupes strace acl attr
  xvfb xauth xdotool imagemagick
)

vesk_install_dependencies() {
  local missing=()
  local package
  for package in "${VESK_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
