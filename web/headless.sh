# What scripts/demo-web and tests/web/browser share: the page served on
# 127.0.0.1 only, and headless chromium with a profile of its own.  Sourced;
# the caller removes $work, and stops what it started with web_stop.
#   web_serve DIR WORK        serves DIR; sets web_port and web_server (its pid)
#   web_chromium WORK ARGS... starts chromium (its stderr in WORK/chromium.log);
#                             sets web_browser (its pid)
#   web_wait FILE PATTERN S   waits up to S seconds for a line matching PATTERN in FILE
#   web_stop                  stops the server and the browser this shell started

web_wait() {
    local file=$1 pattern=$2 deadline=$((SECONDS + $3))
    until grep -qE "$pattern" "$file" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1 # a poll for the condition, not a wait for a time
    done
}

web_serve() {
    python3 "$(dirname "${BASH_SOURCE[0]}")/serve.py" "$1" "$2/port" 2>"$2/server.log" &
    web_server=$!
    web_wait "$2/port" '^[0-9]+$' 30 || return 1
    web_port=$(cat "$2/port")
}

web_chromium() {
    local work=$1
    shift
    local flags=(--headless=new --disable-gpu --disable-background-networking --disable-component-update
        --disable-sync --no-first-run --user-data-dir="$work/profile" --enable-logging=stderr)
    # Its sandbox cannot run as root; as anyone else it stays on.
    [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
    rm -rf "$work/profile"
    mkdir -p "$work/profile"
    chromium "${flags[@]}" "$@" 2>"$work/chromium.log" &
    web_browser=$!
}

web_stop() {
    [ -n "${web_browser:-}" ] && kill "$web_browser" 2>/dev/null && wait "$web_browser" 2>/dev/null
    [ -n "${web_server:-}" ] && kill "$web_server" 2>/dev/null && wait "$web_server" 2>/dev/null
    web_browser= web_server=
    return 0
}
