# Helpers for the packaging tests, sourced by each. Every check reports its mismatch and the test goes on;
# finish_checks fails the test at the end when any did not hold.
#
# The tests read TESSIL_BUILD_DIR (the build folder), TESSIL_SOURCE_DIR (the source tree) and
# TESSIL_TEST_PREFIX (where the install test installs; the other tests use what is there).

set -u
build_dir=${TESSIL_BUILD_DIR:?}
source_dir=${TESSIL_SOURCE_DIR:?}
prefix=${TESSIL_TEST_PREFIX:?}
failures=0

# A fresh folder of the test's own, removed when the test ends.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessil-packaging.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
  if [[ $2 != "$3" ]]; then
    printf 'FAIL: %s\n--- expected:\n%s\n--- got:\n%s\n---\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}

# fail WHAT: a check that cannot be put as a comparison.
fail() {
  printf 'FAIL: %s\n' "$1" >&2
  failures=$((failures + 1))
}

# run_captured COMMAND...: runs it and sets `out`, `err` and `status`, the outputs exactly as written.
run_captured() {
  out=$(
    "$@" 2>"$scratch/stderr"
    code=$?
    printf .
    exit $code
  )
  status=$?
  out=${out%.}
  err=$(
    cat "$scratch/stderr"
    printf .
  )
  err=${err%.}
}

# expect_run WHAT STDOUT STDERR STATUS COMMAND...
expect_run() {
  local what=$1 stdout=$2 stderr=$3 code=$4
  shift 4
  run_captured "$@"
  expect_equal "$what: standard output" "$stdout" "$out"
  expect_equal "$what: standard error" "$stderr" "$err"
  expect_equal "$what: exit status" "$code" "$status"
}

# The files an install puts under its prefix, one per line, sorted.
expected_installed_files() {
  local config
  config=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build_dir/CMakeCache.txt")
  config=${config,,}
  sed "s/@CONFIG@/${config:-noconfig}/" "$source_dir/e2e/packaging/installed_files.txt" | LC_ALL=C sort
}

# What `dovel list` prints for the sample services alone.
samples_listed=$'Found 3 services:\n0\techo: [tessil.sample.IEcho]\n1\tlauncher: [tessil.sample.ILauncher]\n'
samples_listed+=$'2\tsettings: [tessil.sample.ISettings]\n'

# Every frozen service of the completion tests would cost a second of listing at the default descriptor
# deadline.
frozen_count=8

# For the completion tests, inside a session with the samples: registers services with awkward names in one
# process and `frozen_count` services named "frozen N" in another, which is then frozen by a call that it
# never answers. Waits for each step's signal.
start_completion_services() {
  mkfifo "$scratch/ready" "$scratch/frozen-ready" "$scratch/frozen-output"
  # Opened for reading and writing, a fifo opens at once; the hosts' own opens then do not wait for a reader.
  exec 4<>"$scratch/ready" 5<>"$scratch/frozen-ready" 6<>"$scratch/frozen-output"
  "$build_dir/tessil-test-host" --ready-fd 3 "with blank=echo" "it's \$HOME & co=echo" "a:b=c=echo" \
    $'two\nlines=echo' 3>"$scratch/ready" &
  awkward_host=$!
  local names=() i line
  for ((i = 0; i < frozen_count; i++)); do names+=("frozen $i=stalling"); done
  "$build_dir/tessil-test-host" --ready-fd 3 "${names[@]}" 3>"$scratch/frozen-ready" >&6 &
  frozen_host=$!
  read -r line <&4
  read -r line <&5
  TESSIL_TRANSACTION_TIMEOUT_MS=600000 "$prefix/bin/dovel" call "frozen 0" 1 >/dev/null 2>&1 &
  frozen_caller=$!
  read -r line <&6
  expect_equal "the frozen service took the call" received "$line"
}

stop_completion_services() {
  {
    kill -KILL "$frozen_host" "$frozen_caller"
    wait "$frozen_host" "$frozen_caller"
  } 2>/dev/null
  kill -TERM "$awkward_host"
  wait "$awkward_host"
  expect_equal "the host of the awkward names stopped" 0 "$?"
}

finish_checks() {
  if ((failures > 0)); then
    echo "$failures checks failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
