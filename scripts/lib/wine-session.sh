# Sourced by scripts: one private Xvfb display and one persistent wineserver for the project's
# prefix, both ended when the calling script exits. Every wine command of a run must see the
# same DISPLAY, since the prefix's desktop process binds to the first one it was started with.
wine_session_start() {
    export WINEPREFIX="${KLV_WINEPREFIX:-$top/build/wineprefix}"
    export WINEDEBUG=-all
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if [ "${KLV_USE_OWN_DISPLAY:-}" != 1 ]; then
        local n=90
        while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
        KLV_XVFB_PID=$!
        export DISPLAY=":$n"
        for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
    fi
    trap wine_session_stop EXIT
    wineserver -p
    # Start the prefix's own services now, detached from every pipe: otherwise they inherit the
    # output pipe of the first test and the test runner waits for it forever.
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# For a session of many programs whose output is captured (the tests): starts the given keeper
# program detached from every pipe, so that wine's desktop process starts now and stays for the
# session instead of starting again, holding a pipe, inside a later program.
wine_session_hold_desktop() {
    local ready="$WINEPREFIX/drive_c/klv-desktop-ready"
    rm -f "$ready"
    wine "$1" 'C:\klv-desktop-ready' </dev/null >/dev/null 2>&1 &
    for _ in $(seq 300); do
        [ -e "$ready" ] && return 0
        sleep 0.05
    done
    echo "wine's desktop did not start" >&2
    return 1
}

wine_session_stop() {
    wineserver -k 2>/dev/null || true
    if [ -n "${KLV_XVFB_PID:-}" ]; then kill "$KLV_XVFB_PID" 2>/dev/null || true; fi
}
