# Shared by the benchmarks (sourced, not run): a scratch folder $work, named
# /tmp/NAME.XXXXXX after the one argument, and the list $pids of the processes
# a benchmark starts; when the script exits, those processes are stopped and
# the folder is removed.
# Usage: . bench/scratch_folder.sh NAME

work=$(mktemp -d "/tmp/${1:?scratch folder name}.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
