// bench/web-engines' processor (after the module's glue, bench_worklet.cpp):
// in its first render quantum it times the model in this engine's
// AudioWorklet and posts ns a sample.  The worklet has no performance
// object: Date.now() (milliseconds; Firefox's full precision asked for by
// its profile) around a stretch of some 100 ms, the fastest of ROUNDS
// stretches, each form in turn within a round.
'use strict';
if (typeof performance === 'undefined') globalThis.performance = { now: () => Date.now() };
const ROUNDS = 7, BLOCKS = 20000, N = 64;

class BenchProcessor extends AudioWorkletProcessor {
    constructor() {
        super();
        this.M = {};
        brylBench(this.M);
        this.done = false;
    }

    process() {
        if (this.done) return false;
        this.done = true;
        const M = this.M, forms = ['chosen', 'exact', 'own'], best = [Infinity, Infinity, Infinity];
        for (let f = 0; f < 3; f++) M._bryl_bench(f, 2000); // warm: the engine's optimising compiler
        for (let r = 0; r < ROUNDS; r++)
            for (let f = 0; f < 3; f++) {
                const t0 = Date.now();
                M._bryl_bench(f, BLOCKS);
                best[f] = Math.min(best[f], (Date.now() - t0) * 1e6 / (BLOCKS * N));
            }
        this.port.postMessage({ path: M.UTF8ToString(M._bryl_bench_path()), flushes: M._bryl_bench_flushes() === 1,
                                ns: Object.fromEntries(forms.map((f, i) => [f, best[i]])) });
        return false;
    }
}

registerProcessor('bryl-bench', BenchProcessor);
