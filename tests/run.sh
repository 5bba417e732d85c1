#!/usr/bin/env bash
# Runs every suite against the built module, one line a suite, then the
# total of test cases.  A suite is a command; a GoogleTest binary reports its
# own count, a script prints "NAME: N passed, M failed" as its last line.
set -u
cd "$(dirname "$0")"
mkdir -p build/logs

passed=0 failed=0 broken=() skips=0

suite() {
    local name=$1; shift
    local log=build/logs/$name.log
    "$@" >"$log" 2>&1
    local rc=$?
    local p f
    p=$(grep -oE '^\[  PASSED  \] [0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n1)
    f=$(grep -oE '^ ?[0-9]+ FAILED TESTS?' "$log" | grep -oE '[0-9]+' | tail -n1)
    if [ -z "$p$f" ]; then
        p=$(grep -oE '[0-9]+ passed, [0-9]+ failed' "$log" | tail -n1 | cut -d' ' -f1)
        f=$(grep -oE '[0-9]+ passed, [0-9]+ failed' "$log" | tail -n1 | cut -d' ' -f3)
    fi
    p=${p:-0} f=${f:-0}
    if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    passed=$((passed + p)) failed=$((failed + f))
    # A suite that does not run in this pass says why on a line
    # "skipped: REASON" and exits 0; one that fails is a failure all the same.
    local skipped
    skipped=$(grep -m1 '^skipped: ' "$log")
    if [ "$rc" -eq 0 ] && [ -n "$skipped" ] && [ "$p" -eq 0 ]; then
        printf 'skip  %-13s %s\n' "$name" "$skipped"
        skips=$((skips + 1))
    elif [ "$rc" -eq 0 ]; then
        printf 'ok    %-13s %4d passed\n' "$name" "$p"
    else
        printf 'FAIL  %-13s %4d passed, %d failed (exit %d), log: tests/%s\n' "$name" "$p" "$f" "$rc" "$log"
        tail -n 30 "$log" | sed 's/^/      | /'
        broken+=("$name")
    fi
}

suite model build/model_test
# The README's commands in either order build the module they mean to.
suite rebuild bash rebuild/run
suite pd bash pd/run
# Multichannel signals in Debian's Pd 0.55.2 (and the module in Pd 0.53.1
# beside it), and in its double-precision Pd64 0.55.2.
suite pd-mc bash pd/multichannel
suite pd64-mc env BRYL_PD_FLOATSIZE=64 bash pd/multichannel
# The same in Debian 13's backports Pd 0.57.1 and Pd64 0.57.1, with one copy
# of an abstraction per channel ([clone -d NAME 0]).
suite pd057-mc env BRYL_PD_RELEASE=0.57 bash pd/multichannel
suite pd64057-mc env BRYL_PD_RELEASE=0.57 BRYL_PD_FLOATSIZE=64 bash pd/multichannel
# Embedded: Debian's libpd, the module from its search path and linked in.
suite libpd bash libpd/run
# Multi-instance Pd: Debian's libpd 0.57.1 and libpd64 0.57.1 (PDINSTANCE,
# PDTHREADS), 12 instances on 12 threads; ThreadSanitizer runs in libpd-mi.
suite libpd-mi bash libpd/instances 32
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
# The same again on an emulated CPU without AVX2 (qemu-x86_64 -cpu Nehalem).
suite oldcpu bash oldcpu/run
suite rtsafe-paths bash rtsafe/run "$PWD"/build/path/{scalar,sse2,avx2}/bryl~.pd_linux
suite rtsafe bash rtsafe/run
suite memcheck bash memcheck/run "$PWD/../bryl~.pd_linux" "$PWD"/build/path/{scalar,sse2,avx2}/bryl~.pd_linux
suite growth bash soak/run
suite fuzz bash fuzz/run "$PWD"/build/path/{scalar,sse2,avx2,avx512}/bryl~.pd_linux
suite golden bash golden/check
suite native bash cross/run linux-amd64-32
suite double bash cross/run linux-amd64-64
suite arm64 bash cross/run linux-arm64-32
suite kernel-arm64 bash cross/gtest linux-arm64-32 kernel_test
suite model-arm64 bash cross/gtest linux-arm64-32 model_test
suite generic-arm64 bash cross/gtest linux-arm64-32 kernel_test_generic
suite armv6 bash cross/run linux-armv6-32
suite arm64-64 bash cross/run linux-arm64-64
suite armv6-64 bash cross/run linux-armv6-64
# The real-host suite in Debian's Pd 0.55.2 and its double-precision Pd64
# 0.55.2 (the release's backports): natively on amd64, under qemu-user for
# arm64 and armhf, each with the module built for it.
suite pd-amd64 bash cross/pd linux-amd64-32
suite pd64-amd64 bash cross/pd linux-amd64-64
# 32-bit x86 Linux: the module in a 32-bit stand-in host, and the real-host
# suite in Debian's own i386 Pd 0.53.1 (natively: no emulator).
suite i386 bash cross/run linux-i386-32
suite pd-i386 bash cross/pd-i386
suite pd-arm64 bash cross/pd linux-arm64-32
suite pd64-arm64 bash cross/pd linux-arm64-64
suite pd-armv6 bash cross/pd linux-armv6-32
suite pd64-armv6 bash cross/pd linux-armv6-64
# The same in today's Pd: Debian 13's backports Pd 0.57.1 and Pd64 0.57.1 on
# amd64 and arm64, sid's Pd 0.57.0 on armhf (none served in Debian 13's
# backports).
suite pd057-amd64 bash cross/pd linux-amd64-32 0.57
suite pd64057-amd64 bash cross/pd linux-amd64-64 0.57
suite pd057-arm64 bash cross/pd linux-arm64-32 0.57
suite pd64057-arm64 bash cross/pd linux-arm64-64 0.57
suite pd057-armv6 bash cross/pd linux-armv6-32 0.57
suite pd64057-armv6 bash cross/pd linux-armv6-64 0.57
# 64-bit RISC-V under qemu-riscv64: the stand-in host, the kernels and the
# model, and Debian's riscv64 Pd and Pd64 0.57.0 (sid).
suite riscv64 bash cross/run linux-riscv64-32
suite riscv64-64 bash cross/run linux-riscv64-64
suite kernel-riscv64 bash cross/gtest linux-riscv64-32 kernel_test
suite model-riscv64 bash cross/gtest linux-riscv64-32 model_test
suite pd057-riscv64 bash cross/pd linux-riscv64-32 0.57
suite pd64057-riscv64 bash cross/pd linux-riscv64-64 0.57
suite windows bash cross/run windows-amd64-32
suite windows64 bash cross/run windows-amd64-64
suite windows32 bash cross/run windows-i386-32
# The macOS bundle, loaded by our own Mach-O loader: x86_64 natively, arm64
# under qemu-aarch64.
suite darwin-x86_64 bash cross/run darwin-x86_64
suite darwin-arm64 bash cross/run darwin-arm64
# The double-precision macOS bundle, both slices the same ways.
suite darwin64-x86 bash cross/run darwin-x86_64-64
suite darwin64-arm bash cross/run darwin-arm64-64
suite package bash cross/package
# The packages, made once for the suites that read them; a suite given none
# (packaging/dist failed here) makes its own and says why it cannot.  The
# sanitizer pass has none of these suites.
shared_dist=()
if [ "${BRYL_SANITIZE:-}" != 1 ]; then
    rm -rf build/dist
    bash ../packaging/dist --out "$PWD/build/dist" >build/logs/packaging-dist.log 2>&1 && shared_dist=("$PWD/build/dist")
fi
suite deken bash cross/deken "${shared_dist[@]}"
suite dist bash cross/dist "${shared_dist[@]}"
# No data imported from the host: every binary against multi-instance libpd.
suite imports bash cross/imports "${shared_dist[@]}"
# What each package holds, against its name, and its golden vectors.
suite contents bash cross/contents "${shared_dist[@]}"
suite gui bash gui/run
# The help patch in Pd's GUI, clicked through as a user does, in Pd 0.53.1,
# 0.55.2 and 0.57.1 (and Pd64 0.55.2 and 0.57.1).
suite help bash pd/help
suite reproducible bash cross/reproducible
suite demo bash demo/run
suite runner bash runner/run

# ---- summary ----
# The last line is the plain total, which CI reads; the skipped suites are
# counted on the line before it.
[ "$skips" -eq 0 ] || echo "skipped in this pass: $skips suites"
echo "tests: $passed passed, $failed failed"
[ "${#broken[@]}" -eq 0 ]
