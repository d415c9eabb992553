# Drives the installed bash completion of dovel with prepared command lines against a private session that
# holds the samples, services with awkward names, and frozen services, and checks the candidates exactly.
source "$(dirname "$0")/test_lib.sh"

if [[ ${1:-} != --inside-session ]]; then
  expect_run "completion in a session" $'all checks passed\n' "" 0 \
    "$prefix/bin/tessil-session" --samples -- bash "$0" --inside-session
  finish_checks
fi

dovel=$prefix/bin/dovel
start_completion_services

source "$prefix/share/bash-completion/completions/dovel"
expect_equal "registration" "complete -F _dovel dovel" "$(complete -p dovel)"

# expect_candidates LINE CANDIDATE...: completes at the end of LINE, whose first word is the installed dovel.
# The function reads the line itself, since bash splits COMP_WORDS at `=` and `:` too; the words are given
# all the same, split at blanks.
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
expect_candidates() {
  COMP_LINE="$dovel $1"
  COMP_POINT=${#COMP_LINE}
  read -ra COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _dovel
  local expected=("${@:2}")
  expect_equal "candidates for: $1" "$(printf '<%s>\n' "${expected[@]}")" "$(printf '<%s>\n' "${COMPREPLY[@]}")"
}

frozen_quoted=()
for ((i = 0; i < frozen_count; i++)); do frozen_quoted+=("frozen\\ $i"); done
all_quoted=(a:b=c echo "${frozen_quoted[@]}" "it\\'s\\ \\\$HOME\\ \\&\\ co" launcher settings "\$'two\\nlines'"
  "with\\ blank")

# The command words, options before them skipped.
expect_candidates "" list check call
expect_candidates "c" check call
expect_candidates "-h c" check call
expect_candidates "-- l" list
expect_candidates "-" -h
expect_candidates "list "
expect_candidates "bogus "

# Service names, quoted as the word being completed is quoted; quick although services are frozen.
started=${EPOCHREALTIME/./}
expect_candidates "call " "${all_quoted[@]}"
took=$(((${EPOCHREALTIME/./} - started) / 1000))
((took < frozen_count * 1000 / 2)) || fail "listing the names with $frozen_count frozen services took $took ms"
expect_candidates "check " "${all_quoted[@]}"
expect_candidates "check wi" "with\\ blank"
expect_candidates "call with\\ " "with\\ blank"
expect_candidates "call 'wi" "with blank"
expect_candidates "call \"wi" "with blank"
expect_candidates "call it" "it\\'s\\ \\\$HOME\\ \\&\\ co"
expect_candidates "call 'it" "it'\\''s \$HOME & co"
expect_candidates "call \"it" "it's \\\$HOME & co"
expect_candidates "call a:" "b=c"
expect_candidates "call a:b=" "c"
expect_candidates "call tw" "\$'two\\nlines'"
expect_candidates "call fro" "${frozen_quoted[@]}"
expect_candidates "call nothing"
expect_candidates "check echo "

# After the code: the argument words, no guess at a value, the intent keys.
expect_candidates "call echo "
expect_candidates "call echo 1 " i32 s16 null intent
expect_candidates "call 'with blank' 1 i" i32 intent
expect_candidates "call echo 1 i32 "
expect_candidates "call echo 1 i32 5 s16 '' n" null
expect_candidates "call echo 1 null s16 x " i32 s16 null intent
expect_candidates "call echo 1 bogus "
expect_candidates "call echo 1 intent " action= data= type= launchFlags= component= categories=
expect_candidates "call echo 1 i32 5 intent action=view la" launchFlags=
expect_candidates "call echo 1 intent c" component= categories=
expect_candidates "call echo 1 intent action="
expect_candidates "call echo 1 intent action=x = "

# Without a service manager there is nothing to offer, at once.
TESSIL_SERVICE_MANAGER=$scratch/nowhere expect_candidates "call "

stop_completion_services
finish_checks
