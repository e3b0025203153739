// The whole road of a first launch, driven from inside the real page as a
// user would click: the computer check, a download with a pause and a resume,
// the workspace with the real server, two streamed turns, a stop, Try again,
// copy, a new chat and back. Injected at document start by the test host.
(function () {
  'use strict';
  const core = window.__OSSILAN__.core;
  const results = [];
  const check = (name, ok, detail) => results.push({ name: name, ok: !!ok, detail: String(detail === undefined ? '' : detail) });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const $ = (selector) => document.querySelector(selector);
  const shown = (selector) => { const element = $(selector); return !!element && !element.hidden; };

  async function until(what, predicate, ms) {
    const end = Date.now() + (ms || 30000);
    while (Date.now() < end) {
      if (predicate()) return;
      await sleep(20);
    }
    throw new Error('timed out waiting for ' + what);
  }

  // What the screens showed between two looks: every text that the progress
  // parts and the last reply took.
  const seen = { component: [], phase: [], percent: [], amount: [], reply: [] };
  const watched = { '#component-name': 'component', '#phase': 'phase', '#percent': 'percent', '#amount': 'amount' };
  let onToken = null;
  function look() {
    for (const selector in watched) {
      const element = $(selector);
      const list = seen[watched[selector]];
      if (element && element.textContent && list[list.length - 1] !== element.textContent) list.push(element.textContent);
    }
    const reply = $('.lane .msg-ai:last-child p');
    if (reply && !reply.classList.contains('working') && seen.reply[seen.reply.length - 1] !== reply.textContent) {
      seen.reply.push(reply.textContent);
      if (onToken) onToken();
    }
  }
  new MutationObserver(look).observe(document.documentElement, { subtree: true, childList: true, characterData: true });

  const shot = (name) => core.invoke('__test_screenshot', { name: name });
  const replies = () => document.querySelectorAll('.lane .msg-ai');
  const lastReply = () => replies()[replies().length - 1];
  const streaming = () => shown('#stop');

  async function ask(text) {
    const draft = $('#draft');
    draft.value = text;
    draft.dispatchEvent(new Event('input'));
    draft.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    seen.reply = [];
    await until('the reply to start', streaming, 5000);
  }

  async function run() {
    if (document.readyState !== 'complete') await new Promise((resolve) => window.addEventListener('load', resolve));

    // The check.
    await until('the picker', () => shown('#picker') && !shown('#checking') && $('#choices label'), 60000);
    const components = seen.component.filter((entry) => /^\d+ \/ \d+ · \S/.test(entry));
    const total = components.length ? components[components.length - 1].split(' ')[2] : '?';
    check('the check shows each component as it is verified', components.length > 1
      && components[components.length - 1].startsWith(total + ' / ' + total + ' · '), components.join(' | '));
    check('the verified list names the components', $('#verified summary').textContent === 'Components verified · ' + total + '/' + total
      && $('#verified p').textContent.split('\n').length === Number(total), $('#verified summary').textContent);
    check('the hardware line', /^Processor · 8\.0 GiB for AI · [\d.,]+ [KMG]?B free$/.test($('#hardware').textContent), $('#hardware').textContent);
    check('the test model is offered for download', $('#accept span').textContent === 'Download' && !$('#accept').disabled,
      $('#accept').textContent);
    await shot('journey-picker');

    // The download, with a pause and a resume.
    $('#accept').click();
    await until('the download view', () => shown('#transfer'));
    await until('the first progress record', () => !$('#pause').disabled, 10000);
    $('#pause').click();
    await until('the pause', () => $('#pause').value === 'resume', 10000);
    const pausedAt = $('#amount').textContent;
    check('a pause shows Paused and Resume', $('#phase').textContent === 'Paused' && $('#pause').textContent === 'Resume'
      && !$('#phase').classList.contains('sr-only'), $('#phase').textContent);
    await shot('journey-download');
    await sleep(800);
    check('nothing arrives while paused', $('#amount').textContent === pausedAt, pausedAt + ' then ' + $('#amount').textContent);
    $('#pause').click();
    await until('the resume', () => $('#pause').value === 'pause', 10000);
    await until('the workspace', () => shown('#workspace'), 60000);
    const percents = seen.percent.map((entry) => entry === '<1%' ? 0.5 : parseFloat(entry));
    check('the progress went up to 100%', percents.length > 2 && percents[percents.length - 1] === 100
      && percents.every((value, index) => index === 0 || value >= percents[index - 1]), seen.percent.join(' '));
    check('the amount was shown as done / total', seen.amount.length > 2 && seen.amount.every((entry) => / \/ /.test(entry)), seen.amount.join(' | '));
    check('the phases were downloading, paused and verifying',
      ['Downloading', 'Paused', 'Checking the download'].every((phase) => seen.phase.includes(phase)), seen.phase.join(' | '));

    // The engine starts for the model.
    await until('prepare', () => $('#model').textContent.endsWith('Running locally') || $('#status').textContent !== '', 120000);
    check('prepare succeeded', $('#status').textContent === '' && $('.composer').classList.contains('ready'),
      $('#model').textContent + ' ' + $('#status').textContent);
    if (!$('.composer').classList.contains('ready')) throw new Error('no engine to chat with');

    // Two turns stream real tokens.
    for (const question of ['Hello, who are you?', 'Tell me more.']) {
      await ask(question);
      await until('the reply to end', () => !streaming(), 60000);
      const reply = lastReply();
      check('a reply streams in pieces: ' + question, seen.reply.length > 3 && reply.querySelector('p').textContent.length > 0
        && reply.querySelector('p').textContent === seen.reply[seen.reply.length - 1], seen.reply.length + ' texts');
      check('a finished reply has no error: ' + question, reply.querySelectorAll('p').length === 1, reply.textContent.slice(0, 200));
    }
    check('the conversation holds both turns', document.querySelectorAll('.lane article').length === 4);

    // A stop while tokens arrive.
    const stopped = new Promise((resolve) => {
      onToken = () => { onToken = null; $('#stop').click(); resolve(); };
    });
    await ask('Write a long story.');
    await stopped;
    await until('the stopped reply', () => !streaming(), 30000);
    const cut = lastReply().querySelectorAll('p');
    check('a stop ends the reply with its text and "Reply stopped."', cut.length === 2 && cut[0].textContent.length > 0
      && cut[1].textContent === 'Reply stopped.', lastReply().textContent.slice(0, 200));

    // Try again replaces the stopped reply.
    seen.reply = [];
    lastReply().querySelector('.retry').click();
    await until('the retry to start', streaming, 5000);
    await until('the retry to end', () => !streaming(), 60000);
    check('Try again streams a whole new reply', seen.reply.length > 3 && lastReply().querySelectorAll('p').length === 1
      && document.querySelectorAll('.lane article').length === 6, lastReply().textContent.slice(0, 200));

    // Copy, with a user's click: script clicks carry no gesture, and the
    // program refuses clipboard access without one.
    const content = lastReply().querySelector('p').textContent;
    const copyButton = lastReply().querySelector('.msg-actions button');
    copyButton.scrollIntoView({ block: 'center' });
    const box = copyButton.getBoundingClientRect();
    await core.invoke('__test_click', { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) });
    await until('the copy answer', () => copyButton.textContent !== 'Copy', 5000);
    const pasted = await core.invoke('__test_clipboard', {});
    check('copy writes the reply to the clipboard', copyButton.textContent === 'Copied' && content.length > 0
      && pasted === content, copyButton.textContent + ' / ' + JSON.stringify(pasted).slice(0, 80));

    // A new chat and back.
    const first = $('#title').textContent;
    $('#new').click();
    check('a new chat is blank', $('#title').textContent === 'New chat' && document.querySelectorAll('.lane article').length === 0);
    const row = [...document.querySelectorAll('#threads button')].find((button) => button.textContent === first);
    row.click();
    check('the first chat comes back whole', $('#title').textContent === first && document.querySelectorAll('.lane article').length === 6,
      $('#title').textContent);
    await sleep(200);
    await shot('journey-conversation');
    await core.invoke('__test_report', { results: results });
  }
  run().catch((error) => {
    check('the journey ran to the end', false, String(error));
    core.invoke('__test_report', { results: results });
  });
})();
