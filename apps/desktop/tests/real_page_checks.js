// Checks of the real page as the program serves it, run from inside WebKit by
// the test host (injected at document start, after the script interface).
(function () {
  'use strict';
  const core = window.__OSSILAN__.core;
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
  // Set before the page's own scripts run, so that any failure of theirs shows.
  const errors = [];
  window.addEventListener('error', (e) => errors.push(e.message + ' at ' + e.filename + ':' + e.lineno));
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled rejection: ' + String(e.reason)));
  const results = [];
  const check = (name, ok, detail) => results.push({ name: name, ok: !!ok, detail: String(detail === undefined ? '' : detail) });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function run() {
    if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r));
    check('page loaded from the embedded assets', location.href === 'ossilan://localhost/index.html' && document.title === 'Ossilan', location.href + ' ' + document.title);
    check('script interface present', typeof core.invoke === 'function' && typeof core.Channel === 'function');

    // The page's scripts ran here in WebKit: the deck's texts are bound.
    const lead = document.querySelector('.intro p');
    check('the page bound its deck text', lead && lead.textContent === 'Run uncensored AI on your computer. Chats clear when you quit.',
      lead ? JSON.stringify(lead.textContent) : 'no intro paragraph');
    const tray = document.querySelector('#sidebar .tray');
    check('the page bound a second deck text', tray && tray.textContent === 'Chats clear when you quit.',
      tray ? JSON.stringify(tray.textContent) : 'no tray');
    const send = document.querySelector('#send');
    check('the page bound its labels', send && send.title === 'Send' && send.getAttribute('aria-label') === 'Send',
      send ? JSON.stringify([send.title, send.getAttribute('aria-label')]) : 'no send button');
    // A script read of the clipboard is refused in the program too.
    const read = await navigator.clipboard.readText().then((v) => 'read ' + JSON.stringify(v), (e) => 'refused');
    check('a script read of the clipboard is refused', read === 'refused', read);

    const wanted = ['Inter', 'IBM Plex Mono', 'Space Grotesk', 'Jacquard'];
    const faces = [];
    document.fonts.forEach((f) => faces.push(f));
    await Promise.allSettled(faces.map((f) => f.load()));
    await document.fonts.ready;
    for (const family of wanted) {
      const face = faces.find((f) => f.family.replace(/"/g, '') === family);
      check('font family ' + family + ' loads', face && face.status === 'loaded', face ? face.status : 'not declared');
    }

    const r = await core.invoke('Inspect', {}).then((v) => ({ ok: true, v: v }), (e) => ({ ok: false, v: e }));
    check('a name differing in case is not found', !r.ok && r.v === 'Command Inspect not found', JSON.stringify(r));

    // The window keeps its minimum inner size of 520 x 480.
    async function resized(width, height) {
      const before = window.innerWidth + ' x ' + window.innerHeight;
      await core.invoke('__test_resize', { width: width, height: height });
      // Wait for the new size to reach the page (up to 4 s on a busy machine).
      for (let i = 0; i < 200; i++) {
        await sleep(20);
        if (window.innerWidth + ' x ' + window.innerHeight !== before) break;
      }
      await sleep(100);
      return window.innerWidth + ' x ' + window.innerHeight;
    }
    let size = await resized(300, 200);
    check('the window is not smaller than 520 x 480', size === '520 x 480', size);
    size = await resized(960, 640);
    check('the window returns to 960 x 640', size === '960 x 640', size);

    await sleep(300);
    const served = await core.invoke('__test_served');
    const types = { html: 'text/html', css: 'text/css', js: 'text/javascript', svg: 'image/svg+xml', webp: 'image/webp', woff2: 'font/woff2', txt: 'text/plain' };
    let page = 0;
    for (const s of served) {
      if (!s.uri.startsWith('ossilan://localhost/')) continue;
      page++;
      const ext = s.uri.split('.').pop();
      check('served ' + s.uri.slice(19), s.status === 200 && s.mime === types[ext], s.status + ' ' + s.mime);
    }
    check('the page loaded its files', page >= 10, page + ' files');
    check('no policy violation', violations.length === 0, violations.join(' | '));
    check('no script error', errors.length === 0, errors.join(' | '));
    await core.invoke('__test_report', { results: results });
  }
  run().catch((e) => { check('checks ran to the end', false, String(e)); core.invoke('__test_report', { results: results }); });
})();
