# shellcheck shell=bash
# What every suite script shares, sourced first with the name its last line
# gives:
#
#   . "$(dirname "$0")/../lib.sh" NAME
#
# then: tests and top (the tests' folder and the tree's top), work (a
# temporary folder of the suite's, removed at its end, with what at_exit
# was given run before), and
#
#   pass WHAT [DETAIL]   one case passed:  "ok    WHAT[: DETAIL]"
#   fail WHAT [DETAIL]   one case failed:  "FAIL  WHAT[: DETAIL]"
#   finish               the last line, "NAME: N passed, M failed", and the exit
#                        status: 0 only if nothing failed
#   skip REASON          the suite cannot run in this pass: "skipped: REASON", exit 0
#   need TOOL...         each must be on PATH, or the suite fails at its setup
#   at_exit COMMAND      run COMMAND (a string, as eval reads it) when the suite ends
#   pd_fetch ARCH RELEASE  the folder of that Pd of pd-releases.txt (scripts/fetch-pd),
#                        its messages on stderr
#   pd_hosts             every amd64 Pd of pd-releases.txt as a user runs it here, a
#                        line each: NAME PD GUI MULTI FLOATSIZE (pd-0.55.2, its binary,
#                        its GUI's tcl folder, "-" for the installed one's, "none"
#                        where the table has no GUI of its version; 1 if it has
#                        multichannel signals; 32 or 64); fails saying why
#   indent               its input shown indented, "      | LINE", so that
#                        nothing in it is taken for the suite's own verdict
#
# and what packaging/common.sh has: target_row, target_runner, target_names,
# table, build_of, build_files, data_files, copy_files.
#
# case_prefix, if set, stands before every case's name ("[0.9.8] ...").
# BRYL_KEEP_WORK=1 keeps the work folder (and says where) to look into.
suite_name=${1:-} # (a suite whose name is known later sets suite_name)
tests=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$tests/.." && pwd)
passed=0 failed=0

pass() { passed=$((passed + 1)); echo "ok    ${case_prefix:-}$1${2:+: $2}"; }
fail() { failed=$((failed + 1)); echo "FAIL  ${case_prefix:-}$1${2:+: $2}"; }
finish() { echo "$suite_name: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit; }
skip() { echo "skipped: $*"; exit 0; }
need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { fail setup "no $tool; run scripts/setup test"; finish; }
    done
}
indent() { sed 's/^/      | /'; }
. "$top/packaging/common.sh"
pd_hosts() {
    local version suite minor multi root gui size pd
    while read -r version suite; do
        minor=${version#0.} minor=${minor%%.*} multi=0
        [ "$minor" -lt 54 ] || multi=1
        # the release's own Pd is the one installed (scripts/setup), with its GUI
        if [ "$suite" = stable ]; then
            echo "pd-$version pd - $multi 32"
            continue
        fi
        root=$(pd_fetch amd64 "$version") || return 1
        # the GUI of the same version, where the table has a row for it
        gui=none
        if table "$tests/pd-releases.txt" "arch=all release=$version" suite | grep -q .; then
            gui=$(pd_fetch all "$version")/usr/lib/puredata/tcl || return 1
        fi
        for size in 32 64; do
            pd=pd
            [ "$size" = 32 ] || pd=pd64
            [ ! -x "$root/usr/lib/puredata/bin/$pd" ] || echo "$pd-$version $root/usr/lib/puredata/bin/$pd $gui $multi $size"
        done
    done < <(table "$tests/pd-releases.txt" "arch=amd64" release suite)
}
pd_fetch() {
    local args
    args=$(pd_fetch_args "$1" "$2") || return 1
    # shellcheck disable=SC2086 # words
    bash "$top/scripts/fetch-pd" $args
}

exit_commands=()
at_exit() { exit_commands+=("$1"); }
suite_cleanup() {
    local c
    for c in "${exit_commands[@]}"; do eval "$c"; done
    if [ -n "${BRYL_KEEP_WORK:-}" ]; then echo "kept $work"; return; fi
    chmod -R u+rwX "$work" 2>/dev/null
    rm -rf "$work"
}
work=$(mktemp -d)
trap suite_cleanup EXIT
