#!/bin/bash
# Time from `jov server run` to the first `jov ls` listing 100 restored
# sessions of 10 terminals each (/bin/sh), three clean restarts, then the
# same start with an empty store for comparison.
#
#   JOV=./build/jov bench/tools/persist_restore_time.sh
set -u
JOV=${JOV:-./build/jov}
D=$(mktemp -d /var/tmp/jovfig.XXXXXX)
mkdir -p $D/run && chmod 700 $D/run
export HOME=$D XDG_RUNTIME_DIR=$D/run XDG_STATE_HOME=$D/state XDG_CONFIG_HOME=$D/config SHELL=/bin/sh TERM=xterm
SOCK=$D/run/fig.sock
export JOV_SERVER=$SOCK JOV_AUTOSTART=false
start() { $JOV server run --listen $SOCK --max-sessions 0 --max-blocks 0 2>>$D/server.log >/dev/null </dev/null & PID=$!; }
waitls() { # prints ms until jov ls lists $1 sessions
  local t0=$1 want=$2
  while :; do
    n=$($JOV ls -q 2>/dev/null | grep -c . )
    [ "$n" -ge "$want" ] && break
    [ $(( $(date +%s%N) - t0 )) -gt 120000000000 ] && { echo "timeout with $n"; return; }
    sleep 0.01
  done
  echo $(( ($(date +%s%N) - t0) / 1000000 ))
}
cpu() { awk '{print ($14+$15)*10}' /proc/$1/stat; }  # ms of CPU (100 Hz ticks)
t0=$(date +%s%N); start; waitls $t0 0 >/dev/null
for s in $(seq 1 100); do
  $JOV new s$s >/dev/null || { echo "new failed"; break; }
  for b in $(seq 1 9); do $JOV split -s s$s >/dev/null 2>&1 || { echo "split failed $s $b"; break; }; done
done
echo "blocks: $($JOV block ls --all -q 2>/dev/null | grep -c .)" 
sleep 8; kill -TERM $PID; wait $PID
for round in 1 2 3; do
  t0=$(date +%s%N); start; ms=$(waitls $t0 100); c=$(cpu $PID)
  echo "round $round: ${ms} ms to list 100 restored sessions; server CPU ${c} ms; $(grep -c . <<<"$(ls /proc/$PID/task)") threads"
  sleep 5; kill -TERM $PID; wait $PID
done
grep "restored saved sessions" $D/server.log | tail -3
rm -rf $D/state/jov/servers/*/snapshot
t0=$(date +%s%N); start; ms=$(waitls $t0 0); echo "empty store: ${ms} ms to the first jov ls"; kill -TERM $PID; wait $PID
rm -rf $D
