// The listening page: loads a sound, converts it to 8 kHz mono, codes it in a worker with the
// chosen bit rate and packet loss, and shows, plays and offers both signals for download.
import { muxOgg, OggError } from './ogg.js';

const RATE = 8000;
const $ = (id) => document.getElementById(id);

const state = {
  name: null, // what is loaded
  original: null, // Int16Array at 8 kHz, or null for a coded stream opened without its source
  inputRate: 0,
  result: null, // {bitrate, coded, lost, decoded, ...}
  runs: 0,
};
// Each request (coding, opening, loading) supersedes the ones before it: the worker serves them
// in turn, and only the newest one's outcome is shown.
let generation = 0;

// --- the worker -------------------------------------------------------------------------------
const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
let nextId = 1;
const pending = new Map();
worker.onmessage = ({ data }) => {
  const job = pending.get(data.id);
  if (!job) return;
  if (data.progress) {
    job.onProgress?.(data.progress);
  } else {
    pending.delete(data.id);
    if (data.error) {
      const e = new Error(data.error);
      e.code = data.code;
      job.reject(e);
    } else {
      job.resolve(data);
    }
  }
};
worker.onerror = (e) => showError(`The coding worker failed: ${e.message}`);

function ask(message, onProgress, transfer = []) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject, onProgress });
    worker.postMessage({ id, ...message }, transfer);
  });
}

// --- messages ---------------------------------------------------------------------------------
function showStatus(text) {
  $('status').textContent = text;
  $('status').classList.remove('error');
  document.body.dataset.state = 'ready';
}

function showError(text) {
  $('status').textContent = text;
  $('status').classList.add('error');
  $('progress').hidden = true;
  document.body.dataset.state = 'error';
}

function showProgress({ stage, done, total }) {
  const p = $('progress');
  p.hidden = false;
  // Encoding is about four fifths of the work.
  p.value = stage === 'encode' ? 0.8 * (done / total) : 0.8 + 0.2 * (done / total);
  $('status').textContent = `${stage === 'encode' ? 'Encoding' : 'Decoding'}… block ${done} of ${total}`;
}

// --- reading sound ----------------------------------------------------------------------------
function startsWith(bytes, text) {
  return bytes.length >= text.length && [...text].every((c, i) => bytes[i] === c.charCodeAt(0));
}

// The sample rate a WAV file states (0 when it is not a WAV file or says nothing usable).
function wavRate(bytes) {
  if (!startsWith(bytes, 'RIFF') || bytes.length < 12) return 0;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  for (let at = 12; at + 16 <= bytes.length;) {
    const size = v.getUint32(at + 4, true);
    if (String.fromCharCode(...bytes.subarray(at, at + 4)) === 'fmt ') return v.getUint32(at + 12, true);
    at += 8 + size + (size & 1);
  }
  return 0;
}

// Decodes any audio the browser knows straight to 8 kHz (the decoder resamples to its context's
// rate) and mixes it down to one channel with an offline rendering.
async function toNarrowbandMono(bytes) {
  const probe = new OfflineAudioContext(1, 1, RATE);
  const buffer = await probe.decodeAudioData(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
  let samples = buffer.getChannelData(0);
  if (buffer.numberOfChannels > 1) {
    const mix = new OfflineAudioContext(1, buffer.length, RATE);
    const source = mix.createBufferSource();
    source.buffer = buffer;
    source.connect(mix.destination);
    source.start();
    samples = (await mix.startRendering()).getChannelData(0);
  }
  const pcm = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; ++i) {
    pcm[i] = Math.max(-32768, Math.min(32767, Math.round(samples[i] * 32768)));
  }
  return pcm;
}

async function loadFile(file, { asStream = false } = {}) {
  ++generation; // whatever was being coded is no longer shown
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (bytes.length === 0) {
    showError(`"${file.name}" is empty: choose an audio file or a coded lowvox .ogg stream.`);
    return;
  }
  const lowvoxStream = startsWith(bytes, 'OggS') &&
    String.fromCharCode(...bytes.subarray(28, 36)) === 'LowvoxHd';
  if (asStream || lowvoxStream) {
    await openStream(file.name, bytes);
    return;
  }
  showStatus(`Reading "${file.name}"…`);
  let pcm;
  try {
    pcm = await toNarrowbandMono(bytes);
  } catch (e) {
    showError(`Could not read "${file.name}" as audio: the browser cannot decode this format` +
      (e && e.message ? ` (${e.message})` : '') + '.');
    return;
  }
  if (pcm.length === 0) {
    showError(`"${file.name}" holds no sound.`);
    return;
  }
  setSource(file.name, pcm, wavRate(bytes));
  await codeNow();
}

function setSource(name, pcm, inputRate) {
  state.name = name;
  state.original = pcm;
  state.inputRate = inputRate;
  $('source-info').textContent = `${name}: ${(pcm.length / RATE).toFixed(2)} s at 8 kHz mono` +
    (inputRate ? ` (from ${inputRate} Hz)` : '');
  $('code').disabled = false;
  $('play-original').disabled = false;
  drawSignal(pcm, 'original');
}

async function openStream(name, bytes) {
  const mine = ++generation;
  showStatus(`Opening the coded stream "${name}"…`);
  let r;
  try {
    r = await ask({ cmd: 'open', bytes, postfilter: $('postfilter').checked }, showProgress);
  } catch (e) {
    if (mine === generation) showError(`Could not open "${name}" as a lowvox stream: ${e.message}.`);
    return;
  }
  if (mine !== generation) return;
  state.name = name;
  state.original = null;
  state.inputRate = r.stream.inputRate;
  clearSignal('original');
  $('play-original').disabled = true;
  $('code').disabled = true;
  const s = r.stream;
  $('source-info').textContent = `${name}: a lowvox stream at ${s.bitrate} kbit/s, ${s.lost.length} blocks` +
    (s.truncated ? ', truncated' : '') + (s.comments.length ? ` — ${s.comments.join(', ')}` : '');
  await showResult({ bitrate: s.bitrate, flavor: s.flavor, coded: r.coded, lost: r.lost, decoded: r.decoded,
    encodeSeconds: null, decodeSeconds: r.decodeSeconds, version: r.version, opened: true });
}

// --- coding -----------------------------------------------------------------------------------
function settings() {
  const bitrate = Number(document.querySelector('input[name="bitrate"]:checked').value);
  const loss = {
    percent: Number($('loss-percent').value),
    burst: Math.max(1, Number($('loss-burst').value) || 1),
    seed: Math.max(0, Math.floor(Number($('loss-seed').value) || 0)) >>> 0,
  };
  return { bitrate, loss, postfilter: $('postfilter').checked };
}

async function codeNow() {
  if (!state.original) return;
  const mine = ++generation;
  const { bitrate, loss, postfilter } = settings();
  document.body.dataset.state = 'busy';
  try {
    const r = await ask({ cmd: 'code', pcm: state.original, bitrate, loss, postfilter }, (p) => {
      if (mine === generation) showProgress(p);
    });
    if (mine === generation) await showResult({ bitrate, flavor: bitrate === 6.5 ? 0 : 1, ...r });
  } catch (e) {
    if (mine === generation) showError(`Coding failed: ${e.message}`);
  }
}

async function sha256Hex(int16) {
  const digest = await crypto.subtle.digest('SHA-256', new Uint8Array(int16.buffer, int16.byteOffset, int16.byteLength));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function showResult(r) {
  state.result = r;
  const seconds = r.decoded.length / RATE;
  const lostCount = r.lost.reduce((n, x) => n + x, 0);
  $('stat-bitrate').textContent = `${r.bitrate} kbit/s`;
  $('stat-duration').textContent = `${seconds.toFixed(2)} s`;
  $('stat-size').textContent = `${r.coded.length} bytes (${r.lost.length} blocks)`;
  $('stat-lost').textContent = `${lostCount} (${((100 * lostCount) / Math.max(1, r.lost.length)).toFixed(1)} %)`;
  const speed = (s) => (s === null ? '–' : s > 0 ? `${(seconds / s).toFixed(0)} × real time` : 'instant');
  $('stat-encode').textContent = speed(r.encodeSeconds);
  $('stat-decode').textContent = speed(r.decodeSeconds);
  $('decoded-hash').textContent = await sha256Hex(r.decoded);
  drawSignal(r.decoded, 'decoded');
  setDownloads(r);
  for (const id of ['play-decoded', 'stop', 'ab-switch']) $(id).disabled = false;
  $('ab-switch').disabled = !state.original;
  $('progress').hidden = true;
  state.runs += 1;
  showStatus(`Done: ${state.name} at ${r.bitrate} kbit/s` + (lostCount ? `, ${lostCount} blocks lost and concealed.` : '.'));
  document.body.dataset.runs = String(state.runs);
  document.body.dataset.state = 'done';
}

// --- downloads --------------------------------------------------------------------------------
function wavBytes(pcm) {
  const out = new Uint8Array(44 + pcm.length * 2);
  const v = new DataView(out.buffer);
  const text = (at, s) => [...s].forEach((c, i) => { out[at + i] = c.charCodeAt(0); });
  text(0, 'RIFF');
  v.setUint32(4, 36 + pcm.length * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, RATE, true);
  v.setUint32(28, RATE * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, pcm.length * 2, true);
  for (let i = 0; i < pcm.length; ++i) v.setInt16(44 + 2 * i, pcm[i], true);
  return out;
}

const urls = {};
function offer(id, bytes, type, filename) {
  if (urls[id]) URL.revokeObjectURL(urls[id]);
  urls[id] = URL.createObjectURL(new Blob([bytes], { type }));
  const a = $(id);
  a.href = urls[id];
  a.download = filename;
  a.classList.remove('disabled');
}

function setDownloads(r) {
  const base = (state.name || 'sound').replace(/\.[^.]*$/, '');
  const tag = r.bitrate === 6.5 ? '6k5' : '8k5';
  offer('download-wav', wavBytes(r.decoded), 'audio/wav', `${base}.lowvox-${tag}.wav`);
  const ogg = $('download-ogg');
  ogg.title = '';
  if (r.opened && r.lost.some((x) => x)) {
    // Its lost blocks are gone: writing the stream again would turn them into bogus blocks.
    ogg.classList.add('disabled');
    ogg.title = 'the opened stream has lost blocks';
    return;
  }
  try {
    const ogg = muxOgg(r.coded, { flavor: r.flavor, inputRate: state.inputRate, inputSamples: r.decoded.length,
      comments: [`TITLE=${base}`, 'ENCODER=lowvox web page'],
      ...(r.version ? { vendor: `${r.version} (web)` } : {}) });
    offer('download-ogg', ogg, 'audio/ogg; codecs=lowvox', `${base}.${tag}.ogg`);
  } catch (e) {
    $('download-ogg').classList.add('disabled');
    if (!(e instanceof RangeError || e instanceof OggError)) throw e;
  }
}

// --- playback ---------------------------------------------------------------------------------
let audio = null;
let playing = null; // {which, source, startedAt, offset}

function bufferOf(pcm) {
  const b = audio.createBuffer(1, pcm.length, RATE);
  const ch = b.getChannelData(0);
  for (let i = 0; i < pcm.length; ++i) ch[i] = pcm[i] / 32768;
  return b;
}

function stop() {
  if (playing) {
    playing.source.onended = null;
    playing.source.stop();
    playing = null;
  }
  $('play-original').classList.remove('active');
  $('play-decoded').classList.remove('active');
}

function play(which, offset = 0) {
  audio ??= new AudioContext();
  const pcm = which === 'original' ? state.original : state.result?.decoded;
  if (!pcm) return;
  stop();
  const source = audio.createBufferSource();
  source.buffer = bufferOf(pcm);
  source.connect(audio.destination);
  source.start(0, Math.min(offset, pcm.length / RATE));
  source.onended = () => stop();
  playing = { which, source, startedAt: audio.currentTime - offset };
  $(which === 'original' ? 'play-original' : 'play-decoded').classList.add('active');
}

function switchAB() {
  if (!playing) return play('original');
  const at = audio.currentTime - playing.startedAt;
  play(playing.which === 'original' ? 'decoded' : 'original', at);
}

// --- drawing ----------------------------------------------------------------------------------
function clearSignal(which) {
  for (const kind of ['wave', 'spectrogram']) {
    const c = $(`${kind}-${which}`);
    c.getContext('2d').clearRect(0, 0, c.width, c.height);
  }
}

function drawSignal(pcm, which) {
  drawWaveform($(`wave-${which}`), pcm);
  drawSpectrogram($(`spectrogram-${which}`), pcm);
}

function drawWaveform(canvas, pcm) {
  const g = canvas.getContext('2d');
  const { width, height } = canvas;
  g.fillStyle = '#10131a';
  g.fillRect(0, 0, width, height);
  g.strokeStyle = '#7fb2ff';
  g.beginPath();
  const perPixel = pcm.length / width;
  for (let x = 0; x < width; ++x) {
    let lo = 0;
    let hi = 0;
    const end = Math.min(pcm.length, Math.floor((x + 1) * perPixel));
    for (let i = Math.floor(x * perPixel); i < end; ++i) {
      lo = Math.min(lo, pcm[i]);
      hi = Math.max(hi, pcm[i]);
    }
    g.moveTo(x + 0.5, height / 2 - (hi / 32768) * (height / 2));
    g.lineTo(x + 0.5, height / 2 - (lo / 32768) * (height / 2) + 1);
  }
  g.stroke();
}

// In-place radix-2 FFT of re/im (length a power of two).
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const angle = (-2 * Math.PI) / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; ++k) {
        const wr = Math.cos(angle * k);
        const wi = Math.sin(angle * k);
        const a = i + k;
        const b = a + len / 2;
        const tr = re[b] * wr - im[b] * wi;
        const ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

// A dark-to-bright colour scale for levels 0..1.
function heat(t) {
  const stops = [[16, 19, 26], [60, 30, 110], [180, 50, 90], [245, 140, 40], [255, 245, 180]];
  const x = Math.max(0, Math.min(1, t)) * (stops.length - 1);
  const i = Math.min(stops.length - 2, Math.floor(x));
  const f = x - i;
  return stops[i].map((c, k) => Math.round(c + (stops[i + 1][k] - c) * f));
}

function drawSpectrogram(canvas, pcm) {
  const size = 256;
  const bins = size / 2;
  const columns = canvas.width;
  const image = new ImageData(columns, bins);
  const window = Float64Array.from({ length: size }, (_, i) => 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / size));
  const re = new Float64Array(size);
  const im = new Float64Array(size);
  const hop = Math.max(1, (pcm.length - size) / columns);
  for (let col = 0; col < columns; ++col) {
    const start = Math.floor(col * hop);
    for (let i = 0; i < size; ++i) {
      re[i] = ((pcm[start + i] ?? 0) / 32768) * window[i];
      im[i] = 0;
    }
    fft(re, im);
    for (let k = 0; k < bins; ++k) {
      const power = (re[k] * re[k] + im[k] * im[k]) / (size / 4) ** 2 + 1e-12;
      const [r, g, b] = heat((10 * Math.log10(power) + 90) / 80);
      const at = ((bins - 1 - k) * columns + col) * 4;
      image.data[at] = r;
      image.data[at + 1] = g;
      image.data[at + 2] = b;
      image.data[at + 3] = 255;
    }
  }
  const tile = document.createElement('canvas');
  tile.width = columns;
  tile.height = bins;
  tile.getContext('2d').putImageData(image, 0, 0);
  const g = canvas.getContext('2d');
  g.imageSmoothingEnabled = true;
  g.drawImage(tile, 0, 0, canvas.width, canvas.height);
}

// --- microphone -------------------------------------------------------------------------------
let recorder = null;
async function toggleRecording() {
  if (recorder) {
    recorder.stop();
    return;
  }
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 } });
  } catch (e) {
    showError(`The microphone is not available: ${e.message}`);
    return;
  }
  const rate = stream.getAudioTracks()[0]?.getSettings().sampleRate ?? 0;
  const chunks = [];
  recorder = new MediaRecorder(stream);
  recorder.ondataavailable = (e) => chunks.push(e.data);
  recorder.onstop = async () => {
    stream.getTracks().forEach((t) => t.stop());
    recorder = null;
    $('record').textContent = '● Record microphone';
    const blob = new Blob(chunks, { type: chunks[0]?.type });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    try {
      const pcm = await toNarrowbandMono(bytes);
      setSource('recording', pcm, rate);
      await codeNow();
    } catch (e) {
      showError(`Could not read the recording: ${e.message}`);
    }
  };
  recorder.start();
  $('record').textContent = '■ Stop recording';
  showStatus('Recording… press stop when done.');
}

// --- wiring -----------------------------------------------------------------------------------
$('audio-file').addEventListener('change', (e) => {
  const f = e.target.files[0];
  e.target.value = '';
  if (f) loadFile(f);
});
$('ogg-file').addEventListener('change', (e) => {
  const f = e.target.files[0];
  e.target.value = '';
  if (f) loadFile(f, { asStream: true });
});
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
$('record').addEventListener('click', toggleRecording);
$('code').addEventListener('click', codeNow);
for (const el of document.querySelectorAll('input[name="bitrate"], #postfilter, #loss-burst, #loss-seed')) {
  el.addEventListener('change', codeNow);
}
$('loss-percent').addEventListener('input', () => { $('loss-percent-value').textContent = `${$('loss-percent').value} %`; });
$('loss-percent').addEventListener('change', codeNow);
$('play-original').addEventListener('click', () => play('original'));
$('play-decoded').addEventListener('click', () => play('decoded'));
$('ab-switch').addEventListener('click', switchAB);
$('stop').addEventListener('click', stop);
document.addEventListener('keydown', (e) => {
  if (e.code === 'Space' && e.target === document.body && state.result) {
    e.preventDefault();
    switchAB();
  }
});
document.body.dataset.state = 'ready';
document.body.dataset.runs = '0';
