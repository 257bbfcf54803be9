// Coding speed of the WebAssembly build, for the figures beside the native benchmark
// (build/bench/lowvox_bench). Speed is measured, never asserted.
//   node web/test/speed.mjs SITE_DIR            Node.js
// The browser test prints the same figures for Chromium (timeSpeech is run inside the page).

/**
 * x-realtime of encoding `pcm` repeated `repeats` times at both bit rates and of decoding what
 * was coded: seconds of speech per second of computing, the best of three runs.
 */
export async function timeSpeech(lowvox, pcm, repeats) {
  const signal = new Int16Array(pcm.length * repeats);
  for (let r = 0; r < repeats; ++r) signal.set(pcm, r * pcm.length);
  const seconds = signal.length / 8000;
  const out = {};
  for (const rate of [6.5, 8.5]) {
    let encode = 0;
    let decode = 0;
    for (let run = 0; run < 3; ++run) {
      const t0 = performance.now();
      const coded = lowvox.encodeSignal(signal, rate);
      const t1 = performance.now();
      lowvox.decodeSignal(coded, rate, { samples: signal.length });
      const t2 = performance.now();
      encode = Math.max(encode, seconds / ((t1 - t0) / 1000));
      decode = Math.max(decode, seconds / ((t2 - t1) / 1000));
    }
    out[rate] = { encode, decode };
  }
  return out;
}

export function speechSamples(readFileSync, path) {
  const b = readFileSync(path);
  return new Int16Array(b.buffer.slice(b.byteOffset + 44, b.byteOffset + b.length));
}

if (process.argv[1]?.endsWith('speed.mjs')) {
  const { readFileSync } = await import('node:fs');
  const { join, resolve, dirname } = await import('node:path');
  const { pathToFileURL, fileURLToPath } = await import('node:url');
  const site = resolve(process.argv[2] ?? 'build-web/site');
  const lowvox = await import(pathToFileURL(join(site, 'lowvox.js')));
  await lowvox.ready();
  const wav = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'data', 'speech_en_us.wav');
  const figures = await timeSpeech(lowvox, speechSamples(readFileSync, wav), 10);
  for (const [rate, { encode, decode }] of Object.entries(figures)) {
    console.log(`node ${rate} kbit/s: encode ${encode.toFixed(0)}x, decode ${decode.toFixed(0)}x real time`);
  }
}
