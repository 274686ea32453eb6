#!/usr/bin/env bash
# Installs the build into a prefix and makes the Debian package into a scratch directory, then
# checks what each holds: check_package.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d /tmp/dorvik_package_XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# cmake --install: the program, the manual page and the completion under the prefix.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in bin/dorvik share/man/man1/dorvik.1.gz share/bash-completion/completions/dorvik; do
    [ -f "$work/prefix/$file" ] || fail "cmake --install did not install $file"
done
# The manual page: compressed, the page itself inside, no name or time stamp in its header.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
gzip -dc "$work/prefix/share/man/man1/dorvik.1.gz" | cmp -s - "$source_dir/doc/dorvik.1" ||
    fail "the installed manual page is not doc/dorvik.1 compressed"
[ "$(head -c 8 "$work/prefix/share/man/man1/dorvik.1.gz" | od -An -tx1 | tr -d ' \n')" = 1f8b080000000000 ] ||
    fail "the manual page's gzip header holds a name or a time stamp"
[ "$("$work/prefix/bin/dorvik" -v 2>/dev/null)" = "dorvik $version" ] || fail "installed dorvik -v"
has_symbols() { readelf -S "$1" | grep -q ' \.symtab '; }
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "$build_type" = Release ]; then
    has_symbols "$work/prefix/bin/dorvik" && fail "cmake --install of a Release build left the symbols in"
fi
# The licence: the Debian copyright file carries the text of LICENSE, line for line.
[ -f "$work/prefix/share/doc/dorvik/copyright" ] || fail "cmake --install did not install share/doc/dorvik/copyright"
sed -n '/^License:/,$p' "$work/prefix/share/doc/dorvik/copyright" | tail -n +2 | sed -e 's/^ //' -e 's/^\.$//' |
    cmp -s - <(tail -n +5 "$source_dir/LICENSE") || fail "the copyright file's licence text is not LICENSE's"
grep -qx 'Copyright: 2026-2027 the dorvik authors' "$work/prefix/share/doc/dorvik/copyright" ||
    fail "the copyright file does not name the dorvik authors"
grep -qx 'Copyright (c) 2026-2027 the dorvik authors' "$source_dir/LICENSE" || fail "LICENSE's copyright line"
# Configured without a build type, the build is a Release one.
cmake -S "$source_dir" -B "$work/fresh" -DDORVIK_TESTS=OFF >/dev/null
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$work/fresh/CMakeCache.txt" || fail "no build type given is not Release"

# The package.
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    fail "cpack"
}
debs=("$work"/deb/dorvik_"$version"_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single dorvik_${version}_<arch>.deb: $(ls "$work/deb")"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "dorvik_${version}_${arch}.deb" ] || fail "package name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = dorvik ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ "$maintainer" =~ ^[^\<\>]+\ \<[^@\<\>\ ]+@[^@\<\>\ ]+\>$ ]] || fail "Maintainer is not 'name <address>': $maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
names=" $(echo "$depends" | sed -e 's/([^)]*)//g' -e 's/,/ /g') "
for needed in pigz libc6 libstdc++6 zlib1g libbz2-1.0 libzstd1 liblzma5; do
    [[ "$names" == *" $needed "* ]] || fail "Depends lacks $needed: $depends"
done
# The OpenMP runtime: GCC's, or LLVM's in a clang build.
[[ "$names" == *" libgomp1 "* || "$names" =~ \ libomp5(-[0-9]+)?\  ]] || fail "Depends lacks the OpenMP runtime: $depends"
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/dorvik ./usr/share/man/man1/dorvik.1.gz ./usr/share/bash-completion/completions/dorvik \
    ./usr/share/doc/dorvik/copyright; do
    echo "$contents" | grep -qE " $file\$" || fail "package lacks $file"
done
echo "$contents" | grep -qE ' \./usr/share/man/man1/dorvik\.1$' && fail "package holds an uncompressed manual page"
dpkg-deb -x "$deb" "$work/root"
[ "$("$work/root/usr/bin/dorvik" -v 2>/dev/null)" = "dorvik $version" ] || fail "packaged dorvik -v"
has_symbols "$work/root/usr/bin/dorvik" && fail "the packaged program is not stripped"
echo "package $(basename "$deb"): Depends: $depends"
