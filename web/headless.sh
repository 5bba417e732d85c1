# What scripts/demo-web, tests/web/browser and bench/web-engines share: the
# page served on 127.0.0.1 only, and the browsers, each with a profile of
# its own.  Sourced; the caller removes $work, and stops what it started
# with web_stop.
#   web_serve DIR WORK [RESULTS]
#                             serves DIR; sets web_port and web_server (its pid);
#                             with RESULTS, pages may POST to result/NAME, and
#                             web_proxy is a dead proxy's port (serve.py)
#   web_chromium WORK ARGS... starts chromium (its stderr in WORK/chromium.log);
#                             sets web_browser (its pid)
#   web_firefox WORK URL      headless firefox-esr (WORK/firefox.log), likewise
#   web_webkit WORK URL       WebKitGTK (web/webkit.py) on $DISPLAY (WORK/webkit.log)
# With web_proxy set, each browser sends every address but 127.0.0.1 there.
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
    python3 "$(dirname "${BASH_SOURCE[0]}")/serve.py" "$1" "$2/port" ${3:+"$3"} 2>"$2/server.log" &
    web_server=$!
    web_wait "$2/port" '^[0-9]+$' 30 || return 1
    web_port=$(head -n1 "$2/port")
    web_proxy=$(sed -n 2p "$2/port")
}

web_chromium() {
    local work=$1
    shift
    local flags=(--headless=new --disable-gpu --disable-background-networking --disable-component-update
        --disable-sync --no-first-run --user-data-dir="$work/profile" --enable-logging=stderr)
    # Its sandbox cannot run as root; as anyone else it stays on.
    [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
    [ -n "${web_proxy:-}" ] && flags+=(--proxy-server="http://127.0.0.1:$web_proxy" --proxy-bypass-list="<-loopback>;127.0.0.1")
    rm -rf "$work/profile"
    mkdir -p "$work/profile"
    # The log emptied here, not by the browser's own redirection: that
    # happens in the background, after a caller may already have read an
    # earlier browser's lines from it.
    : >"$work/chromium.log"
    chromium "${flags[@]}" "$@" 2>>"$work/chromium.log" &
    web_browser=$!
}

# Firefox: a fresh profile whose user.js turns off what would reach out
# (updates, telemetry, safe browsing, the captive-portal and connectivity
# checks), lets media play without a gesture and keeps the timer's full
# precision (bench/web-engines times with it); HOME a folder of its own.
web_firefox() {
    local work=$1 url=$2 p=$1/firefox-profile
    rm -rf "$p" "$work/firefox-home"
    mkdir -p "$p" "$work/firefox-home"
    {
        for pref in app.update.enabled=false app.update.auto=false browser.shell.checkDefaultBrowser=false \
            datareporting.policy.dataSubmissionEnabled=false datareporting.healthreport.uploadEnabled=false \
            toolkit.telemetry.enabled=false app.normandy.enabled=false extensions.update.enabled=false \
            browser.safebrowsing.malware.enabled=false browser.safebrowsing.phishing.enabled=false \
            browser.safebrowsing.downloads.enabled=false network.captive-portal-service.enabled=false \
            network.connectivity-service.enabled=false browser.aboutwelcome.enabled=false \
            media.autoplay.default=0 media.autoplay.blocking_policy=0 privacy.reduceTimerPrecision=false \
            devtools.console.stdout.content=true browser.dom.window.dump.enabled=true; do
            echo "user_pref(\"${pref%%=*}\", ${pref#*=});"
        done
        if [ -n "${web_proxy:-}" ]; then
            echo 'user_pref("network.proxy.type", 1);'
            for kind in http ssl; do
                echo "user_pref(\"network.proxy.$kind\", \"127.0.0.1\");"
                echo "user_pref(\"network.proxy.${kind}_port\", $web_proxy);"
            done
            echo 'user_pref("network.proxy.no_proxies_on", "127.0.0.1");'
            echo 'user_pref("network.proxy.allow_hijacking_localhost", false);'
        fi
    } >"$p/user.js"
    : >"$work/firefox.log" # (emptied before it starts, as chromium's)
    HOME=$work/firefox-home firefox-esr --headless --no-remote --profile "$p" "$url" >>"$work/firefox.log" 2>&1 &
    web_browser=$!
}

web_webkit() {
    local work=$1 url=$2
    local env=(HOME="$work")
    # its sandbox cannot run as root
    [ "$(id -u)" -eq 0 ] && env+=(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1)
    : >"$work/webkit.log" # (emptied before it starts, as chromium's)
    env "${env[@]}" /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/webkit.py" \
        "$url" ${web_proxy:+"127.0.0.1:$web_proxy"} >>"$work/webkit.log" 2>&1 &
    web_browser=$!
}

web_stop() {
    [ -n "${web_browser:-}" ] && kill "$web_browser" 2>/dev/null && wait "$web_browser" 2>/dev/null
    [ -n "${web_server:-}" ] && kill "$web_server" 2>/dev/null && wait "$web_server" 2>/dev/null
    web_browser= web_server=
    return 0
}
