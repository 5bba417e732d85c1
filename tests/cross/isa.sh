# shellcheck shell=bash
# The checks of tests/cross/run that belong to an instruction set: the row's
# isa (packaging/targets.txt) chooses them, and each looks for what a
# module for that instruction set must not hold, with a fixture that shows
# the check sees it.  Sourced by tests/cross/run, which has set tools (the
# tool chain's prefix), module, dir (the build folder), fma, arm and the
# row's t_* fields.

# isa_flags COMPILE: the compile line's flags that the instruction set needs.
isa_flags() {
    local compile=$1 missing= flag
    case $t_isa in
    i386)
        # SSE2 arithmetic, not x87; and no 16-byte stack alignment taken for
        # granted when the host calls in (32-bit Windows promises 4 bytes; the
        # Linux module is built the same way, and gcc's 16 bytes are no promise
        # of every host there either).
        for flag in -msse2 -mfpmath=sse -mincoming-stack-boundary=2; do
            grep -q -- " $flag " <<<"$compile " || missing+=" $flag"
        done
        [ -z "$missing" ] && pass "compiled for SSE2 arithmetic on a 4-byte aligned stack" ||
            fail "compile flags" "no$missing in: $compile" ;;
    esac
}

# isa_checks: the checks of the row's instruction set.
isa_checks() {
    case $t_isa in
    arm64) isa_arm64 ;;
    i386) isa_i386 ;;
    x86-64) isa_x86_64 ;;
    armv6) isa_armv6 ;;
    rv64gc) isa_rv64gc ;;
    armel) isa_armel ;;
    power) isa_fma_fixture; isa_power ;;
    z | mips64 | mips32) isa_fma_fixture ;;
    esac
}

# The NEON path is in the arm64 module, and its medium works in binary64
# lanes: vector adds and subtracts of .2d, narrowed and widened by pairs.
isa_arm64() {
    neon=$("${tools}objdump" -d --no-show-raw-insn "$module" |
        awk '/^[0-9a-f]+ <.*bryl_block_neon.*>:$/ {p = 1; next} /^$/ {p = 0} p')
    missing=
    for insn in 'fadd\s+v[0-9]+\.2d' 'fsub\s+v[0-9]+\.2d' 'fcvtn\s+v[0-9]+\.2s' 'fcvtl\s+v[0-9]+\.2d'; do
        grep -qE "$insn" <<<"$neon" || missing+=" $insn"
    done
    "${tools}nm" "$module" | grep -q 'bryl_step_neon' || missing+=" (no NEON step)"
    [ -n "$neon" ] && [ -z "$missing" ] && pass "NEON block and step present, binary64 lanes" ||
        fail "NEON path" "${neon:+missing}${neon:-no bryl_block_neon}$missing"
}

# 32-bit x86, Linux and Windows.
isa_i386() {
    # Instructions, by mnemonic.  No x87 arithmetic: the x87 unit rounds to
    # its own precision and ignores the model's mode.  Loads and stores stay
    # allowed: the 32-bit calling convention returns a float in st(0)
    # (flds/fstps, exact for every binary32 value, subnormals included; only
    # a signalling NaN comes back quiet, and NaN payloads are free here),
    # and MinGW's runtime resets the x87 unit (fninit) for each new thread.
    # Nothing past SSE2 either: no VEX (AVX) encoding, none of the common
    # SSE3-SSE4 instructions.
    ops=$("${tools}objdump" -d --no-show-raw-insn "$module" | awk -F'\t' 'NF >= 2 {split($2, a, " "); print a[1]}' | sort -u)
    x87=$(grep -E '^f' <<<"$ops" | grep -vxE 'f(ld|st|stp)[sl]?|fxch|fn?(init|clex|stcw|stsw)|fldcw|fwait' | tr '\n' ' ')
    [ -z "$x87" ] && pass "no x87 arithmetic (x87: $(grep -E '^f' <<<"$ops" | tr '\n' ' '))" ||
        fail "x87 instructions" "$x87"
    later=$(grep -E '^(v[a-z]|addsubp[sd]|hadd|hsub|mov[sd]dup|movsldup|movshdup|lddqu|fisttp|pshufb|palignr|pabs|phadd|phsub|psign|pmaddubsw|pmulhrsw|blend|dpp[sd]|extractps|insertps|pextr[bdq]|pinsr[bdq]|p(min|max)(sb|sd|uw|ud)|pmov[sz]x|pmuldq|pmulld|ptest|round[sp][sd]|packusdw|pcmp(eq|gt)q|pcmp[ei]str|crc32|popcnt)' <<<"$ops" | tr '\n' ' ')
    [ -z "$later" ] && pass "no instruction past SSE2 (no VEX, no SSE3-SSE4)" ||
        fail "instructions past SSE2" "$later"
    # A 16-byte SSE access that must be aligned (movaps, movdqa, or packed
    # arithmetic with its operand in memory, addpd mem, xmm) to the stack,
    # in a function that does not realign its own frame (and $-16, %esp or
    # more): it faults whenever the host calls in with the stack off 16
    # bytes.  Listed: function, such accesses in it.  (Accesses through
    # another register that points into the stack are not seen.)  The check
    # must see the fault, and only the fault: a function that keeps two
    # 16-byte values on the stack and adds them from there (addpd mem, xmm)
    # is refused when built assuming 16-byte alignment at entry, and passes
    # with the shipped assumption of 4 bytes, which makes it realign.
    unaligned_stack() {
        "${tools}objdump" -d --no-show-raw-insn "$1" | awk -F'\t' '
            function flush() { if (fn != "" && !realigned && n) print fn, n }
            /^[0-9a-f]+ <.*>:$/ { flush(); fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); realigned = n = 0; next }
            NF >= 2 {
                op = $2; sub(/ .*/, "", op); args = $2; sub(/^[a-z0-9]+ */, "", args)
                if (op == "and" && args ~ /^\$0xf+[0-9a-f]0,%esp$/) realigned = 1
                else if (args ~ /%xmm/ && args ~ /\(%e[sb]p/ && op !~ /(ss|sd)$/ && op !~ /^cvtt?s[sd]2/ &&
                         op !~ /^(mov(ups|upd|dqu|lps|hps|lpd|hpd|q|d)|cvtps2pd|cvtdq2pd|cvtpi2p[sd]|pinsrw|pextrw)$/) n++
            }
            END { flush() }'
    }
    bad=$(unaligned_stack "$module")
    [ -z "$bad" ] && pass "no aligned 16-byte stack access outside a frame that realigns itself" ||
        fail "aligned stack accesses in functions that do not realign" "$(c++filt <<<"$bad" | head -5 | tr '\n' ';')"
    cat >"$work/stack.cpp" <<'EOF'
#include <emmintrin.h>
void use(__m128d *);
__m128d sum(const double *p)
{
__m128d t[2] = {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)};
use(t);
return _mm_add_pd(_mm_add_pd(t[0], _mm_loadu_pd(p + 4)), t[1]);
}
EOF
    for f in "2|0" "4|1"; do
        IFS='|' read -r boundary want <<<"$f"
        if ! "${tools}g++" -O2 -msse2 -mfpmath=sse -mincoming-stack-boundary="$boundary" -c -o "$work/stack.o" \
            "$work/stack.cpp" 2>"$work/stack.log"; then
            fail "fixture stack-$boundary" "$(head -3 "$work/stack.log")"
            continue
        fi
        found=$(unaligned_stack "$work/stack.o" | wc -l)
        [ "$found" = "$want" ] && pass "stack check on a fixture built with -mincoming-stack-boundary=$boundary ($found found)" ||
            fail "stack check on the fixture built with -mincoming-stack-boundary=$boundary" "found $found, want $want"
    done
}

# Any VEX-encoded instruction (AVX, AVX2: v-prefixed forms, ymm registers;
# the BMI instructions of the same CPUs) outside a function of the AVX2
# path would be an illegal instruction on a CPU without AVX, where the CPU
# check chooses SSE2.  Functions are known by the symbol table, static ones
# included (the binary ships unstripped); in a stripped binary no
# instruction is in a function of the AVX2 path by name, and it fails.
# Listed: function, VEX instructions in it.
isa_x86_64() {
    vex=$("${tools}objdump" -d --no-show-raw-insn "$module" | awk -F'\t' '
        /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
        NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ {
            op = $2; sub(/ .*/, "", op)
            if (op ~ /^v/ && op !~ /^(verr|verw|vm(call|launch|resume|xon|xoff|read|write|ptrld|ptrst|clear|func))$/ ||
                op ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx)$/ || $2 ~ /%[yz]mm/)
                n[fn]++
        }
        END { for (f in n) print f, n[f] }' | sort)
    outside=$(grep -vE 'avx2|avx512' <<<"$vex" || true)
    [ -z "$outside" ] && pass "AVX instructions only in the AVX2 and AVX-512 paths' functions" ||
        fail "AVX instructions outside the AVX2 and AVX-512 paths" "$(c++filt <<<"$outside" | head -5 | tr '\n' ';')"
    grep -q bryl_step_avx2 <<<"$vex" && grep -q bryl_block_avx2 <<<"$vex" &&
        pass "the AVX2 step and block are there, in AVX2 code" ||
        fail "AVX2 path" "no AVX2 code in bryl_step_avx2 and bryl_block_avx2 (built without it, or stripped?)"
    # EVEX-encoded instructions (AVX-512: ZMM registers, the opmask
    # registers, XMM/YMM16-31, the forms that have no VEX encoding) would be
    # an illegal instruction on an AVX2 CPU: only in the AVX-512 path's
    # functions, which run once the CPU check has found AVX-512 and the
    # system's consent to its state.  The macOS slice has no AVX-512 path
    # (macOS enables the state at first use; docs/platforms.md): none there.
    evex=$("${tools}objdump" -d --no-show-raw-insn "$module" | awk -F'\t' '
        /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
        NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ {
            op = $2; sub(/ .*/, "", op)
            if ($2 ~ /%zmm|%k[0-7]|%[xy]mm(1[6-9]|2[0-9]|3[01])\>|\{/ ||
                op ~ /^(valign|vperm[it]2|vpternlog|vblendm|vcompress|vexpand|vfixupimm|vgetexp|vgetmant|vrange|vreduce|vrndscale|vscalef|vrcp14|vrsqrt14|vpmov[su]?[qdw][bdw]$|k)/ ||
                op ~ /^v(extract|insert)[fi](32x4|32x8|64x2|64x4)$|^vmovdq[au](8|16|32|64)$|^vbroadcast[fi](32x[248]|64x[24])$|^vcvt[a-z0-9]*2u|^vcvtu/)
                n[fn]++
        }
        END { for (f in n) print f, n[f] }' | sort)
    outside=$(grep -v 'avx512' <<<"$evex" || true)
    [ -z "$outside" ] && pass "AVX-512 instructions only in the AVX-512 path's functions" ||
        fail "AVX-512 instructions outside the AVX-512 path" "$(c++filt <<<"$outside" | head -5 | tr '\n' ';')"
    case $t_format in
    macho)
        [ -z "$evex" ] && ! "${tools}nm" "$module" | grep -qE "bryl_(block|step)_avx512" &&
            pass "no AVX-512 path in the macOS slice" ||
            fail "AVX-512 in the macOS slice" "$(head -3 <<<"$evex" | tr '\n' ';')" ;;
    *)
        grep -q bryl_block_avx512 <<<"$evex" && grep -q bryl_step_avx512 <<<"$vex" &&
            pass "the AVX-512 block is there, in AVX-512 code, and its step" ||
            fail "AVX-512 path" "no AVX-512 code in bryl_block_avx512, or no bryl_step_avx512 (built without it, or stripped?)" ;;
    esac
}

# 32-bit ARM: ARMv6 in ARM state with VFPv2, and nothing newer.
isa_armv6() {
    faults=$(bash "$here/armv6-isa" "$module" 2>&1)
    [ -z "$faults" ] && pass "ARMv6, ARM state, VFPv2: build attributes and every instruction" ||
        fail "ARMv6 code only" "$(sed 's/^/\n      | /' <<<"$faults" | tr -d '\n')"
    # The check must see what slips in.  The module's own objects linked
    # with the tool chain's startup files (built for ARMv7, Thumb-2), and
    # code built with the tool chain's defaults and NEON, must be refused
    # for each of their faults.
    cat >"$work/fixture.c" <<'EOF'
int sum3(const int *a, int n) { int s = 0; for (int i = 0; i < n; i++) s += 3 * a[i]; return s; }
unsigned field(unsigned a) { return a >> 3 & 0x1f; }
EOF
    fixtures=(
        "startfiles|cpu-arch thumb-isa thumb-code|${tools}g++ -shared ${arm[*]} $dir/src/bryl_model.o $dir/src/bryl_channels.o $dir/src/bryl~.o"
        "neon|cpu-arch thumb-isa fp-arch simd thumb-code fp-insn v7-insn|${tools}gcc -shared -fPIC -O3 -mfpu=neon $work/fixture.c"
    )
    for f in "${fixtures[@]}"; do
        IFS='|' read -r name kinds cmd <<<"$f"
        if ! $cmd -o "$work/$name.so" 2>"$work/$name.log"; then
            fail "fixture $name" "$(head -3 "$work/$name.log")"
            continue
        fi
        found=$(bash "$here/armv6-isa" "$work/$name.so" | cut -d: -f1 | sort -u | tr '\n' ' ')
        missed=$(comm -23 <(tr ' ' '\n' <<<"$kinds" | sort -u) <(tr ' ' '\n' <<<"$found" | sort -u) | tr '\n' ' ')
        [ -z "$missed" ] && pass "armv6-isa refuses the $name fixture ($found)" ||
            fail "armv6-isa on the $name fixture" "missed $missed(found $found)"
    done
}

# 64-bit RISC-V: RV64GC, lp64d, and nothing more.
isa_rv64gc() {
    faults=$(bash "$here/rv64gc-isa" "$module" 2>&1)
    [ -z "$faults" ] && pass "RV64GC, lp64d: build attributes and every instruction (no V, no Zb*)" ||
        fail "RV64GC code only" "$(sed 's/^/\n      | /' <<<"$faults" | tr -d '\n')"
    # The check must see what slips in: code built for the vector
    # extension, for the bit-manipulation extensions, a vector instruction
    # written as a raw word under RV64GC's attributes, a soft-float module.
    cat >"$work/fixture.c" <<'EOF'
int sum3(const int *a, int n) { int s = 0; for (int i = 0; i < n; i++) s += a[i] + (a[i] << 1); return s; }
unsigned bits(unsigned long x) { return __builtin_popcountl(x) + __builtin_ctzl(x); }
#ifdef VSET
void scale(float *a, long n) { long vl; __asm__ volatile(VSET : "=r"(vl) : "r"(n)); a[0] *= (float)vl; }
#endif
EOF
    fixtures=(
        "vector|arch insn|-march=rv64gcv|-DVSET=\"vsetvli %0,%1,e32,m1,ta,ma\""
        "bitmanip|arch insn|-march=rv64gc_zba_zbb|"
        "word|insn||-DVSET=\".4byte 0x0d7572d7\""
        "soft-float|abi|-march=rv64imac -mabi=lp64 -nostdlib|"
    )
    for f in "${fixtures[@]}"; do
        IFS='|' read -r name kinds opts define <<<"$f"
        # shellcheck disable=SC2086
        if ! "${tools}gcc" -shared -fPIC -O2 $opts ${define:+"$define"} -o "$work/$name.so" "$work/fixture.c" \
            2>"$work/$name.log"; then
            fail "fixture $name" "$(head -3 "$work/$name.log")"
            continue
        fi
        found=$(bash "$here/rv64gc-isa" "$work/$name.so" | cut -d: -f1 | sort -u | tr '\n' ' ')
        [ "$found" = "$kinds " ] && pass "rv64gc-isa refuses the $name fixture ($found)" ||
            fail "rv64gc-isa on the $name fixture" "found '$found', want '$kinds '"
    done
}

# Debian's armel runs on ARMv5TE CPUs without an FPU: a VFP instruction (in
# UAL every one of them begins with v) is an illegal instruction there, and
# a module whose functions take floating-point arguments in VFP registers
# (the hard-float ABI) cannot be loaded by armel's Pd at all.  Its
# arithmetic is libgcc's soft-float routines, linked in (the Makefile).
armel_faults() {
    local attrs
    attrs=$("${tools}readelf" -A "$1")
    grep -q 'Tag_CPU_arch: v5TE$' <<<"$attrs" || echo "cpu-arch: $(grep -m1 'Tag_CPU_arch:' <<<"$attrs")"
    grep -qE 'Tag_ABI_VFP_args|Tag_FP_arch|Tag_Advanced_SIMD_arch' <<<"$attrs" &&
        echo "fp-attributes: $(grep -E 'Tag_ABI_VFP_args|Tag_FP_arch|Tag_Advanced_SIMD_arch' <<<"$attrs" | tr -s ' ' | tr '\n' ';')"
    "${tools}objdump" -d --no-show-raw-insn "$1" | awk -F'\t' 'NF >= 2 { split($2, a, " "); if (a[1] ~ /^v/) n[a[1]]++ }
        END { for (op in n) { printf "vfp-insn: %s\n", op; exit } }'
    "${tools}readelf" -d "$1" | grep -q 'NEEDED.*libgcc_s' && echo "needs: libgcc_s.so.1"
}

isa_armel() {
    faults=$(armel_faults "$module")
    [ -z "$faults" ] && pass "ARMv5TE, soft-float: no FPU instruction, no VFP attribute, no libgcc_s" ||
        fail "soft-float ARMv5TE code only" "$(tr '\n' ';' <<<"$faults")"
    # The check must see what slips in: VFP code under the soft-float
    # calling convention (softfp), and the hard-float convention.
    echo 'double mix(double a, double b) { return a * 0.25 + b; }' >"$work/fixture.c"
    fixtures=("softfp|fp-attributes vfp-insn|-mfloat-abi=softfp -mfpu=vfp" "hard|fp-attributes vfp-insn|-mfloat-abi=hard -mfpu=vfp")
    for f in "${fixtures[@]}"; do
        IFS='|' read -r name kinds opts <<<"$f"
        # shellcheck disable=SC2086
        if ! "${tools}gcc" -O2 -fPIC $opts -c -o "$work/$name.o" "$work/fixture.c" 2>"$work/$name.log"; then
            fail "fixture $name" "$(head -3 "$work/$name.log")"
            continue
        fi
        found=$(armel_faults "$work/$name.o" | cut -d: -f1 | sort -u | tr '\n' ' ')
        [ "$found" = "$kinds " ] && pass "the soft-float check refuses the $name fixture ($found)" ||
            fail "the soft-float check on the $name fixture" "found '$found', want '$kinds '"
    done
}

# POWER, z/Architecture, MIPS: their compilers fuse a product and a sum
# whenever contraction is allowed
# (POWER's fmadd and xsmaddadp, z's madbr and wfmadb, MIPS's madd.d): the
# pattern above must find what they make of a*b + c.  (Debian's MIPS
# compilers, for MIPS32/64 R2, emit no multiply-add at all; R6 has a fused
# one, maddf.d, which they use when told to build for it.)
isa_fma_fixture() {
    opts=()
    [ "$t_isa" = mips64 ] && opts=(-march=mips64r6)
    [ "$t_isa" = mips32 ] && opts=(-march=mips32r6)
    echo 'double mix(double a, double b, double c) { return a * b + c; }' >"$work/fma.c"
    if ! "${tools}gcc" -O2 -ffp-contract=fast "${opts[@]}" -c -o "$work/fma.o" "$work/fma.c" 2>"$work/fma.log"; then
        fail "fixture fma" "$(head -3 "$work/fma.log")"
    else
        found=$("${tools}objdump" -d "$work/fma.o" | grep -oE "$fma" | head -n1)
        [ -n "$found" ] && pass "the fused multiply-add check sees a contracted a*b + c ($found)" ||
            fail "the fused multiply-add check on a contracted a*b + c" \
                "no match in: $("${tools}objdump" -d --no-show-raw-insn "$work/fma.o" | awk -F'\t' 'NF >= 2 {print $2}' | tr '\n' ';')"
    fi
}

# POWER: no VMX (AltiVec) float arithmetic.  Those instructions flush
# subnormals in the vector unit's non-Java mode (VSCR.NJ), which Linux sets
# for every process and the model's mode (FPSCR) does not reach; VSX and
# scalar arithmetic follow FPSCR.
isa_power() {
    vmx=$("${tools}objdump" -d --no-show-raw-insn "$module" |
        grep -E '\bv(add|sub|madd|nmsub|max|min|re|rsqrte|expte|loge)fp\b|\bvrfi[nzpm]\b|\bv(cfsx|cfux|ctsxs|ctuxs)\b|\bvcmp(eq|ge|gt|b)fp\.?\b')
    [ -z "$vmx" ] && pass "no VMX float instructions (subnormals would meet VSCR.NJ)" ||
        fail "VMX float instructions" "$(head -n3 <<<"$vmx" | tr '\n' ' ')"
}
