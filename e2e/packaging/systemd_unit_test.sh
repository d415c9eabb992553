# The installed systemd user unit: systemd accepts it, and the command it starts serves at the default address
# of a user session (under XDG_RUNTIME_DIR, with no TESSIL_SERVICE_MANAGER) until SIGTERM, systemd's way of
# stopping it, which it takes as a clean stop.
source "$(dirname "$0")/test_lib.sh"

unit=$prefix/lib/systemd/user/tessil-servicemanager.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
expect_equal "the unit starts the installed manager" "$prefix/bin/tessil-servicemanager" "$exec_start"
expect_equal "the unit is wanted by the user's default target" "WantedBy=default.target" \
  "$(grep '^WantedBy=' "$unit")"

runtime=$scratch/runtime
mkdir -m 0700 "$runtime"
if command -v systemd-analyze >/dev/null; then
  run_captured env XDG_RUNTIME_DIR="$runtime" systemd-analyze --user --man=no verify "$unit"
  expect_equal "systemd-analyze verify" "0: " "$status: $out$err"
else
  fail "systemd-analyze is not installed"
fi

mkfifo "$scratch/ready"
read -ra start_command <<<"$exec_start"
env -u TESSIL_SERVICE_MANAGER XDG_RUNTIME_DIR="$runtime" "${start_command[@]}" --ready-fd 3 3>"$scratch/ready" &
manager=$!
read -r line <"$scratch/ready"
expect_equal "the manager's readiness" ready "$line"
[[ -S $runtime/tessil/servicemanager ]] || fail "no socket at the default address"
expect_run "dovel at the default address" $'Found 0 services:\n' "" 0 \
  env -u TESSIL_SERVICE_MANAGER XDG_RUNTIME_DIR="$runtime" "$prefix/bin/dovel" list
kill -TERM "$manager"
wait "$manager"
expect_equal "the manager's status after SIGTERM" 0 "$?"
[[ ! -e $runtime/tessil/servicemanager ]] || fail "the socket is left after SIGTERM"

finish_checks
