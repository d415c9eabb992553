# Installs the build into the test prefix and checks the tree: exactly the expected files, programs that run
# from there, public headers that compile on their own with nothing but the installed ones, and the
# pkg-config file enough to build a service.
source "$(dirname "$0")/test_lib.sh"

rm -rf "$prefix"
run_captured cmake --install "$build_dir" --prefix "$prefix"
expect_equal "cmake --install: exit status" 0 "$status"

expect_equal "installed files" "$(expected_installed_files)" \
  "$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"

expect_run "installed dovel list in an installed session" "$samples_listed" "" 0 \
  "$prefix/bin/tessil-session" --samples -- "$prefix/bin/dovel" list

# Each public header compiles alone, warning-free, with only the installed headers to find.
while IFS= read -r header; do
  run_captured "${CXX:-c++}" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I "$prefix/include" \
    -x c++ - <<<"#include <$header>"$'\n'"#include <$header>"
  expect_equal "$header compiles on its own" "0: " "$status: $err"
done < <(cd "$prefix/include" && find tessil -name '*.h' | LC_ALL=C sort)

# The installed interface generator runs from there.
expect_run "installed tessil-interface --check" "" "" 0 \
  "$prefix/bin/tessil-interface" --check "$source_dir/e2e/interfaces/everything.tsi"

# An interface file built into a library against the installed package: find_package(Tessil) gives
# tessil_add_interface, which runs the installed generator.
mkdir -p "$scratch/interface"
cat >"$scratch/interface/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(InterfaceCheck CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Tessil REQUIRED)
add_library(profiles STATIC)
tessil_add_interface(profiles FILES ${INTERFACE_FILE})
EOF
run_captured cmake -S "$scratch/interface" -B "$scratch/interface/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DINTERFACE_FILE="$source_dir/e2e/interfaces/evolving_v2.tsi" -DCMAKE_CXX_FLAGS=-Werror
expect_equal "configuring an interface against the package: exit status" 0 "$status"
run_captured cmake --build "$scratch/interface/build"
expect_equal "building an interface against the package: exit status" "0: " "$status: $err"

# The example service builds with the flags pkg-config gives.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
run_captured pkg-config --modversion tessil
expect_equal "pkg-config version" $'0.1.0\n' "$out"
read -ra cflags < <(pkg-config --cflags tessil)
read -ra libs < <(pkg-config --libs tessil)
run_captured "${CXX:-c++}" "${cflags[@]}" "$source_dir/examples/counter/counter.cpp" -o "$scratch/counter" \
  "${libs[@]}"
expect_equal "counter built with pkg-config" "0: " "$status: $err"
expect_run "counter built with pkg-config, run with a bad argument" \
  "" $'usage: tessil-counter [--ready-fd N]\n' 2 \
  "$scratch/counter" --bogus

finish_checks
