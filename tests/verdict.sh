#!/usr/bin/env bash
# The test command's verdict, formed a second time and apart from the
# summaries: every suite's result counted again from its log alone, by
# code of its own (none of run.sh's run_suite or summary), and set against
# what each pass's summary says and what make said.
#
#   bash tests/verdict.sh MAKE_STATUS PLAIN_DIR SANITIZER_DIR
#
# PLAIN_DIR and SANITIZER_DIR are the two passes' tests/ folders (their
# build/logs/NAME.log and build/summary.txt); the suites of each are those
# `run.sh --list` names there (BRYL_SANITIZE=1 for the second).  It prints
# a line a pass and the total of both last, `tests: N passed, M failed`,
# and fails if any suite failed or gave no result, if the list has a fault,
# if a summary's total is not what its logs say, if a FAIL line stands
# above a total of 0 failed, or if make's status says otherwise.
set -u
[ $# -eq 3 ] || { sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
make_status=$1
bad=0 all_p=0 all_f=0 lines=()

# recount DIR: "PASSED FAILED SUITES" and a line "FAIL NAME: why" for each
# suite that did not pass, read from the logs alone.
recount() {
    local dir=$1 name log
    while read -r name; do
        log=$dir/build/logs/$name.log
        if [ ! -f "$log" ]; then
            echo "- 0 1 $name: no log, the suite never ran"
            continue
        fi
        awk -v name="$name" '
            /^\[  PASSED  \] [0-9]+/ { gp = $4 + 0; gtest = 1 }
            /^ ?[0-9]+ FAILED TESTS?/ { gf = $1 + 0; gtest = 1 }
            /(^| )[0-9]+ passed, [0-9]+ failed/ {
                for (i = 1; i + 3 <= NF; i++) if ($(i + 1) == "passed," && $(i + 3) ~ /^failed/) { sp = $i + 0; sf = $(i + 2) + 0 }
                counted = 1
            }
            /^skipped: / && !skip { skip = 1 }
            $0 == "run.sh: " name " exited with status " $NF { status = $NF; ended = 1 }
            END {
                if (gtest) { p = gp; f = gf } else { p = sp; f = sf }
                if (!ended) { print "- " p + 0 " " (f > 0 ? f : 1) " " name ": its log has no exit status, the suite did not finish"; exit }
                if (status != 0 && f == 0) f = 1
                if (status != 0) why = "exit " status
                else if (f > 0) why = f " failed"
                else if (p == 0 && !skip) { f = 1; why = (gtest || counted) ? "no result: 0 passed, no reason to skip" : "no result: no count line" }
                print (why == "" ? "+" : "-") " " p + 0 " " f + 0 " " name (why == "" ? "" : ": " why)
            }' "$log"
    done
}

# pass LABEL DIR SANITIZE: one pass judged from its logs and its summary.
pass() {
    local label=$1 dir=$2 sanitize=$3 names rows p f faults summary sp sf fails
    names=$(cd "$dir" && BRYL_SANITIZE=$sanitize bash run.sh --list 2>/dev/null)
    if [ -z "$names" ]; then
        lines+=("$label pass: run.sh --list names no suite in $dir")
        bad=1
        return
    fi
    rows=$(recount "$dir" <<<"$names")
    read -r p f <<<"$(awk '{ p += $2; f += $3 } END { print p + 0, f + 0 }' <<<"$rows")"
    # The list's own faults count as failures, as in the summary.
    faults=$(cd "$dir" && BRYL_SANITIZE=$sanitize bash run.sh --check 2>&1 | grep -c '^run.sh: ')
    f=$((f + faults))
    all_p=$((all_p + p)) all_f=$((all_f + f))
    summary=$(grep -E '^tests: [0-9]+ passed, [0-9]+ failed$' "$dir/build/summary.txt" 2>/dev/null | tail -n1)
    fails=$(grep -c '^FAIL ' "$dir/build/summary.txt" 2>/dev/null)
    read -r sp sf <<<"$(awk '{ print $2, $4 }' <<<"$summary")"
    lines+=("$label pass: $p passed, $f failed in $(wc -l <<<"$names") suites, counted from their logs")
    [ "$f" -eq 0 ] || bad=1
    while IFS= read -r row; do lines+=("  FAIL ${row#- * * }"); done < <(grep '^-' <<<"$rows")
    [ "$faults" -eq 0 ] || lines+=("  FAIL the suite list has $faults faults (bash tests/run.sh --check)")
    if [ -z "$summary" ]; then
        lines+=("  FAIL its summary has no total line ($dir/build/summary.txt)")
        bad=1
    elif [ "$sp" != "$p" ] || [ "$sf" != "$f" ]; then
        lines+=("  FAIL its summary says $sp passed, $sf failed; its logs say $p passed, $f failed")
        bad=1
    fi
    if [ "${fails:-0}" -gt 0 ] && [ "${sf:-0}" -eq 0 ]; then
        lines+=("  FAIL $fails FAIL lines stand above its total of 0 failed")
        bad=1
    fi
}

pass plain "$2" 0
pass sanitizer "$3" 1
printf '%s\n' "${lines[@]}"
if [ "$make_status" -ne 0 ] && [ "$bad" -eq 0 ]; then
    echo "FAIL make exited $make_status, though every suite passed and the totals agree: a prerequisite or a summary failed"
    bad=1
elif [ "$make_status" -eq 0 ] && [ "$bad" -ne 0 ]; then
    echo "FAIL make exited 0, but the counts above say the tests failed: the two verdicts disagree"
fi
echo "tests: $all_p passed, $all_f failed"
[ "$bad" -eq 0 ]
