// The WebAssembly build under Node.js: the golden vectors bit for bit, the JavaScript API's
// checks, independent instances, and the Ogg stream written and read back whole and damaged.
//   node web/test/node_test.mjs SITE_DIR
// SITE_DIR is where scripts/web-build.sh put the page and lowvox-core.js. Exits 77 (skipped)
// when that build is missing.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const site = resolve(process.argv[2] ?? 'build-web/site');
if (!existsSync(join(site, 'lowvox-core.js'))) {
  console.log(`SKIPPED: no WebAssembly build in ${site}`);
  process.exit(77);
}
const data = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'data');
const lowvox = await import(pathToFileURL(join(site, 'lowvox.js')));
const createCore = (await import(pathToFileURL(join(site, 'lowvox-core.js')))).default;
await lowvox.ready();

// The CLI of the same build (passed by CMake), for the comparison of the loss patterns.
const cli = process.env.LOWVOX_CLI;

// xorshift32: the random test cases replay from their seed.
function makeRandom(seed) {
  let x = (seed >>> 0) || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 4294967296;
  };
}

const failures = [];
function check(name, fn) {
  try {
    fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures.push(name);
    console.log(`FAIL ${name}\n${e.stack}`);
  }
}

function wavSamples(path) {
  const b = readFileSync(path);
  let at = 12;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'data') return new Int16Array(b.buffer.slice(b.byteOffset + at + 8, b.byteOffset + at + 8 + size));
    at += 8 + size + (size & 1);
  }
  throw new Error(`${path}: no data chunk`);
}
const file = (name) => new Uint8Array(readFileSync(join(data, name)));
const pcmFile = (name) => {
  const b = file(name);
  return new Int16Array(b.buffer, b.byteOffset, b.length / 2);
};
function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ++i) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}
function assertSame(actual, expected, what) {
  const at = firstDifference(actual, expected);
  assert.equal(at, -1, `${what}: first difference at ${at} (lengths ${actual.length}, ${expected.length})`);
}

const fixtures = ['speech_en_us', 'speech_it_it'];
const speech = wavSamples(join(data, 'speech_en_us.wav'));

// The committed coded bytes and decoded samples, through the JavaScript encoder and decoder:
// the input padded with zeros to whole 288-sample blocks and one more, as the native test does.
check('golden vectors: encoding and decoding the fixtures give the committed bytes and samples', () => {
  for (const name of fixtures) {
    const input = wavSamples(join(data, `${name}.wav`));
    const padded = new Int16Array((Math.ceil(input.length / 288) + 1) * 288);
    padded.set(input);
    for (const flavor of [0, 1]) {
      const what = `${name} flavor ${flavor}`;
      const enc = new lowvox.Encoder(flavor);
      const coded = enc.encode(padded);
      enc.free();
      assertSame(coded, file(`${name}.flavor${flavor}.coded`), `${what} coded`);
      const dec = new lowvox.Decoder(flavor);
      const out = new Int16Array(padded.length);
      for (let b = 0, at = 0; b * dec.blockBytes < coded.length; ++b) {
        const pcm = dec.decode(coded.subarray(b * dec.blockBytes, (b + 1) * dec.blockBytes));
        out.set(pcm, at);
        at += pcm.length;
      }
      dec.free();
      assertSame(out, pcmFile(`${name}.flavor${flavor}.decoded.pcm`), `${what} decoded`);
      // The learned enhancement gives the native build's committed samples as well.
      const learned = new lowvox.Decoder(flavor, { postfilter: 'learned' });
      const enhanced = new Int16Array(padded.length);
      for (let b = 0, at = 0; b * learned.blockBytes < coded.length; ++b) {
        const pcm = learned.decode(coded.subarray(b * learned.blockBytes, (b + 1) * learned.blockBytes));
        enhanced.set(pcm, at);
        at += pcm.length;
      }
      learned.free();
      assertSame(enhanced, pcmFile(`${name}.flavor${flavor}.enhanced.pcm`), `${what} enhanced`);
    }
  }
});

// The committed decoder calls (packets with trailing bytes, lost frames within and across calls)
// through the compiled C entry point itself.
const core = await createCore();
check('golden vectors: the committed decoder calls give the committed samples', () => {
  for (const flavor of [0, 1]) {
    const b = Buffer.from(file(`decoder_golden_flavor${flavor}.bin`));
    assert.equal(b.toString('ascii', 0, 4), 'LVDG');
    assert.equal(b.readUInt32LE(8), flavor);
    const calls = b.readUInt32LE(12);
    const error = core._malloc(4);
    const decoder = core._lowvox_decoder_create_with_options(flavor, 0, error);
    assert.notEqual(decoder, 0);
    const packet = core._malloc(65536);
    const room = 227 * 144;
    const pcm = core._malloc(room * 2);
    let at = 16;
    for (let i = 0; i < calls; ++i) {
      const mask = b.readUInt32LE(at);
      const bytes = b.readUInt32LE(at + 4);
      const samples = b.readUInt32LE(at + 8);
      at += 12;
      core.HEAPU8.set(b.subarray(at, at + bytes), packet);
      at += bytes;
      const expected = new Int16Array(b.buffer.slice(b.byteOffset + at, b.byteOffset + at + 2 * samples));
      at += 2 * samples;
      const n = core._lowvox_decode(decoder, packet, bytes, mask, pcm, room);
      assertSame(core.HEAP16.slice(pcm >> 1, (pcm >> 1) + n), expected, `flavor ${flavor} call ${i}`);
    }
    assert.equal(at, b.length);
    core._lowvox_decoder_destroy(decoder);
    [error, packet, pcm].forEach((p) => core._free(p));
  }
});

// Interleaving three streams (both bit rates) on six objects gives what each stream gives alone.
check('instances: interleaved encoders and decoders keep their own state', () => {
  const en = wavSamples(join(data, 'speech_en_us.wav')).subarray(0, 288 * 20);
  const it = wavSamples(join(data, 'speech_it_it.wav')).subarray(0, 288 * 20);
  const streams = [[en, 6.5], [it, 6.5], [it, 8.5]];
  const alone = streams.map(([x, rate]) => lowvox.decodeSignal(lowvox.encodeSignal(x, rate), rate));
  const encs = streams.map(([, rate]) => new lowvox.Encoder(rate));
  const decs = streams.map(([, rate]) => new lowvox.Decoder(rate));
  const outs = streams.map(() => []);
  const padded = streams.map(([x]) => {
    const p = new Int16Array(lowvox.blocksFor(x.length, 6.5) * 288);
    p.set(x);
    return p;
  });
  for (let blk = 0; blk * 288 < padded[0].length; ++blk) {
    streams.forEach((_, k) => {
      const coded = encs[k].encode(padded[k].subarray(blk * 288, (blk + 1) * 288));
      outs[k].push(...decs[k].decode(coded));
    });
  }
  streams.forEach((_, k) => {
    assertSame(Int16Array.from(outs[k]).subarray(120, 120 + alone[k].length), alone[k], `stream ${k}`);
  });
  [...encs, ...decs].forEach((o) => o.free());
});

check('encoder levels: fast (-1), reference (0) and deeper (1) code the same speech to their own bytes, each the same every time', () => {
  const x = speech.subarray(0, 288 * 40);
  for (const rate of [6.5, 8.5]) {
    const coded = [-1, 0, 1].map((complexity) => lowvox.encodeSignal(x, rate, { complexity }));
    assertSame(lowvox.encodeSignal(x, rate, { complexity: -1 }), coded[0], `fast level at ${rate} again`);
    assert.notDeepEqual(coded[0], coded[1], `fast and reference level at ${rate}`);
    assert.notDeepEqual(coded[2], coded[1], `deeper and reference level at ${rate}`);
    for (const c of coded) assert.equal(lowvox.decodeSignal(c, rate, { samples: x.length }).length, x.length);
  }
});

check('API: wrong sizes, bad bit rates and freed objects throw clear errors', () => {
  const cases = [
    [() => new lowvox.Encoder(7), /bit rate 7.*6\.5 or 8\.5/],
    [() => new lowvox.Decoder('8.5'), /bit rate/],
    [() => new lowvox.Encoder(6.5).encode(new Int16Array(144)), /whole blocks of 288 samples.*got 144/],
    [() => new lowvox.Encoder(8.5).encode(new Float32Array(144)), /Int16Array/],
    [() => new lowvox.Decoder(8.5).decode(new Uint8Array(20)), /whole blocks of 19 bytes.*got 20/],
    [() => new lowvox.Decoder(8.5).decode(new Uint8Array(0)), /got 0/],
    [() => new lowvox.Decoder(8.5).decode(new Uint8Array(19 * 33)), /at most 32 frames/],
    [() => new lowvox.Encoder(8.5, { complexity: 3 }), /complexity/],
    [() => new lowvox.Encoder(6.5, { complexity: -2 }), /complexity/],
    [() => { const e = new lowvox.Encoder(8.5); e.free(); e.encode(new Int16Array(144)); }, /freed/],
    [() => lowvox.muxOgg([new Uint8Array(19)], { flavor: 1, inputSamples: 500 }), /do not code 500/],
    [() => lowvox.muxOgg(new Uint8Array(20), { flavor: 1 }), /whole 19-byte blocks/],
    [() => lowvox.lossPattern(10, { percent: 120 }), /percent/],
    ...['no key', '=value', 'K~EY=value', 'KEY=a\0b'].map((c) =>
      [() => lowvox.muxOgg([new Uint8Array(29)], { flavor: 0, comments: [c] }), /not KEY=value/]),
  ];
  for (const [fn, message] of cases) assert.throws(fn, message);
  const calls = [];
  const whole = lowvox.encodeSignal(speech, 8.5, { onProgress: (done, total) => calls.push([done, total]) });
  lowvox.decodeSignal(whole, 8.5, { onProgress: (done, total) => calls.push([done, total]) });
  const blocks = lowvox.blocksFor(speech.length, 8.5);
  assert.deepEqual(calls.filter(([, t]) => t !== blocks), []);
  const half = calls.findIndex(([d], i) => i > 0 && d < calls[i - 1][0]);
  for (const part of [calls.slice(0, half), calls.slice(half)]) {
    assert.ok(part.length > 1 && part.every(([d], i) => i === 0 || d > part[i - 1][0]), 'progress rises');
    assert.equal(part.at(-1)[0], blocks);
  }
  const dec = new lowvox.Decoder(6.5, { postfilter: true });
  assert.equal(dec.decode(new Uint8Array(29)).length, 288);
  dec.free();
  assert.match(lowvox.versionString(), /^lowvox \d+\.\d+\.\d+$/);
});

// The type declarations name exactly what the module exports.
check('API: lowvox.d.ts declares every export and nothing more', () => {
  const declared = [...readFileSync(join(site, 'lowvox.d.ts'), 'utf8')
    .matchAll(/^export (?:declare )?(?:function|class|const) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual([...new Set(declared)].sort(), Object.keys(lowvox).sort());
});

// The page checksum against its textbook check value and a bit-at-a-time form.
check('Ogg: the page checksum', () => {
  assert.equal(lowvox.oggCrc(new TextEncoder().encode('123456789')), 0x89a1897f);
  const slow = (bytes) => {
    let crc = 0;
    for (const byte of bytes) {
      crc ^= byte << 24;
      for (let k = 0; k < 8; ++k) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1;
    }
    return crc >>> 0;
  };
  const random = makeRandom(5);
  const bytes = Uint8Array.from({ length: 1000 }, () => Math.floor(random() * 256));
  assert.equal(lowvox.oggCrc(bytes), slow(bytes));
});

// The stream's layout, read back by a page walker written here from the format's description.
function walkPages(bytes) {
  const pages = [];
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  for (let at = 0; at < bytes.length;) {
    assert.equal(String.fromCharCode(...bytes.subarray(at, at + 4)), 'OggS');
    const n = bytes[at + 26];
    const lacing = [...bytes.subarray(at + 27, at + 27 + n)];
    const size = 27 + n + lacing.reduce((s, x) => s + x, 0);
    pages.push({ at, size, type: bytes[at + 5], granule: Number(v.getBigInt64(at + 6, true)),
      sequence: v.getUint32(at + 18, true), lacing });
    at += size;
  }
  return pages;
}

const coded = { 6.5: lowvox.encodeSignal(speech, 6.5), 8.5: lowvox.encodeSignal(speech, 8.5) };

check('Ogg: headers, page flushes and granules of a written stream', () => {
  for (const [rate, flavor, perPage, blockSamples] of [[6.5, 0, 28, 288], [8.5, 1, 56, 144]]) {
    const bytes = lowvox.muxOgg(coded[rate], { flavor, inputRate: 8000, comments: ['TITLE=ab'],
      inputSamples: speech.length });
    const pages = walkPages(bytes);
    const blocks = coded[rate].length / (flavor === 0 ? 29 : 19);
    assert.deepEqual(pages.map((p) => p.type & 6), [2, 0, ...Array(pages.length - 3).fill(0), 4]);
    assert.deepEqual(pages.map((p) => p.sequence), pages.map((_, i) => i));
    assert.deepEqual(pages[0].lacing, [18]);
    assert.deepEqual(pages.slice(0, 2).map((p) => p.granule), [0, 0]);
    const audio = pages.slice(2);
    assert.equal(audio.length, Math.ceil(blocks / perPage));
    audio.forEach((p, i) => {
      const through = Math.min(blocks, (i + 1) * perPage);
      assert.equal(p.lacing.length, through - i * perPage);
      assert.equal(p.granule, i === audio.length - 1 ? 120 + speech.length : through * blockSamples);
    });
    const id = bytes.subarray(28, 46);
    assert.deepEqual([...id.subarray(0, 14)], [...new TextEncoder().encode('LowvoxHd'), 1, flavor,
      blockSamples & 255, blockSamples >> 8, 120, 0]);
    const back = lowvox.demuxOgg(bytes);
    assert.equal(back.flavor, flavor);
    assert.equal(back.inputRate, 8000);
    assert.deepEqual(back.comments, ['TITLE=ab']);
    assert.equal(back.vendor, `${lowvox.versionString()} (web)`);
    assert.equal(back.samples, speech.length);
    assert.equal(back.truncated, false);
    assert.ok(back.lost.every((x) => !x));
    const joined = new Uint8Array(back.blocks.length * back.blockBytes);
    back.blocks.forEach((blk, i) => joined.set(blk, i * back.blockBytes));
    assertSame(joined, coded[rate], `${rate} round trip`);
  }
});

// Streams of the native tool (its libogg writer; web/test/data): read back to the golden blocks,
// and written again byte for byte given the same serial number, vendor and comments.
check('Ogg: streams written with libogg read back, and are written the same here', () => {
  for (const [tag, flavor] of [['6k5', 0], ['8k5', 1]]) {
    const native = new Uint8Array(readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'data',
      `speech_en_us.${tag}.libogg.ogg`)));
    const s = lowvox.demuxOgg(native);
    assert.deepEqual([s.flavor, s.inputRate, s.samples, s.truncated], [flavor, 8000, speech.length, false]);
    assert.ok(s.lost.every((x) => !x));
    const joined = new Uint8Array(s.blocks.length * s.blockBytes);
    s.blocks.forEach((b, i) => joined.set(b, i * s.blockBytes));
    assertSame(joined, file(`speech_en_us.flavor${flavor}.coded`).subarray(0, joined.length), `${tag} blocks`);
    const again = lowvox.muxOgg(joined, { flavor, inputRate: s.inputRate, inputSamples: s.samples,
      comments: s.comments, vendor: s.vendor, serial: new DataView(native.buffer).getUint32(14, true) });
    assertSame(again, native, `${tag} stream`);
  }
});

check('Ogg: a comment header longer than one page spans pages and reads back', () => {
  const comments = Array.from({ length: 300 }, (_, i) => `NOTE${i}=${'x'.repeat(200)}`);
  const back = lowvox.demuxOgg(lowvox.muxOgg(coded[8.5], { flavor: 1, comments, inputSamples: speech.length }));
  assert.deepEqual(back.comments, comments);
  assert.equal(back.blocks.length, coded[8.5].length / 19);
});

// Dropping or corrupting an audio page loses exactly its blocks, in place; the rest are intact.
check('Ogg: missing and damaged pages become lost blocks in their place', () => {
  const bytes = lowvox.muxOgg(coded[8.5], { flavor: 1, inputSamples: speech.length });
  const pages = walkPages(bytes);
  const blocks = coded[8.5].length / 19;
  for (const [victim, how] of [[3, 'drop'], [2, 'corrupt'], [pages.length - 2, 'corrupt']]) {
    const p = pages[victim];
    let damaged;
    if (how === 'drop') {
      damaged = new Uint8Array([...bytes.subarray(0, p.at), ...bytes.subarray(p.at + p.size)]);
    } else {
      damaged = bytes.slice();
      damaged[p.at + p.size - 3] ^= 0x40;
    }
    const back = lowvox.demuxOgg(damaged);
    const first = (victim - 2) * 56;
    const count = p.lacing.length;
    assert.equal(back.blocks.length, blocks, `${how} page ${victim}`);
    back.lost.forEach((isLost, i) => assert.equal(isLost, i >= first && i < first + count, `block ${i}`));
    back.blocks.forEach((blk, i) => {
      if (!back.lost[i]) assertSame(blk, coded[8.5].subarray(i * 19, (i + 1) * 19), `block ${i}`);
    });
    assert.equal(back.samples, speech.length);
  }
});

// Every truncation of a valid stream either reads what it holds or says why it cannot.
// The blocks of whole pages come back intact; those of a page cut short after its lacing values
// come back lost (its header tells how many ended on it); nothing else.
check('Ogg: every truncation reads back the blocks of whole pages, those of a cut page lost', () => {
  const bytes = lowvox.muxOgg(coded[6.5].subarray(0, 29 * 60), { flavor: 0 });
  const pages = walkPages(bytes);
  const headerEnd = pages[1].at + pages[1].size;
  const blocksThrough = (k) => Math.min(60, (k - 1) * 28); // pages 0 and 1 are the headers
  for (let n = 0; n < bytes.length; ++n) {
    const cut = bytes.subarray(0, n);
    if (n < headerEnd) {
      assert.throws(() => lowvox.demuxOgg(cut), (e) => e instanceof lowvox.OggError &&
        ['not-ogg', 'truncated'].includes(e.code), `cut at ${n}`);
      continue;
    }
    const k = pages.findIndex((p) => n < p.at + p.size); // the page cut short
    const good = blocksThrough(k - 1);
    const laced = n >= pages[k].at + 27 + pages[k].lacing.length;
    const back = lowvox.demuxOgg(cut);
    assert.equal(back.truncated, true, `cut at ${n}`);
    assert.equal(back.samples, null);
    assert.equal(back.blocks.length, laced ? blocksThrough(k) : good, `cut at ${n}`);
    back.blocks.forEach((blk, i) => {
      assert.equal(back.lost[i], i >= good, `cut ${n} block ${i}`);
      if (i < good) assertSame(blk, coded[6.5].subarray(i * 29, (i + 1) * 29), `cut ${n} block ${i}`);
    });
  }
});

// Random damage (bytes changed, runs cut out or repeated, granules broken): the reader either
// refuses the stream with a reason or gives whole blocks that decode, never anything else.
check('Ogg: randomly damaged streams are refused with a reason or read back as whole blocks', () => {
  const bytes = lowvox.muxOgg(coded[8.5], { flavor: 1, inputSamples: speech.length });
  const pages = walkPages(bytes);
  const random = makeRandom(11);
  const pick = (n) => Math.floor(random() * n);
  for (let trial = 0; trial < 300; ++trial) {
    let damaged = bytes.slice();
    const kind = trial % 4;
    if (kind === 0) {
      for (let k = 0; k < 1 + pick(8); ++k) damaged[pick(damaged.length)] = pick(256);
    } else if (kind === 1) {
      const a = pick(damaged.length);
      damaged = new Uint8Array([...damaged.subarray(0, a), ...damaged.subarray(a + 1 + pick(800))]);
    } else if (kind === 2) {
      const a = pick(damaged.length);
      const b = Math.min(damaged.length, a + pick(600));
      damaged = new Uint8Array([...damaged.subarray(0, b), ...damaged.subarray(a)]);
    } else {
      // A page with a wild granule and a valid checksum.
      const p = pages[2 + pick(pages.length - 2)];
      new DataView(damaged.buffer).setBigInt64(p.at + 6, BigInt(pick(2 ** 31)) * BigInt(pick(2 ** 31)), true);
      new DataView(damaged.buffer).setUint32(p.at + 22, 0, true);
      new DataView(damaged.buffer).setUint32(p.at + 22, lowvox.oggCrc(damaged.subarray(p.at, p.at + p.size)), true);
    }
    let back;
    try {
      back = lowvox.demuxOgg(damaged);
    } catch (e) {
      assert.ok(e instanceof lowvox.OggError, `trial ${trial}: ${e.stack}`);
      continue;
    }
    assert.equal(back.blocks.length, back.lost.length);
    assert.ok(back.blocks.every((b) => b.length === 19), `trial ${trial}`);
    assert.ok(back.blocks.length <= 8000 * 600 / 144 + 2 * 177, `trial ${trial}: ${back.blocks.length} blocks`);
    const joined = new Uint8Array(back.blocks.length * 19);
    back.blocks.forEach((b, i) => joined.set(b, i * 19));
    const out = lowvox.decodeSignal(joined, 8.5, { lost: back.lost, samples: back.samples });
    if (back.samples !== null) assert.equal(out.length, back.samples, `trial ${trial}`);
  }
});

// A page sent twice, or an old page arriving late, adds nothing.
check('Ogg: repeated and stale pages are skipped', () => {
  const bytes = lowvox.muxOgg(coded[8.5], { flavor: 1, inputSamples: speech.length });
  const p = walkPages(bytes);
  const page = (k) => bytes.subarray(p[k].at, p[k].at + p[k].size);
  const reordered = new Uint8Array([...bytes.subarray(0, p[4].at), ...page(3), ...page(2),
    ...bytes.subarray(p[4].at)]);
  for (const stream of [reordered, new Uint8Array([...page(0), ...page(0), ...bytes.subarray(p[1].at)])]) {
    const back = lowvox.demuxOgg(stream);
    assert.ok(back.lost.every((x) => !x));
    const joined = new Uint8Array(back.blocks.length * 19);
    back.blocks.forEach((b, i) => joined.set(b, i * 19));
    assertSame(joined, coded[8.5], 'blocks');
  }
});

check('Ogg: foreign and damaged headers are refused with their reason', () => {
  const good = lowvox.muxOgg(coded[8.5].subarray(0, 19 * 3), { flavor: 1 });
  const withId = (patch) => {
    const b = good.slice();
    patch(b.subarray(28, 46));
    const v = new DataView(b.buffer);
    v.setUint32(22, 0, true);
    v.setUint32(22, lowvox.oggCrc(b.subarray(0, 46)), true);
    return b;
  };
  const withNulInComment = () => {
    const b = lowvox.muxOgg(coded[8.5].subarray(0, 19 * 3), { flavor: 1, comments: ['TITLE=abc'] });
    const [, tags] = walkPages(b);
    b[tags.at + tags.size - 1] = 0; // the comment's last character
    const v = new DataView(b.buffer);
    v.setUint32(tags.at + 22, 0, true);
    v.setUint32(tags.at + 22, lowvox.oggCrc(b.subarray(tags.at, tags.at + tags.size)), true);
    return b;
  };
  const cases = [
    [new TextEncoder().encode('RIFF....WAVE'), 'not-ogg'],
    [withId((id) => id.set(new TextEncoder().encode('OpusHead'))), 'not-lowvox'],
    [withId((id) => { id[8] = 2; }), 'version'],
    [withId((id) => { id[9] = 2; }), 'bad-header'],
    [withId((id) => { id[10] = 144; id[11] = 1; }), 'bad-header'],
    [withNulInComment(), 'bad-header'],
  ];
  for (const [bytes, code] of cases) {
    assert.throws(() => lowvox.demuxOgg(bytes), (e) => e.code === code, code);
  }
});

check('loss: the same seed gives the same pattern, near the asked share and burst length', () => {
  const a = lowvox.lossPattern(20000, { percent: 10, burst: 3, seed: 7 });
  assert.deepEqual(a, lowvox.lossPattern(20000, { percent: 10, burst: 3, seed: '7' }));
  assert.deepEqual(a, lowvox.lossPattern(20000, { percent: 10, burst: 3, seed: 7n }));
  assert.notDeepEqual(a, lowvox.lossPattern(20000, { percent: 10, burst: 3, seed: 8 }));
  // The upper half of a 64-bit seed counts.
  assert.notDeepEqual(lowvox.lossPattern(2000, { percent: 30, seed: 1n }),
    lowvox.lossPattern(2000, { percent: 30, seed: 1n + (1n << 40n) }));
  const share = a.reduce((s, x) => s + x, 0) / a.length;
  let bursts = 0;
  a.forEach((x, i) => { if (x && !a[i - 1]) ++bursts; });
  assert.ok(Math.abs(share - 0.1) < 0.02, `share ${share}`);
  assert.ok(Math.abs(share * a.length / bursts - 3) < 0.4, `burst ${share * a.length / bursts}`);
  // The library's model pinned on its first blocks (the native unit test pins the same).
  assert.equal([...lowvox.lossPattern(96, { percent: 10, burst: 1, seed: 1 })].map((x) => (x ? 'x' : '.')).join(''),
    '....................x....x..x..........................x.....x....x............x............x..x');
  for (const bad of [{ seed: -1 }, { seed: 1.5 }, { seed: 'one' }, { seed: 1n << 64n }, { burst: 0.5 }]) {
    assert.throws(() => lowvox.lossPattern(10, { percent: 10, ...bad }), RangeError, JSON.stringify(String(bad.seed)));
  }
  const lossy = lowvox.decodeSignal(coded[8.5], 8.5, { lost: lowvox.lossPattern(coded[8.5].length / 19,
    { percent: 20, burst: 2, seed: 3 }), samples: speech.length });
  assert.equal(lossy.length, speech.length);
});

// Lost blocks at the end, which no good frame follows, are concealed by draining the decoder:
// the output is what a decoder gives for the same blocks when one more good block follows.
check('decoder: trailing lost blocks are concealed to the known length, and without it', () => {
  const blocks = coded[8.5].length / 19;
  const tail = Uint8Array.from({ length: blocks }, (_, i) => (i >= blocks - 3 ? 1 : 0));
  const known = lowvox.decodeSignal(coded[8.5], 8.5, { lost: tail, samples: speech.length });
  assert.equal(known.length, speech.length);
  const dec = new lowvox.Decoder(8.5);
  const out = [];
  for (let b = 0; b < blocks; ++b) out.push(...dec.decode(coded[8.5].subarray(b * 19, (b + 1) * 19), tail[b] ? 0 : 1));
  assert.equal(dec.pendingLostFrames, 3);
  out.push(...dec.drain());
  assert.equal(dec.pendingLostFrames, 0);
  dec.free();
  assertSame(known, Int16Array.from(out).subarray(120, 120 + speech.length), 'drained tail');
  assert.ok(known.subarray((blocks - 3) * 144 - 120).some((x) => x !== 0), 'the tail is concealed, not silence');
  assert.equal(lowvox.decodeSignal(coded[8.5], 8.5, { lost: tail }).length, blocks * 144 - 120);
});

// One call's output is capped: a million lost frames then a good block give at most the cap,
// the rest reported as dropped; the object keeps working, and after reset() decodes as a new one.
check('decoder: a million lost frames then a good block stay within the cap; reset() decodes again', () => {
  const dec = new lowvox.Decoder(6.5);
  const block = coded[6.5].subarray(0, 29);
  for (let i = 0; i < 500000; ++i) assert.equal(dec.decode(block, 0).length, 0);
  assert.equal(dec.pendingLostFrames, 1000000);
  const out = dec.decode(block, 3);
  assert.equal(out.length, lowvox.MAX_DECODE_FRAMES * 144);
  // A good frame that found no room stays pending, as a lost one.
  const left = dec.pendingLostFrames;
  assert.ok(left <= 2, `${left} pending`);
  assert.equal(dec.lastDroppedFrames, 1000000 + 2 - lowvox.MAX_DECODE_FRAMES - left);
  assert.equal(dec.droppedFrames, dec.lastDroppedFrames);
  assert.equal(dec.decode(block, 3).length, 288 + left * 144);
  assert.equal(dec.lastDroppedFrames, 0);
  // The same 1e6-frame gap drained instead: MAX_DECODE_FRAMES per call, the rest left pending.
  for (let i = 0; i < 1000; ++i) dec.decode(block, 0);
  assert.equal(dec.drain().length, lowvox.MAX_DECODE_FRAMES * 144);
  assert.equal(dec.pendingLostFrames, 2000 - lowvox.MAX_DECODE_FRAMES);
  dec.reset();
  assert.equal(dec.pendingLostFrames, 0);
  assert.equal(dec.droppedFrames, 0);
  const fresh = new lowvox.Decoder(6.5);
  for (let b = 0; b < 20; ++b) {
    const blk = coded[6.5].subarray(b * 29, (b + 1) * 29);
    assertSame(dec.decode(blk), fresh.decode(blk), `block ${b} after reset`);
  }
  dec.free();
  fresh.free();
  // decodeSignal keeps the timing over such a gap: the dropped frames become silence.
  const blocks = coded[6.5].length / 29;
  const gap = Uint8Array.from({ length: blocks }, (_, i) => (i >= 2 && i < 2 + 200 ? 1 : 0));
  const long = new Uint8Array(29 * blocks);
  long.set(coded[6.5]);
  assert.equal(lowvox.decodeSignal(long, 6.5, { lost: gap, samples: speech.length }).length, speech.length);
});

// The same percent, burst and seed drop the same blocks in the CLI as here: its decoded output
// (reference decoder, no postfilter) equals this build's decoding of its stream with this pattern.
check('loss: the CLI drops the same blocks for the same seed', () => {
  if (!cli || !existsSync(cli)) {
    console.log('     (skipped: no CLI given in LOWVOX_CLI)');
    return;
  }
  const dir = mkdtempSync(join(tmpdir(), 'lowvox-loss-'));
  try {
    const ogg = join(dir, 's.ogg');
    for (const [bitrate, percent, burst, seed] of [[6.5, 10, 1, 1], [8.5, 20, 3, 12345678901234]]) {
      execFileSync(cli, ['encode', '-q', '--bitrate', String(bitrate), join(data, 'speech_en_us.wav'), ogg]);
      execFileSync(cli, ['decode', '-q', '--exact', '--raw', '--packet-loss', String(percent), '--burst',
        String(burst), '--seed', String(seed), ogg, join(dir, 'out.raw')]);
      const stream = lowvox.demuxOgg(new Uint8Array(readFileSync(ogg)));
      const lost = lowvox.lossPattern(stream.blocks.length, { percent, burst, seed });
      assert.ok(lost.some((x) => x), 'some blocks are lost');
      assert.equal(lost.at(-1), 0, 'pick settings whose last block arrives: the stream ends alike');
      const joined = new Uint8Array(stream.blocks.length * stream.blockBytes);
      stream.blocks.forEach((b, i) => joined.set(b, i * stream.blockBytes));
      const here = lowvox.decodeSignal(joined, stream.bitrate, { lost, samples: stream.samples });
      const b = readFileSync(join(dir, 'out.raw'));
      assertSame(here, new Int16Array(b.buffer, b.byteOffset, b.length / 2), `${bitrate} kbit/s, seed ${seed}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// Pages written here from the format's description, for streams the writer would never make.
function makePage({ type = 0, granule = 0n, serial = 0x1234, sequence, segments }) {
  const lacing = [];
  for (const length of segments.lengths) lacing.push(length);
  const body = segments.body;
  const page = new Uint8Array(27 + lacing.length + body.length);
  page.set(new TextEncoder().encode('OggS'));
  page[5] = type;
  const v = new DataView(page.buffer);
  v.setBigInt64(6, BigInt(granule), true);
  v.setUint32(14, serial, true);
  v.setUint32(18, sequence >>> 0, true);
  page[26] = lacing.length;
  page.set(lacing, 27);
  page.set(body, 27 + lacing.length);
  v.setUint32(22, lowvox.oggCrc(page), true);
  return page;
}
// Re-stamps the granule (and optionally the sequence number) of a page of a written stream.
function restamp(bytes, page, { granule, sequence }) {
  const v = new DataView(bytes.buffer, bytes.byteOffset);
  if (granule !== undefined) v.setBigInt64(page.at + 6, BigInt(granule), true);
  if (sequence !== undefined) v.setUint32(page.at + 18, sequence >>> 0, true);
  v.setUint32(page.at + 22, 0, true);
  v.setUint32(page.at + 22, lowvox.oggCrc(bytes.subarray(page.at, page.at + page.size)), true);
}
const lostCount = (s) => s.lost.reduce((n, x) => n + (x ? 1 : 0), 0);
// 48 s of speech at 8.5 kbit/s: 15 copies of the fixture.
const longSpeech = new Int16Array(speech.length * 15);
for (let k = 0; k < 15; ++k) longSpeech.set(speech, k * speech.length);
const longCoded = lowvox.encodeSignal(longSpeech, 8.5);

// Pages that each claim a 599 s gap (valid checksums, consecutive numbers) cost no more than the
// budget: all gaps together within 120 s plus 4 times the audio received; a real minute-long
// gap keeps its timing.
check('Ogg: a granule bomb gives bounded output; a real 60 s gap keeps its timing', () => {
  const bytes = lowvox.muxOgg(longCoded, { flavor: 1, inputSamples: longSpeech.length });
  const pages = walkPages(bytes);
  const bomb = bytes.slice();
  pages.slice(2).forEach((p, k) => restamp(bomb, p, { granule: BigInt(p.granule) + BigInt((k + 1) * 599 * 8000) }));
  const back = lowvox.demuxOgg(bomb);
  const received = back.lost.length - lostCount(back);
  assert.equal(received, longCoded.length / 19);
  assert.ok(lostCount(back) * 144 <= 120 * 8000 + 4 * received * 144, `${lostCount(back)} lost blocks`);
  assert.ok(back.damage.discontinuities > 0);
  assert.ok(back.samples <= back.blocks.length * 144, `${back.samples} samples`);
  const joined = new Uint8Array(back.blocks.length * 19);
  back.blocks.forEach((b, i) => joined.set(b, i * 19));
  assert.ok(lowvox.decodeSignal(joined, 8.5, { lost: back.lost, samples: back.samples }).length <= joined.length / 19 * 144);
  // A minute's gap after page 10: every later granule 60 s on.
  const gap = bytes.slice();
  pages.slice(12).forEach((p) => restamp(gap, p, { granule: BigInt(p.granule) + 60n * 8000n }));
  const withGap = lowvox.demuxOgg(gap);
  assert.equal(lostCount(withGap), Math.ceil(60 * 8000 / 144));
  assert.deepEqual([withGap.damage.gaps, withGap.damage.discontinuities], [1, 0]);
  assert.equal(withGap.samples, longSpeech.length + 60 * 8000);
});

// A damaged page costs only itself: the reader searches on for the next valid page.
check('Ogg: a damaged page header or a sequence jump loses only that page', () => {
  const bytes = lowvox.muxOgg(longCoded, { flavor: 1, inputSamples: longSpeech.length });
  const pages = walkPages(bytes);
  const blocks = longCoded.length / 19;
  const victim = pages.length - 3; // some 2 KB before the end
  const firstOf = (k) => (k - 2) * 56;
  const cases = [
    ['a flipped bit in the segment count', (b) => { b[pages[victim].at + 26] ^= 0x04; }, pages[victim].lacing.length],
    ['a segment count whose body runs past the end', (b) => { b[pages[victim].at + 26] = 255; b.fill(255, pages[victim].at + 27, pages[victim].at + 27 + 255); }, pages[victim].lacing.length],
    ['a CRC-valid jump of the sequence number', (b) => {
      restamp(b, pages[victim], { sequence: 0xffffffff });
      pages.slice(victim + 1).forEach((p, i) => restamp(b, p, { sequence: i }));
    }, 0],
  ];
  for (const [what, damage, lostBlocks] of cases) {
    const damaged = bytes.slice();
    damage(damaged);
    const back = lowvox.demuxOgg(damaged);
    assert.equal(back.blocks.length, blocks, what);
    assert.equal(lostCount(back), lostBlocks, what);
    back.lost.forEach((x, i) => { if (x) assert.ok(i >= firstOf(victim) && i < firstOf(victim) + lostBlocks, `${what}: block ${i}`); });
    assert.equal(back.samples, longSpeech.length, what);
    assert.equal(back.truncated, false, what);
    assert.equal(back.damage.damagedPages, lostBlocks > 0 ? 1 : 0, what);
  }
});

// A packet that never ends is kept up to 256 KiB, in time linear in its size; past that it is one
// lost block, and the blocks after it are intact.
check('Ogg: a packet that never ends is capped', () => {
  const head = lowvox.muxOgg(coded[8.5].subarray(0, 19 * 3), { flavor: 1, serial: 0x1234 });
  const pages = walkPages(head);
  const headers = head.subarray(0, pages[2].at);
  const parts = [headers];
  const full = { lengths: new Array(255).fill(255), body: new Uint8Array(255 * 255) };
  const count = 48; // 3 MB
  for (let k = 0; k < count; ++k) parts.push(makePage({ type: k === 0 ? 0 : 1, granule: -1n, sequence: 2 + k, segments: full }));
  const tail = { lengths: [0, 19, 19], body: coded[8.5].subarray(0, 38) };
  parts.push(makePage({ type: 5, granule: 144n * 3n, sequence: 2 + count, segments: tail }));
  const stream = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  parts.reduce((at, p) => (stream.set(p, at), at + p.length), 0);
  const t0 = performance.now();
  const back = lowvox.demuxOgg(stream);
  const seconds = (performance.now() - t0) / 1000;
  assert.deepEqual(back.lost, [true, false, false]);
  assert.equal(back.blocks.length, 3);
  console.log(`     (${(stream.length / 1e6).toFixed(1)} MB never-ending packet read in ${seconds.toFixed(2)} s)`);
});

if (failures.length > 0) {
  console.log(`${failures.length} failed: ${failures.join('; ')}`);
  process.exit(1);
}
console.log('all passed');
