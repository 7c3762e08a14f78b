#!/bin/sh
# Runs its arguments with every cgroup2 hierarchy read-only, in a mount namespace of
# its own, to show how the suite holds its cases' processes where cgroups cannot be
# written. Where no such namespace can be made it fails before running anything:
# `without_cgroups.sh true` tells whether it can.
if [ -z "${WITHOUT_CGROUPS_INSIDE:-}" ]; then
  WITHOUT_CGROUPS_INSIDE=1 exec unshare --mount --propagation private "$0" "$@"
fi
unset WITHOUT_CGROUPS_INSIDE
for target in $(findmnt -n -t cgroup2 -o TARGET); do
  mount -o remount,bind,ro "$target" || exit 125
done
exec "$@"
