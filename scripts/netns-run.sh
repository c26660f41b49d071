#!/usr/bin/env bash
# Runs a command inside a fresh, private network namespace, so that tests can
# bind, send and use multicast without any datagram leaving this machine.
#
#   scripts/netns-run.sh CMD [ARGS...]
#
# Inside the namespace: loopback is up, and a veth pair lv0/lv1 carries
# private test addresses (10.200.0.1/24 and fd00:200::1/64 on lv0, .2 and ::2
# on lv1) with the multicast routes that peer discovery needs (IPv6 multicast
# does not work over loopback alone). Nothing in the namespace is connected to
# the outside, so no address reached from inside belongs to another host.
# The command sees LORVANE_NETNS=1 in its environment.
#
# With LORVANE_NETNS_NO_IPV6=1 the namespace has IPv6 disabled on every
# interface (no IPv6 address or route at all), to check that code works over
# IPv4 alone on such hosts.
#
# With LORVANE_NETNS_NO_SERVICES=1 the command also runs in a mount namespace
# of its own where an empty file hides /etc/services, as on a slim machine
# without a service database (Debian without netbase).
#
# As root the script only creates a network namespace; otherwise it also maps
# the caller to root in a new user namespace (unprivileged user namespaces must
# be enabled). The exit status is the command's.
set -euo pipefail
PATH="$PATH:/usr/sbin:/sbin"

readonly INSIDE_FLAG="--lorvane-netns-inside"

if [ "${1:-}" != "$INSIDE_FLAG" ]; then
  if [ $# -eq 0 ]; then
    echo "usage: $0 CMD [ARGS...]" >&2
    exit 2
  fi
  command -v unshare >/dev/null || { echo "netns-run: unshare not found (util-linux)" >&2; exit 1; }
  command -v ip >/dev/null || { echo "netns-run: ip not found (iproute2)" >&2; exit 1; }
  opts=(--net)
  if [ "${LORVANE_NETNS_NO_SERVICES:-0}" = 1 ]; then
    opts+=(--mount)
  fi
  if [ "$(id -u)" -ne 0 ]; then
    opts+=(--map-root-user)
  fi
  # The marker is an argument, not an environment variable, so that a command
  # that calls this script again gets a namespace of its own.
  if ! unshare "${opts[@]}" true 2>/dev/null; then
    echo "netns-run: cannot create a network namespace (unshare ${opts[*]} failed);" \
         "as a normal user this needs unprivileged user namespaces" >&2
    exit 1
  fi
  exec unshare "${opts[@]}" -- "$BASH" "$0" "$INSIDE_FLAG" "$@"
fi
shift

fail() { echo "netns-run: $*" >&2; exit 1; }

no_ipv6=${LORVANE_NETNS_NO_IPV6:-0}
if [ "$no_ipv6" = 1 ]; then
  # "default" covers the interfaces made below, "all" the loopback.
  for conf in default all; do
    echo 1 > /proc/sys/net/ipv6/conf/$conf/disable_ipv6 || fail "cannot disable IPv6"
  done
fi

if [ "${LORVANE_NETNS_NO_SERVICES:-0}" = 1 ] && [ -e /etc/services ]; then
  # unshare made the mount namespace private: the bind stays in it.
  empty=$(mktemp)
  mount --bind "$empty" /etc/services || fail "cannot hide /etc/services"
  rm -f "$empty"
  [ ! -s /etc/services ] || fail "/etc/services still has entries"
fi

ip link set lo up || fail "cannot bring loopback up"

# New interfaces inherit "default": no duplicate address detection, so the
# IPv6 addresses are usable at once instead of staying tentative.
for conf in default all; do
  if [ -w /proc/sys/net/ipv6/conf/$conf/accept_dad ]; then
    echo 0 > /proc/sys/net/ipv6/conf/$conf/accept_dad
  fi
done

ip link add lv0 type veth peer name lv1 || fail "cannot create the veth pair"
ip addr add 10.200.0.1/24 dev lv0
ip addr add 10.200.0.2/24 dev lv1
if [ "$no_ipv6" != 1 ]; then
  ip -6 addr add fd00:200::1/64 dev lv0 nodad
  ip -6 addr add fd00:200::2/64 dev lv1 nodad
fi
ip link set lv0 up
ip link set lv1 up

# Multicast leaves through lv0 whenever a socket names no interface: IPv4 has
# no default route here, and IPv6 would otherwise pick either veth end.
ip route add 224.0.0.0/4 dev lv0
if [ "$no_ipv6" != 1 ]; then
  ip -6 route add multicast ff00::/8 dev lv0 table local metric 1
fi

# Wait until no address is tentative any more (at most about 5 s), in case
# the kernel ignored the settings above.
for _ in $(seq 50); do
  if [ -z "$(ip -6 addr show tentative)" ]; then break; fi
  sleep 0.1
done
[ -z "$(ip -6 addr show tentative)" ] || fail "IPv6 addresses still tentative"

export LORVANE_NETNS=1
exec "$@"
