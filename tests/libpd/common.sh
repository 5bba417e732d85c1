# What the libpd suites share (tests/libpd/run, tests/libpd/instances),
# sourced after they set top, work, passed, failed and fail().

# module_objects DIR: the object files the module is linked from, as the
# Makefile lists its class sources, in the build folder DIR, one a line;
# nothing at all if the Makefile names none or one is missing.
module_objects() {
    local dir=$1 objects o
    # shellcheck disable=SC2016 # make expands them
    objects=$(printf 'bryl-objects:\n\t@echo OBJECTS: $(patsubst %%.cpp,%%.o,$(sort $(class.sources) $(bryl~.class.sources)))\n' |
        make -s --no-print-directory -C "$top" -f Makefile -f - bryl-objects 2>/dev/null | sed -n 's/^OBJECTS: //p')
    [ -n "$objects" ] || return 1
    for o in $objects; do
        [ -f "$dir/$o" ] || return 1
    done
    for o in $objects; do echo "$dir/$o"; done
}

# run_program NAME SECONDS PROGRAM ARGS...: the program's "ok"/"FAIL" lines
# count as the suite's; its output goes to $work/NAME.out and is shown.
run_program() {
    local name=$1 seconds=$2; shift 2
    mkdir -p "$work/$name"
    timeout "$seconds" "$@" >"$work/$name.out" 2>&1
    local rc=$?
    cat "$work/$name.out"
    passed=$((passed + $(grep -c '^ok ' "$work/$name.out")))
    failed=$((failed + $(grep -c '^FAIL ' "$work/$name.out")))
    if [ "$rc" -ne 0 ] && ! grep -q '^FAIL ' "$work/$name.out"; then
        fail "$name" "the program exited with status $rc"
    fi
}
