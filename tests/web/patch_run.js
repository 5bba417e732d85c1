// patch_run - a patch through libpd for wasm with bryl~ linked in, under node
// (tests/web/libpd).  The module is the very file a page's AudioWorklet runs
// (scripts/web module): its factory, given an object, fills it in at once.
//
//   node patch_run.js MODULE.js PATCH.pd IN.f32 OUT.f32
//
// IN.f32: frames of four binary32 channels; OUT.f32 gets the four output
// channels, the input fed in calls of 1 to 64 ticks of libpd's block.  What
// Pd printed goes to stderr.  Exit 0 if libpd opened the patch and every
// call succeeded.
'use strict';
const fs = require('fs');
const [modfile, patchfile, infile, outfile] = process.argv.slice(2);
const M = {};
require(modfile)(M);
const CHANNELS = 4;
if (M.ccall('bryl_web_start', 'number', ['number', 'number', 'number', 'string'],
            [CHANNELS, CHANNELS, 44100, fs.readFileSync(patchfile, 'utf8')]) !== 0) {
    console.error('patch_run: libpd could not open the patch');
    process.exit(1);
}
const raw = fs.readFileSync(infile);
const input = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
const output = new Float32Array(input.length);
const block = M._bryl_web_blocksize();
const calls = [1, 3, 7, 2, 16, 5, 64, 11, 1, 29];
const room = 64 * block * CHANNELS * 4;
const inp = M._malloc(room), outp = M._malloc(room);
const ticksTotal = input.length / CHANNELS / block;
let done = 0, call = 0, errors = 0;
while (done < ticksTotal) {
    const ticks = Math.min(calls[call++ % calls.length], ticksTotal - done);
    const from = done * block * CHANNELS, len = ticks * block * CHANNELS;
    M.HEAPF32.set(input.subarray(from, from + len), inp / 4); // (the heap may grow: read it anew)
    errors += M._bryl_web_process(ticks, inp, outp) !== 0;
    output.set(M.HEAPF32.subarray(outp / 4, outp / 4 + len), from);
    done += ticks;
}
fs.writeFileSync(outfile, Buffer.from(output.buffer));
console.error(`patch_run: ${ticksTotal} ticks in ${call} calls, ${errors} failed`);
process.exit(errors ? 1 : 0);
