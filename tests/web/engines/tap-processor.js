// The browser test's processor: libpd with bryl~ and the test's tap~
// (tests/web/tap.c) linked in (the module's glue, which tests/web/browser
// puts before this file), running tests/web/engines.pd on input it was
// given, render quantum by render quantum, and handing back what each tap~
// copied.  Samples move between the given arrays and the wasm heap only
// by TypedArray copies (set, subarray), never as JavaScript numbers: a
// thread that flushes subnormals would flush them in a conversion too.
//   processorOptions: { patch, input: Float32Array (frames of IN channels),
//                       frames, live: also put channel 1 of [dac~] out }
'use strict';
if (typeof performance === 'undefined') globalThis.performance = { now: () => Date.now() };

const IN = 8, OUT = 2, TAPS = 8;

class TapProcessor extends AudioWorkletProcessor {
    constructor(options) {
        super();
        const o = options.processorOptions;
        const say = (line) => this.port.postMessage({ print: String(line) });
        this.M = { print: say, printErr: say };
        brylPd(this.M);
        this.ok = this.M.ccall('bryl_web_start', 'number', ['number', 'number', 'number', 'string'],
                               [IN, OUT, sampleRate, o.patch]) === 0;
        this.input = o.input;
        this.frames = o.frames;
        this.live = o.live;
        this.block = this.M._bryl_web_blocksize();
        this.taps = [...Array(TAPS)].map(() => new Float32Array(this.frames));
        this.pos = 0;
        this.room = 0;
        this.flushes = { constructor: this.M._bryl_web_flushes() === 1, process: null };
        this.port.postMessage({ started: this.ok });
    }

    process(inputs, outputs) {
        const n = outputs[0][0].length, M = this.M;
        if (this.flushes.process === null) this.flushes.process = M._bryl_web_flushes() === 1;
        if (!this.ok || this.pos >= this.frames || n % this.block) return true;
        if (n > this.room) { // once: room for one render quantum
            this.inp = M._malloc(n * IN * 4);
            this.outp = M._malloc(n * OUT * 4);
            this.room = n;
        }
        const len = Math.min(n, this.frames - this.pos);
        M.HEAPF32.set(this.input.subarray(this.pos * IN, (this.pos + len) * IN), this.inp >> 2);
        M._bryl_web_tap_reset();
        M._bryl_web_process(len / this.block, this.inp, this.outp);
        const heap = M.HEAPF32; // (read anew: the heap may have grown)
        for (let t = 0; t < TAPS; t++) {
            const at = M._bryl_web_tap(t) >> 2;
            this.taps[t].set(heap.subarray(at, at + len), this.pos);
        }
        if (this.live) { // [dac~]'s two channels, planar copies out of the interleaved output
            const frames = new Uint32Array(heap.buffer, this.outp, len * OUT);
            for (let c = 0; c < OUT && c < outputs[0].length; c++) {
                const ch = new Uint32Array(outputs[0][c].buffer, outputs[0][c].byteOffset, len);
                for (let i = 0; i < len; i++) ch[i] = frames[i * OUT + c]; // integers: the bits as they are
            }
        }
        this.pos += len;
        if (this.pos >= this.frames) this.port.postMessage({ done: true, taps: this.taps, flushes: this.flushes });
        return true;
    }
}

registerProcessor('bryl-tap', TapProcessor);
