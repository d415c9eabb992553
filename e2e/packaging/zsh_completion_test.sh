# Runs the installed zsh completion of dovel with prepared words against a private session that holds the
# samples, services with awkward names, and frozen services, and checks the candidates it adds exactly.
# zsh quotes what it inserts itself, so the candidates are the plain names.
source "$(dirname "$0")/test_lib.sh"

if ! command -v zsh >/dev/null; then
  echo "zsh is not installed"
  exit 77
fi

if [[ ${1:-} != --inside-session ]]; then
  expect_run "completion in a session" $'all checks passed\n' "" 0 \
    "$prefix/bin/tessil-session" --samples -- bash "$0" --inside-session
  finish_checks
fi

start_completion_services
export TESSIL_COMPLETION="$prefix/share/zsh/site-functions/_dovel" TESSIL_DOVEL="$prefix/bin/dovel" \
  FROZEN_COUNT=$frozen_count
run_captured zsh -f <<'ZSH'
zmodload zsh/datetime
failures=0

# Stands in for the completion system's compadd: records the candidates and the suffix asked for.
compadd() {
  local suffix=
  added=()
  while (($#)); do
    case $1 in
      -S) suffix=" suffix '$2'"; shift 2 ;;
      -a) added+=("${(@P)2}"); shift 2 ;;
      --) shift; added+=("$@"); break ;;
      *) shift ;;
    esac
  done
  added=("${(@)added/%/$suffix}")
  (($#added))
}

# expect_candidates WORD... :: CANDIDATE...: the words after dovel up to the cursor, the last being the one
# completed.
expect_candidates() {
  local -a given=("${(@)argv[1,argv[(ie)::]-1]}") expected=("${(@)argv[argv[(ie)::]+1,-1]}")
  local -a words=($TESSIL_DOVEL "${(@)given}") added=()
  local CURRENT=$#words PREFIX=${(Q)words[-1]}
  _dovel
  if [[ ${(j:\n:)${(@)added/#/<}} != ${(j:\n:)${(@)expected/#/<}} ]]; then
    print -r -- "FAIL: candidates for: ${given}" >&2
    print -rl -- "--- expected:" "${(@)expected/#/<}" "--- got:" "${(@)added/#/<}" >&2
    ((failures++))
  fi
}

source $TESSIL_COMPLETION
frozen=()
for ((i = 0; i < FROZEN_COUNT; i++)); do frozen+=("frozen $i"); done
names=(a:b=c echo $frozen "it's \$HOME & co" launcher settings $'two\nlines' 'with blank')

expect_candidates '' :: list check call
expect_candidates c :: list check call
expect_candidates -h '' :: list check call
expect_candidates -- l :: list check call
expect_candidates - :: -h
expect_candidates list '' ::
started=$EPOCHREALTIME
expect_candidates call '' :: $names
if ((EPOCHREALTIME - started >= FROZEN_COUNT / 2)); then
  print "FAIL: listing the names with $FROZEN_COUNT frozen services took too long" >&2
  ((failures++))
fi
expect_candidates check "'wi" :: $names
expect_candidates check echo '' ::
expect_candidates call echo '' ::
expect_candidates call "'with blank'" 1 '' :: i32 s16 null intent
expect_candidates call echo 1 i32 '' ::
expect_candidates call echo 1 i32 5 s16 "''" n :: i32 s16 null intent
expect_candidates call echo 1 bogus '' ::
expect_candidates call echo 1 intent '' :: "action= suffix ''" "data= suffix ''" "type= suffix ''" \
  "launchFlags= suffix ''" "component= suffix ''" "categories= suffix ''"
expect_candidates call echo 1 intent action= ::
expect_candidates call echo 1 intent = '' ::
TESSIL_SERVICE_MANAGER=/nonexistent/socket expect_candidates call '' ::

((failures == 0)) && print "all checks passed"
exit $((failures > 0))
ZSH
expect_equal "zsh cases" $'all checks passed\n' "$out$err"
stop_completion_services
finish_checks
