# What the benchmarks' run.sh scripts share for measuring: sourced, not run.

# CPU time (user + system, in clock ticks) of the given processes so far.
ticks() { for pid in "$@"; do awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null; done | awk '{s += $1} END {print s + 0}'; }
HZ=$(getconf CLK_TCK)
# The same split: "user system".
split_ticks() { for pid in "$@"; do awk '{print $14, $15}' "/proc/$pid/stat" 2>/dev/null; done | awk '{u += $1; s += $2} END {print u + 0, s + 0}'; }

# wrk latency lines look like "50%  1.23ms"; everything is turned into ms.
to_ms() { awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.3f", v}'; }

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR == 0) ? 0 : a[int((NR + 1) / 2)]}'; }

# tally SERVER T0 T1 "RPS P50 P99": one run's figures added to the rounds of
# SERVER in the caller's all_q, all_p50, all_p99, all_cpu and all_pc
# (requests per CPU second, the per-core figure), over DURATION seconds.
tally() {
  local server=$1 t0=$2 t1=$3 q p50 p99 cpu pc
  read -r q p50 p99 <<<"$4"
  cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$HZ" 'BEGIN {printf "%.2f", (b - a) / hz}')
  pc=$(awk -v q="$q" -v c="$cpu" -v d="$DURATION" 'BEGIN {if (c > 0) printf "%.0f", q * d / c; else print 0}')
  all_q[$server]+=" $q"; all_p50[$server]+=" $p50"; all_p99[$server]+=" $p99"
  all_cpu[$server]+=" $cpu"; all_pc[$server]+=" $pc"
}
