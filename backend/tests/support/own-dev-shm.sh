#!/bin/sh
# Runs a JACK test executable with a /dev/shm of its own (a private mount namespace and an empty tmpfs),
# where the machine allows it (root, and a kernel that lets it unshare the mount namespace). JACK keeps
# every server's files there (the registry of at most eight server names, shared memory, semaphores,
# sockets, the metadata database), and servers that share the folder disturb each other: a client's
# socket vanished while another server started or stopped. With a folder of its own, the test's servers
# meet no other checkout's or developer's JACK servers and no stale registry entries. Elsewhere the
# executable runs as it is. The test's own children (the JACK server, the service, the browser) share its
# folder.
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private -- \
    sh -c 'mount -t tmpfs -o mode=1777 vantorel-test-shm /dev/shm && exec "$@"' own-dev-shm "$@"
fi
exec "$@"
