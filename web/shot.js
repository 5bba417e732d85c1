// A PNG of a page once it has drawn, through headless chromium's DevTools
// protocol (scripts/demo-web --picture): --screenshot takes its picture at
// the load event, before an offline render has ended.
//
//   node --experimental-websocket web/shot.js WS-URL PAGE-URL OUT.png WIDTH HEIGHT
//
// WS-URL is what chromium printed ("DevTools listening on ws://..."). Waits
// for the page's console line that ends in "drawn" (up to 60 s), then
// writes the picture.  Exit 0 once written.
'use strict';
const fs = require('fs');
const [ws, url, out, width, height] = process.argv.slice(2);
const sock = new WebSocket(ws);
let id = 0;
const pending = new Map();
const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    pending.set(++id, { resolve, reject });
    sock.send(JSON.stringify({ id, method, params, sessionId }));
});
let drawn;
const isDrawn = new Promise((r) => { drawn = r; });
sock.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.id && pending.has(m.id)) {
        const p = pending.get(m.id);
        pending.delete(m.id);
        m.error ? p.reject(new Error(m.error.message)) : p.resolve(m.result);
    } else if (m.method === 'Runtime.consoleAPICalled') {
        const text = m.params.args.map((a) => a.value).join(' ');
        if (/^bryl-web: .*drawn$/.test(text)) drawn();
        if (/FAIL/.test(text)) { console.error(text); process.exit(1); }
    }
};
sock.onopen = async () => {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    await send('Emulation.setDeviceMetricsOverride', { width: +width, height: +height, deviceScaleFactor: 1, mobile: false }, sessionId);
    await send('Runtime.enable', {}, sessionId);
    await send('Page.navigate', { url }, sessionId);
    const timer = setTimeout(() => { console.error('shot: the page did not draw within 60 s'); process.exit(1); }, 60000);
    await isDrawn;
    clearTimeout(timer);
    const { data } = await send('Page.captureScreenshot', { format: 'png' }, sessionId);
    fs.writeFileSync(out, Buffer.from(data, 'base64'));
    process.exit(0);
};
