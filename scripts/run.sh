#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

build_tree "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ ! -x "$root/build/gui/velmorin" ]; then
    echo "The login window is not built yet: there is no program to start." >&2
    exit 1
fi
exec "$root/build/gui/velmorin" "$@"
