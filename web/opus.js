// The comparison track: the same 8 kHz signal through the browser's own Opus encoder and decoder
// (WebCodecs), at lowvox's bit rate, mono, voice settings. Only where the browser offers both.
const RATE = 8000;

function config(bitrate) {
  return {
    codec: 'opus',
    sampleRate: RATE,
    numberOfChannels: 1,
    bitrate: Math.round(bitrate * 1000),
    bitrateMode: 'constant',
    opus: { frameDuration: 20000, application: 'voip', signal: 'voice', complexity: 10 },
  };
}

/** Whether the browser offers an Opus encoder and decoder here: {ok, why}. */
export async function opusSupport(bitrate) {
  if (typeof AudioEncoder === 'undefined' || typeof AudioDecoder === 'undefined') {
    return { ok: false, why: 'this browser has no WebCodecs audio encoder' };
  }
  try {
    const enc = await AudioEncoder.isConfigSupported(config(bitrate));
    if (!enc.supported) return { ok: false, why: 'this browser offers no Opus encoder for 8 kHz mono' };
    const dec = await AudioDecoder.isConfigSupported({ codec: 'opus', sampleRate: RATE, numberOfChannels: 1 });
    if (!dec.supported) return { ok: false, why: 'this browser offers no Opus decoder' };
  } catch (e) {
    return { ok: false, why: `the browser refused the Opus settings (${e.message})` };
  }
  return { ok: true, why: '' };
}

// Delay of the decoded signal behind the original, found by cross-correlation (Opus's look-ahead
// and the decoder's pre-skip handling differ between browsers).
function delayOf(original, decoded, maxLag = 800) {
  let best = 0;
  let bestScore = -Infinity;
  const n = Math.min(original.length, decoded.length - maxLag, 40000);
  if (n <= 0) return 0;
  for (let lag = 0; lag <= maxLag; ++lag) {
    let s = 0;
    for (let i = 0; i < n; i += 2) s += original[i] * decoded[i + lag];
    if (s > bestScore) {
      bestScore = s;
      best = lag;
    }
  }
  return best;
}

/**
 * Codes pcm (Int16Array, 8 kHz) with Opus at `bitrate` kbit/s and decodes it again, without
 * packet loss. Returns {decoded (aligned with the input, same length), bytes, packets, kbps,
 * encodeSeconds, decodeSeconds}.
 */
export async function opusRoundTrip(pcm, bitrate) {
  const chunks = [];
  let decoderConfig = null;
  let failure = null;
  const encoder = new AudioEncoder({
    output: (chunk, meta) => {
      if (meta?.decoderConfig) decoderConfig = meta.decoderConfig;
      const data = new Uint8Array(chunk.byteLength);
      chunk.copyTo(data);
      chunks.push({ data, timestamp: chunk.timestamp, duration: chunk.duration, type: chunk.type });
    },
    error: (e) => { failure = e; },
  });
  encoder.configure(config(bitrate));
  const t0 = performance.now();
  const step = RATE; // one second per AudioData
  // Opus needs its look-ahead flushed out: a little silence after the signal.
  const padded = new Int16Array(pcm.length + 1600);
  padded.set(pcm);
  for (let at = 0; at < padded.length; at += step) {
    const part = padded.slice(at, Math.min(padded.length, at + step));
    const data = new AudioData({ format: 's16', sampleRate: RATE, numberOfChannels: 1, numberOfFrames: part.length,
      timestamp: Math.round((at * 1e6) / RATE), data: part });
    encoder.encode(data);
    data.close();
  }
  await encoder.flush();
  encoder.close();
  const t1 = performance.now();
  if (failure) throw failure;

  const out = [];
  let outRate = RATE;
  const decoder = new AudioDecoder({
    output: (data) => {
      outRate = data.sampleRate;
      const f = new Float32Array(data.numberOfFrames);
      data.copyTo(f, { planeIndex: 0, format: 'f32-planar' });
      out.push(f);
      data.close();
    },
    error: (e) => { failure = e; },
  });
  decoder.configure(decoderConfig ?? { codec: 'opus', sampleRate: RATE, numberOfChannels: 1 });
  for (const c of chunks) decoder.decode(new EncodedAudioChunk({ type: c.type, timestamp: c.timestamp, duration: c.duration, data: c.data }));
  await decoder.flush();
  decoder.close();
  const t2 = performance.now();
  if (failure) throw failure;
  let total = out.reduce((n, f) => n + f.length, 0);
  let samples = new Float32Array(total);
  out.reduce((at, f) => (samples.set(f, at), at + f.length), 0);
  if (outRate !== RATE) {
    const context = new OfflineAudioContext(1, Math.ceil((total * RATE) / outRate), RATE);
    const buffer = context.createBuffer(1, total, outRate);
    buffer.copyToChannel(samples, 0);
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    source.start();
    samples = (await context.startRendering()).getChannelData(0);
    total = samples.length;
  }
  const decodedAll = Int16Array.from(samples, (x) => Math.max(-32768, Math.min(32767, Math.round(x * 32768))));
  const delay = delayOf(pcm, decodedAll);
  const decoded = new Int16Array(pcm.length);
  decoded.set(decodedAll.subarray(delay, delay + pcm.length));
  // The bit rate reached: the packets' bytes over the signal's duration (no container).
  const coveredSeconds = chunks.reduce((s, c) => s + (c.duration ?? 20000), 0) / 1e6;
  const bytes = chunks.reduce((n, c) => n + c.data.length, 0);
  return { decoded, bytes, packets: chunks.length, kbps: (bytes * 8) / 1000 / coveredSeconds,
    encodeSeconds: (t1 - t0) / 1000, decodeSeconds: (t2 - t1) / 1000 };
}
