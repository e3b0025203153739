// Checks of the shell's script interface, run from inside the page. Each check
// adds {name, ok, detail}; the list goes back to the host with "report".
(function () {
  'use strict';
  const core = window.__OSSILAN__.core;
  const results = [];
  const log = document.getElementById('log');
  function check(name, ok, detail) {
    results.push({ name: name, ok: !!ok, detail: String(detail === undefined ? '' : detail) });
    log.textContent += (ok ? 'ok   ' : 'FAIL ') + name + (ok ? '' : ' ' + detail) + '\n';
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function settled(p) {
    try { return { ok: true, value: await p }; } catch (e) { return { ok: false, value: e }; }
  }
  async function until(cond, ms) {
    for (let waited = 0; waited < ms && !cond(); waited += 20) await sleep(20);
    return cond();
  }
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  const violations = [];
  const policies = [];
  document.addEventListener('securitypolicyviolation', (e) => { violations.push(e.violatedDirective + ' ' + e.blockedURI); policies.push(e.originalPolicy); });

  async function bridge() {
    check('interface injected before the page scripts', typeof core.invoke === 'function' && typeof core.Channel === 'function');

    let r = await settled(core.invoke('echo', { a: 1, s: 'x', nested: [true, null] }));
    check('invoke resolves with the JSON result', r.ok && same(r.value, { a: 1, nested: [true, null], s: 'x' }), JSON.stringify(r));

    r = await settled(core.invoke('nothing'));
    check('a command without result resolves with null', r.ok && r.value === null, JSON.stringify(r));

    r = await settled(core.invoke('fail'));
    check('invoke rejects with the error name', !r.ok && r.value === 'busy', JSON.stringify(r));

    for (const name of ['Echo', 'echo ', 'no-such']) {
      r = await settled(core.invoke(name, {}));
      check('unknown name "' + name + '" rejected', !r.ok && r.value === 'Command ' + name + ' not found', JSON.stringify(r));
    }

    // Pasted text can hold half of a surrogate pair; the call still goes
    // through, with the half read as U+FFFD.
    const tokens = new core.Channel();
    r = await settled(core.invoke('echo', { messages: [{ role: 'user', content: 'pasted \ud83d text \ude00' }], tokens: tokens }));
    check('a lone surrogate in reply-shaped arguments arrives as U+FFFD',
      r.ok && same(r.value, { messages: [{ content: 'pasted \ufffd text \ufffd', role: 'user' }], tokens: '__CHANNEL__:' + tokens.id }), JSON.stringify(r));
    r = await settled(core.invoke('echo\udc00', {}));
    check('a lone surrogate in a command name keeps the not-found text', !r.ok && r.value === 'Command echo\ufffd not found', JSON.stringify(r));

    r = await settled(core.invoke('echo', new Uint8Array([1, 2, 250])));
    check('a binary payload arrives as bytes', r.ok && same(r.value, { bytes: [1, 2, 250] }), JSON.stringify(r));

    const records = [];
    const ch = new core.Channel();
    ch.onmessage = (m) => records.push(m);
    r = await settled(core.invoke('count', { n: 500, progress: ch }));
    await until(() => records.length >= 500, 3000);
    const inOrder = records.length === 500 && records.every((m, i) => m.index === i);
    check('channel records arrive in order', r.ok && inOrder, records.length + ' records ' + JSON.stringify(r));

    const tricky = '</script><script>window.__pwned = 1</script>"\'`${window.__pwned = 2}\\\u2028\u2029 ünï';
    const got = [];
    const ch2 = new core.Channel();
    ch2.onmessage = (m) => got.push(m);
    r = await settled(core.invoke('tricky', { text: tricky, progress: ch2 }));
    await until(() => got.length >= 1, 3000);
    check('quote-laden record arrives intact', got.length === 1 && got[0].text === tricky, JSON.stringify(got));
    check('quote-laden answer arrives intact', r.ok && r.value === tricky, JSON.stringify(r));
    check('nothing of a payload is evaluated', window.__pwned === undefined, String(window.__pwned));

    r = await settled(core.invoke('count', { n: 1, progress: 'not a channel' }));
    check('a non-channel value is refused', !r.ok && String(r.value).includes('invalid channel value'), JSON.stringify(r));

    if (document.readyState !== 'complete') await new Promise((res) => window.addEventListener('load', res));
    await sleep(200);
    const served = await core.invoke('served');
    const find = (path) => served.find((r) => r.uri === 'ossilan://localhost' + path);
    const types = {
      '/index.html': 'text/html', '/style.css': 'text/css', '/checks.js': 'text/javascript',
      '/shared/logo.svg': 'image/svg+xml', '/shared/blank.webp': 'image/webp',
      '/shared/font.woff2': 'font/woff2', '/shared/LICENSE.txt': 'text/plain', '/shared/NOTICE': 'text/plain'
    };
    for (const [path, type] of Object.entries(types)) {
      const r = find(path);
      check('asset ' + path + ' served as ' + type, r && r.status === 200 && r.mime === type, JSON.stringify(r));
    }
    check('asset bytes decompressed intact', getComputedStyle(document.body).marginTop === '32px', getComputedStyle(document.body).marginTop);
    const missing = find('/missing.png');
    check('a path outside the table is not found', missing && missing.status === 404, JSON.stringify(missing));
    check('no policy violation while loading', violations.length === 0, violations.join(' | '));

    const before = violations.length;
    const outside = await settled(fetch('http://127.0.0.1:9/outside'));
    await until(() => violations.length > before, 2000);
    check('a fetch to another origin is refused by the policy', !outside.ok && violations.slice(before).some((v) => v.startsWith('connect-src')), violations.join(' | '));

    const policy = "default-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'";
    check('the page runs under the policy header as sent', policies.length > 0 && policies.every((p) => p === policy), policies.join(' | '));

    const img = new Image();
    const imgDone = new Promise((res) => { img.onload = () => res('loaded'); img.onerror = () => res('refused'); });
    img.src = 'http://127.0.0.1:9/outside.png';
    check('an image from another origin is refused by the policy', (await imgDone) === 'refused', '');

    // Engines a local page never needs are off: they cost memory in the web process.
    const canvas = document.createElement('canvas');
    check('WebGL is off', canvas.getContext('webgl') === null && canvas.getContext('webgl2') === null, '');
    check('WebRTC and Web Audio are off', typeof RTCPeerConnection === 'undefined' && typeof AudioContext === 'undefined',
      typeof RTCPeerConnection + ' ' + typeof AudioContext);

    let evalRefused = false;
    try { (0, eval)('1'); } catch (e) { evalRefused = true; }
    check('eval is refused by the policy', evalRefused, '');
  }

  async function reload() {
    if (sessionStorage.getItem('phase') !== 'second') {
      sessionStorage.setItem('phase', 'second');
      const got = [];
      const ch = new core.Channel();
      ch.onmessage = (m) => got.push(m);
      const r = await settled(core.invoke('hold', { progress: ch }));
      await until(() => got.length >= 1, 3000);
      if (!(r.ok && got.length === 1)) {
        check('held channel open before the reload', false, JSON.stringify(r) + ' ' + got.length);
        return true;
      }
      location.reload();
      return false;
    }
    const r = await settled(core.invoke('send_held'));
    check('a send after the page reloaded reports failure', r.ok && r.value === 'closed', JSON.stringify(r));
    return true;
  }

  // The page may write to the clipboard from a click and never read it.
  async function clipboard() {
    const elsewhere = 'copied in another application ' + Date.now();
    await core.invoke('set_clipboard_text', { text: elsewhere });
    let r = await settled(navigator.clipboard.readText());
    check('a script read of the clipboard without a click is refused', !r.ok, JSON.stringify(r));
    check('a paste command from script is refused', document.execCommand('paste') === false, '');

    const button = document.createElement('button');
    button.textContent = 'Copy';
    document.body.prepend(button);
    await sleep(100);
    // Clicks the button as a user would and waits for what its handler did.
    async function clicked(handler) {
      const done = new Promise((resolve) => {
        button.onclick = () => handler().then((v) => resolve({ ok: true, value: v }), (e) => resolve({ ok: false, value: String(e) }));
      });
      const box = button.getBoundingClientRect();
      await core.invoke('click', { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) });
      return Promise.race([done, sleep(5000).then(() => ({ ok: false, value: 'no click arrived' }))]);
    }
    r = await clicked(() => navigator.clipboard.readText());
    check('a script read of the clipboard from a click is refused', !r.ok && r.value !== 'no click arrived', JSON.stringify(r));

    const text = 'Copied reply: \u00fcn\u00ef ' + Date.now();
    r = await clicked(() => navigator.clipboard.writeText(text));
    check('the copy button writes the clipboard from its click', r.ok, JSON.stringify(r));
    const board = await core.invoke('clipboard_text');
    check('the clipboard holds the copied text', board === text, JSON.stringify(board));
  }

  async function run() {
    const scenario = await core.invoke('scenario');
    if (scenario === 'bridge') await bridge();
    else if (scenario === 'reload') { if (!(await reload())) return; }
    else if (scenario === 'close') {
      const ch = new core.Channel();
      await core.invoke('hold', { progress: ch });
      await core.invoke('close_window');
      return;
    } else if (scenario === 'clipboard') {
      await clipboard();
    } else if (scenario === 'foreign') {
      await core.invoke('leaving');
      location.href = 'about:blank';
      return;
    }
    await core.invoke('report', { results: results });
  }
  run().catch((e) => {
    check('page script ran to the end', false, String(e) + ' ' + (e && e.stack));
    core.invoke('report', { results: results });
  });
})();
