# Sourced by scripts: wine sessions, each one prefix with a persistent wineserver and a private
# Xvfb display, ended when the calling script exits. Every wine command of a prefix must see the
# same DISPLAY, since the prefix's desktop process binds to the first one it was started with.

# A free X display number from $1 on.
wine_free_display() {
    local n=$1
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    echo "$n"
}

# Starts Xvfb on display :$1 and waits for it, with a small window manager in it; prints Xvfb's
# process id. Without a window manager wine waits about 2 s each time a window is withdrawn (an
# icon removed, a dialog or a folder window closed); the manager ends with the display.
wine_start_xvfb() {
    Xvfb ":$1" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    local pid=$!
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$1" ] && break; sleep 0.05; done
    if command -v evilwm >/dev/null; then
        setsid evilwm -display ":$1" </dev/null >/dev/null 2>&1 &
    fi
    echo "$pid"
}

# One session for the calling script, in the project's prefix (KLV_WINEPREFIX overrides it).
wine_session_start() {
    export WINEPREFIX="${KLV_WINEPREFIX:-$top/build/wineprefix}"
    export WINEDEBUG=-all
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if [ "${KLV_USE_OWN_DISPLAY:-}" != 1 ]; then
        local n
        n=$(wine_free_display 90)
        KLV_XVFB_PID=$(wine_start_xvfb "$n")
        export DISPLAY=":$n"
    fi
    trap wine_session_stop EXIT
    wine_session_boot
}

# A persistent wineserver for $WINEPREFIX on $DISPLAY, with the prefix's own services started now,
# detached from every pipe: otherwise they inherit the output pipe of the first test and the test
# runner waits for it forever.
wine_session_boot() {
    wineserver -p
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

# Several sessions side by side for the tests, described in build/wine-sessions/<id>.env for
# scripts/wine-run, which CTest's resource allocation tells which one a test got. Session 1 uses
# the project's prefix, the others fresh copies of it.
KLV_SESSIONS_DIR="$top/build/wine-sessions"

wine_sessions_start() {
    local count=$1 keeper=$2 n=90 i failed=0
    local displays=() started=()
    rm -rf "$KLV_SESSIONS_DIR"
    mkdir -p "$KLV_SESSIONS_DIR"
    trap wine_sessions_stop EXIT
    # Copied while no wineserver writes to it.
    WINEPREFIX="$top/build/wineprefix" wineserver -k 2>/dev/null || true
    WINEPREFIX="$top/build/wineprefix" wineserver -w 2>/dev/null || true
    # The displays are chosen first, one after another; the sessions then start side by side.
    for i in $(seq "$count"); do
        n=$(wine_free_display "$n")
        displays[i]=$n
        n=$((n + 1))
    done
    # Every copy is made before any session boots: a booting session writes to its prefix (and
    # the first one's is the one copied).
    for i in $(seq 2 "$count"); do
        (rm -rf "$top/build/wineprefix-session$i" &&
            cp -a "$top/build/wineprefix" "$top/build/wineprefix-session$i") &
        started[i]=$!
    done
    for i in $(seq 2 "$count"); do wait "${started[i]}" || failed=1; done
    [ "$failed" = 0 ] || { echo "a wine prefix could not be copied" >&2; return 1; }
    for i in $(seq "$count"); do
        local prefix="$top/build/wineprefix"
        [ "$i" -gt 1 ] && prefix="$top/build/wineprefix-session$i"
        (
            export WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY=":${displays[i]}"
            wineserver -k 2>/dev/null || true
            wineserver -w 2>/dev/null || true
            wine_start_xvfb "${displays[i]}" >"$KLV_SESSIONS_DIR/$i.xvfb"
            wine_session_boot
            wine_session_hold_desktop "$keeper"
        ) &
        started[i]=$!
        cat >"$KLV_SESSIONS_DIR/$i.env" <<ENV
export KLV_WINEPREFIX='$prefix' DISPLAY=':${displays[i]}'
export KLV_BROWSER_LOG_UNIX='$KLV_SESSIONS_DIR/browser-$i.log'
export KLV_BROWSER_LOG='Z:$KLV_SESSIONS_DIR/browser-$i.log'
ENV
    done
    for i in $(seq "$count"); do wait "${started[i]}" || failed=1; done
    [ "$failed" = 0 ] || { echo "a wine session did not start" >&2; return 1; }
    # One whole session per test: the single-instance guard and the tray are per session.
    {
        printf '{"version": {"major": 1, "minor": 0}, "local": [{"session": ['
        for i in $(seq "$count"); do printf '%s{"id": "%s", "slots": 1}' "$([ "$i" -gt 1 ] && echo ', ')" "$i"; done
        printf ']}]}\n'
    } >"$KLV_SESSIONS_DIR/resources.json"
}

wine_sessions_stop() {
    local f
    for f in "$KLV_SESSIONS_DIR"/*.env; do
        [ -e "$f" ] || continue
        (source "$f" && WINEPREFIX="$KLV_WINEPREFIX" wineserver -k 2>/dev/null || true)
        kill "$(cat "${f%.env}.xvfb")" 2>/dev/null || true
    done
}
