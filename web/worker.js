// Codes off the page's thread so that long recordings keep the page responsive. Messages:
//   {id, cmd: 'code', pcm: Int16Array, bitrate, loss: {percent, burst, seed}, postfilter}
//     -> {id, done: true, coded, lost, decoded, encodeSeconds, decodeSeconds, version}
//   {id, cmd: 'open', bytes: Uint8Array, postfilter}   (a lowvox Ogg stream)
//     -> {id, done: true, stream, coded, lost, decoded, decodeSeconds, version}
// and {id, progress: {stage, done, total}} on the way; {id, error} when something fails.
import * as lowvox from './lowvox.js';

const loaded = lowvox.ready();

function progress(id, stage) {
  return (done, total) => self.postMessage({ id, progress: { stage, done, total } });
}

function code({ id, pcm, bitrate, loss, postfilter }) {
  const t0 = performance.now();
  const coded = lowvox.encodeSignal(pcm, bitrate, { onProgress: progress(id, 'encode') });
  const t1 = performance.now();
  const blockBytes = lowvox.flavorOf(bitrate) === 0 ? 29 : 19;
  const lost = lowvox.lossPattern(coded.length / blockBytes, loss);
  const decoded = lowvox.decodeSignal(coded, bitrate, { lost, samples: pcm.length, postfilter,
    onProgress: progress(id, 'decode') });
  const t2 = performance.now();
  self.postMessage({ id, done: true, coded, lost, decoded, encodeSeconds: (t1 - t0) / 1000,
    decodeSeconds: (t2 - t1) / 1000, version: lowvox.versionString() },
  [coded.buffer, lost.buffer, decoded.buffer]);
}

function open({ id, bytes, postfilter }) {
  const stream = lowvox.demuxOgg(bytes);
  const coded = new Uint8Array(stream.blocks.length * stream.blockBytes);
  stream.blocks.forEach((b, i) => coded.set(b, i * stream.blockBytes));
  const lost = Uint8Array.from(stream.lost, (x) => (x ? 1 : 0));
  const t0 = performance.now();
  const decoded = lowvox.decodeSignal(coded, stream.bitrate, { lost, samples: stream.samples, postfilter,
    onProgress: progress(id, 'decode') });
  const t1 = performance.now();
  delete stream.blocks;
  self.postMessage({ id, done: true, stream, coded, lost, decoded, decodeSeconds: (t1 - t0) / 1000,
    version: lowvox.versionString() }, [coded.buffer, lost.buffer, decoded.buffer]);
}

self.onmessage = async ({ data }) => {
  try {
    await loaded;
    if (data.cmd === 'code') code(data);
    else if (data.cmd === 'open') open(data);
    else throw new Error(`unknown command ${data.cmd}`);
  } catch (e) {
    self.postMessage({ id: data.id, error: e.message, code: e.code ?? null });
  }
};
