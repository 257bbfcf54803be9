// The WebAssembly build's coded bytes and decoded samples against the native CLI's on long speech:
// every encoder level at both bit rates, each decoder output stage with and without lost blocks.
// Prints the counts compared and how many differ; exits 1 when any does.
//   node web/test/compare_native.mjs SITE_DIR CLI SPEECH.raw    (8 kHz 16-bit mono, headerless)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
const [siteArg, cli, raw] = process.argv.slice(2);
const site = resolve(siteArg);
const tmp = mkdtempSync(join(tmpdir(), 'lowvox-compare-'));
const files = { native: join(tmp, 'native.lvx'), wasm: join(tmp, 'wasm.lvx'), pcm: join(tmp, 'native.raw') };
const lowvox = await import(pathToFileURL(join(site, 'lowvox.js')));
await lowvox.ready();
const b = readFileSync(raw);
const pcm = new Int16Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
let bytes = 0, samples = 0, bad = 0;
const diff = (a, c) => { let n = 0; const m = Math.min(a.length, c.length); for (let i = 0; i < m; ++i) if (a[i] !== c[i]) ++n; return n + Math.abs(a.length - c.length); };
for (const rate of [6.5, 8.5]) {
  for (const complexity of [-1, 0, 1]) {
    const coded = lowvox.encodeSignal(pcm, rate, { complexity });
    execFileSync(cli, ['encode', '-q', '--raw', '--raw-input', '--rate', '8000', '--channels', '1', '-b', String(rate), '--complexity', String(complexity), raw, files.native]);
    const native = new Uint8Array(readFileSync(files.native));
    const d = diff(coded, native);
    console.log(`${rate} complexity ${complexity}: ${coded.length} bytes (native ${native.length}), ${d} differ`);
    bytes += coded.length; bad += d;
    if (complexity !== 0) continue;
    writeFileSync(files.wasm, coded);
    for (const [stage, postfilter] of [['off', false], ['classic', true], ['learned', 'learned']]) {
      const out = lowvox.decodeSignal(coded, rate, { postfilter, samples: pcm.length });
      execFileSync(cli, ['decode', '-q', '--raw-input', '-b', String(rate), '--raw', '--postfilter', stage, files.wasm, files.pcm]);
      const nb = readFileSync(files.pcm);
      const nat = new Int16Array(nb.buffer.slice(nb.byteOffset, nb.byteOffset + nb.length));
      const dd = diff(out, nat.subarray(0, out.length));
      console.log(`  decode ${stage}: ${out.length} samples (native ${nat.length}), ${dd} differ`);
      samples += out.length; bad += dd;
      // Lost blocks: 10 % in bursts of 2 on average, the CLI's pattern of the same seed.
      const lost = lowvox.lossPattern(coded.length / (rate === 6.5 ? 29 : 19), { percent: 10, burst: 2, seed: 5 });
      const lossy = lowvox.decodeSignal(coded, rate, { postfilter, lost, samples: pcm.length });
      execFileSync(cli, ['decode', '-q', '--raw-input', '-b', String(rate), '--raw', '--postfilter', stage, '--packet-loss', '10', '--burst', '2', '--seed', '5', files.wasm, files.pcm]);
      const lb = readFileSync(files.pcm);
      const lnat = new Int16Array(lb.buffer.slice(lb.byteOffset, lb.byteOffset + lb.length));
      const ld = diff(lossy, lnat.subarray(0, lossy.length));
      console.log(`  decode ${stage} with 10 % loss: ${lossy.length} samples (native ${lnat.length}), ${ld} differ`);
      samples += lossy.length; bad += ld;
    }
  }
}
rmSync(tmp, { recursive: true });
// (The CLI decodes the last block whole; the module stops at the input's length.)
console.log(`compared ${bytes} coded bytes and ${samples} decoded samples: ${bad} differ`);
process.exit(bad === 0 ? 0 : 1);
