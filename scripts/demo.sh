#!/usr/bin/env bash
# Builds the installer and runs its main job on the bundled demo channel (demo/channel.json) in a
# fresh system root under build-demo/: the channel block is packed onto a copy of the installer,
# which reads it, records the channel and writes its log. The log and the registry are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=build-demo SANITIZE=0 bash scripts/build.sh >/dev/null
root=$(pwd)/build-demo/sysroot
rm -rf "$root"
export KESTRIO_SYSROOT=$root
mkdir -p "$root"
exe=$root/KestrioInstaller.exe
build-demo/bin/kestrio-pack --in build-demo/bin/KestrioInstaller.exe --out "$exe" \
  --json-file demo/channel.json --pad 13
echo "== running $exe --force-channel 3001"
set +e
"$exe" --force-channel 3001
code=$?
set -e
echo "== exit code: $code"
echo "== log"
cat "$root"/drive_c/Users/*/AppData/Local/Temp/Zanthem/Kestrio/kestrio_install.log
echo "== registry"
build-demo/bin/kreg export HKLM\\SOFTWARE\\Zanthem
