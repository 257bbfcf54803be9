// Coding speed of the WebAssembly build, for the figures beside the native benchmark
// (build/bench/lowvox_bench). Speed is measured, never asserted.
//   node web/test/speed.mjs SITE_DIR                 Node.js
//   node web/test/speed.mjs SITE_DIR --native CLI    Node.js beside the native CLI (build/tools/lowvox)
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

// x-realtime of the native CLI doing the same work on `pcm` repeated `repeats` times (bare blocks
// in and out, the reference search, the decoder without postfilter), the best of three runs; the
// time the CLI takes for one block (start-up, files) is taken off each run.
function timeNative(cli, pcm, repeats, tmp, { execFileSync, writeFileSync }) {
  const signal = new Int16Array(pcm.length * repeats);
  for (let r = 0; r < repeats; ++r) signal.set(pcm, r * pcm.length);
  const seconds = signal.length / 8000;
  const files = { long: `${tmp}/speech.raw`, short: `${tmp}/block.raw` };
  writeFileSync(files.long, signal);
  writeFileSync(files.short, signal.subarray(0, 288));
  const time = (args) => {
    const t0 = performance.now();
    execFileSync(cli, args);
    return (performance.now() - t0) / 1000;
  };
  const out = {};
  for (const rate of [6.5, 8.5]) {
    const enc = (f) => ['encode', '-q', '--raw', '--raw-input', '--rate', '8000', '--channels', '1',
      '-b', String(rate), '--complexity', '0', f, `${f}.lvx`];
    const dec = (f) => ['decode', '-q', '--raw-input', '-b', String(rate), '--raw', '--exact', `${f}.lvx`,
      `${f}.out`];
    let encode = 0;
    let decode = 0;
    for (let run = 0; run < 3; ++run) {
      const e = time(enc(files.long)) - time(enc(files.short));
      const d = time(dec(files.long)) - time(dec(files.short));
      encode = Math.max(encode, seconds / e);
      decode = Math.max(decode, seconds / d);
    }
    out[rate] = { encode, decode };
  }
  return out;
}

// node web/test/speed.mjs SITE_DIR [--native CLI]: the Node.js figures, and with --native the
// CLI's on the same speech beside them (Node.js first, then the CLI, three rounds of both).
if (process.argv[1]?.endsWith('speed.mjs')) {
  const { readFileSync, writeFileSync, mkdtempSync, rmSync } = await import('node:fs');
  const { execFileSync } = await import('node:child_process');
  const { join, resolve, dirname } = await import('node:path');
  const { tmpdir } = await import('node:os');
  const { pathToFileURL, fileURLToPath } = await import('node:url');
  const site = resolve(process.argv[2] ?? 'build-web/site');
  const at = process.argv.indexOf('--native');
  const cli = at > 0 ? process.argv[at + 1] : null;
  const lowvox = await import(pathToFileURL(join(site, 'lowvox.js')));
  await lowvox.ready();
  const wav = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'data', 'speech_en_us.wav');
  const pcm = speechSamples(readFileSync, wav);
  const repeats = cli ? 40 : 10;
  const best = (a, b) => (a ? Object.fromEntries(Object.entries(b).map(([rate, f]) =>
    [rate, { encode: Math.max(f.encode, a[rate].encode), decode: Math.max(f.decode, a[rate].decode) }])) : b);
  let node = null;
  let native = null;
  const tmp = cli ? mkdtempSync(join(tmpdir(), 'lowvox-speed-')) : null;
  for (let round = 0; round < (cli ? 3 : 1); ++round) {
    node = best(node, await timeSpeech(lowvox, pcm, repeats));
    if (cli) native = best(native, timeNative(cli, pcm, repeats, tmp, { execFileSync, writeFileSync }));
  }
  if (tmp) rmSync(tmp, { recursive: true });
  for (const [rate, { encode, decode }] of Object.entries(node)) {
    let line = `node ${rate} kbit/s: encode ${encode.toFixed(0)}x, decode ${decode.toFixed(0)}x real time`;
    if (native) {
      const n = native[rate];
      line += `; native ${n.encode.toFixed(0)}x, ${n.decode.toFixed(0)}x; node/native ` +
        `${(encode / n.encode).toFixed(2)}, ${(decode / n.decode).toFixed(2)}`;
    }
    console.log(line);
  }
}
