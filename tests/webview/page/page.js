// Drives the plug-in through its page functions and reports every answer
// back through __tshost_saveUiState as one JSON text; the window tests read
// it. The effect is the plug-in with the automatic-gain functions.

// A graph of one "gain" node at -6 dB from the input to the output.
const gainGraph = {
  buffers: [0, 0],
  nodes: [{ id: 'g', op: 'gain', inputs: [{ port: 'in', sources: [{ bufferIdx: 0 }] }],
            outputs: [{ port: 'out', bufferIdx: 1 }], params: { gainDb: -6 } }],
  terminals: { inputs: [{ bufferIdx: 0 }], outputs: [{ sources: [{ bufferIdx: 1 }] }] },
};

async function driveEffect(r) {
  r.ping = await __tshost_ping();
  r.load = await __tshost_loadPcof(JSON.stringify(gainGraph));
  r.bad = await __tshost_loadPcof();
  await __tshost_setAutoGain(1);
  r.autoGainOn = await __tshost_getAutoGain();
  await __tshost_setAutoGain(0);
  r.autoGainOff = await __tshost_getAutoGain();
  r.noteOn = typeof window.__tshost_noteOn;
}

async function driveInstrument(r) {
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
}

(async function () {
  const r = {};
  try {
    if (typeof window.__tshost_getAutoGain === 'function') await driveEffect(r);
    else await driveInstrument(r);
  } catch (e) {
    r.error = String(e);
  }
  await __tshost_saveUiState(JSON.stringify(r));
  document.body.style.background = '#c03030';
  document.getElementById('status').textContent = 'done';
})();
