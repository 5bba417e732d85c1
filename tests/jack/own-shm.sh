# shellcheck shell=bash
# Sourced first by tests/jack/run and bench/jack-load, before anything else.
# JACK keeps its servers' registry, sockets and shared memory in /dev/shm,
# one registry for the whole machine: eight servers at most, and a server
# that died uncleanly keeps its place ("Too many servers already active",
# seen here with three alive).  As root the script runs again in a mount
# namespace of its own with an empty /dev/shm, so that clones side by side,
# a musician's own jackd and stale places change nothing for it.
if [ -z "${BRYL_JACK_OWN_SHM:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    exec env BRYL_JACK_OWN_SHM=1 unshare --mount --propagation private bash -c \
        'mount -t tmpfs -o size=1g,mode=1777 tmpfs /dev/shm || echo "no /dev/shm of its own: the machine'"'"'s is used"
         exec bash "$@"' bash "$0" "$@"
fi
