#!/usr/bin/env bash
# Installs what is missing, builds every deliverable (release) and starts the receiving application.
#   BUILD_DIR   build folder (default build/release)
#   JOBS        parallel build jobs (default: number of cores)
#   JORVALE_NO_START=1   build only
# Arguments after the options are handed to the application (for example jorvale-mac://home).
# The application needs a desktop session (DISPLAY or WAYLAND_DISPLAY); without one the script says how to
# run it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
build="${BUILD_DIR:-build/release}"
jobs="${JOBS:-$(nproc)}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJORVALE_BUILD_TESTS=OFF -DJORVALE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
app="$root/$build/Jorvale.app/Contents/MacOS/Jorvale"
desktop="$root/$build/Jorvale.app/Contents/Resources/jorvale.desktop"
echo
echo "Built into $build. Programs that can run:"
echo "  $app"
find "$build" -maxdepth 4 -type f -perm -u+x -name 'jorvale-*' -printf '  %p\n' | sort

# The desktop file registers the application for "jorvale-mac://" addresses (the widget's home address).
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
if mkdir -p "$applications" 2>/dev/null && cp "$desktop" "$applications/jorvale.desktop" 2>/dev/null; then
  command -v xdg-mime >/dev/null && xdg-mime default jorvale.desktop x-scheme-handler/jorvale-mac 2>/dev/null || true
fi

if [[ "${JORVALE_NO_START:-0}" == 1 ]]; then
  exit 0
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  cat <<TEXT

No display: the application needs a desktop session. Run it from one with
  $app
or in a virtual display:
  xvfb-run -a -s "-screen 0 1280x800x24" $app
(QT_QPA_PLATFORM=offscreen runs it without any display, invisibly.)
TEXT
  exit 0
fi
# The audio server starts the PipeWire bridge, which makes the virtual microphone and speaker the desktop's
# ("Jorvale 麦克风" and "Jorvale 扬声器" in the sound settings), and starts it again should it die; without a
# PipeWire daemon the bridge logs one line and waits. The application starts the server when it needs it;
# starting it here (it returns at once, and does nothing when one already serves) puts the devices on the
# desktop from the start.
"$root/$build/Platform/AudioHardware/jorvale-audio-server" --detach || true
echo
echo "Starting Jorvale (quit from its menu-bar window or with Ctrl+Q)."
exec "$app" "$@"
