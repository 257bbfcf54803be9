// The listening page in headless Chromium, driven with the keyboard alone where a listener would:
// Tab reaches both file choosers and Enter opens them; the bundled sample coded at both bit rates
// decodes to the native build's samples (by hash, from the committed golden vectors, postfilter
// on as in the CLI); Space and A/B/C switch the playing track at the same moment (aria-pressed,
// playhead); the Opus comparison track where the browser has an encoder, and its message where
// not; no horizontal scrolling at 390 and 320 px; an opened stream sets and locks the controls;
// errors clear old results; a loss seed loses the API's blocks; the Ogg download reads back.
// Saves desktop, three-track and phone screenshots.
//   node web/test/browser_test.mjs SITE_DIR ARTIFACT_DIR
// Exits 77 (skipped) when the WebAssembly build, Chromium or puppeteer-core is missing.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const site = resolve(process.argv[2] ?? 'build-web/site');
const artifacts = resolve(process.argv[3] ?? 'build-web');
// Chromium from $LOWVOX_CHROMIUM, else the first `chromium` on PATH.
function findChromium() {
  if (process.env.LOWVOX_CHROMIUM) return process.env.LOWVOX_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    if (dir && existsSync(join(dir, 'chromium'))) return join(dir, 'chromium');
  }
  return null;
}
const chromium = findChromium();
const skip = (why) => {
  console.log(`SKIPPED: ${why}`);
  process.exit(77);
};
if (!existsSync(join(site, 'lowvox-core.js'))) skip(`no WebAssembly build in ${site}`);
if (chromium === null || !existsSync(chromium)) skip('Chromium is not installed (no chromium on PATH)');
let puppeteer;
try {
  puppeteer = (await import(pathToFileURL(join(here, '..', 'node_modules', 'puppeteer-core', 'lib', 'esm',
    'puppeteer', 'puppeteer-core.js')))).default;
} catch {
  skip('puppeteer-core is not installed (scripts/setup.sh installs it under web/)');
}
const { serve } = await import(pathToFileURL(join(here, '..', 'serve.mjs')));
const lowvox = await import(pathToFileURL(join(site, 'lowvox.js')));
await lowvox.ready();

const data = join(here, '..', '..', 'tests', 'data');
const sample = join(data, 'speech_en_us.wav');
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const int16Bytes = (pcm) => Buffer.from(pcm.buffer, pcm.byteOffset, pcm.byteLength);

// The sample's length, and what the native build decodes from it (the committed golden samples
// with the look-ahead dropped): the page must show exactly these.
const wav = readFileSync(sample);
const samples = (wav.length - 44) / 2;
assert.equal(wav.toString('ascii', 36, 40), 'data');
// The page decodes with the postfilter on by default, as the CLI does; `exactHash` is the
// reference decoder's output.
const nativeHash = {};
const exactHash = {};
const learnedHash = {};
for (const [rate, flavor] of [[6.5, 0], [8.5, 1]]) {
  const golden = readFileSync(join(data, `speech_en_us.flavor${flavor}.postfiltered.pcm`));
  nativeHash[rate] = sha256(golden.subarray(2 * 120, 2 * (120 + samples)));
  const exact = readFileSync(join(data, `speech_en_us.flavor${flavor}.decoded.pcm`));
  exactHash[rate] = sha256(exact.subarray(2 * 120, 2 * (120 + samples)));
  const learned = readFileSync(join(data, `speech_en_us.flavor${flavor}.enhanced.pcm`));
  learnedHash[rate] = sha256(learned.subarray(2 * 120, 2 * (120 + samples)));
}

// The Ogg page checksum written out bit by bit, for a foreign stream made here.
function crc(bytes) {
  let c = 0;
  for (const byte of bytes) {
    c ^= byte << 24;
    for (let k = 0; k < 8; ++k) c = c & 0x80000000 ? (c << 1) ^ 0x04c11db7 : c << 1;
  }
  return c >>> 0;
}
function foreignOgg() {
  const packet = Buffer.from('OpusHead\x01\x01\x38\x01\x80\xbb\x00\x00\x00\x00\x00', 'latin1');
  const page = Buffer.alloc(28 + packet.length);
  page.write('OggS', 0, 'latin1');
  page[5] = 2;
  page.writeUInt32LE(0x1234, 14);
  page[26] = 1;
  page[27] = packet.length;
  packet.copy(page, 28);
  page.writeUInt32LE(crc(page), 22);
  return page;
}

const work = mkdtempSync(join(tmpdir(), 'lowvox-browser-'));
mkdirSync(artifacts, { recursive: true });
const { server, url } = await serve(site);
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  userDataDir: join(work, 'profile'),
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    // A generated microphone signal, granted without asking.
    '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
});
const failures = [];
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures.push(name);
    console.log(`FAIL ${name}\n${e.stack}`);
  }
}

try {
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
  const missing = [];
  page.on('response', (r) => { if (r.status() >= 400) missing.push(`${r.status()} ${r.url()}`); });
  await page.setViewport({ width: 1360, height: 1000 });
  await page.goto(url, { waitUntil: 'load' });

  const runs = () => page.$eval('body', (b) => Number(b.dataset.runs));
  // Does `action` and waits for the page to finish the next coding run (or to show an error).
  async function afterRun(action) {
    const before = await runs();
    await action();
    await page.waitForFunction((n) => Number(document.body.dataset.runs) > n ||
      document.body.dataset.state === 'error', { timeout: 60000 }, before);
    const status = await page.$eval('#status', (s) => s.textContent);
    assert.notEqual(await page.$eval('body', (b) => b.dataset.state), 'error', status);
    return page.$eval('#decoded-hash', (h) => h.textContent);
  }
  const setValue = (selector, value) => page.$eval(selector, (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('change'));
  }, value);
  async function upload(selector, path) {
    const input = await page.$(selector);
    await input.uploadFile(path);
  }

  const focused = () => page.evaluate(() => document.activeElement?.id ?? '');
  // Presses Tab until the element `id` has the focus; returns the ids passed on the way.
  async function tabTo(id, limit = 40) {
    const seen = [];
    for (let i = 0; i < limit; ++i) {
      await page.keyboard.press('Tab');
      const now = await focused();
      seen.push(now);
      if (now === id) return seen;
    }
    throw new Error(`Tab never reached #${id} (passed ${seen.join(', ')})`);
  }
  const pressed = () => page.$$eval('button.play', (bs) => Object.fromEntries(bs.map((b) =>
    [b.dataset.track, b.getAttribute('aria-pressed')])));
  // Where the playing track's playhead stands, as a share of its plot (null when none shows).
  const playhead = (track) => page.$eval(`.plots[data-track="${track}"] .playhead`, (h) =>
    (h.hidden ? null : parseFloat(h.style.left) / 100));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Presses `key` and returns the file chooser it opens (intercepted: no dialog is shown). The
  // interception is switched on first, so that the key cannot reach a chooser it misses.
  async function chooserFrom(key) {
    const chooser = page.waitForFileChooser({ timeout: 5000 });
    await sleep(200);
    await page.keyboard.press(key);
    return chooser;
  }

  await check('keyboard alone: Tab reaches both file choosers, Enter opens them, the sample codes to the native samples', async () => {
    await page.focus('body');
    const passed = await tabTo('audio-file');
    assert.ok(passed.includes('drop-zone'), `the drop zone comes first: ${passed}`);
    assert.ok(await page.$eval('#audio-file', (i) => i.getBoundingClientRect().width > 0 &&
      getComputedStyle(i).display !== 'none'), 'the file input is in the accessibility tree');
    const h65 = await afterRun(async () => {
      const chooser = await chooserFrom('Enter');
      await chooser.accept([sample]);
    });
    assert.equal(h65, nativeHash[6.5], '6.5 kbit/s');
    await tabTo('ogg-file');
    const streamChooser = await chooserFrom('Enter');
    assert.ok(!streamChooser.isMultiple());
    await streamChooser.cancel();
    // Enter and Space on the drop zone open the audio chooser.
    await page.focus('#drop-zone');
    for (const key of ['Enter', 'Space']) {
      const chooser = await chooserFrom(key);
      await chooser.cancel();
    }
    // The bit rate through its radio buttons, with arrow keys.
    await page.focus('input[name="bitrate"][value="6.5"]');
    const h85 = await afterRun(() => page.keyboard.press('ArrowRight'));
    assert.equal(h85, nativeHash[8.5], '8.5 kbit/s');
    assert.match(await page.$eval('#stat-size', (e) => e.textContent), /^3,363\sbytes \(177 blocks\)/);
    assert.match(await page.$eval('#stat-file', (e) => e.textContent), /^[\d,]+\sbytes \(the Ogg stream/);
    assert.match(await page.$eval('#stat-encode', (e) => e.textContent), /×\sreal\stime/);
    // Without the postfilter: the reference decoder's samples.
    await page.focus('#postfilter');
    assert.equal(await afterRun(() => page.keyboard.press('Space')), exactHash[8.5]);
    assert.equal(await afterRun(() => page.keyboard.press('Space')), nativeHash[8.5]);
    // The learned enhancement in its place: the native build's enhanced samples.
    await page.focus('#learned');
    assert.equal(await afterRun(() => page.keyboard.press('Space')), learnedHash[8.5]);
    assert.equal(await afterRun(() => page.keyboard.press('Space')), nativeHash[8.5]);
  });

  await check('Space and A/B/C switch the playing track at the same moment; a click seeks', async () => {
    await tabTo('play-original');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.playing === 'original');
    await sleep(700);
    assert.deepEqual(await pressed(), { original: 'true', decoded: 'false', opus: 'false' });
    const before = await playhead('original');
    assert.ok(before > 0.1, `A's playhead at ${before}`);
    // Space with the A button still focused switches instead of pressing it.
    assert.equal(await focused(), 'play-original');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.body.dataset.playing === 'decoded');
    const after = await playhead('decoded');
    assert.equal(await playhead('original'), null);
    assert.ok(after >= before && after < before + 0.15, `the position is kept: ${before} -> ${after}`);
    assert.deepEqual(await pressed(), { original: 'false', decoded: 'true', opus: 'false' });
    await page.keyboard.press('a');
    await page.waitForFunction(() => document.body.dataset.playing === 'original');
    assert.ok(await page.$eval('#play-original', (b) => getComputedStyle(b).backgroundColor) !==
      await page.$eval('#play-decoded', (b) => getComputedStyle(b).backgroundColor), 'the playing button looks pressed');
    // Typing in a field does not switch.
    await page.focus('#loss-seed');
    await page.keyboard.press('b');
    await page.keyboard.press('Backspace');
    assert.equal(await page.evaluate(() => document.body.dataset.playing), 'original');
    // A click three quarters into B's spectrogram plays B from there.
    const box = await (await page.$('#spectrogram-decoded')).boundingBox();
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    await page.waitForFunction(() => document.body.dataset.playing === 'decoded');
    const seeked = await playhead('decoded');
    assert.ok(seeked >= 0.74 && seeked < 0.9, `seeked to ${seeked}`);
    await page.click('#stop');
    assert.deepEqual(await pressed(), { original: 'false', decoded: 'false', opus: 'false' });
  });

  await check('changes in quick succession show the last one\'s result only', async () => {
    const before = await runs();
    await page.evaluate(() => {
      for (const rate of ['6.5', '8.5', '6.5', '8.5']) {
        const radio = document.querySelector(`input[name="bitrate"][value="${rate}"]`);
        radio.checked = true;
        radio.dispatchEvent(new Event('change'));
      }
    });
    await page.waitForFunction((n) => Number(document.body.dataset.runs) > n, { timeout: 60000 }, before);
    await new Promise((r) => setTimeout(r, 1500)); // time for any stale result to land
    assert.equal(await runs(), before + 1);
    assert.equal(await page.$eval('#decoded-hash', (h) => h.textContent), nativeHash[8.5]);
    assert.match(await page.$eval('#status', (s) => s.textContent), /at 8\.5 kbit\/s/);
  });

  await check('golden vectors: the fixtures code to the committed bytes and samples in the page', async () => {
    for (const name of ['speech_en_us', 'speech_it_it']) {
      const wavFile = readFileSync(join(data, `${name}.wav`));
      assert.equal(wavFile.toString('ascii', 36, 40), 'data', `${name}.wav has a 44-byte header`);
      const pcm = [...new Int16Array(new Uint8Array(wavFile).buffer.slice(44))];
      const got = await page.evaluate(async (pcm) => {
        const lowvox = await import('./lowvox.js');
        await lowvox.ready();
        const hex = async (a) => [...new Uint8Array(await crypto.subtle.digest('SHA-256',
          new Uint8Array(a.buffer, a.byteOffset, a.byteLength)))].map((b) => b.toString(16).padStart(2, '0')).join('');
        const padded = new Int16Array((Math.ceil(pcm.length / 288) + 1) * 288);
        padded.set(pcm);
        const out = [];
        for (const flavor of [0, 1]) {
          const enc = new lowvox.Encoder(flavor);
          const dec = new lowvox.Decoder(flavor);
          const coded = enc.encode(padded);
          const decoded = new Int16Array(padded.length);
          for (let b = 0; b * dec.blockBytes < coded.length; ++b) {
            decoded.set(dec.decode(coded.subarray(b * dec.blockBytes, (b + 1) * dec.blockBytes)), b * dec.blockSamples);
          }
          enc.free();
          dec.free();
          out.push([await hex(coded), await hex(decoded)]);
        }
        return out;
      }, pcm);
      for (const flavor of [0, 1]) {
        assert.equal(got[flavor][0], sha256(readFileSync(join(data, `${name}.flavor${flavor}.coded`))), `${name} ${flavor} coded`);
        assert.equal(got[flavor][1], sha256(readFileSync(join(data, `${name}.flavor${flavor}.decoded.pcm`))), `${name} ${flavor} decoded`);
      }
    }
  });

  await check('golden vectors: the committed decoder calls give the committed samples in the page', async () => {
    for (const flavor of [0, 1]) {
      const bin = [...readFileSync(join(data, `decoder_golden_flavor${flavor}.bin`))];
      const result = await page.evaluate(async (bin, flavor) => {
        const core = await (await import('./lowvox-core.js')).default();
        const b = new Uint8Array(bin);
        const v = new DataView(b.buffer);
        const decoder = core._lowvox_decoder_create_with_options(flavor, 0, 0);
        const packet = core._malloc(65536);
        const room = 227 * 144;
        const pcm = core._malloc(room * 2);
        let at = 16;
        for (let i = 0; i < v.getUint32(12, true); ++i) {
          const [mask, bytes, samples] = [0, 4, 8].map((k) => v.getUint32(at + k, true));
          at += 12;
          core.HEAPU8.set(b.subarray(at, at + bytes), packet);
          at += bytes;
          const n = core._lowvox_decode(decoder, packet, bytes, mask, pcm, room);
          if (n !== samples) return `call ${i}: ${n} samples, not ${samples}`;
          for (let k = 0; k < n; ++k, at += 2) {
            if (core.HEAP16[(pcm >> 1) + k] !== v.getInt16(at, true)) return `call ${i} sample ${k}`;
          }
        }
        return at === b.length ? 'same' : `stopped at byte ${at} of ${b.length}`;
      }, bin, flavor);
      assert.equal(result, 'same', `flavor ${flavor}`);
    }
  });

  await check('waveforms and spectrograms of both signals are drawn', async () => {
    const spread = await page.evaluate(() => ['wave-original', 'wave-decoded', 'spectrogram-original', 'spectrogram-decoded']
      .map((id) => {
        const c = document.getElementById(id);
        const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const colours = new Set();
        for (let i = 0; i < px.length; i += 4 * 7) colours.add((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
        return colours.size;
      }));
    spread.forEach((n, i) => assert.ok(n >= (i < 2 ? 2 : 40), `canvas ${i}: ${n} colours`));
  });

  await check('C: Opus at lowvox\'s bit rate plays beside it; screenshots of the three tracks', async () => {
    for (const rate of ['6.5', '8.5']) {
      if (rate === '6.5') await afterRun(() => page.click('input[name="bitrate"][value="6.5"]'));
      else await afterRun(() => page.click('input[name="bitrate"][value="8.5"]'));
      assert.equal(await page.$eval('#track-opus', (f) => f.hidden), false, await page.$eval('#opus-note', (n) => n.textContent));
      const kbps = Number(await page.$eval('#track-opus', (f) => f.dataset.kbps));
      const blocks = rate === '6.5' ? 89 : 177;
      const lowvoxKbps = (Number(rate === '6.5' ? 29 : 19) * blocks * 8) / (blocks * (rate === '6.5' ? 0.036 : 0.018)) / 1000;
      assert.ok(Math.abs(kbps - lowvoxKbps) <= 0.15 * lowvoxKbps, `Opus ${kbps} kbit/s beside lowvox ${lowvoxKbps}`);
      assert.match(await page.$eval('#opus-note', (n) => n.textContent), new RegExp(`at ${rate} kbit/s asked, [\\d.]+ kbit/s reached`));
    }
    await page.focus('#play-decoded');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.playing === 'decoded');
    assert.ok((await playhead('decoded')) < 0.1, 'after Stop, playing starts from the beginning');
    await sleep(400);
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.body.dataset.playing === 'opus');
    assert.deepEqual(await pressed(), { original: 'false', decoded: 'false', opus: 'true' });
    await sleep(300);
    assert.ok((await playhead('opus')) > 0, 'C\'s playhead moves');
    await page.keyboard.press('Space'); // around to A
    await page.waitForFunction(() => document.body.dataset.playing === 'original');
    await page.keyboard.press('c');
    await page.waitForFunction(() => document.body.dataset.playing === 'opus');
    await sleep(300);
    await page.screenshot({ path: join(artifacts, 'web-page.png'), fullPage: true });
    await page.screenshot({ path: join(artifacts, 'web-page-tracks.png'), clip: await page.$eval('#result-panel', (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y + window.scrollY, width: r.width, height: r.height };
    }) });
    await page.click('#stop');
    console.log(`     screenshots: ${join(artifacts, 'web-page.png')}, web-page-tracks.png`);
  });

  await check('no horizontal scrolling at 390 and 320 px; touch wording on a phone', async () => {
    const phone = await browser.newPage();
    for (const width of [390, 320]) {
      await phone.setViewport({ width, height: 800, isMobile: true, hasTouch: true, deviceScaleFactor: 1 });
      await phone.goto(url, { waitUntil: 'load' });
      await phone.click('#sample');
      await phone.waitForFunction(() => Number(document.body.dataset.runs) > 0, { timeout: 60000 });
      const widths = await phone.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.equal(widths[0], width, `at ${width} px: scrollWidth ${widths[0]}`);
      assert.match(await phone.$eval('#drop-hint', (e) => e.innerText), /^Tap here to choose/);
      // The three play buttons stay together: one row or two, never a screen apart.
      const tops = await phone.$$eval('.transport button:not([hidden])', (bs) => bs.map((b) => b.getBoundingClientRect().top));
      assert.ok(Math.max(...tops) - Math.min(...tops) < 100, `play buttons at ${tops}`);
      await phone.screenshot({ path: join(artifacts, `web-page-${width}px.png`), fullPage: true });
    }
    await phone.close();
    await page.bringToFront();
    assert.match(await page.$eval('#drop-hint', (e) => e.innerText), /^Drop an audio file here/);
  });

  await check('without an Opus encoder the track is hidden and the page says why', async () => {
    const bare = await browser.newPage();
    await bare.evaluateOnNewDocument(() => { delete window.AudioEncoder; delete window.AudioDecoder; });
    await bare.goto(url, { waitUntil: 'load' });
    await bare.click('#sample');
    await bare.waitForFunction(() => Number(document.body.dataset.runs) > 0, { timeout: 60000 });
    assert.equal(await bare.$eval('#track-opus', (f) => f.hidden), true);
    assert.equal(await bare.$eval('#play-opus', (f) => f.hidden), true);
    assert.match(await bare.$eval('#opus-note', (n) => n.textContent), /C: Opus is not shown: this browser has no WebCodecs audio encoder/);
    await bare.close();
    await page.bringToFront();
  });

  await check('the coded Ogg download reads back to the same blocks and samples', async () => {
    const bytes = new Uint8Array(await page.evaluate(async () => {
      const r = await fetch(document.getElementById('download-ogg').href);
      return [...new Uint8Array(await r.arrayBuffer())];
    }));
    const stream = lowvox.demuxOgg(bytes);
    assert.equal(stream.flavor, 1);
    assert.equal(stream.inputRate, 8000);
    assert.match(stream.vendor, /^lowvox \d+\.\d+\.\d+ \(web\)$/);
    assert.deepEqual(stream.comments, ['TITLE=speech_en_us', 'ENCODER=lowvox web page']);
    assert.equal(stream.samples, samples);
    const coded = readFileSync(join(data, 'speech_en_us.flavor1.coded'));
    stream.blocks.forEach((b, i) => assert.deepEqual(Buffer.from(b), coded.subarray(i * 19, (i + 1) * 19), `block ${i}`));
    const wavBytes = new Uint8Array(await page.evaluate(async () => {
      const r = await fetch(document.getElementById('download-wav').href);
      return [...new Uint8Array(await r.arrayBuffer())];
    }));
    assert.equal(sha256(wavBytes.subarray(44)), nativeHash[8.5]);
    const file = join(work, 'coded.ogg');
    writeFileSync(file, bytes);
    const reopened = await afterRun(() => upload('#ogg-file', file));
    assert.equal(reopened, nativeHash[8.5]);
    // Without its fourth page: 56 blocks lost and concealed, as the API decodes it.
    const v = new DataView(bytes.buffer);
    const starts = [0];
    while (starts.at(-1) < bytes.length) {
      const at = starts.at(-1);
      let size = 27 + bytes[at + 26];
      for (let i = 0; i < bytes[at + 26]; ++i) size += bytes[at + 27 + i];
      starts.push(at + size);
    }
    assert.equal(v.getUint32(starts[3] + 18, true), 3);
    const damaged = new Uint8Array([...bytes.subarray(0, starts[3]), ...bytes.subarray(starts[4])]);
    writeFileSync(file, damaged);
    const lossy = await afterRun(() => upload('#ogg-file', file));
    const back = lowvox.demuxOgg(damaged);
    const joined = new Uint8Array(back.blocks.length * 19);
    back.blocks.forEach((b, i) => joined.set(b, i * 19));
    assert.equal(lossy, sha256(int16Bytes(lowvox.decodeSignal(joined, 8.5, { lost: back.lost, samples, postfilter: true }))));
    assert.match(await page.$eval('#stat-lost', (e) => e.textContent), /^56 of 177/);
    assert.ok(await page.$eval('#download-ogg', (a) => a.classList.contains('disabled')));
    assert.match(await page.$eval('#download-note', (e) => e.innerText), /No coded Ogg to download: the opened stream has lost blocks/);
    await afterRun(() => upload('#audio-file', sample)); // back to the sample at 8.5 kbit/s
  });

  await check('a 44.1 kHz stereo file is converted to 8 kHz mono before coding', async () => {
    const rate = 44100;
    const frames = rate * 2;
    const wavFile = Buffer.alloc(44 + frames * 4);
    wavFile.write('RIFF', 0, 'latin1');
    wavFile.writeUInt32LE(36 + frames * 4, 4);
    wavFile.write('WAVEfmt ', 8, 'latin1');
    wavFile.writeUInt32LE(16, 16);
    wavFile.writeUInt16LE(1, 20);
    wavFile.writeUInt16LE(2, 22);
    wavFile.writeUInt32LE(rate, 24);
    wavFile.writeUInt32LE(rate * 4, 28);
    wavFile.writeUInt16LE(4, 32);
    wavFile.writeUInt16LE(16, 34);
    wavFile.write('data', 36, 'latin1');
    wavFile.writeUInt32LE(frames * 4, 40);
    for (let i = 0; i < frames; ++i) {
      wavFile.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + 4 * i);
    }
    const path = join(work, 'tone.wav');
    writeFileSync(path, wavFile);
    await afterRun(() => upload('#audio-file', path));
    assert.match(await page.$eval('#source-info', (e) => e.textContent), /^tone\.wav: 2\.00 s at 8 kHz mono \(from 44100 Hz\)/);
    assert.equal(await page.$eval('#stat-duration', (e) => e.textContent), '2.00\u00a0s');
    await afterRun(() => upload('#audio-file', sample)); // back to the sample
  });

  await check('a loss seed reproduces its output, and the output is the API\'s', async () => {
    await page.$eval('#loss-burst', (el) => { el.value = '2'; });
    await page.$eval('#loss-seed', (el) => { el.value = '5'; });
    const first = await afterRun(() => setValue('#loss-percent', '20'));
    const lostText = await page.$eval('#stat-lost', (e) => e.textContent);
    const other = await afterRun(() => setValue('#loss-seed', '6'));
    const again = await afterRun(() => setValue('#loss-seed', '5'));
    assert.equal(again, first);
    assert.notEqual(other, first);
    assert.notEqual(first, nativeHash[8.5]);
    assert.equal(await page.$eval('#stat-lost', (e) => e.textContent), lostText);
    const coded = new Uint8Array(readFileSync(join(data, 'speech_en_us.flavor1.coded'))).subarray(0, 177 * 19);
    const lost = lowvox.lossPattern(177, { percent: 20, burst: 2, seed: 5 });
    const expected = lowvox.decodeSignal(coded, 8.5, { lost, samples, postfilter: true });
    assert.equal(first, sha256(int16Bytes(expected)));
    // The lost blocks are the library's pattern (the one `lowvox decode --packet-loss` uses), and
    // they are marked on the plots and explained.
    assert.equal(await page.$eval('#track-decoded', (f) => f.dataset.lostBlocks),
      [...lost].flatMap((x, i) => (x ? [i] : [])).join(','));
    assert.match(await page.$eval('#wave-decoded', (c) => c.getAttribute('aria-label')), /lost blocks shaded/);
    assert.match(await page.$eval('#loss-note', (e) => e.textContent),
      /Blocks, not packets.*20 % is the channel's long-run share.*--packet-loss 20 --burst 2 --seed 5/);
    assert.match(await page.$eval('#opus-note', (e) => e.textContent), /Opus is heard without packet loss/);
    await afterRun(() => setValue('#loss-percent', '0'));
  });

  await check('bad files get a clear message on the page', async () => {
    const text = join(work, 'notes.txt');
    writeFileSync(text, 'these are not the sounds you are looking for\n');
    const empty = join(work, 'empty.wav');
    writeFileSync(empty, '');
    const foreign = join(work, 'other.ogg');
    writeFileSync(foreign, foreignOgg());
    for (const [selector, path, message] of [
      ['#audio-file', text, /Could not read "notes\.txt" as audio/],
      ['#audio-file', empty, /"empty\.wav" is empty/],
      ['#ogg-file', foreign, /"other\.ogg".*not a lowvox stream/],
      ['#ogg-file', text, /"notes\.txt".*not an Ogg stream/],
    ]) {
      await page.$eval('#status', (s) => { s.textContent = ''; s.className = ''; });
      await upload(selector, path);
      await page.waitForFunction(() => document.getElementById('status').classList.contains('error'),
        { timeout: 20000 });
      assert.match(await page.$eval('#status', (s) => s.textContent), message);
      // Nothing of the sound before stays below the message.
      assert.deepEqual(await page.evaluate(() => [document.getElementById('stat-size').textContent,
        document.getElementById('play-decoded').disabled, document.getElementById('play-original').disabled]), ['–', true, true]);
    }
  });

  await check('an opened stream sets the controls to its flavor and locks them', async () => {
    await afterRun(() => upload('#audio-file', sample));
    if (!(await page.$eval('input[name="bitrate"][value="8.5"]', (r) => r.checked))) {
      await afterRun(() => page.click('input[name="bitrate"][value="8.5"]'));
    }
    const bytes = readFileSync(join(here, 'data', 'speech_en_us.6k5.libogg.ogg'));
    const file = join(work, 'stream65.ogg');
    writeFileSync(file, bytes);
    await afterRun(() => upload('#ogg-file', file));
    assert.deepEqual(await page.evaluate(() => [document.querySelector('input[name="bitrate"]:checked').value,
      document.getElementById('bitrate-set').disabled, document.getElementById('loss-set').disabled,
      document.getElementById('stat-bitrate').textContent]), ['6.5', true, true, '6.5\u00a0kbit/s']);
    assert.match(await page.$eval('#lock-note', (e) => e.innerText), /Set by the opened stream: 6\.5 kbit\/s/);
    assert.equal(await page.$eval('#play-original', (b) => b.disabled), true);
    // The postfilter still applies, to the stream.
    assert.equal(await afterRun(() => page.click('#postfilter')), exactHash[6.5]);
    assert.equal(await afterRun(() => page.click('#postfilter')), nativeHash[6.5]);
    await afterRun(() => page.click('#sample'));
    assert.equal(await page.$eval('#bitrate-set', (f) => f.disabled), false);
  });

  await check('coding speed in Chromium (reported, not asserted)', async () => {
    const { timeSpeech, speechSamples } = await import(pathToFileURL(join(here, 'speed.mjs')));
    const pcm = [...speechSamples(readFileSync, sample)];
    const figures = await page.evaluate(async (source, pcm) => {
      const lowvox = await import('./lowvox.js');
      await lowvox.ready();
      const timeSpeech = (0, eval)(`(${source})`);
      return timeSpeech(lowvox, Int16Array.from(pcm), 10);
    }, timeSpeech.toString(), pcm);
    for (const [rate, { encode, decode, exact }] of Object.entries(figures)) {
      console.log(`     chromium ${rate} kbit/s: encode ${encode.toFixed(0)}x, decode ${decode.toFixed(0)}x ` +
        `(postfilter), ${exact.toFixed(0)}x (exact) real time`);
    }
  });

  await check('a microphone recording is coded, and both signals play A/B', async () => {
    await afterRun(async () => {
      await page.click('#record');
      await page.waitForFunction(() => document.getElementById('record').textContent.includes('Stop'));
      await new Promise((r) => setTimeout(r, 1500));
      await page.click('#record');
    });
    assert.match(await page.$eval('#source-info', (e) => e.textContent), /^recording: /);
    const seconds = parseFloat(await page.$eval('#stat-duration', (e) => e.textContent));
    assert.ok(seconds > 0.5 && seconds < 5, `${seconds} s recorded`);
    for (const id of ['#play-original', '#play-decoded', '#play-original', '#stop']) {
      await page.click(id);
      await new Promise((r) => setTimeout(r, 100));
    }
  });

  await check('no script errors on the page and nothing missing (favicon included)', () => {
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(missing, []);
  });
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}

if (failures.length > 0) {
  console.log(`${failures.length} failed: ${failures.join('; ')}`);
  process.exit(1);
}
console.log('all passed');
