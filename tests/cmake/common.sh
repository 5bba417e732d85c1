# shellcheck shell=bash
# What the suites of builds made another way share (tests/cmake/run,
# tests/cmake/sources, tests/cmake/cross, tests/clang/run), sourced after
# they set here and name: tests/lib.sh (pass, fail, finish, the work
# folder, ...) and what follows.  Each judges builds of its own, made in
# copies of the tree or in build folders under work, never in the tree
# itself.

. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh" "$name"

# copy_tree DIR: the files a build needs (packaging/common.sh) and
# CMakeLists.txt, as in the Sources package with its data files, without the
# objects the tree's own make left there.
copy_tree() {
    copy_files "$1" $(build_files) $(data_files) CMakeLists.txt
}

# code_of FILE: an x86-64 binary's instructions, function by function
# (sorted by name, each function's in order), with the addresses that only
# say where the linker put things left out: branch targets and RIP-relative
# offsets.
code_of() {
    objdump -d --no-show-raw-insn "$1" | awk '
        /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
        /^ *[0-9a-f]+:\t/ && fn != "" {
            line = $0; sub(/^ *[0-9a-f]+:\t/, "", line)
            gsub(/[0-9a-f]+ </, "<", line); gsub(/0x[0-9a-f]+\(%rip\)/, "X(%rip)", line); sub(/ *#.*/, "", line)
            print fn "\t" line
        }' | sort -s -t$'\t' -k1,1
}

# same_code NAME A B: the two modules hold the same code, function by function.
same_code() {
    local d
    d=$(diff <(code_of "$2") <(code_of "$3"))
    if [ -z "$d" ]; then
        pass "$1" "$(code_of "$2" | cut -f1 | sort -u | wc -l) functions, the same instructions"
    else
        fail "$1" "$(grep -c '^[<>]' <<<"$d") lines differ, first in $(grep -m1 '^[<>]' <<<"$d" | cut -c3- | cut -f1)"
        head -n 8 <<<"$d" | indent
    fi
}

# same_objects NAME MADE OBJDIR: make's object files in MADE/src and CMake's
# in OBJDIR/src (a target's CMakeFiles/TARGET.dir) are the same, byte for byte.
same_objects() {
    local s differ=
    for s in bryl_model bryl_channels bryl~; do
        cmp -s "$2/src/$s.o" "$3/src/$s.cpp.o" || differ+=" $s"
    done
    [ -z "$differ" ] && pass "$1" "the 3 object files the same as make's, byte for byte" ||
        fail "$1" "not make's objects:$differ"
}

# sub NAME COMMAND...: a whole suite's checks run on a build of ours; its
# result line ("...: N passed, M failed") counts here, its output indented.
sub() {
    local label=$1 out rc line
    shift
    out=$("$@" 2>&1)
    rc=$?
    line=$(grep -oE '[0-9]+ passed, [0-9]+ failed' <<<"$out" | tail -n1)
    grep -E '^(FAIL|ok )' <<<"$out" | indent
    if [ -n "$line" ] && [ "$rc" -eq 0 ] && [ "$(cut -d' ' -f3 <<<"$line")" = 0 ]; then
        passed=$((passed + $(cut -d' ' -f1 <<<"$line")))
        echo "ok    $label: $line"
    else
        fail "$label" "${line:-no result} (exit $rc)"
        tail -n 5 <<<"$out" | indent
    fi
}

# gtest NAME PROGRAM [ARG...]: a GoogleTest program; its tests count here.
gtest() {
    local label=$1 out rc n
    shift
    out=$("$@" 2>&1)
    rc=$?
    n=$(grep -oE '^\[  PASSED  \] [0-9]+' <<<"$out" | grep -oE '[0-9]+$')
    grep -E '^\[  (FAILED|SKIPPED) ' <<<"$out" | indent
    if [ "$rc" -eq 0 ] && [ -n "$n" ]; then
        passed=$((passed + n))
        echo "ok    $label: $n tests passed"
    else
        fail "$label" "exit $rc"
        tail -n 8 <<<"$out" | indent
    fi
}

# golden_host TARGET DIR: the stand-in host that runs the golden vectors for
# TARGET (tests/cross/build-host), against Pd 0.55.2's m_pd.h (multichannel
# signals).
golden_host() {
    PDINCLUDEDIR=$pdinc bash "$tests/cross/build-host" "$1" "$2" >"$2.log" 2>&1 ||
        { fail "stand-in host for $1" "$(tail -n 3 "$2.log" | tr '\n' ' ')"; return 1; }
}

# golden NAME HOST MODULE [golden_run options]: the golden vectors through the
# module; golden_runner (words) runs a host of another architecture.
golden() {
    local label=$1 host=$2 module=$3 out rc line runner=()
    shift 3
    read -r -a runner <<<"${golden_runner:-}"
    out=$(cd "$work" && timeout 600 "${runner[@]}" "$host/golden_run" "$@" "$module" "$tests"/golden/vectors/*.txt 2>&1)
    rc=$?
    line=$(tail -n 1 <<<"$out")
    if [ "$rc" -eq 0 ] && [[ $line =~ ^golden:\ ([0-9]+)\ passed,\ 0\ failed$ ]]; then
        passed=$((passed + BASH_REMATCH[1]))
        echo "ok    $label: $line"
    else
        fail "$label" "${line:-no result} (exit $rc)"
        grep -m 5 FAIL <<<"$out" | indent
    fi
}

# exports_and_libraries NAME MODULE: what a Linux module exports (the setup
# function only) and the libraries it needs (the C library's only: nothing
# of the C++ runtime).
exports_and_libraries() {
    local exports needed
    exports=$(nm -D --defined-only "$2" | awk '{print $3}' | tr '\n' ' ')
    needed=$(readelf -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vE '^lib(c|m)\.so' | tr '\n' ' ')
    [ "$exports" = "bryl_tilde_setup " ] && [ -z "$needed" ] &&
        pass "$1" "exports bryl_tilde_setup only, needs libc and libm only" ||
        fail "$1" "exports '$exports', needs '$needed' besides libc and libm"
}
