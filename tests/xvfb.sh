# Sourced by the suites that run Pd's GUI (tests/gui/run, tests/pd/help).
# start_xvfb WORK SIZE: an X server of our own, with one screen of SIZE
# (e.g. 1280x800x24), on a display it picks itself (-displayfd: the server
# takes the first display no other server holds, and writes its number once
# it accepts clients), so that any number of suites, of this tree or of
# another clone, each have their own.  Sets xvfb (its process, for the
# caller to kill) and exports DISPLAY.  Fails, its log in WORK/xvfb.log, if
# the server ended or had not said its display within BRYL_XVFB_DEADLINE
# seconds (default 300: far above what a loaded machine takes).
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 "$2" -nolisten tcp 3>"$1/display" >"$1/xvfb.log" 2>&1 &
    xvfb=$!
    local deadline=$((SECONDS + ${BRYL_XVFB_DEADLINE:-300}))
    # the number ends with a newline: a whole line is the server ready
    until grep -qE '^[0-9]+$' "$1/display" 2>/dev/null; do
        if ! kill -0 "$xvfb" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
            grep -qE '^[0-9]+$' "$1/display" 2>/dev/null && break
            kill -0 "$xvfb" 2>/dev/null && echo "start_xvfb: Xvfb named no display in time" >>"$1/xvfb.log"
            return 1
        fi
        sleep 0.1
    done
    export DISPLAY=:$(head -n1 "$1/display")
}
