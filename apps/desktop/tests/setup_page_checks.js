// Drives the setup commands from inside the page of the test host, whose
// catalog holds one generated model "tiny" served by a local hub, with a
// budget of 4096 MiB and 1 TiB free (see setup_host_test.sh).
(function () {
  'use strict';
  const core = window.__OSSILAN__.core;
  const results = [];
  const check = (name, ok, detail) => results.push({ name: name, ok: !!ok, detail: detail === undefined ? '' : String(detail) });
  const settle = (p) => p.then((v) => ({ ok: true, v: v }), (e) => ({ ok: false, v: e }));

  async function inspect() {
    const channel = new core.Channel();
    const records = [];
    channel.onmessage = (r) => records.push(r);
    const answer = await settle(core.invoke('inspect', { progress: channel }));
    return { answer: answer, records: records };
  }

  async function run() {
    const first = await inspect();
    check('inspect resolves', first.answer.ok, JSON.stringify(first.answer.v));
    const report = first.answer.v || {};
    const offer = (report.models || [])[0] || {};
    check('report members in order', JSON.stringify(Object.keys(report)) ===
      '["engine","components","device","budget","free","models"]', JSON.stringify(Object.keys(report)));
    check('the engine of the build is verified', report.engine === true && report.components.includes('llama-server'));
    check('one progress record per component', first.records.length === report.components.length &&
      first.records.every((r, i) => r.file === report.components[i] && r.done === i + 1 &&
                                    r.total === report.components.length), JSON.stringify(first.records));
    check('budget and free space from the test host', report.budget === 4096 && report.free === 1099511627776);
    check('the test catalog row', report.models.length === 1 && offer.id === 'tiny' && offer.bytes === 3000000);
    check('offer not installed, not blocked', offer.installed === false && offer.partial === 0 && offer.blocked === null,
      JSON.stringify(offer));

    const none = await settle(core.invoke('transfer', { action: 'pause' }));
    check('transfer with nothing running resolves null', none.ok && none.v === null, JSON.stringify(none.v));
    const refused = await settle(core.invoke('transfer', { action: 'Pause' }));
    check('transfer refuses an unknown action', !refused.ok && String(refused.v).startsWith(
      'invalid args `action` for command `transfer`: unknown variant `Pause`'), refused.v);
    const missing = await settle(core.invoke('pull', { id: 'compact', offset: 0, progress: new core.Channel() }));
    check('pull of a row not in the catalog answers missing', !missing.ok && missing.v === 'missing', missing.v);

    const channel = new core.Channel();
    const records = [];
    channel.onmessage = (r) => records.push(r);
    const pulled = await settle(core.invoke('pull', { id: 'tiny', offset: 0, progress: channel }));
    check('pull resolves null', pulled.ok && pulled.v === null, JSON.stringify(pulled.v));
    check('pull sends downloading records', records.some((r) => r.phase === 'downloading'), JSON.stringify(records));
    const last = records[records.length - 1] || {};
    check('the last record is verifying the whole file', last.phase === 'verifying' && last.done === 3000000,
      JSON.stringify(last));

    const second = await inspect();
    const after = ((second.answer.v || {}).models || [])[0] || {};
    check('inspect then reports the model installed', after.installed === true && after.partial === 0, JSON.stringify(after));
  }

  window.addEventListener('load', () => {
    run().catch((e) => check('checks ran to the end', false, String(e)))
      .finally(() => core.invoke('__test_report', { results: results }));
  });
})();
