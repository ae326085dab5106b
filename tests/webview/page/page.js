// Drives the instrument through its page functions and reports every answer
// back through __tshost_saveUiState as one JSON text; the window test reads it.
(async function () {
  const r = {};
  try {
    r.ping = await __tshost_ping();
    r.load = await __tshost_loadPcof(JSON.stringify({ tsEngine: 1, engineId: 0 }));
    r.bad = await __tshost_loadPcof();
    r.bpm = await __tshost_hostBpm();
    r.noteOn = await __tshost_noteOn(60, 1.0);
    r.meters = await __tshost_getMeters();
    r.spectrum = await __tshost_getSpectrum();
    r.placeholder = await __tshost_getArp();
    // Round trips of a call answering 1 kB.
    await __tshost_saveUiState('x'.repeat(1024));
    const times = [];
    for (let i = 0; i < 1000; ++i) {
      const t0 = performance.now();
      const answer = await __tshost_getUiState();
      times.push(performance.now() - t0);
      if (answer.length !== 1024) throw new Error('short answer ' + answer.length);
    }
    times.sort((a, b) => a - b);
    r.rtMedianMs = times[500];
    r.rtP99Ms = times[990];
  } catch (e) {
    r.error = String(e);
  }
  await __tshost_saveUiState(JSON.stringify(r));
  document.body.style.background = '#c03030';
  document.getElementById('status').textContent = 'done';
})();
