// The listening page: loads a sound, codes it in a worker with the chosen bit rate and packet loss,
// codes it with the browser's Opus where there is one, and shows, plays and offers the results.
// Split by concern: sound-input.js (reading sound, WAV), coder.js (the worker), plots.js (drawing),
// player.js (A/B/C playback), opus.js (the comparison track).
import { muxOgg, OggError } from './ogg.js';
import { ask, onWorkerFailure } from './coder.js';
import { clearPlots, drawTrack } from './plots.js';
import * as player from './player.js';
import { opusRoundTrip, opusSupport } from './opus.js';
import { isLowvoxStream, startRecording, toNarrowbandMono, wavBytes, wavRate } from './sound-input.js';

const RATE = 8000;
const PRE_SKIP = 120;
const SAMPLE_URL = 'sample.wav';
const SAMPLE_NAME = 'speech_en_us.wav';
const $ = (id) => document.getElementById(id);

const state = {
  name: null, // what is loaded
  original: null, // Int16Array at 8 kHz, or null for a coded stream opened without its source
  inputRate: 0,
  stream: null, // {name, bytes} of an opened coded stream (the controls follow it)
  result: null, // {bitrate, coded, lost, decoded, ...}
  runs: 0,
};
// Each request (coding, opening, loading) supersedes the ones before it: only the newest one's
// outcome is shown.
let generation = 0;
const touch = matchMedia('(hover: none) and (pointer: coarse)').matches;

// --- messages ---------------------------------------------------------------------------------
function showStatus(text) {
  $('status').textContent = text;
  $('status').classList.remove('error');
}

/** An error replaces what was shown: results of an earlier sound would read as this one's. */
function showError(text) {
  clearResults();
  clearSource();
  $('status').textContent = text;
  $('status').classList.add('error');
  $('progress').hidden = true;
  document.body.dataset.state = 'error';
}
onWorkerFailure(showError);

function showProgress({ stage, done, total }) {
  const p = $('progress');
  p.hidden = false;
  // Encoding is about four fifths of the work.
  p.value = stage === 'encode' ? 0.8 * (done / total) : 0.8 + 0.2 * (done / total);
  $('status').textContent = `${stage === 'encode' ? 'Encoding' : 'Decoding'}… block ${done} of ${total}`;
}

// --- loading ----------------------------------------------------------------------------------
async function loadFile(file, { asStream = false } = {}) {
  const mine = ++generation; // whatever was being coded is no longer shown
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (mine !== generation) return;
  if (bytes.length === 0) {
    showError(`"${file.name}" is empty: choose an audio file or a coded lowvox .ogg stream.`);
    return;
  }
  if (asStream || isLowvoxStream(bytes)) {
    await openStream(file.name, bytes);
    return;
  }
  showStatus(`Reading "${file.name}"…`);
  document.body.dataset.state = 'busy';
  let pcm;
  try {
    pcm = await toNarrowbandMono(bytes);
  } catch (e) {
    if (mine === generation) {
      showError(`Could not read "${file.name}" as audio: the browser cannot decode this format` +
        (e && e.message ? ` (${e.message})` : '') + '.');
    }
    return;
  }
  if (mine !== generation) return;
  if (pcm.length === 0) {
    showError(`"${file.name}" holds no sound.`);
    return;
  }
  setSource(file.name, pcm, wavRate(bytes));
  await codeNow();
}

async function loadSample() {
  showStatus('Fetching the sample…');
  try {
    const r = await fetch(SAMPLE_URL);
    if (!r.ok) throw new Error(`HTTP ${r.status}`);
    await loadFile(new File([await r.blob()], SAMPLE_NAME, { type: 'audio/wav' }));
  } catch (e) {
    showError(`Could not fetch the sample: ${e.message}.`);
  }
}

function lockSettings(stream) {
  for (const id of ['bitrate-set', 'loss-set']) $(id).disabled = stream !== null;
  const note = $('lock-note');
  if (stream === null) {
    note.hidden = true;
    return;
  }
  document.querySelector(`input[name="bitrate"][value="${stream.bitrate}"]`).checked = true;
  note.hidden = false;
  note.textContent = `Set by the opened stream: ${stream.bitrate} kbit/s, its own losses only. ` +
    'Load a sound to choose the bit rate and packet loss again; the postfilter applies to the stream too.';
}

function clearSource() {
  state.name = null;
  state.original = null;
  state.stream = null;
  lockSettings(null);
  $('source-info').textContent = 'No sound loaded. It is converted to 8 kHz mono here in the page.';
  clearPlots('original');
  player.setSignal('original', null);
}

function setSource(name, pcm, inputRate) {
  clearResults();
  state.name = name;
  state.original = pcm;
  state.inputRate = inputRate;
  state.stream = null;
  lockSettings(null);
  $('source-info').textContent = `${name}: ${(pcm.length / RATE).toFixed(2)} s at 8 kHz mono` +
    (inputRate ? ` (from ${inputRate} Hz)` : '');
  player.setSignal('original', pcm);
  drawTrack('original', pcm);
}

async function openStream(name, bytes) {
  const mine = ++generation;
  showStatus(`Opening the coded stream "${name}"…`);
  document.body.dataset.state = 'busy';
  let r;
  try {
    r = await ask({ cmd: 'open', bytes, postfilter: decoderChoice() }, showProgress);
  } catch (e) {
    if (mine === generation) showError(`Could not open "${name}" as a lowvox stream: ${e.message}.`);
    return;
  }
  if (mine !== generation) return;
  clearResults();
  clearSource();
  const s = r.stream;
  state.name = name;
  state.inputRate = s.inputRate;
  state.stream = { name, bytes, bitrate: s.bitrate };
  lockSettings(s);
  const damage = [];
  if (s.damage.gaps) damage.push(`${s.damage.gaps} gap(s)`);
  if (s.damage.damagedPages) damage.push(`${s.damage.damagedPages} damaged page(s)`);
  if (s.damage.discontinuities) damage.push(`${s.damage.discontinuities} discontinuit${s.damage.discontinuities === 1 ? 'y' : 'ies'} (${s.damage.droppedBlocks} blocks not concealed)`);
  if (s.truncated) damage.push('cut short');
  $('source-info').textContent = `${name}: a lowvox stream at ${s.bitrate} kbit/s, ${s.lost.length} blocks` +
    (damage.length ? ` (${damage.join(', ')})` : '') + (s.comments.length ? ` — ${s.comments.join(', ')}` : '');
  await showResult({ bitrate: s.bitrate, flavor: s.flavor, coded: r.coded, lost: r.lost, decoded: r.decoded,
    encodeSeconds: null, decodeSeconds: r.decodeSeconds, version: r.version, opened: true, fileBytes: bytes.length,
    preSkip: s.preSkip, loss: null }, mine);
}

// --- coding -----------------------------------------------------------------------------------
function settings() {
  const bitrate = Number(document.querySelector('input[name="bitrate"]:checked').value);
  const seedText = $('loss-seed').value.trim();
  if (!/^[0-9]{1,20}$/.test(seedText) || BigInt(seedText) >= 1n << 64n) {
    throw new RangeError('The seed must be a whole number from 0 to 18446744073709551615.');
  }
  const loss = {
    percent: Number($('loss-percent').value),
    burst: Math.max(1, Number($('loss-burst').value) || 1),
    seed: seedText,
  };
  return { bitrate, loss, postfilter: decoderChoice() };
}

// The decoder's output stage: the learned enhancement when chosen, in place of the classical
// postfilter, else the postfilter or the reference output.
function decoderChoice() {
  return $('learned').checked ? 'learned' : $('postfilter').checked;
}

async function codeNow() {
  if (state.stream) {
    await openStream(state.stream.name, state.stream.bytes);
    return;
  }
  if (!state.original) return;
  let chosen;
  try {
    chosen = settings();
  } catch (e) {
    $('status').textContent = e.message;
    $('status').classList.add('error');
    return;
  }
  const mine = ++generation;
  const { bitrate, loss, postfilter } = chosen;
  document.body.dataset.state = 'busy';
  try {
    const r = await ask({ cmd: 'code', pcm: state.original, bitrate, loss, postfilter }, (p) => {
      if (mine === generation) showProgress(p);
    });
    if (mine === generation) {
      await showResult({ bitrate, flavor: bitrate === 6.5 ? 0 : 1, ...r, preSkip: PRE_SKIP, loss }, mine);
    }
  } catch (e) {
    if (mine === generation) showError(`Coding failed: ${e.message}`);
  }
}

async function sha256Hex(int16) {
  const digest = await crypto.subtle.digest('SHA-256', new Uint8Array(int16.buffer, int16.byteOffset, int16.byteLength));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

const speed = (seconds, s) => (s === null ? '–' : s > 0 ? `${(seconds / s).toFixed(0)}\u00a0×\u00a0real\u00a0time` : 'instant');
const bytesText = (n) => `${n.toLocaleString('en-US')}\u00a0bytes`;

function clearResults() {
  state.result = null;
  for (const id of ['stat-bitrate', 'stat-duration', 'stat-size', 'stat-file', 'stat-lost', 'stat-encode',
    'stat-decode', 'decoded-hash']) $(id).textContent = '–';
  $('loss-note').hidden = true;
  for (const track of ['decoded', 'opus']) {
    player.setSignal(track, null);
    clearPlots(track);
  }
  $('track-opus').hidden = true;
  $('play-opus').hidden = true;
  for (const id of ['download-wav', 'download-ogg']) disable(id);
  $('download-note').textContent = 'Nothing to download yet: load or record a sound, or open a coded stream.';
}

async function showResult(r, mine) {
  state.result = r;
  const seconds = r.decoded.length / RATE;
  const lostCount = r.lost.reduce((n, x) => n + x, 0);
  const blockSamples = r.flavor === 0 ? 288 : 144;
  $('stat-bitrate').textContent = `${r.bitrate}\u00a0kbit/s`;
  $('stat-duration').textContent = `${seconds.toFixed(2)}\u00a0s`;
  $('stat-size').textContent = `${bytesText(r.coded.length)} (${r.lost.length} blocks)`;
  const share = ((100 * lostCount) / Math.max(1, r.lost.length)).toFixed(1);
  $('stat-lost').textContent = `${lostCount} of ${r.lost.length} (${share} %)`;
  $('stat-encode').textContent = speed(seconds, r.encodeSeconds);
  $('stat-decode').textContent = speed(seconds, r.decodeSeconds);
  $('decoded-hash').textContent = await sha256Hex(r.decoded);
  if (mine !== generation) return;
  explainLoss(r, lostCount, share);
  // The lost blocks, for anyone comparing with `lowvox decode --packet-loss` (and the tests).
  $('track-decoded').dataset.lostBlocks = r.lost.reduce((list, x, i) => (x ? [...list, i] : list), []).join(',');
  player.setSignal('decoded', r.decoded);
  drawTrack('decoded', r.decoded, lostCount ? { lost: r.lost, blockSamples, skip: r.preSkip } : null);
  setDownloads(r);
  $('progress').hidden = true;
  showStatus(`Done: ${state.name} at ${r.bitrate} kbit/s` + (lostCount ? `, ${lostCount} blocks lost and concealed.` : '.'));
  await showOpus(r, mine);
  if (mine !== generation) return;
  state.runs += 1;
  document.body.dataset.runs = String(state.runs);
  document.body.dataset.state = 'done';
}

function explainLoss(r, lostCount, share) {
  const note = $('loss-note');
  const frames = r.flavor === 0 ? 'two 18 ms frames (36 ms)' : 'one 18 ms frame';
  if (r.opened) {
    note.hidden = lostCount === 0;
    note.textContent = `${lostCount} blocks of the stream were missing or damaged and are concealed (shaded red). ` +
      `A block is ${frames}.`;
    return;
  }
  note.hidden = r.loss.percent === 0;
  note.textContent = `Blocks, not packets of a network: each coded block (${frames}) counts as one packet. ` +
    `${r.loss.percent} % is the channel's long-run share of lost blocks; over ${r.lost.length} blocks the count ` +
    `varies around it (here ${lostCount}, ${share} %). The same settings lose the same blocks as ` +
    `lowvox decode --packet-loss ${r.loss.percent} --burst ${r.loss.burst} --seed ${r.loss.seed}.`;
}

// --- the Opus comparison ------------------------------------------------------------------------
let support = null;
async function showOpus(r, mine) {
  const note = $('opus-note');
  support ??= await opusSupport(r.bitrate);
  if (!support.ok) {
    note.textContent = `C: Opus is not shown: ${support.why}.`;
    return;
  }
  if (!state.original || r.opened) {
    note.textContent = 'C: Opus needs the original sound: it is shown for sounds loaded or recorded here, not for opened streams.';
    return;
  }
  let o;
  try {
    o = await opusRoundTrip(state.original, r.bitrate);
  } catch (e) {
    note.textContent = `C: Opus is not shown: the browser's Opus coder failed (${e.message}).`;
    return;
  }
  if (mine !== generation) return;
  const seconds = o.decoded.length / RATE;
  player.setSignal('opus', o.decoded);
  drawTrack('opus', o.decoded);
  $('track-opus').hidden = false;
  $('play-opus').hidden = false;
  $('track-opus').dataset.kbps = o.kbps.toFixed(3);
  const lossy = r.loss && r.loss.percent > 0;
  note.textContent = `C: the browser's Opus (WebCodecs) at ${r.bitrate} kbit/s asked, ${o.kbps.toFixed(2)} kbit/s ` +
    `reached: ${bytesText(o.bytes)} of payload in ${o.packets} packets of 20 ms, encode ` +
    `${speed(seconds, o.encodeSeconds)}, decode ${speed(seconds, o.decodeSeconds)}.` +
    (lossy ? ' Opus is heard without packet loss: its 20 ms packets cannot lose the same blocks as lowvox\'s, ' +
      'so compare the concealment with A, and the coding with C at 0 % loss.' : '');
}

// --- downloads --------------------------------------------------------------------------------
const urls = {};
function offer(id, bytes, type, filename) {
  if (urls[id]) URL.revokeObjectURL(urls[id]);
  urls[id] = URL.createObjectURL(new Blob([bytes], { type }));
  const a = $(id);
  a.href = urls[id];
  a.download = filename;
  a.classList.remove('disabled');
  a.removeAttribute('aria-disabled');
}

function disable(id) {
  const a = $(id);
  if (urls[id]) URL.revokeObjectURL(urls[id]);
  delete urls[id];
  a.removeAttribute('href');
  a.classList.add('disabled');
  a.setAttribute('aria-disabled', 'true');
}

function setDownloads(r) {
  const base = (state.name || 'sound').replace(/\.[^.]*$/, '');
  const tag = r.bitrate === 6.5 ? '6k5' : '8k5';
  offer('download-wav', wavBytes(r.decoded), 'audio/wav', `${base}.lowvox-${tag}.wav`);
  const note = $('download-note');
  note.textContent = '';
  if (r.opened && r.lost.some((x) => x)) {
    // Its lost blocks are gone: writing the stream again would turn them into bogus blocks.
    disable('download-ogg');
    $('stat-file').textContent = `${bytesText(r.fileBytes)} (the opened stream)`;
    note.textContent = 'No coded Ogg to download: the opened stream has lost blocks, and writing it again would ' +
      'turn them into bogus ones. The decoded WAV has them concealed.';
    return;
  }
  try {
    const ogg = muxOgg(r.coded, { flavor: r.flavor, inputRate: state.inputRate, inputSamples: r.decoded.length,
      comments: [`TITLE=${base}`, 'ENCODER=lowvox web page'],
      ...(r.version ? { vendor: `${r.version} (web)` } : {}) });
    offer('download-ogg', ogg, 'audio/ogg; codecs=lowvox', `${base}.${tag}.ogg`);
    $('stat-file').textContent = `${bytesText(ogg.length)} (the Ogg stream: payload, headers and pages)`;
    if (!r.opened && r.lost.some((x) => x)) {
      note.textContent = 'The coded Ogg holds every block: the losses are the channel\'s, not the file\'s.';
    }
  } catch (e) {
    disable('download-ogg');
    note.textContent = `No coded Ogg to download: ${e.message}`;
    if (!(e instanceof RangeError || e instanceof OggError)) throw e;
  }
}

// --- microphone -------------------------------------------------------------------------------
let recording = null;
async function toggleRecording() {
  if (recording) {
    recording.stop();
    return;
  }
  try {
    recording = await startRecording();
  } catch (e) {
    showError(`The microphone is not available: ${e.message}`);
    return;
  }
  ++generation;
  $('record').textContent = '■ Stop recording';
  showStatus('Recording… press stop when done.');
  const { bytes, rate } = await recording.done;
  recording = null;
  $('record').textContent = '● Record microphone';
  try {
    setSource('recording', await toNarrowbandMono(bytes), rate);
  } catch (e) {
    showError(`Could not read the recording: ${e.message}`);
    return;
  }
  await codeNow();
}

// --- wiring -----------------------------------------------------------------------------------
for (const [id, asStream] of [['audio-file', false], ['ogg-file', true]]) {
  $(id).addEventListener('change', (e) => {
    const f = e.target.files[0];
    e.target.value = '';
    if (f) loadFile(f, { asStream });
  });
}
const zone = $('drop-zone');
zone.addEventListener('dragover', (e) => {
  e.preventDefault();
  zone.classList.add('over');
});
zone.addEventListener('dragleave', () => zone.classList.remove('over'));
zone.addEventListener('drop', (e) => {
  e.preventDefault();
  zone.classList.remove('over');
  const f = e.dataTransfer.files[0];
  if (f) loadFile(f);
});
zone.addEventListener('click', () => $('audio-file').click());
zone.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    $('audio-file').click();
  }
});
$('sample').addEventListener('click', loadSample);
$('record').addEventListener('click', toggleRecording);
for (const el of document.querySelectorAll('input[name="bitrate"], #postfilter, #learned, #loss-burst, #loss-seed')) {
  el.addEventListener('change', codeNow);
}
$('loss-percent').addEventListener('input', () => { $('loss-percent-value').textContent = `${$('loss-percent').value} %`; });
$('loss-percent').addEventListener('change', codeNow);
for (const button of document.querySelectorAll('button.play')) {
  button.addEventListener('click', () => {
    if (player.playingTrack() === button.dataset.track) player.stop();
    else player.play(button.dataset.track);
  });
}
$('stop').addEventListener('click', () => player.stop({ rewind: true }));
for (const plots of document.querySelectorAll('.plots')) {
  plots.addEventListener('click', (e) => {
    const box = plots.getBoundingClientRect();
    player.seek(plots.dataset.track, (e.clientX - box.left) / box.width);
  });
}

// Space and A/B/C switch tracks from anywhere on the page, even with a button focused (which
// would otherwise take Space), but not while typing in a field or on the file choosers.
function typing(target) {
  if (!(target instanceof Element)) return false;
  return target.isContentEditable || target.closest('input, textarea, select, #drop-zone') !== null;
}
const KEYS = { a: 'original', b: 'decoded', c: 'opus' };
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey || typing(e.target) || player.available().length === 0) return;
  if (e.code === 'Space') {
    e.preventDefault();
    if (!e.repeat) player.switchToNext();
  } else if (KEYS[e.key.toLowerCase()] && player.available().includes(KEYS[e.key.toLowerCase()])) {
    e.preventDefault();
    player.play(KEYS[e.key.toLowerCase()], player.currentPosition());
  }
}, true);
// A focused button acts on Space's release: that is the switch's, not the button's.
document.addEventListener('keyup', (e) => {
  if (e.code === 'Space' && !typing(e.target) && e.target instanceof HTMLButtonElement) e.preventDefault();
}, true);

if (touch) {
  document.body.classList.add('touch');
  $('keys-hint').textContent = 'Tap a track\'s button to hear it, or tap a plot to hear that track from there.';
}
clearResults();
document.body.dataset.state = 'ready';
document.body.dataset.runs = '0';
