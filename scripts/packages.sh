# Debian packages the build, the tests and the demo need; sourced by the scripts.
VARO_PACKAGES="cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev \
knot nsd unbound bind9 libldns-dev libadns1-dev libuv1-dev libevent-dev iproute2 util-linux libfltk1.3-dev xvfb \
xdotool x11-apps x11-utils imagemagick googletest g++-mingw-w64-x86-64-posix wine wine64 \
python3-dnspython knot-dnsutils libasio-dev"

# Installs what is missing when run as root; otherwise names it and fails.
ensure_packages() {
  local missing=()
  for p in $VARO_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    # The DNS servers are for the tests, which start their own on loopback in
    # a private namespace: keep their packages from starting system services
    # (port 53 of the host) while installing.
    local policy=/usr/sbin/policy-rc.d added=""
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && added=1
    fi
    local status=0
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
    if [ -n "$added" ]; then rm -f "$policy"; fi
    return $status
  else
    echo "missing Debian packages (install as root): ${missing[*]}" >&2
    return 1
  fi
}
