# Sourced by the benchmarks.
#
# Runs the commands in turn, round after round, so that a machine whose
# speed drifts (other work on it, a CPU that warms up) treats them alike, and
# sets med[i] to the median wall time of the i-th command, in milliseconds
# (in microseconds where the caller sets interleave_unit=us).
# Each command comes with a preparation, which may be empty and is not timed.
interleave() { # ROUNDS PREPARATION COMMAND [PREPARATION COMMAND]...
	local rounds=$1 r i start end per=1000000
	[[ ${interleave_unit:-ms} != us ]] || per=1000
	shift
	local -a preps=() cmds=() times=()
	while (($#)); do
		preps+=("$1") cmds+=("$2")
		shift 2
	done
	for ((r = 0; r < rounds; r++)); do
		for i in "${!cmds[@]}"; do
			[[ -z ${preps[i]} ]] || eval "${preps[i]}" >/dev/null 2>&1
			start=$(date +%s%N)
			eval "${cmds[i]}" >/dev/null 2>&1
			end=$(date +%s%N)
			times[i]+=" $(((end - start) / per))"
		done
	done
	med=()
	for i in "${!cmds[@]}"; do
		med[i]=$(printf '%s\n' ${times[i]} | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
	done
}
