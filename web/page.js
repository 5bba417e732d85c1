// The page of scripts/demo-web: web/bryl-web.pd in an AudioWorklet (libpd
// and bryl~ in WebAssembly), rendered in an OfflineAudioContext to draw the
// input and the output, and played live with a switch between the dry
// input and bryl~'s output.  Everything it finds is also written to the
// console, one line each, "bryl-web: ..." (the browser test reads them).
//   index.html                  the demo
//   index.html?build=portable   the module without SIMD (default: with SIMD where the engine has it)
//   index.html?simd=no          the choice as in an engine without SIMD: the portable module
'use strict';
const RATE = 44100, CHANNELS = 4;
const params = new URLSearchParams(location.search);
const log = (line) => {
    console.log('bryl-web: ' + line);
    document.getElementById('status').textContent += '\n' + line;
};

// Whether the engine validates a module with one SIMD instruction (v128.const):
// the build with SIMD where it does, the portable one elsewhere.  ?simd=no
// makes the check answer no, as an engine without SIMD would (the fallback,
// tested so).
function hasSimd() {
    if (params.get('simd') === 'no') return false;
    return WebAssembly.validate(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
        10, 22, 1, 20, 0, 253, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11]));
}
const build = params.get('build') || (hasSimd() ? 'simd128' : 'portable');

// The patch on four planar channels, in context ctx: source -> worklet.
async function patchNode(ctx, patch) {
    await ctx.audioWorklet.addModule(`bryl-worklet-${build}.js`);
    const node = new AudioWorkletNode(ctx, 'bryl-pd', {
        numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [CHANNELS], channelCount: CHANNELS,
        channelCountMode: 'explicit', channelInterpretation: 'discrete', processorOptions: { patch } });
    node.port.onmessage = (e) => {
        if (e.data.print !== undefined) log('pd: ' + e.data.print);
        if (e.data.started === false) log('FAIL  libpd could not open the patch');
    };
    return node;
}

function bufferOf(ctx, channels) {
    const buf = ctx.createBuffer(CHANNELS, channels[0].length, RATE);
    channels.forEach((ch, c) => buf.copyToChannel(ch, c));
    return buf;
}

// The planar channels through the patch, offline: the four output channels.
async function renderOffline(patch, channels) {
    const ctx = new OfflineAudioContext({ numberOfChannels: CHANNELS, length: channels[0].length, sampleRate: RATE });
    ctx.destination.channelInterpretation = 'discrete';
    const node = await patchNode(ctx, patch);
    const src = ctx.createBufferSource();
    src.buffer = bufferOf(ctx, channels);
    src.connect(node);
    node.connect(ctx.destination);
    src.start(0);
    const out = await ctx.startRendering();
    return [...Array(CHANNELS).keys()].map((c) => out.getChannelData(c));
}

// ---- the demo ----
function demoInput() {
    const n = 2 * RATE, x = new Float32Array(n);
    let s = 0x9e3779b9; // xorshift32: the same noise every time
    const noise = () => { s ^= s << 13; s ^= s >>> 17; s ^= s << 5; return (s >>> 0) / 2147483648 - 1; };
    for (let i = 0; i < n; i++) {
        const t = i / RATE;
        if (t >= 0.1 && t < 0.35) x[i] = 0.5 * noise();
        const ramp = Math.min(1, (t - 0.6) / 0.01, (1.6 - t) / 0.01);
        if (ramp > 0) x[i] += 0.8 * ramp * Math.sin(2 * Math.PI * 440 * (i / RATE));
    }
    return x;
}

function draw(id, x, color) {
    const cv = document.getElementById(id), g = cv.getContext('2d'), w = cv.width, h = cv.height;
    g.fillStyle = '#fff'; g.fillRect(0, 0, w, h);
    g.strokeStyle = '#ddd'; g.beginPath(); g.moveTo(0, h / 2); g.lineTo(w, h / 2); g.stroke();
    g.fillStyle = color;
    const per = x.length / w;
    for (let px = 0; px < w; px++) { // the span of the samples under each pixel column
        let lo = 0, hi = 0;
        for (let i = Math.floor(px * per); i < Math.floor((px + 1) * per); i++) { lo = Math.min(lo, x[i]); hi = Math.max(hi, x[i]); }
        g.fillRect(px, h / 2 - hi * h / 2, 1, Math.max(1, (hi - lo) * h / 2));
    }
    g.fillStyle = '#555'; g.font = '12px sans-serif'; g.fillText('0 s', 4, h - 4); g.fillText('2 s', w - 22, h - 4);
}

async function demo(patch) {
    const x = demoInput(), zero = new Float32Array(x.length);
    const out = await renderOffline(patch, [x, x, zero, zero]);
    const wet = out[0], dry = out[1];
    draw('input', dry, '#2a6fdb');
    draw('output', wet, '#d9480f');
    const first = (v) => v.findIndex((s) => Math.abs(s) > 1e-3);
    const peak = (v) => v.reduce((m, s) => Math.max(m, Math.abs(s)), 0);
    log(`demo: ${build}: delay ${first(wet) - first(x)} samples, peak ${(peak(wet) / peak(x)).toFixed(3)} of the input's, ` +
        `dry channel ${dry.every((s, i) => s === x[i]) ? 'the input exactly' : 'NOT the input'}; drawn`);
    const play = document.getElementById('play');
    play.disabled = false;
    play.onclick = () => playLive(patch, x);
}

// Live: the demo's input through the patch in an AudioContext; the radio
// buttons choose the dry channel (2) or bryl~'s (1), on both speakers.
let live = null;
async function playLive(patch, x) {
    if (live) { live.close(); live = null; return; }
    const ctx = live = new AudioContext({ sampleRate: RATE });
    const node = await patchNode(ctx, patch);
    const src = ctx.createBufferSource();
    src.buffer = bufferOf(ctx, [x, x, new Float32Array(x.length), new Float32Array(x.length)]);
    const split = ctx.createChannelSplitter(CHANNELS), wet = ctx.createGain(), dry = ctx.createGain();
    src.connect(node); node.connect(split);
    split.connect(wet, 0); split.connect(dry, 1);
    wet.connect(ctx.destination); dry.connect(ctx.destination);
    const choose = () => {
        const w = document.querySelector('input[name=listen]:checked').value === 'wet';
        wet.gain.value = w ? 1 : 0; dry.gain.value = w ? 0 : 1;
    };
    document.querySelectorAll('input[name=listen]').forEach((r) => { r.onchange = choose; });
    choose();
    src.onended = () => { if (live === ctx) { ctx.close(); live = null; } };
    src.start();
}

(async () => {
    try {
        const patch = await (await fetch('bryl-web.pd')).text();
        await demo(patch);
    } catch (e) {
        log('FAIL  ' + e);
        log('done  0 passed, 1 failed');
    }
})();
