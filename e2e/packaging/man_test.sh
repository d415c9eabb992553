# The installed manual pages: rendered by man and groff without a warning, found by man under the prefix,
# the same as their source, and their synopses the usage lines the programs print.
source "$(dirname "$0")/test_lib.sh"

export MANWIDTH=100 MANPAGER=cat PAGER=cat LC_ALL=C.UTF-8
pages=(man1/dovel.1 man1/tessil-session.1 man8/tessil-servicemanager.8)
for page in "${pages[@]}"; do
  installed=$prefix/share/man/$page
  cmp -s "$installed" "$source_dir/docs/man/${page#*/}" || fail "$page is installed as written"
  run_captured groff -man -ww -z "$installed"
  expect_equal "groff -man -ww on $page" "0: " "$status: $out$err"
  run_captured man --warnings -l "$installed"
  expect_equal "man --warnings -l $page: warnings and status" "0: " "$status: $err"
  name=${page#*/}
  section=${name##*.}
  name=${name%.*}
  expect_equal "man finds $name($section) under the prefix" "$installed" \
    "$(MANPATH=$prefix/share/man man -w "$section" "$name")"
done

# The rendered SYNOPSIS section, its lines trimmed and joined by single blanks.
synopsis() {
  man -l "$prefix/share/man/$1" | sed -n '/^SYNOPSIS/,/^[A-Z]/{/^ /p}' | sed 's/^ *//; s/  */ /g'
}
run_captured "$prefix/bin/tessil-session"
expect_equal "tessil-session's usage line" "usage: $(synopsis man1/tessil-session.1)" \
  "$(tail -n 1 <<<"${err%$'\n'}")"
run_captured "$prefix/bin/tessil-servicemanager" --bogus
expect_equal "tessil-servicemanager's usage line" "usage: $(synopsis man8/tessil-servicemanager.8)" "${err%$'\n'}"
expect_equal "dovel's synopsis" "dovel [-h|-?]
dovel list
dovel check SERVICE
dovel call SERVICE CODE [ARGUMENT...]" "$(synopsis man1/dovel.1)"

finish_checks
