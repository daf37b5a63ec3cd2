# Sourced by bench/batch.sh and bench/jobs.sh.
#
# Calls the caller's measure FOLDER LABEL on tmpfs, in a folder of its own
# in /dev/shm (the caller's $work where that cannot be written), then,
# unless $quick, on a fresh ext4 of SIZE, loop-mounted in $work, where this
# runs as root with mkfs.ext4; a line says why one is skipped. It sets shm
# and mounted, which the caller's clean-up removes and unmounts.
onfilesystems() { # NAME SIZE
	if [[ -d /dev/shm && -w /dev/shm ]]; then
		shm=$(mktemp -d "/dev/shm/$1.XXXXXX")
		measure "$shm" "tmpfs"
	else
		measure "$work" "$work, not tmpfs: /dev/shm is not writable here"
	fi
	if ((quick)); then
		echo
		echo "(ext4 skipped: --quick measures tmpfs only)"
	elif [[ $(id -u) == 0 ]] && command -v mkfs.ext4 >/dev/null; then
		truncate -s "$2" "$work/ext4.img"
		mkfs.ext4 -q -F "$work/ext4.img" >/dev/null 2>&1
		mkdir "$work/ext4"
		if mount -o loop "$work/ext4.img" "$work/ext4" 2>/dev/null; then
			mounted=$work/ext4
			measure "$mounted" "ext4, loop-mounted from $(df --output=source "$work" | tail -1)"
		else
			echo
			echo "(ext4 skipped: the loop mount failed)"
		fi
	else
		echo
		echo "(ext4 skipped: a loop-mounted ext4 needs root and mkfs.ext4)"
	fi
}
