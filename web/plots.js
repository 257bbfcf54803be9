// Waveforms and spectrograms of 8 kHz signals on canvases, with lost blocks shaded, axes on the
// spectrogram and a text alternative for each plot.
const RATE = 8000;

/** Marks of lost blocks over a decoded signal: lost[b] covers samples [b·n − skip, (b+1)·n − skip). */
function lostSpans(lost, blockSamples, skip, length) {
  const spans = [];
  if (!lost) return spans;
  for (let b = 0; b < lost.length; ++b) {
    if (!lost[b]) continue;
    const start = Math.max(0, b * blockSamples - skip);
    const end = Math.min(length, (b + 1) * blockSamples - skip);
    if (end <= start) continue;
    if (spans.length && spans.at(-1)[1] >= start) spans.at(-1)[1] = end;
    else spans.push([start, end]);
  }
  return spans;
}

export function drawWaveform(canvas, pcm, spans = []) {
  const g = canvas.getContext('2d');
  const { width, height } = canvas;
  g.fillStyle = '#10131a';
  g.fillRect(0, 0, width, height);
  g.fillStyle = 'rgba(230, 60, 60, 0.45)';
  for (const [start, end] of spans) {
    const x0 = (start / pcm.length) * width;
    g.fillRect(x0, 0, Math.max(1, (end / pcm.length) * width - x0), height);
  }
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

export function drawSpectrogram(canvas, pcm, spans = []) {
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
  const { width, height } = canvas;
  g.imageSmoothingEnabled = true;
  g.drawImage(tile, 0, 0, width, height);
  // Lost blocks: a red strip along the top.
  g.fillStyle = 'rgb(230, 60, 60)';
  for (const [start, end] of spans) {
    const x0 = (start / pcm.length) * width;
    g.fillRect(x0, 0, Math.max(1, (end / pcm.length) * width - x0), 5);
  }
  // Axes: frequency in kHz at the left, time in seconds along the bottom.
  g.font = '11px system-ui, sans-serif';
  g.textBaseline = 'middle';
  for (let khz = 0; khz <= 4; ++khz) {
    const y = height - (khz / 4) * height;
    const label = khz === 4 ? '4 kHz' : `${khz}`;
    g.fillStyle = 'rgba(255, 255, 255, 0.7)';
    g.fillRect(0, Math.min(height - 1, Math.max(0, y)), 6, 1);
    g.fillStyle = 'rgba(16, 19, 26, 0.6)';
    const ty = Math.min(height - 18, Math.max(7, y));
    g.fillRect(7, ty - 7, g.measureText(label).width + 4, 14);
    g.fillStyle = '#fff';
    g.fillText(label, 9, ty);
  }
  const seconds = pcm.length / RATE;
  const step = seconds > 40 ? 10 : seconds > 8 ? 2 : seconds > 3 ? 1 : 0.5;
  g.textBaseline = 'bottom';
  for (let t = step; t < seconds; t += step) {
    const x = (t / seconds) * width;
    const label = `${t} s`;
    g.fillStyle = 'rgba(255, 255, 255, 0.7)';
    g.fillRect(x, height - 5, 1, 5);
    g.fillStyle = 'rgba(16, 19, 26, 0.6)';
    g.fillRect(x + 2, height - 16, g.measureText(label).width + 4, 14);
    g.fillStyle = '#fff';
    g.fillText(label, x + 4, height - 3);
  }
}

export function clearPlots(track) {
  for (const kind of ['wave', 'spectrogram']) {
    const c = document.getElementById(`${kind}-${track}`);
    c.getContext('2d').clearRect(0, 0, c.width, c.height);
    c.setAttribute('aria-label', `${kind === 'wave' ? 'Waveform' : 'Spectrogram'} of ${TRACK_NAMES[track]}: nothing yet`);
  }
}

const TRACK_NAMES = { original: 'A, the original', decoded: 'B, the lowvox output', opus: 'C, the Opus output' };

/**
 * Draws a track's waveform and spectrogram. loss: {lost, blockSamples, skip} marks lost blocks on
 * the decoded timeline. The plots' text alternatives say what they show.
 */
export function drawTrack(track, pcm, loss = null) {
  const spans = loss ? lostSpans(loss.lost, loss.blockSamples, loss.skip, pcm.length) : [];
  drawWaveform(document.getElementById(`wave-${track}`), pcm, spans);
  drawSpectrogram(document.getElementById(`spectrogram-${track}`), pcm, spans);
  let peak = 0;
  let energy = 0;
  for (const x of pcm) {
    peak = Math.max(peak, Math.abs(x));
    energy += x * x;
  }
  const level = (v) => (v > 0 ? `${(20 * Math.log10(v / 32768)).toFixed(1)} dBFS` : 'silence');
  const seconds = (pcm.length / RATE).toFixed(2);
  const lostText = spans.length
    ? `; ${spans.length} stretch${spans.length === 1 ? '' : 'es'} of lost blocks shaded, from ${spans.slice(0, 5)
      .map(([s]) => `${(s / RATE).toFixed(2)} s`).join(', ')}${spans.length > 5 ? ' and later' : ''}`
    : '';
  document.getElementById(`wave-${track}`).setAttribute('aria-label',
    `Waveform of ${TRACK_NAMES[track]}: ${seconds} s, peak ${level(peak)}, ` +
    `average level ${level(Math.sqrt(energy / Math.max(1, pcm.length)))}${lostText}.`);
  document.getElementById(`spectrogram-${track}`).setAttribute('aria-label',
    `Spectrogram of ${TRACK_NAMES[track]}: 0 to 4 kHz over ${seconds} s, brighter is louder${lostText}.`);
}
