// tests/web/browser's page: the cases of web_expect (tests/web/expect.cpp)
// through tests/web/engines.pd in an AudioWorklet, each tap compared bit
// for bit with the independent model, in whatever engine loads it.  Every
// line goes to the console and, when the page ends, all of them to the
// server that served it (POST result/NAME), which is how the suite reads
// them in every engine.
//   index.html?build=B&name=NAME          offline (OfflineAudioContext)
//   ...&live=1                            a real-time AudioContext as well
// B is simd128, portable, or auto: the choice the demo page makes.
'use strict';
const RATE = 44100, IN = 8;
const params = new URLSearchParams(location.search);
const lines = [];
const log = (line) => {
    lines.push(line);
    console.log('bryl-web: ' + line);
    document.getElementById('status').textContent += '\n' + line;
};

// The demo page's choice of build (web/page.js), with the validator given.
const SIMD_MODULE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
    10, 22, 1, 20, 0, 253, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11]);
const chooseBuild = (validate) => (validate(SIMD_MODULE) ? 'simd128' : 'portable');

async function fetchBytes(url) {
    const r = await fetch(url);
    if (!r.ok) throw new Error(`${url}: ${r.status}`);
    return r.arrayBuffer();
}

// The patch on the input in ctx: the processor's taps when it is done.
async function runPatch(ctx, build, patch, input, frames, live) {
    await ctx.audioWorklet.addModule(`tap-worklet-${build}.js`);
    const node = new AudioWorkletNode(ctx, 'bryl-tap', {
        numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
        processorOptions: { patch, input, frames, live } });
    const done = new Promise((resolve, reject) => {
        node.port.onmessage = (e) => {
            if (e.data.print !== undefined) log('pd: ' + e.data.print);
            if (e.data.started === false) reject(new Error('libpd could not open the patch'));
            if (e.data.done) resolve(e.data);
        };
    });
    node.connect(ctx.destination);
    return { node, done };
}

const hex = (v) => '0x' + (v >>> 0).toString(16).padStart(8, '0');

// Each tap against its expected channel: the lines, and the count of failures.
function compare(what, taps, expect, names, frames) {
    let failed = 0;
    names.forEach(([name, subnormals], c) => {
        const got = new Uint32Array(taps[c].buffer, taps[c].byteOffset, frames);
        let bad = -1;
        for (let i = 0; i < frames && bad < 0; i++) if (got[i] !== expect[i * IN + c]) bad = i;
        if (bad < 0) log(`ok    ${what}: ${name}: ${frames} samples bit for bit (${subnormals} subnormal)`);
        else {
            failed++;
            log(`FAIL  ${what}: ${name}: sample ${bad}: expected ${hex(expect[bad * IN + c])}, got ${hex(got[bad])}`);
        }
    });
    return failed;
}

async function offline(build, patch, input, expect, names, frames) {
    const ctx = new OfflineAudioContext({ numberOfChannels: 2, length: frames + 128, sampleRate: RATE });
    const { done } = await runPatch(ctx, build, patch, input, frames, false);
    const [result] = await Promise.all([done, ctx.startRendering()]);
    log(`flushes: ${build}: offline: audio thread ${result.flushes.process ? 'flushes' : 'keeps'} subnormals ` +
        `(in the processor's constructor: ${result.flushes.constructor ? 'flushes' : 'keeps'})`);
    return compare(`${build}, offline`, result.taps, expect, names, frames);
}

// A real-time context: the live input (no subnormal in the output) through
// the same patch, the tap compared, and channel 1 of [dac~] played to the
// sound device for the suite to record.  An engine may hand the device a
// second of audio or more after the worklet made it (WebKit does): the
// context is left running.
async function live(build, patch, input, expect, names, frames) {
    const ctx = new AudioContext({ sampleRate: RATE });
    if (ctx.state !== 'running') await Promise.race([ctx.resume(), new Promise((r) => setTimeout(r, 20000))]);
    log(`live: context ${ctx.state}, ${ctx.sampleRate} Hz`);
    if (ctx.state !== 'running') return 1;
    const { done } = await runPatch(ctx, build, patch, input, frames, true);
    const result = await done;
    log(`flushes: ${build}: live: audio thread ${result.flushes.process ? 'flushes' : 'keeps'} subnormals`);
    // (the context plays on: the sound device gets the output later, and
    // the suite records it before it closes the page)
    return compare(`${build}, live`, result.taps, expect, names, frames);
}

async function main() {
    const choice = chooseBuild((m) => WebAssembly.validate(m));
    const fallback = chooseBuild(() => false);
    log(`choice: ${choice} (forced without SIMD: ${fallback})`);
    const build = params.get('build') === 'auto' ? choice : params.get('build');
    const patch = await (await fetch('engines.pd')).text();
    const names = (await (await fetch('cases.txt')).text()).trim().split('\n').map((l) => l.split('\t'));
    const input = new Float32Array(await fetchBytes('cases-in.f32'));
    const expect = new Uint32Array(await fetchBytes('cases-expect.f32'));
    let failed = await offline(build, patch, input, expect, names, input.length / IN);
    if (params.get('live')) {
        const linput = new Float32Array(await fetchBytes('live-in.f32'));
        const lexpect = new Uint32Array(await fetchBytes('live-expect.f32'));
        failed += await live(build, patch, linput, lexpect, [['noise, impulses and a tone', 0]], linput.length / IN);
    }
    return failed;
}

(async () => {
    let failed = 1;
    try {
        failed = await main();
    } catch (e) {
        log('FAIL  ' + e);
    }
    log(`done  ${failed ? 'with failures' : 'all bit for bit'}`);
    await fetch(`result/${params.get('name')}`, { method: 'POST', body: lines.join('\n') + '\n' });
})();
