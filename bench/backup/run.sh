#!/usr/bin/env bash
# Backup throughput against `tar | age` by hand, the two taking turns on the
# same processors (the bench's own threads and the tar and age processes
# alike), so that neither gets a core the other lacks.
#
#   bench/backup/run.sh <qv-backup-bench binary>
# Environment: ROUNDS (turns of each, default 5), GIB (folder size, default
# 1), CPUS (default 0-3, processors kept for benchmarks), PIN=0 leaves the
# scheduler to place everything. Run it under the shared lock:
#   flock /tmp/qv-bench.lock bench/backup/run.sh build/release/bin/qv-backup-bench
set -euo pipefail
BIN=${1:?usage: run.sh <qv-backup-bench binary>}
for tool in tar age; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
ON=()
if [ "${PIN:-1}" = 1 ] && [ "$(nproc)" -ge 8 ]; then ON=(taskset -c "${CPUS:-0-3}"); fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
QV_BENCH_ROUNDS=${ROUNDS:-5} QV_BENCH_GIB=${GIB:-1} "${ON[@]}" "$BIN"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
