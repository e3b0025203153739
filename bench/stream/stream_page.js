// Benchmark page script (injected at document start by the test host): opens
// straight into the workspace, then times streamed replies as they reach the
// page with the view following, and the longest gap of the main thread.
(function () {
  'use strict';
  localStorage.setItem('ossilan.first-chat.v1', 'done');
  localStorage.setItem('ossilan.ai.v1', 'compact');
  const core = window.__OSSILAN__.core;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const $ = (selector) => document.querySelector(selector);
  const results = [];

  // Where the longest gap goes: the page's own work (channel handlers and
  // frame callbacks) is timed, and the records delivered are counted, between
  // two turns of the timer chain. Little page work across a long gap with
  // many records points at the delivery of the records, not at the page.
  const spent = { page: 0, records: 0 };
  const timed = (work) => function () {
    const begin = performance.now();
    try {
      return work.apply(this, arguments);
    } finally {
      spent.page += performance.now() - begin;
    }
  };
  const frames = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => frames(timed(callback));
  const handlers = new WeakMap();
  Object.defineProperty(core.Channel.prototype, 'onmessage', {
    configurable: true,
    set(handler) { handlers.set(this, handler); },
    get() {
      const handler = handlers.get(this);
      return timed((record) => {
        spent.records++;
        handler(record);
      });
    },
  });
  const note = (name, ok) => results.push({ name: name, ok: ok !== false, detail: '' });

  async function until(predicate, ms) {
    const end = performance.now() + ms;
    while (performance.now() < end) {
      if (predicate()) return true;
      await sleep(5);
    }
    return false;
  }

  // One turn: the time from pressing Enter to the last token on screen, and
  // the longest gap between two turns of a timer chain meanwhile.
  async function turn(index) {
    let last = 0;
    let length = 0;
    const observer = new MutationObserver(() => {
      const reply = $('.lane .msg-ai:last-child p');
      if (reply && !reply.classList.contains('working') && reply.textContent.length !== length) {
        length = reply.textContent.length;
        last = performance.now();
      }
    });
    observer.observe($('.lane'), { subtree: true, childList: true, characterData: true });
    // Two chains: timer turns (any task in the way shows) and frames (what
    // the user sees held).
    // Both are taken from the first token on screen to the end of the turn;
    // the whole turn's longest gap (with the lane built anew at its start
    // and end) is reported beside them.
    let gap = 0;
    let gapPage = 0;
    let gapRecords = 0;
    let frameGap = 0;
    let turnGap = 0;
    let ticking = true;
    let previous = performance.now();
    let previousFrame = previous;
    (function tick() {
      const now = performance.now();
      turnGap = Math.max(turnGap, now - previous);
      if (length > 0 && now - previous > gap) {
        gap = now - previous;
        gapPage = spent.page;
        gapRecords = spent.records;
      }
      spent.page = 0;
      spent.records = 0;
      previous = now;
      if (ticking) setTimeout(tick, 0);
    })();
    (function frame(now) {
      if (now !== undefined) {
        if (length > 0) frameGap = Math.max(frameGap, now - previousFrame);
        previousFrame = now;
      }
      if (ticking) requestAnimationFrame(frame);
    })();
    const draft = $('#draft');
    draft.value = 'Stream ' + index;
    draft.dispatchEvent(new Event('input'));
    const start = performance.now();
    draft.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    await until(() => !$('#stop').hidden, 5000);
    const ended = await until(() => $('#stop').hidden, 60000);
    ticking = false;
    observer.disconnect();
    const tokens = length / 4;
    const seconds = (last - start) / 1000;
    note('turn ' + index + ' tokens=' + tokens + ' seconds=' + seconds.toFixed(4)
      + ' tokens_per_s=' + (tokens / seconds).toFixed(0) + ' stall_ms=' + gap.toFixed(1)
      + ' frame_ms=' + frameGap.toFixed(1) + ' turn_ms=' + turnGap.toFixed(1)
      + ' gap_records=' + gapRecords + ' gap_page_ms=' + gapPage.toFixed(1), ended && tokens > 0);
  }

  async function run() {
    if (document.readyState !== 'complete') await new Promise((resolve) => window.addEventListener('load', resolve));
    const prepared = await until(() => $('#model').textContent.endsWith('Running locally'), 60000);
    note('prepare', prepared);
    if (prepared) {
      for (let index = 0; index < 6; index++) await turn(index);
    }
    await core.invoke('__test_report', { results: results });
  }
  run().catch((error) => {
    note('bench ran: ' + error, false);
    core.invoke('__test_report', { results: results });
  });
})();
