#!/bin/sh
# The runner storm's stand-in for avik. STORM_STANDIN holds a ';'-separated table
# of behaviours; each invocation takes the entry its arguments hash to, so a case
# meets the same behaviour in every attempt of a run. "real" runs the real avik.
# Each distinct command line is kept in $STORM_MARK/calls/<hash>, so the storm can
# tell from a transcript which behaviour each run of a case met.
set -f
table=${STORM_STANDIN:-real}
hash=$(printf '%s\n' "$*" | cksum)
hash=${hash%% *}
if [ -d "$STORM_MARK/calls" ]; then printf '%s\0' "$0" "$@" >"$STORM_MARK/calls/$hash"; fi
IFS=';'
count=0
for b in $table; do count=$((count + 1)); done
pick=$((hash % count))
i=0
behaviour=real
for b in $table; do
  if [ $i -eq $pick ]; then behaviour=$b; fi
  i=$((i + 1))
done
unset IFS
# What a tool that hides leaves behind: a sleeper that holds nothing of the case's
# pipes, only its environment.
linger='sleep 20 </dev/null >/dev/null 2>&1 & exec "$0" "$@"'
case "$behaviour" in
  real) exec "$STORM_REAL_AVIK" "$@" ;;
  exit:*) echo "stand-in exits ${behaviour#exit:}" >&2; exit "${behaviour#exit:}" ;;
  signal:*) kill -"${behaviour#signal:}" $$; exit 99 ;;
  output:*) head -c "${behaviour#output:}" /dev/urandom; head -c "${behaviour#output:}" /dev/urandom >&2
            exit 0 ;;
  nul) printf 'before\000after\033[2J\a\r' >&2; printf '\000\033]2;title\a'; exit 0 ;;
  delay:*) sleep "${behaviour#delay:}"; exec "$STORM_REAL_AVIK" "$@" ;;
  # Holds the pipes for a second after it started, far past the leak grace.
  grandchild) sleep 1 & exec "$STORM_REAL_AVIK" "$@" ;;
  daemon) setsid -f sleep 20 </dev/null >/dev/null 2>&1; exec "$STORM_REAL_AVIK" "$@" ;;
  join-group) exec "$STORM_MOVER" pgroup /bin/sh -c "$linger" "$STORM_REAL_AVIK" "$@" ;;
  join-group-hang) exec "$STORM_MOVER" pgroup /bin/sleep 30 ;;
  leave-cgroup) exec "$STORM_MOVER" cgroup /bin/sh -c "$linger" "$STORM_REAL_AVIK" "$@" ;;
  hang) exec sleep 30 ;;
  flaky)  # fails and passes by turns
    mark="$STORM_MARK/flaky-$hash"
    if [ -e "$mark" ]; then rm -f "$mark"; exec "$STORM_REAL_AVIK" "$@"; fi
    : >"$mark"; exit 3 ;;
esac
exec "$STORM_REAL_AVIK" "$@"
