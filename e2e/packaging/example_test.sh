# Builds the examples (counter, filler, greeter: typed services and clients whose code tessil_add_interface
# generates from their interface files) with CMake against the installed package alone and runs them in an
# installed tessil-session: the counter called with the installed dovel, the filler with its own client, which
# waits for the service's name, is called back with the progress and reads the region it is handed, and the
# greeter with its client, which calls each of its methods.
source "$(dirname "$0")/test_lib.sh"

# Inside the session: starts the service NAME that PROGRAM hosts and waits until it has registered.
start_service() {
  local name=$1 program=$2
  mkfifo "$scratch/ready"
  "$program" --ready-fd 3 3>"$scratch/ready" &
  service_pid=$!
  read -r line <"$scratch/ready"
  echo "$name: $line"
}

# Inside the session: stops the service start_service started, and says how it ended.
stop_service() {
  kill -TERM "$service_pid"
  wait "$service_pid"
  echo "$1 stopped: $?"
}

# Inside the session: the filler's client starts first and waits for the service, which starts after it.
if [[ ${1:-} == --inside-session-filler ]]; then
  filler=$2 client=$3
  "$client" 100000 >"$scratch/client.out" 2>&1 &
  client_pid=$!
  start_service filler "$filler"
  wait "$client_pid"
  echo "client: $?"
  cat "$scratch/client.out"
  stop_service filler
  exit 0
fi

# Inside the session: starts the greeter, waits until it has registered, runs its client and stops it.
if [[ ${1:-} == --inside-session-greeter ]]; then
  greeter=$2 client=$3
  start_service greeter "$greeter"
  "$client"
  echo "client: $?"
  stop_service greeter
  exit 0
fi

# Inside the session: starts the counter, waits until it has registered, calls it and stops it.
if [[ ${1:-} == --inside-session ]]; then
  counter=$2 dovel=$3
  start_service counter "$counter"
  for call in "1 i32 5" "1 i32 -7" "2" "3" "2" "1" "9"; do
    read -ra words <<<"$call"
    "$dovel" call counter "${words[@]}"
    echo "status $?"
  done
  # Code 4 replies with the record Caller: its size (8), then the caller's uid and pid, this user's and that
  # dovel's, little-endian.
  "$dovel" call counter 4 >"$scratch/caller" &
  caller=$!
  wait "$caller"
  echo "status $?"
  head -1 "$scratch/caller"
  le32() { printf '%02x %02x %02x %02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24)); }
  bytes=$(sed -n 2p "$scratch/caller" | cut -c13-48)
  expected="$(le32 8) $(le32 "$(id -u)")  $(le32 "$caller")"
  [[ $bytes == "$expected" ]] && echo "caller: as expected" || echo "caller: $bytes, not $expected"
  "$dovel" list
  stop_service counter
  exit 0
fi

# Configures and builds examples/NAME against the installed package alone, into $scratch/NAME.
build_example() {
  run_captured cmake -S "$source_dir/examples/$1" -B "$scratch/$1" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS=-Werror
  expect_equal "configuring the $1: exit status" 0 "$status"
  run_captured cmake --build "$scratch/$1"
  expect_equal "building the $1: exit status" 0 "$status"
}

build_example counter
expect_equal "the package found" "$prefix/lib/cmake/Tessil" \
  "$(sed -n 's/^Tessil_DIR:PATH=//p' "$scratch/counter/CMakeCache.txt")"

result() {
  printf 'Result: Parcel(4 bytes)\n  00000000  %s                                       |....|\n' "$1"
}
expect_run "the counter in a session" "counter: ready
$(result "05 00 00 00")
status 0
$(result "fe ff ff ff")
status 0
$(result "fe ff ff ff")
status 0
$(result "fe ff ff ff")
status 0
$(result "00 00 00 00")
status 0
Result: Parcel(0 bytes)
status 10
Result: Parcel(0 bytes)
status 10
status 0
Result: Parcel(12 bytes)
caller: as expected
Found 1 services:
0	counter: [tessil.example.ICounter]
counter stopped: 0
" "dovel: Transaction failed: bad value
dovel: Transaction failed: unknown transaction
" 0 "$prefix/bin/tessil-session" -- bash "$0" --inside-session "$scratch/counter/tessil-counter" "$prefix/bin/dovel"

build_example filler
expect_run "the filler and its client in a session" "filler: ready
client: 0
progress 25%
progress 50%
progress 75%
progress 100%
received 100000 bytes: as promised
filler stopped: 0
" "" 0 "$prefix/bin/tessil-session" -- bash "$0" --inside-session-filler "$scratch/filler/tessil-filler" \
  "$scratch/filler/tessil-filler-client"
expect_run "the filler's client with a bad size" "" $'Usage: tessil-filler-client SIZE\n' 2 \
  "$scratch/filler/tessil-filler-client" 0

build_example greeter
expect_run "the greeter and its client in a session" "greeter: ready
Hello, Ada!! (2 so far)
service error 1: 1 to 3 times
tick 3
tick 2
tick 1
countdown: ok
note: Written to a memory file
client: 0
greeter stopped: 0
" "" 0 "$prefix/bin/tessil-session" -- bash "$0" --inside-session-greeter "$scratch/greeter/tessil-greeter" \
  "$scratch/greeter/tessil-greeter-client"
expect_run "the greeter's client without a session" "" $'tessil-greeter-client: no service greeter\n' 1 \
  env TESSIL_SERVICE_MANAGER="$scratch/nothing" "$scratch/greeter/tessil-greeter-client"

finish_checks
