#!/bin/sh
# Runs a test in a /dev/shm of its own: a mount namespace with a fresh tmpfs
# there, so that what the test judges left in /dev/shm is its own job's,
# whatever other jobs of the machine hold (a job that lost its server keeps
# its bell board while its workers still run). Without root, or where
# namespaces cannot be made, the test runs as it is.
#
#   private_shm.sh PROGRAM [ARGUMENTS...]
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 1; exec "$@"' private_shm "$@"
fi
exec "$@"
