// Coding speed of the WebAssembly build, for the figures beside the native benchmark
// (build/bench/lowvox_bench). Speed is measured, never asserted.
//   node web/test/speed.mjs SITE_DIR [--rounds N]                 Node.js
//   node web/test/speed.mjs SITE_DIR --native CLI [--rounds N]    beside the native CLI (build/tools/lowvox)
// Three figures per bit rate: the encoder (reference search), the decoder through the postfilter
// (what the page plays by default, and the CLI's default) and the exact decoder (no postfilter,
// the library's default). With --native, N rounds (default 5) of Node.js then the CLI: the best
// of Node.js's figures, the CLI's from its least times. The browser test prints the same figures for Chromium (timeSpeech runs inside the page).

/**
 * x-realtime of encoding `pcm` repeated `repeats` times at both bit rates and of decoding what
 * was coded, through the postfilter (decode) and without (exact): seconds of speech per second
 * of computing, the best of three runs. Self-contained: the browser test runs its source.
 */
export async function timeSpeech(lowvox, pcm, repeats) {
  const signal = new Int16Array(pcm.length * repeats);
  for (let r = 0; r < repeats; ++r) signal.set(pcm, r * pcm.length);
  const seconds = signal.length / 8000;
  const out = {};
  for (const rate of [6.5, 8.5]) {
    const best = { encode: 0, decode: 0, exact: 0 };
    const time = (key, work) => {
      const t0 = performance.now();
      const result = work();
      best[key] = Math.max(best[key], seconds / ((performance.now() - t0) / 1000));
      return result;
    };
    for (let run = 0; run < 3; ++run) {
      const coded = time('encode', () => lowvox.encodeSignal(signal, rate));
      time('decode', () => lowvox.decodeSignal(coded, rate, { samples: signal.length, postfilter: true }));
      time('exact', () => lowvox.decodeSignal(coded, rate, { samples: signal.length }));
    }
    out[rate] = best;
  }
  return out;
}

export function speechSamples(readFileSync, path) {
  const b = readFileSync(path);
  return new Int16Array(b.buffer.slice(b.byteOffset + 44, b.byteOffset + b.length));
}

// Seconds the native CLI takes for the same work on `pcm` repeated `repeats` times (bare blocks
// in and out, the reference search, the decoder through the postfilter and without) and for one
// block (start-up, files), each the least of three runs; `least` (from earlier rounds, or null)
// keeps the least of all rounds. The figures are taken from the least times (nativeFigures), not
// as the best of each run's difference: that picked the runs whose one-block run happened to be
// slow, and under load overstated the CLI's speed (one decoder figure 1.4x its others).
function timeNative(cli, pcm, repeats, tmp, least, { execFileSync, writeFileSync }) {
  const signal = new Int16Array(pcm.length * repeats);
  for (let r = 0; r < repeats; ++r) signal.set(pcm, r * pcm.length);
  const files = { long: `${tmp}/speech.raw`, short: `${tmp}/block.raw` };
  writeFileSync(files.long, signal);
  writeFileSync(files.short, signal.subarray(0, 288));
  const time = (args) => {
    const t0 = performance.now();
    execFileSync(cli, args);
    return (performance.now() - t0) / 1000;
  };
  const out = least ?? {};
  for (const rate of [6.5, 8.5]) {
    const enc = (f) => ['encode', '-q', '--raw', '--raw-input', '--rate', '8000', '--channels', '1',
      '-b', String(rate), '--complexity', '0', f, `${f}.lvx`];
    const dec = (stage) => (f) => ['decode', '-q', '--raw-input', '-b', String(rate), '--raw',
      '--postfilter', stage, `${f}.lvx`, `${f}.out`];
    out[rate] ??= {};
    for (let run = 0; run < 3; ++run) {
      for (const [key, args] of [['encode', enc], ['decode', dec('classic')], ['exact', dec('off')]]) {
        const t = { long: time(args(files.long)), short: time(args(files.short)) };
        const m = out[rate][key];
        out[rate][key] = m ? { long: Math.min(m.long, t.long), short: Math.min(m.short, t.short) } : t;
      }
    }
  }
  return out;
}

// x-realtime figures from timeNative's least times: the seconds of speech over the least time
// for it less the least time for one block.
function nativeFigures(least, seconds) {
  return Object.fromEntries(Object.entries(least).map(([rate, keys]) =>
    [rate, Object.fromEntries(Object.entries(keys).map(([key, t]) => [key, seconds / (t.long - t.short)]))]));
}

// node web/test/speed.mjs SITE_DIR [--native CLI] [--rounds N]: the Node.js figures, and with
// --native the CLI's on the same speech beside them (Node.js first, then the CLI, N rounds of
// both).
if (process.argv[1]?.endsWith('speed.mjs')) {
  const { readFileSync, writeFileSync, mkdtempSync, rmSync } = await import('node:fs');
  const { execFileSync } = await import('node:child_process');
  const { join, resolve, dirname } = await import('node:path');
  const { tmpdir } = await import('node:os');
  const { pathToFileURL, fileURLToPath } = await import('node:url');
  const site = resolve(process.argv[2] ?? 'build-web/site');
  const option = (name) => {
    const at = process.argv.indexOf(name);
    return at > 0 ? process.argv[at + 1] : null;
  };
  const cli = option('--native');
  const rounds = Number(option('--rounds') ?? (cli ? 5 : 1));
  if (!(rounds >= 1)) throw new Error('--rounds needs a count of 1 or more');
  const lowvox = await import(pathToFileURL(join(site, 'lowvox.js')));
  await lowvox.ready();
  const wav = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'data', 'speech_en_us.wav');
  const pcm = speechSamples(readFileSync, wav);
  const repeats = cli ? 40 : 10;
  const best = (a, b) => (a ? Object.fromEntries(Object.entries(b).map(([rate, f]) =>
    [rate, Object.fromEntries(Object.entries(f).map(([key, x]) => [key, Math.max(x, a[rate][key])]))])) : b);
  let node = null;
  let native = null;
  const tmp = cli ? mkdtempSync(join(tmpdir(), 'lowvox-speed-')) : null;
  for (let round = 0; round < rounds; ++round) {
    node = best(node, await timeSpeech(lowvox, pcm, repeats));
    if (cli) native = timeNative(cli, pcm, repeats, tmp, native, { execFileSync, writeFileSync });
  }
  if (native) native = nativeFigures(native, (pcm.length * repeats) / 8000);
  if (tmp) rmSync(tmp, { recursive: true });
  // One line per bit rate: x-realtime encode, decode (postfilter), exact decode.
  const keys = ['encode', 'decode', 'exact'];
  const figures = (f) => keys.map((k) => `${f[k].toFixed(0)}x`).join(', ');
  for (const [rate, f] of Object.entries(node)) {
    let line = `node ${rate} kbit/s: encode, decode, exact decode ${figures(f)} real time`;
    if (native) {
      const n = native[rate];
      line += `; native ${figures(n)}; node/native ${keys.map((k) => (f[k] / n[k]).toFixed(2)).join(', ')}`;
    }
    console.log(line);
  }
}
