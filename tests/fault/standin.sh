#!/bin/sh
# A stand-in for avik that misbehaves as NATIVE_AVIK_STANDIN asks, to show that the
# suite's runner keeps control of whatever tool it drives. Every invocation
# behaves the same; the tests pick the cases that meet it.
case "${NATIVE_AVIK_STANDIN:-}" in
  leak)  # answers as stop --all should, but leaves a process running
    echo "STOPPED:all" >&2
    sleep 30 </dev/null >/dev/null 2>&1 &
    # Until the fork has become sleep, the leftover would be named after this script.
    comm=
    while [ "$comm" != sleep ]; do read -r comm </proc/$!/comm || exit 1; done
    exit 0 ;;
  escape)  # leaves a process outside its group holding the pipes
    setsid sh -c 'echo $$ >"$NATIVE_AVIK_STANDIN_PIDFILE"; exec sleep 20' &
    exit 0 ;;
  holder)  # answers as stop --all should, but leaves a process holding its output
    echo "STOPPED:all" >&2
    sleep "${NATIVE_AVIK_STANDIN_SLEEP:-20}" &
    exit 0 ;;
  daemon)  # answers as stop --all should, and leaves a daemon outside its group
    echo "STOPPED:all" >&2
    setsid -f sleep "${NATIVE_AVIK_STANDIN_SLEEP:-50}" </dev/null >/dev/null 2>&1
    exit 0 ;;
  bare-daemon)  # the same daemon with none of the case's environment
    echo "STOPPED:all" >&2
    env -i setsid -f sleep "${NATIVE_AVIK_STANDIN_SLEEP:-50}" </dev/null >/dev/null 2>&1
    # Not gone before it has left: setsid's child is in this group until it runs sleep.
    for _ in $(seq 500); do
      pgrep -f "^sleep ${NATIVE_AVIK_STANDIN_SLEEP:-50}\$" >/dev/null && break
      sleep 0.01
    done
    exit 0 ;;
  rejoin)  # moves into its runner's own process group, with a child there, and takes its time
    exec "$NATIVE_AVIK_STANDIN_REJOIN" sh -c 'sleep "$1" & exec sleep "$1"' sh \
      "${NATIVE_AVIK_STANDIN_SLEEP:-20}" ;;
  nested-cgroup)  # makes a cgroup inside its own, leaves a process there, and takes its time
    cgroup="$(findmnt -n -t cgroup2 -o TARGET | head -n 1)$(sed -n 's/^0:://p' /proc/self/cgroup)"
    mkdir "$cgroup/inner" || exit 1
    sh -c 'echo $$ >"$1/cgroup.procs" && exec sleep "$2"' sh "$cgroup/inner" \
      "${NATIVE_AVIK_STANDIN_SLEEP:-20}" &
    exec sleep "${NATIVE_AVIK_STANDIN_SLEEP:-20}" ;;
  slow)  # announces itself, then takes its time
    : >"$NATIVE_AVIK_STANDIN_MARK"
    exec sleep 30 ;;
  exit3)
    echo "some output"
    echo "STOPPED:all" >&2
    exit 3 ;;
  stopped)  # answers as stop --all should
    echo "STOPPED:all" >&2
    exit 0 ;;
  alternate)  # as stop --all should, and wrongly, by turns: wrong when the mark exists
    if [ -e "$NATIVE_AVIK_STANDIN_MARK" ]; then
      rm -f "$NATIVE_AVIK_STANDIN_MARK"
      exit 3
    fi
    : >"$NATIVE_AVIK_STANDIN_MARK"
    echo "STOPPED:all" >&2
    exit 0 ;;
  nul)  # a NUL and a terminal escape sequence where a token should be
    printf 'before\000after\033[2J' >&2
    exit 0 ;;
esac
exit 0
