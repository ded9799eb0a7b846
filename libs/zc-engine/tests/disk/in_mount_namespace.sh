#!/bin/sh
# Runs a test program in a mount namespace of its own, so that the file systems its tests mount
# are private to it and vanish with it, whatever becomes of the program. Root needs only the mount
# namespace; another user gets root's rights over it through a user namespace. Where neither is
# allowed the program runs as it is, and its tests that need a mount skip.
if [ "$(id -u)" = 0 ]; then
  set -- unshare --mount --propagation private "$@"
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  set -- unshare --user --map-root-user --mount --propagation private "$@"
fi
exec "$@"
