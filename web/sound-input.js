// Reading sound into the page: any format the browser decodes, converted to 8 kHz mono, and the
// microphone.
const RATE = 8000;

export function startsWith(bytes, text) {
  return bytes.length >= text.length && [...text].every((c, i) => bytes[i] === c.charCodeAt(0));
}

/** Whether the bytes begin a lowvox Ogg stream (its identification header on the first page). */
export function isLowvoxStream(bytes) {
  return startsWith(bytes, 'OggS') && String.fromCharCode(...bytes.subarray(28, 36)) === 'LowvoxHd';
}

/** The sample rate a WAV file states (0 when it is not a WAV file or says nothing usable). */
export function wavRate(bytes) {
  if (!startsWith(bytes, 'RIFF') || bytes.length < 12) return 0;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  for (let at = 12; at + 16 <= bytes.length;) {
    const size = v.getUint32(at + 4, true);
    if (String.fromCharCode(...bytes.subarray(at, at + 4)) === 'fmt ') return v.getUint32(at + 12, true);
    at += 8 + size + (size & 1);
  }
  return 0;
}

/**
 * Decodes any audio the browser knows straight to 8 kHz (the decoder resamples to its context's
 * rate) and mixes it down to one channel with an offline rendering.
 */
export async function toNarrowbandMono(bytes) {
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

/**
 * Records from the microphone until stop() is called on the result; resolves `done` with
 * {bytes, rate} (the recording as the browser encodes it, and the device's sample rate).
 */
export async function startRecording() {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 } });
  const rate = stream.getAudioTracks()[0]?.getSettings().sampleRate ?? 0;
  const chunks = [];
  const recorder = new MediaRecorder(stream);
  const done = new Promise((resolve) => {
    recorder.ondataavailable = (e) => chunks.push(e.data);
    recorder.onstop = async () => {
      stream.getTracks().forEach((t) => t.stop());
      const blob = new Blob(chunks, { type: chunks[0]?.type });
      resolve({ bytes: new Uint8Array(await blob.arrayBuffer()), rate });
    };
  });
  recorder.start();
  return { stop: () => recorder.stop(), done };
}

/** A 16-bit mono 8 kHz WAV file of pcm. */
export function wavBytes(pcm) {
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
