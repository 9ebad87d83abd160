#!/usr/bin/env bash
# Installs the `marlune` command from this checkout, so that `marlune view VIDEO` and every other
# `marlune` line of the README work from any folder:
#  1. the Debian packages the whole command needs: what the module is built with
#     (scripts/install-deps.sh), and OpenCV's Python bindings, Pillow and tqdm for view and export;
#  2. a virtual environment of Debian's python3 that sees those packages (--system-site-packages),
#     with the package built from this checkout installed into it by pip, offline (--no-index
#     --no-build-isolation: setup.py builds the extension modules with CMake);
#  3. a link to the environment's `marlune` in a folder on PATH.
#
#   bash scripts/install.sh                  as root: /usr/local/lib/marlune and /usr/local/bin/marlune
#                                            else:    ~/.local/lib/marlune and ~/.local/bin/marlune
#   bash scripts/install.sh --prefix DIR     DIR/lib/marlune and DIR/bin/marlune
#   bash scripts/install.sh --uninstall [--prefix DIR]   removes both again
#
# Run it again after pulling changes: the environment is made anew. The Debian packages stay.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/install.sh [--prefix DIR] [--uninstall]" >&2
  exit 2
}
prefix="" uninstall=0
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) [ $# -ge 2 ] && [ -n "$2" ] || usage; prefix=$2; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) usage ;;
  esac
done
if [ -z "$prefix" ]; then
  if [ "$(id -u)" -eq 0 ]; then prefix=/usr/local; else prefix=$HOME/.local; fi
fi
[ "$uninstall" -eq 1 ] || mkdir -p "$prefix"
if ! absolute=$(cd "$prefix" 2>/dev/null && pwd); then
  echo "marlune is not installed in $prefix"
  exit 0
fi
prefix=$absolute
env_dir=$prefix/lib/marlune
link=$prefix/bin/marlune
marker=$env_dir/.installed-by-marlune   # only a folder holding it is ever removed or replaced

# The link is ours when it points into our environment; anything else at its place stays.
link_is_ours() { [ -L "$link" ] && [ "$(readlink "$link")" = "$env_dir/bin/marlune" ]; }

if [ "$uninstall" -eq 1 ]; then
  removed=0
  if link_is_ours; then rm -f "$link" && echo "removed $link" && removed=1; fi
  if [ -f "$marker" ]; then rm -rf "$env_dir" && echo "removed $env_dir" && removed=1; fi
  [ "$removed" -eq 1 ] || echo "marlune is not installed in $prefix"
  exit 0
fi

if [ -e "$env_dir" ] && [ ! -f "$marker" ]; then
  echo "install.sh: error: $env_dir exists and was not made by this script; move it away first" >&2
  exit 1
fi
if { [ -e "$link" ] || [ -L "$link" ]; } && ! link_is_ours; then
  echo "install.sh: error: $link exists and is not this script's link; move it away first" >&2
  exit 1
fi

bash scripts/install-deps.sh
bash scripts/install-packages.sh python3-opencv python3-pil python3-tqdm

mkdir -p build
log=$PWD/build/install.log
echo "building marlune and installing it into $env_dir (a few minutes the first time; log: $log)"
rm -rf "$env_dir"
# Debian's interpreter, never another python3 first on PATH: the environment must see Debian's
# numpy, cv2, Pillow and tqdm.
if ! { /usr/bin/python3 -m venv --system-site-packages "$env_dir" &&
       touch "$marker" &&
       "$env_dir/bin/python" -m pip install --no-index --no-build-isolation --no-cache-dir . &&
       "$env_dir/bin/marlune" --version; } >"$log" 2>&1; then
  tail -n 30 "$log"
  rm -rf "$env_dir"
  if link_is_ours; then rm -f "$link"; fi
  echo "install.sh: error: the installation failed (nothing is left installed); the whole log is in $log" >&2
  exit 1
fi
mkdir -p "$prefix/bin"
ln -sfn "$env_dir/bin/marlune" "$link"

echo "installed $(tail -n 1 "$log"):"
echo "  $link -> $env_dir/bin/marlune"
echo "  $env_dir: a virtual environment of /usr/bin/python3 with the package built from this checkout"
echo "To remove it: bash scripts/install.sh --uninstall$( [ "$prefix" = /usr/local ] || [ "$prefix" = "$HOME/.local" ] || printf ' --prefix %q' "$prefix")"
echo "  (or: rm $link; rm -r $env_dir); the Debian packages it installed stay."
# `command -v` reads PATH afresh, so it tells whether a new shell finds the command.
if [ "$(command -v marlune 2>/dev/null)" != "$link" ]; then
  case ":$PATH:" in
    *":$prefix/bin:"*) echo "Note: another marlune comes first on PATH: $(command -v marlune)" ;;
    *) echo "Note: $prefix/bin is not on PATH: add it (export PATH=\"$prefix/bin:\$PATH\" in ~/.bashrc)"
       [ "$prefix" != "$HOME/.local" ] || echo "  or log in again: Debian's ~/.profile adds ~/.local/bin when it exists." ;;
  esac
fi
