# Builds the Debian package with CPack, installs it with dpkg, uses what it installed and removes it again,
# checking that nothing of it is left. On a throwaway CI machine (CI=true, as root) it goes into the system;
# elsewhere into a private root with a dpkg database of its own, where the dependencies are not there to check.
source "$(dirname "$0")/test_lib.sh"

run_captured cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/package"
expect_equal "cpack: exit status" 0 "$status"
package=("$scratch"/package/tessil_*.deb)
[[ -f ${package[0]} ]] || { fail "no package made: $out$err"; finish_checks; }

expect_equal "package name and version" "tessil 0.1.0" \
  "$(dpkg-deb -f "$package" Package Version | cut -d' ' -f2 | paste -sd' ')"
depends=$(dpkg-deb -f "$package" Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* && $depends == *python3* ]] ||
  fail "the package depends on the C and C++ libraries and on python3: $depends"
files=$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | LC_ALL=C sort)
expect_equal "the package's files" "$(expected_installed_files)" "$files"

if [[ ${CI:-} == true && $(id -u) == 0 ]]; then
  root=
  dpkg=(dpkg)
  if dpkg-query -W tessil >/dev/null 2>&1; then
    fail "a tessil package is installed already; this test installs and removes its own"
    finish_checks
  fi
else
  root=$scratch/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/status"
  dpkg=(dpkg --root="$root" --force-depends --force-not-root)
fi

# The folders the package would make, so that their removal can be checked.
new_folders=()
while IFS= read -r folder; do
  [[ -d $root/usr/$folder ]] || new_folders+=("$root/usr/$folder")
done < <(dpkg-deb -c "$package" | awk '$1 ~ /^d/ {print $6}' | sed 's|^\./usr/||; s|/$||' | grep -v '^\./')

run_captured "${dpkg[@]}" -i "$package"
expect_equal "dpkg -i: exit status" 0 "$status"
expect_equal "installed package status" "install ok installed" \
  "$(dpkg-query ${root:+--root="$root"} -W -f='${Status}' tessil)"
while IFS= read -r file; do
  [[ -f $root/usr/$file ]] || fail "dpkg -i installed /usr/$file"
done < <(expected_installed_files)
expect_equal "pkg-config file's prefix" "prefix=/usr" "$(grep '^prefix=' "$root/usr/lib/pkgconfig/tessil.pc")"
expect_equal "systemd unit's command" "ExecStart=/usr/bin/tessil-servicemanager" \
  "$(grep '^ExecStart=' "$root/usr/lib/systemd/user/tessil-servicemanager.service")"
expect_run "the packaged programs" "$samples_listed" "" 0 \
  "$root/usr/bin/tessil-session" --samples -- "$root/usr/bin/dovel" list

run_captured "${dpkg[@]}" -r tessil
expect_equal "dpkg -r: exit status" 0 "$status"
expect_equal "the package is gone from the database" "" \
  "$(dpkg-query ${root:+--root="$root"} -W -f='${Status}' tessil 2>/dev/null)"
while IFS= read -r file; do
  [[ ! -e $root/usr/$file ]] || fail "dpkg -r left /usr/$file"
done < <(expected_installed_files)
for folder in "${new_folders[@]}"; do
  [[ ! -e $folder ]] || fail "dpkg -r left the folder $folder"
done

finish_checks
