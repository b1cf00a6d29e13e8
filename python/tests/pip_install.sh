#!/bin/sh
# pip_install.sh SOURCE PYTHON VERSION - `pip install --no-build-isolation`
# of a copy of the checkout into a fresh venv that sees the system's NumPy,
# without a package index, then the module's version from outside the tree.
set -eu
source=$1 python=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/source"
(cd "$source" && tar --exclude=./build --exclude='./build-*' --exclude=./.git -cf - .) | (cd "$work/source" && tar -xf -)
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-build-isolation --no-index --quiet "$work/source"
cd "$work"
got=$("$work/venv/bin/python" -c "import datalink; print(datalink.__version__)")
[ "$got" = "$version" ] || { echo "datalink.__version__ is $got, not $version" >&2; exit 1; }
echo "datalink $got installed by pip into a venv"
