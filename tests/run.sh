#!/usr/bin/env bash
# The test suites, in the order they are reported, and how one is run and
# reported.  A suite is a command; a GoogleTest binary reports its own
# count, a script prints "NAME: N passed, M failed" as its last line.
#
#   bash run.sh --list [GLOB...]   the suites' names in order (all, or those a glob matches)
#   bash run.sh --needs            for make: what each suite needs made first
#   bash run.sh --run NAME         one suite: build/logs/NAME.log, build/results/NAME
#   bash run.sh --summary NAME...  one line a suite in this file's order, the
#                                  five slowest, the total on the last line
#   bash run.sh --check            whether every entry point under tests/ is
#                                  run by a suite (or listed as no suite, below)
#                                  and every `needs` line is followed by its suite
#
# `make check` (tests/Makefile) runs the suites side by side, each one a
# target of make (`run.sh --run NAME`), after what they need (`needs`
# below: the builds for other targets, the Pd folders, the packages), and
# then the summary.  In the sanitizer pass (BRYL_SANITIZE=1) the suites
# labelled --no-sanitizer are not listed.
set -u
cd "$(dirname "$0")"
tests=$PWD
. ../packaging/common.sh
# The two tables the list reads, whole: a malformed one stops here, not by
# leaving suites out of the list.
{ table "$targets_file" "" name && table "$tests/pd-releases.txt" "" release; } >/dev/null || exit 2

case ${1:-} in
--list | --needs | --run | --summary | --check) mode=${1#--}; shift ;;
*) sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
only=${1:-}

# needs THING...: what the next suite needs made before it starts, once for
# all the suites that need it: build:TARGET (packaging/build TARGET),
# pd:ARCH[/SUITE[/PACKAGE]] (scripts/fetch-pd ARCH SUITE PACKAGE), dist
# (the packages, packaging/dist into build/dist), web:libpd (Pd 0.57.1's
# source and its libpd built for WebAssembly, scripts/web libpd).
# A needs line belongs to the suite line after it: one that follows another
# needs line, or that no suite follows, is a fault of this file (`--check`).
next_needs=()
list_faults=()
needs() {
    [ ${#next_needs[@]} -eq 0 ] ||
        list_faults+=("the needs line '${next_needs[*]}' is followed by another needs line ('$*'), not by a suite")
    next_needs=("$@")
}

# needs_of COMMAND...: what a suite's command says it needs, one a line:
# tests/cross/run, cross/gtest and cross/pd TARGET the target's build (a
# macOS slice's: the fat file it ships in); cross/run the oldest Pd's m_pd.h
# too (the host functions it may import), cross/pd TARGET RELEASE that Pd.
needs_of() {
    [ "${1:-}" = bash ] || return 0
    case ${2:-} in cross/run | cross/gtest | cross/pd) ;; *) return 0 ;; esac
    local target=$3
    target_row "$target" || exit 2
    echo "build:$(build_of "$target")"
    case $2 in
    cross/run) pd_need amd64 0.53 ;;
    cross/pd) pd_need "$t_arch" "$4" ;;
    esac
}

# pd_need ARCH RELEASE: the need for that Pd of pd-releases.txt.
pd_need() {
    local args
    args=$(pd_fetch_args "$1" "$2") || exit 2
    set -- $args
    [ $# -eq 2 ] && [ "$2" = backports ] && set -- "$1"
    echo "pd:$(IFS=/; echo "$*")"
}

# The packages for the suites that read them, if they were made; a suite
# given none makes its own (and says why it cannot).
shared_dist=()
[ -f build/dist.ok ] && shared_dist=("$tests/build/dist")

# suite NAME COMMAND...: what it does depends on the mode.
names=()
commands=()
# --no-sanitizer after the name: a suite that judges the shipped binaries
# (or the builds for other targets, made as they ship), which the sanitizer
# pass does not have; it is not listed there.
suite() {
    local name=$1; shift
    local sanitizer=yes
    if [ "${1:-}" = --no-sanitizer ]; then sanitizer=no; shift; fi
    local want=("${next_needs[@]}")
    next_needs=()
    commands+=("$*")
    [ "${BRYL_SANITIZE:-}" = 1 ] && [ "$sanitizer" = no ] && return
    if [ "$mode" = needs ]; then
        local derived
        derived=$(needs_of "$@") || exit 2
        [ -z "$derived" ] || mapfile -t -O "${#want[@]}" want <<<"$derived"
    fi
    names+=("$name")
    case $mode in
    needs)
        local n deps=()
        for n in "${want[@]}"; do
            case $n in
            dist) deps+=(prep/dist) ;;
            build:*) deps+=("prep/build/${n#build:}") ;;
            pd:*) deps+=("prep/pd/${n#pd:}") ;;
            web:libpd) deps+=(prep/web-libpd) ;;
            *) echo "run.sh: suite $name needs '$n', which is nothing run.sh knows" >&2; exit 2 ;;
            esac
        done
        echo "build/results/$name: ${deps[*]}" ;;
    run) [ "$name" != "$only" ] || run_suite "$name" "$@" ;;
    esac
}

# selected NAME: whether NAME matches one of the globs asked for (all if none).
globs=()
selected() {
    local g
    [ ${#globs[@]} -eq 0 ] && return 0
    for g in "${globs[@]}"; do
        # shellcheck disable=SC2053 # a glob, on purpose
        [[ $1 == $g ]] && return 0
    done
    return 1
}

# run_suite NAME COMMAND...: runs it with its output in its log, and
# writes its result: exit status, passed, failed, seconds, and on a second
# line the reason if it skipped, or why it gave no result.  Each suite gets
# a temporary folder of its own (TMPDIR, which mktemp uses), emptied when it
# ends, and its name (BRYL_SUITE); the make that runs the suites is not the
# suites' business (MAKEFLAGS: their own makes run as a user's would).  The
# log ends with the suite's exit status, for tests/verdict.sh, which counts
# again from the logs alone.
run_suite() {
    local name=$1; shift
    local log=build/logs/$name.log result=build/results/$name tmp=$tests/build/tmp/$name
    mkdir -p build/logs build/results
    rm -rf "$tmp" "$result"
    mkdir -p "$tmp"
    local start=$EPOCHREALTIME
    (unset MAKEFLAGS MFLAGS MAKELEVEL; export TMPDIR=$tmp BRYL_SUITE=$name; "$@") </dev/null >"$log" 2>&1
    local rc=$?
    local end=$EPOCHREALTIME
    chmod -R u+rwX "$tmp" 2>/dev/null
    rm -rf "$tmp"
    local p f
    p=$(grep -oE '^\[  PASSED  \] [0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n1)
    f=$(grep -oE '^ ?[0-9]+ FAILED TESTS?' "$log" | grep -oE '[0-9]+' | tail -n1)
    if [ -z "$p$f" ]; then
        p=$(grep -oE '[0-9]+ passed, [0-9]+ failed' "$log" | tail -n1 | cut -d' ' -f1)
        f=$(grep -oE '[0-9]+ passed, [0-9]+ failed' "$log" | tail -n1 | cut -d' ' -f3)
    fi
    local counted=${p}${f}
    p=${p:-0} f=${f:-0}
    if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    # A suite that does not run in this pass says why on a line
    # "skipped: REASON" and exits 0; one that fails is a failure all the
    # same.  One that exits 0 with no count, or with nothing passed and no
    # reason, has shown nothing: no result is not a pass.
    local note=
    if [ "$rc" -eq 0 ] && [ "$p" -eq 0 ]; then
        note=$(grep -m1 '^skipped: ' "$log")
        if [ -z "$note" ]; then
            if [ -z "$counted" ]; then
                note="no result: it exited 0 without its count line"
            else
                note="no result: 0 passed, and no line says why it skipped"
            fi
            f=$((f > 0 ? f : 1))
        fi
    fi
    echo "run.sh: $name exited with status $rc" >>"$log"
    { echo "$rc $p $f $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }')"
      echo "$note"; } >"$result.new"
    mv "$result.new" "$result"
}

# summary NAME...: one line a suite, in this file's order whatever order
# they finished in, with its time; the faults of the list itself; the
# slowest five; the total last.
summary() {
    local passed=0 failed=0 skips=0 broken=0 name rc p f secs note times=()
    for name in "${names[@]}"; do
        [[ " $* " == *" $name "* ]] || continue
        if [ ! -f "build/results/$name" ]; then
            printf 'FAIL  %-15s no result: the suite did not finish\n' "$name"
            failed=$((failed + 1)) broken=$((broken + 1))
            continue
        fi
        { read -r rc p f secs; read -r note; } <"build/results/$name"
        passed=$((passed + p)) failed=$((failed + f))
        times+=("$secs $name")
        if [[ $note == "skipped: "* ]]; then
            printf 'skip  %-15s %6.1f s  %s\n' "$name" "$secs" "$note"
            skips=$((skips + 1))
        elif [ "$rc" -eq 0 ] && [ "$f" -eq 0 ]; then
            printf 'ok    %-15s %6.1f s  %4d passed\n' "$name" "$secs" "$p"
        else
            if [ -n "$note" ]; then
                printf 'FAIL  %-15s %6.1f s  %s, log: tests/build/logs/%s.log\n' "$name" "$secs" "$note" "$name"
            else
                printf 'FAIL  %-15s %6.1f s  %4d passed, %d failed (exit %d), log: tests/build/logs/%s.log\n' \
                    "$name" "$secs" "$p" "$f" "$rc" "$name"
            fi
            tail -n 30 "build/logs/$name.log" | sed 's/^/      | /'
            broken=$((broken + 1))
        fi
    done
    # The list itself: each fault a failure of its own.
    local fault
    while IFS= read -r fault; do
        [ -n "$fault" ] || continue
        printf 'FAIL  %-15s %s\n' "(suite list)" "$fault"
        failed=$((failed + 1)) broken=$((broken + 1))
    done <<<"$(check_list)"
    if [ ${#times[@]} -gt 0 ]; then
        echo "slowest: $(printf '%s\n' "${times[@]}" | sort -rn | head -n5 | awk '{ printf "%s%s %s s", (NR > 1 ? ", " : ""), $2, $1 }')"
    fi
    # The last line is the plain total; the skipped suites are counted on
    # the line before it.
    [ "$skips" -eq 0 ] || echo "skipped in this pass: $skips suites"
    echo "tests: $passed passed, $failed failed"
    [ "$broken" -eq 0 ] && [ "$failed" -eq 0 ]
}

# check_list: the faults of this file, one a line.  Every entry point under
# tests/ must be run by some suite line (whichever pass runs it), or be
# named below as no suite, with what it is: a script (a file that starts
# with "#!") by its path from tests/, a test binary of tests/Makefile as
# build/NAME.  A suite line deleted by mistake shows here, by the script
# or binary it ran; a needs line whose suite line went leaves a needs line
# that no suite follows, or one followed by another needs line.
check_list() {
    local f n words=" ${commands[*]} " listed
    [ ${#list_faults[@]} -eq 0 ] || printf '%s\n' "${list_faults[@]}"
    [ ${#next_needs[@]} -eq 0 ] || echo "the needs line '${next_needs[*]}' is followed by no suite"
    for f in $( (cd "$tests" && find . -path ./build -prune -o -type f -print | sed 's|^\./||' |
                 while read -r f; do [ "$(head -c2 -- "$f" | tr -d '\0')" = '#!' ] && echo "$f"; done
                 sed -n 's|^\(build/[A-Za-z0-9_][A-Za-z0-9_]*\):.*|\1|p' Makefile 2>/dev/null) | sort -u); do
        [[ $words == *[\ /]"$f "* ]] && continue
        listed=no
        for n in "${no_suite[@]}"; do [ "$n" = "$f" ] && listed=yes; done
        [ "$listed" = yes ] ||
            echo "tests/$f is run by no suite line of tests/run.sh and is not named as no suite there: a suite line deleted?"
    done
    for n in "${no_suite[@]}"; do
        [ -e "$tests/$n" ] || [[ $n == build/* ]] || echo "tests/$n is named as no suite in tests/run.sh but is not there"
    done
}

# no_suite PATH REASON: an entry point that is no suite of its own, on
# purpose; the reason is for whoever reads this list.
no_suite=()
no_suite() { no_suite+=("$1"); }

# ---- suites ----
suite model build/model_test
# The README's commands in either order build the module they mean to.
suite rebuild bash rebuild/run
suite pd bash pd/run
# Multichannel signals in each amd64 Pd of pd-releases.txt that has them
# (0.54 and later) and real-host suites, and in its double-precision Pd64:
# Debian's Pd 0.55.2 (and the module in Pd 0.53.1 beside it), Debian 13's
# backports Pd 0.57.1, with one copy of an abstraction per channel ([clone
# -d NAME 0]).  pd-mc, pd64-mc, pd057-mc, pd64057-mc.
while read -r release prefix; do
    minor=${release#0.} minor=${minor%%.*}
    [ "$minor" -ge 54 ] || continue
    pd=$(pd_need amd64 "$release") || exit 2
    needs "$pd"
    suite "$prefix-mc" env BRYL_PD_RELEASE="$release" bash pd/multichannel
    needs build:linux-amd64-64 "$pd"
    suite "pd64${prefix#pd}-mc" env BRYL_PD_RELEASE="$release" BRYL_PD_FLOATSIZE=64 bash pd/multichannel
done < <(table "$tests/pd-releases.txt" "arch=amd64 suites!=-" release suites)
# Real time: Debian's jackd2 with its dummy driver, real Pd (no -batch), every
# amd64 Pd of pd-releases.txt and its Pd64, at periods 64, 256 and 1024, in
# Pd's own scheduler and with -callback, every recorded sample against the
# model.
needs build:linux-amd64-64 $(table pd-releases.txt arch=amd64 release | while read -r r; do pd_need amd64 "$r"; done)
suite jack --no-sanitizer bash jack/run
# Embedded: Debian's libpd, the module from its search path and linked in.
suite libpd bash libpd/run
# Multi-instance Pd: Debian's libpd 0.57.1 and libpd64 0.57.1 (PDINSTANCE,
# PDTHREADS), 12 instances on 12 threads; ThreadSanitizer runs in libpd-mi.
needs pd:amd64/trixie-backports
suite libpd-mi bash libpd/instances 32
needs build:linux-amd64-64 pd:amd64/trixie-backports
suite libpd64-mi bash libpd/instances 64
suite host build/host_test
# The same module in hosts without multichannel signals: one that reports
# Pd 0.53.1, and one that has no signal_setmultiout.
suite host-pd053 env FAKE_PD_VERSION=0.53.1 build/host_test
suite host-nomulti build/host_test_nomulti
suite kernel build/kernel_test
# The AVX-512 path's code built for any CPU (its vectors lowered to SSE2):
# the kernel test and the golden vectors on it, on every machine.
suite kernel-generic build/kernel_test_generic
suite golden-avx512g bash golden/check "$PWD/build/path/avx512-generic/bryl~.pd_linux"
# Each code path forced in turn: build/path/NAME/bryl~.pd_linux is the
# shipped object files plus one object that picks the path (path/force.cpp).
# The real host, the host boundary and the golden vectors run on each, the
# real-time checks on the first three (valgrind, which they run under, has
# no AVX-512).  The AVX-512 ones natively where the CPU has it.
for path in scalar sse2 avx2 avx512; do
    need=()
    [ "$path" = avx512 ] && need=(bash path/need-avx512)
    suite "pd-$path" "${need[@]}" bash pd/run "$PWD/build/path/$path"
    suite "host-$path" "${need[@]}" build/host_test "$PWD/build/path/$path/bryl~.pd_linux"
    suite "golden-$path" "${need[@]}" bash golden/check "$PWD/build/path/$path/bryl~.pd_linux"
done
# The same again on emulated x86-64 CPUs (qemu-x86_64 -cpu): Nehalem, a
# Haswell without AVX2, a Haswell with AVX2 but no AVX-512; a suite each.
for cpu in nehalem noavx2 haswell; do
    suite "oldcpu-$cpu" bash oldcpu/run "$cpu"
done
suite rtsafe-paths bash rtsafe/run "$PWD"/build/path/{scalar,sse2,avx2}/bryl~.pd_linux
suite rtsafe bash rtsafe/run
suite memcheck bash memcheck/run "$PWD/../bryl~.pd_linux" "$PWD"/build/path/{scalar,sse2,avx2}/bryl~.pd_linux
suite growth bash soak/run
# The fuzzer on each forced path, a quarter of its minute each, side by side.
for path in scalar sse2 avx2 avx512; do
    suite "fuzz-$path" env BRYL_FUZZ_SECONDS=15 bash fuzz/run "$PWD/build/path/$path/bryl~.pd_linux"
done
suite golden bash golden/check
# Each target's build as it ships, in the stand-in host for that target
# (tests/cross/run: checked by the checker of its binary format, run
# directly, under qemu-user or Wine), one suite a row of the target table
# that names one: native, double, arm64, ...  (The macOS slices in the fat
# file, through our own Mach-O loader: x86_64 natively, arm64 under
# qemu-aarch64.)
while read -r target name; do
    suite "$name" --no-sanitizer bash cross/run "$target"
done < <(table "$targets_file" "suite!=-" name suite)
# A test program or two on a target's model object (tests/cross/gtest).
suite kernel-arm64 --no-sanitizer bash cross/gtest linux-arm64-32 kernel_test
suite model-arm64 --no-sanitizer bash cross/gtest linux-arm64-32 model_test
suite generic-arm64 --no-sanitizer bash cross/gtest linux-arm64-32 kernel_test_generic
# The 32-bit x86 module on CPUs without SSE2, which Debian's i386 runs on: what
# runs before the CPU is asked, and Debian's i386 Pd under qemu-i386 on a
# Pentium II and III (a message, "couldn't create") and on a Core Duo.
needs build:linux-i386-32 pd:i386/stable
suite i386-nosse2 --no-sanitizer bash cross/nosse2
# 64-bit RISC-V under qemu-riscv64: the kernels and the model.
suite kernel-riscv64 --no-sanitizer bash cross/gtest linux-riscv64-32 kernel_test
suite model-riscv64 --no-sanitizer bash cross/gtest linux-riscv64-32 model_test
# The kernels and the model on the big-endian one and on MIPS with its
# flush bit honoured (the kernel test's host mode: FPC round toward zero
# on s390x, FCSR.FS on MIPS).
for arch in s390x mips64el; do
    suite "kernel-$arch" --no-sanitizer bash cross/gtest "linux-$arch-32" kernel_test
    suite "model-$arch" --no-sanitizer bash cross/gtest "linux-$arch-32" model_test
done
# The real-host suite (tests/pd/run, through tests/cross/pd) in every Debian
# Pd of pd-releases.txt that names its suites, with the module built for
# each target of that architecture (Pd and Pd64): natively on amd64 and
# i386, under qemu-user elsewhere.  pd-amd64, pd64-amd64, pd057-arm64, ...
while read -r release arch prefix; do
    for target in $(target_names format=elf arch="$arch"); do
        target_row "$target"
        cpu=${target#*-} cpu=${cpu%-*}
        pd=$prefix
        # (a Pd64 only from Pd 0.54 on)
        if [ "$t_float" = 64 ]; then
            minor=${release#0.} minor=${minor%%.*}
            [ "$minor" -ge 54 ] || continue
            pd=pd64${prefix#pd}
        fi
        suite "$pd-$cpu" --no-sanitizer bash cross/pd "$target" "$release"
    done
done < <(table "$tests/pd-releases.txt" "suites!=-" release arch suites)
# The Linux package made, unpacked into an empty folder and used in Pd; the
# Sources package built alone.
suite package --no-sanitizer bash cross/package

# The Debian package, pd-bryl (packaging/deb): the golden vectors in its
# build's test step and through the modules it ships, lintian at every
# level, what it holds, its modules' imports; built for this machine and,
# cross built, for every other architecture of the table of targets.
needs pd:amd64 pd:amd64/trixie-backports
suite deb --no-sanitizer bash cross/deb amd64
needs pd:amd64 pd:amd64/trixie-backports
suite deb-cross --no-sanitizer bash cross/deb $(table "$targets_file" "format=elf float=32 arch!=amd64" arch)
# The package installed as users install it, in a fresh chroot of Debian 11,
# 12 and 13 (debootstrap): piuparts, apt install ./pd-bryl_*.deb, and that
# release's own Pd (0.51.4, 0.53.1, 0.55.2 and its Pd64) on the installed
# module with no path set, bit for bit (tests/pd/run).
for release in bullseye bookworm trixie; do
    needs pd:amd64
    suite "deb-$release" --no-sanitizer bash cross/deb-install "$release"
done

needs dist pd:all/sid/pd-deken
suite deken --no-sanitizer bash cross/deken "${shared_dist[@]}"
needs dist
suite dist --no-sanitizer bash cross/dist "${shared_dist[@]}"
# No data imported from the host: every binary against multi-instance libpd.
needs dist pd:amd64/trixie-backports
suite imports --no-sanitizer bash cross/imports "${shared_dist[@]}"
# What each package holds, against its name, and its golden vectors.
needs dist
suite contents --no-sanitizer bash cross/contents "${shared_dist[@]}"
suite gui bash gui/run
# The help patch in Pd's GUI, clicked through as a user does, in Pd 0.53.1,
# 0.55.2 and 0.57.1 (and Pd64 0.55.2 and 0.57.1).
needs build:linux-amd64-64 pd:amd64/trixie-backports pd:all/trixie/puredata-gui pd:all/trixie-backports/puredata-gui
suite help bash pd/help
# The help patch's examples in headless Pd (-batch), read from its tables.
needs build:linux-amd64-64 pd:amd64/trixie-backports
suite help-batch bash pd/help-batch
suite reproducible --no-sanitizer bash cross/reproducible
# bryl~ for WebAssembly under node: golden vectors, block lengths, instructions,
# also on a thread that flushes subnormals.
needs web:libpd
suite web bash web/run
# bryl~ linked into libpd 0.57.1 for wasm, a patch under node, bit for bit.
needs web:libpd
suite web-libpd bash web/libpd
# Chromium, Firefox ESR and WebKitGTK: the cases through a patch in an
# AudioWorklet, offline and live, bit for bit, in engines that flush
# subnormals and one that does not; the demo page and its fallback.
needs web:libpd
suite web-browser bash web/browser
# CMake alone at 32 and 64 (make's objects and code, Pd 0.53.1 and Pd64, golden
# vectors, install), a host project with -ffast-math -O3 -flto and an app on
# libpd 0.57.1 / libpd64 0.57.1, a stand-in pd.cmake, emscripten's static library.
needs pd:amd64 pd:amd64/trixie-backports
suite cmake bash cmake/run
# CMake cross-builds with plain tool chain files: the packages' objects, names
# and links for arm64, 32-bit ARM, i386, Windows 32 and 64; golden vectors under qemu.
needs pd:amd64 build:linux-arm64-32 build:linux-armv6-32 build:linux-i386-32 build:windows-amd64-32 build:windows-amd64-64
suite cmake-cross bash cmake/cross
# The Sources package alone in an empty folder, built with make and with CMake.
needs pd:amd64
suite cmake-sources bash cmake/sources
# clang: make CC=clang CXX=clang++ and CMake with clang (and i386), every path
# forced, the same bits.
needs pd:amd64
suite clang bash clang/run
suite demo bash demo/run
suite runner bash runner/run

# ---- no suites ----
# Entry points under tests/ that no suite line runs, on purpose (--check
# holds every other one to a suite line).
no_suite run.sh "this list of suites and how they are run"
no_suite sanitize/run "the sanitizer pass itself (make check-sanitize), which runs this list again"
no_suite cross/build-host "builds the stand-in host for a target, for the suites that run it"
no_suite cross/build-paths "builds a Windows DLL per code path, for cross/run"
no_suite cross/x86-64-isa "the instruction check of an x86 binary, for cross/run and clang/run"
no_suite cross/armv6-isa "the instruction check of a 32-bit ARM binary, for cross/run and cmake/cross"
no_suite cross/rv64gc-isa "the instruction check of a RISC-V binary, for cross/run"
no_suite cross/contents.py "what a package must hold, for cross/contents and cmake/sources"
no_suite cross/macho-signature.py "checks a Mach-O file's code signature, for cross/run"
no_suite verdict.sh "the test command's second verdict, from the logs (scripts/test runs it, the runner suite tests it)"
no_suite fuzz/seeds.py "writes the fuzzer's seed corpus, run by hand when its layout changes"

# ---- main ----
case $mode in
list)
    globs=("$@")
    for name in "${names[@]}"; do selected "$name" && echo "$name"; done ;;
run)
    [[ " ${names[*]} " == *" $only "* ]] || { echo "run.sh: no suite '$only'" >&2; exit 2; } ;;
summary) summary "$@" ;;
check)
    faults=$(check_list)
    [ -z "$faults" ] || { sed 's/^/run.sh: /' <<<"$faults" >&2; exit 1; } ;;
esac
