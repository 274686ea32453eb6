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
for file in ./usr/bin/dorvik ./usr/share/man/man1/dorvik.1.gz ./usr/share/bash-completion/completions/dorvik; do
    echo "$contents" | grep -qE " $file\$" || fail "package lacks $file"
done
echo "$contents" | grep -qE ' \./usr/share/man/man1/dorvik\.1$' && fail "package holds an uncompressed manual page"
dpkg-deb -x "$deb" "$work/root"
[ "$("$work/root/usr/bin/dorvik" -v 2>/dev/null)" = "dorvik $version" ] || fail "packaged dorvik -v"
echo "package $(basename "$deb"): Depends: $depends"
