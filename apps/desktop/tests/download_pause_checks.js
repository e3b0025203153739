// A pause that the download only sees once its request has failed, clicked in
// the real page. The hub serves the first request slowly (a pause by hand
// leaves a partial file), takes the second and never answers it, and serves
// the rest (see setup_host_test.sh). Injected at document start.
(function () {
  'use strict';
  const core = window.__OSSILAN__.core;
  const results = [];
  const check = (name, ok, detail) => results.push({ name: name, ok: !!ok, detail: String(detail === undefined ? '' : detail) });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const $ = (selector) => document.querySelector(selector);
  const shown = (selector) => { const element = $(selector); return !!element && !element.hidden; };
  const view = () => $('#phase').textContent + ' / ' + $('#pause').textContent + ' / ' + $('#amount').textContent;
  const paused = () => $('#pause').value === 'resume' && $('#pause').textContent === 'Resume' && $('#phase').textContent === 'Paused';
  const downloading = () => $('#pause').value === 'pause' && !$('#pause').disabled && $('#phase').textContent === 'Downloading';

  async function until(what, predicate, ms) {
    const end = Date.now() + (ms || 30000);
    while (Date.now() < end) {
      if (predicate()) return;
      await sleep(20);
    }
    throw new Error('timed out waiting for ' + what + ' (' + view() + ')');
  }

  async function run() {
    if (document.readyState !== 'complete') await new Promise((resolve) => window.addEventListener('load', resolve));
    await until('the picker', () => shown('#picker') && !shown('#checking') && $('#choices label') && !$('#accept').disabled, 60000);

    // A pause during the slow first answer leaves part of the file.
    $('#accept').click();
    await until('the first progress record', downloading, 10000);
    await until('some bytes', () => !$('#amount').textContent.startsWith('0 B'), 10000);
    $('#pause').click();
    await until('the first pause', paused, 10000);
    const kept = $('#amount').textContent;

    // Resumed: the hub takes the request and never answers it. A pause now
    // comes while the request is under way; the request runs to its 5 s read
    // timeout, and the retry that follows waits for a resume.
    $('#pause').click();
    await until('the resume', downloading, 10000);
    await sleep(300);
    const pressed = Date.now();
    $('#pause').click();
    await sleep(1000);
    check('the request under way is not ended by the pause', downloading(), view());
    try {
      await until('the pause of the waiting retry', paused, 5000 + 1000 - (Date.now() - pressed));
      check('the pause shows Paused and Resume within the read timeout and a second', true);
    } catch (error) {
      check('the pause shows Paused and Resume within the read timeout and a second', false, String(error));
      await until('the pause to show at all', paused, 60000);
    }
    check('what was kept is still shown', $('#amount').textContent === kept, kept + ' then ' + $('#amount').textContent);
    check('Cancel stays available', !$('#cancel').disabled);

    // The rest may arrive at once, so any view but the paused one will do.
    $('#pause').click();
    await until('Resume to leave the paused view', () => !paused(), 10000);
    check('Resume leaves the paused view', true, view());
    await until('the download to end', () => !shown('#transfer'), 30000);
    check('the download ends without a failure', $('#failure').textContent === '' && !shown('#picker'), $('#failure').textContent);
  }

  run().catch((error) => check('the checks ran to the end', false, String(error)))
    .finally(() => core.invoke('__test_report', { results: results }));
})();
