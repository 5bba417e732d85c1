// bryl~ in an AudioWorklet: libpd with bryl~ linked in (the module's glue,
// which scripts/web page puts before this file), running the patch it is
// given on the worklet's input, block by block.  Four channels in and out,
// as web/bryl-web.pd has them.
'use strict';
// The worklet's scope has no clock object; Pd's scheduler asks the glue for one.
if (typeof performance === 'undefined') globalThis.performance = { now: () => Date.now() };

const CHANNELS = 4;

class BrylPdProcessor extends AudioWorkletProcessor {
    constructor(options) {
        super();
        const say = (line) => this.port.postMessage({ print: String(line) });
        this.M = { print: say, printErr: say };
        brylPd(this.M); // compiled and ready when it returns (scripts/web: no asynchronous compilation)
        this.ok = this.M.ccall('bryl_web_start', 'number', ['number', 'number', 'number', 'string'],
                               [CHANNELS, CHANNELS, sampleRate, options.processorOptions.patch]) === 0;
        this.block = this.M._bryl_web_blocksize();
        this.frames = 0;
        this.inp = this.outp = 0;
        this.port.postMessage({ started: this.ok });
    }

    process(inputs, outputs) {
        const input = inputs[0], output = outputs[0], n = output[0].length;
        if (!this.ok || n % this.block) return true;
        if (n > this.frames) { // room for one render quantum, frames of four channels
            this.inp = this.M._malloc(n * CHANNELS * 4);
            this.outp = this.M._malloc(n * CHANNELS * 4);
            this.frames = n;
        }
        // Samples cross as integers (Uint32Array views), never as numbers:
        // an engine that runs this thread with subnormals flushed would
        // flush them in a conversion to a number.
        let heap = new Uint32Array(this.M.HEAPF32.buffer);
        const ip = this.inp >> 2, op = this.outp >> 2;
        for (let c = 0; c < CHANNELS; c++) {
            const ch = input[c] && new Uint32Array(input[c].buffer, input[c].byteOffset, n); // not connected: silence
            for (let i = 0; i < n; i++) heap[ip + i * CHANNELS + c] = ch ? ch[i] : 0;
        }
        this.M._bryl_web_process(n / this.block, this.inp, this.outp);
        heap = new Uint32Array(this.M.HEAPF32.buffer); // (the heap may have grown)
        for (let c = 0; c < output.length && c < CHANNELS; c++) {
            const ch = new Uint32Array(output[c].buffer, output[c].byteOffset, n);
            for (let i = 0; i < n; i++) ch[i] = heap[op + i * CHANNELS + c];
        }
        return true;
    }
}

registerProcessor('bryl-pd', BrylPdProcessor);
