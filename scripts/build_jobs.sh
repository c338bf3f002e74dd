# Sourced by the set-up and the build scripts: as many compile jobs as the machine's
# memory holds, and a build whose compiler was killed said in one line.
#
# Each of the package's source files takes about 360 MB to compile; with 400 MB a job
# a build on a small or busy machine runs fewer jobs instead of being killed by the
# kernel's out-of-memory killer.
COMPILE_JOB_MB=400

# compile_jobs CORES AVAILABLE_MB: min(CORES, AVAILABLE_MB / 400), at least 1.
compile_jobs() {
    local cores=$1 available_mb=$2
    local jobs=$((available_mb / COMPILE_JOB_MB))
    [ "$jobs" -gt "$cores" ] && jobs=$cores
    [ "$jobs" -lt 1 ] && jobs=1
    echo "$jobs"
}

# The memory a build can use now, in MB: what the kernel reports as available, or less
# when this process's control group has a lower limit (cgroup v2, then v1).
available_mb() {
    local kb mb limit used
    kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
    mb=$(( ${kb:-0} / 1024 ))
    for pair in "memory.max memory.current" "memory/memory.limit_in_bytes memory/memory.usage_in_bytes"; do
        set -- $pair
        if [ -r "/sys/fs/cgroup/$1" ] && [ -r "/sys/fs/cgroup/$2" ]; then
            limit=$(cat "/sys/fs/cgroup/$1")
            used=$(cat "/sys/fs/cgroup/$2")
            # "max" or a huge number: no limit of the group's own.
            if [[ "$limit" =~ ^[0-9]+$ ]] && [ "${#limit}" -lt 19 ]; then
                local free=$(( (limit - used) / 1048576 ))
                [ "$free" -lt "$mb" ] && mb=$free
            fi
            break
        fi
    done
    echo "$mb"
}

# CMake (and so the Python build, which runs `cmake --build`) reads the number of jobs
# from CMAKE_BUILD_PARALLEL_LEVEL; a number the caller set is kept.
if [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
    CMAKE_BUILD_PARALLEL_LEVEL=$(compile_jobs "$(nproc)" "$(available_mb)")
fi
export CMAKE_BUILD_PARALLEL_LEVEL

# run_build LOG COMMAND...: runs a build step with its output in LOG. On failure a
# compiler killed by a signal (the out-of-memory killer, most often) is said in one
# line with what to do; any other failure shows the build's output.
run_build() {
    local log=$1
    shift
    mkdir -p "$(dirname "$log")"
    local status=0
    "$@" >"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] && return 0
    if grep -Eq "Killed signal terminated program|internal compiler error: Killed|fatal error: Killed" "$log"; then
        echo "setup: the compiler was killed (by the out-of-memory killer, most likely:" \
             "$CMAKE_BUILD_PARALLEL_LEVEL compile jobs with $(available_mb) MB available now);" \
             "run the same command again, which goes on where the build stopped, or with" \
             "CMAKE_BUILD_PARALLEL_LEVEL=1 on a machine this busy (output: $log)" >&2
    else
        cat "$log" >&2
    fi
    return "$status"
}
