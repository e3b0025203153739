// Prepares the test model, starts a reply and closes the window as soon as
// the reply's first token arrives, while it still streams.
window.addEventListener('load', async () => {
  const core = window.__OSSILAN__.core;
  let reported = false;
  const report = (results) => {
    if (reported) return;
    reported = true;
    core.invoke('__test_report', { results });
  };
  try {
    await core.invoke('prepare', { id: 'tiny' });
  } catch (e) {
    report([{ name: 'prepare', ok: false, detail: String(e) }]);
    return;
  }
  const tokens = new core.Channel();
  tokens.onmessage = (record) => {
    report([{ name: 'prepare answered null', ok: true },
            { name: 'a token streamed', ok: record.done === false, detail: JSON.stringify(record) }]);
  };
  core.invoke('reply', { messages: [{ role: 'user', content: 'Tell me a long story.' }], tokens })
    .then(() => report([{ name: 'reply streaming at close', ok: false, detail: 'it ended first' }]),
          (e) => report([{ name: 'reply', ok: false, detail: String(e) }]));
});
