// Playback of the tracks A (original), B (lowvox) and C (Opus): one plays at a time, switching
// keeps the position, the playing track's button is pressed (aria-pressed) and a playhead moves
// over its plots.
const RATE = 8000;
export const TRACKS = ['original', 'decoded', 'opus'];

let context = null;
const signals = new Map(); // track -> Int16Array
const buffers = new Map(); // track -> AudioBuffer, made on first play
let playing = null; // {track, source, startedAt}
let position = 0; // seconds, where the last playback stood
let frame = 0;

/** Sets (or with null removes) a track's signal; stops playback when the playing one changes. */
export function setSignal(track, pcm) {
  if (playing?.track === track) stop();
  buffers.delete(track);
  if (pcm) signals.set(track, pcm);
  else signals.delete(track);
  const button = document.getElementById(`play-${track}`);
  button.disabled = !pcm;
  document.getElementById('stop').disabled = signals.size === 0;
}

export function available() {
  return TRACKS.filter((t) => signals.has(t));
}

export function playingTrack() {
  return playing?.track ?? null;
}

/** Seconds into the playing track (or where playback last stood). */
export function currentPosition() {
  if (!playing) return position;
  return Math.min(context.currentTime - playing.startedAt, signals.get(playing.track).length / RATE);
}

function bufferOf(track) {
  if (!buffers.has(track)) {
    const pcm = signals.get(track);
    const b = context.createBuffer(1, pcm.length, RATE);
    const ch = b.getChannelData(0);
    for (let i = 0; i < pcm.length; ++i) ch[i] = pcm[i] / 32768;
    buffers.set(track, b);
  }
  return buffers.get(track);
}

function show() {
  const now = playingTrack();
  for (const track of TRACKS) {
    const on = track === now;
    document.getElementById(`play-${track}`).setAttribute('aria-pressed', String(on));
    document.getElementById(`track-${track}`).classList.toggle('playing', on);
    const head = document.querySelector(`.plots[data-track="${track}"] .playhead`);
    const pcm = signals.get(track);
    if (on && pcm) {
      head.hidden = false;
      head.style.left = `${(100 * currentPosition() * RATE) / pcm.length}%`;
    } else {
      head.hidden = true;
    }
  }
  document.body.dataset.playing = now ?? '';
}

function tick() {
  show();
  frame = playing ? requestAnimationFrame(tick) : 0;
}

/** Stops playback; the next play starts where it stopped, or from the beginning with rewind. */
export function stop({ rewind = false } = {}) {
  if (playing) {
    position = currentPosition();
    playing.source.onended = null;
    playing.source.stop();
    playing = null;
  }
  if (rewind) position = 0;
  if (frame) cancelAnimationFrame(frame);
  frame = 0;
  show();
}

/** Plays `track` from `offset` seconds (default: where playback stands, from the start at the end). */
export function play(track, offset = null) {
  const pcm = signals.get(track);
  if (!pcm) return;
  context ??= new AudioContext();
  if (context.state === 'suspended') context.resume();
  const at = offset ?? currentPosition();
  const seconds = pcm.length / RATE;
  const from = at >= seconds - 0.01 ? 0 : Math.max(0, at);
  if (playing) {
    playing.source.onended = null;
    playing.source.stop();
  }
  const source = context.createBufferSource();
  source.buffer = bufferOf(track);
  source.connect(context.destination);
  source.start(0, from);
  playing = { track, source, startedAt: context.currentTime - from };
  source.onended = () => {
    if (playing?.source !== source) return;
    playing = null;
    position = 0;
    show();
  };
  if (!frame) frame = requestAnimationFrame(tick);
  show();
}

/** Space: the next available track at the same moment (A when nothing plays). */
export function switchToNext() {
  const tracks = available();
  if (tracks.length === 0) return;
  const now = playingTrack();
  if (now === null) {
    play(tracks.includes('original') ? 'original' : tracks[0]);
    return;
  }
  play(tracks[(tracks.indexOf(now) + 1) % tracks.length], currentPosition());
}

/** Click on a plot: that track from the clicked moment. */
export function seek(track, fraction) {
  const pcm = signals.get(track);
  if (!pcm) return;
  play(track, Math.max(0, Math.min(1, fraction)) * (pcm.length / RATE));
}

/** Forgets every signal (a new sound or an error). */
export function clearAll() {
  stop();
  position = 0;
  for (const track of TRACKS) setSignal(track, null);
}
