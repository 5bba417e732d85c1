# Sourced by the suites that run Pd's GUI (tests/gui/run, tests/pd/help).
# start_xvfb WORK SIZE: an X server of our own, on the first free display it
# finds, with one screen of SIZE (e.g. 1280x800x24); sets xvfb (its process,
# for the caller to kill) and exports DISPLAY.  Fails, its log in
# WORK/xvfb.log, if it did not start.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 "$2" -nolisten tcp 3>"$1/display" >"$1/xvfb.log" 2>&1 &
    xvfb=$!
    # (Up to 30 s: a loaded two-core machine may be slow to start it.)
    for _ in $(seq 300); do [ -s "$1/display" ] && break; sleep 0.1; done
    [ -s "$1/display" ] || return 1
    export DISPLAY=:$(cat "$1/display")
}
