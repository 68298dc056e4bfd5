# Sourced by the build scripts: sets build_jobs, the number of compiles to run at once. One per
# core, fewer where memory is short: the largest batches of test files take about 2.3 GB each
# (Ninja's own default runs a compile more than there are cores). MARROWVANE_BUILD_JOBS sets the
# number.
memory_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
build_jobs=$(( memory_kb / (2500 * 1024) ))
build_jobs=$(( build_jobs > $(nproc) ? $(nproc) : (build_jobs < 1 ? 1 : build_jobs) ))
build_jobs=${MARROWVANE_BUILD_JOBS:-$build_jobs}
