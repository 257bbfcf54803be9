// Compiled (never run) against lowvox.d.ts by the web_types test: the declarations parse and
// describe the API as the page and the README use it. Lines marked @ts-expect-error must fail.
import * as lowvox from '../lowvox.js';

export async function usage(pcm: Int16Array): Promise<number> {
  await lowvox.ready();
  const enc = new lowvox.Encoder(8.5, { complexity: 0 });
  const coded: Uint8Array = enc.encode(pcm);
  enc.free();
  const dec = new lowvox.Decoder(6.5, { postfilter: false });
  const out: Int16Array = dec.decode(coded.subarray(0, dec.blockBytes), 0b11);
  const pending: number = dec.pendingLostFrames + dec.droppedFrames + dec.drain().length;
  dec.free();
  const whole = lowvox.encodeSignal(pcm, 6.5, { onProgress: (done, total) => done / total });
  const lost = lowvox.lossPattern(lowvox.blocksFor(pcm.length, 6.5), { percent: 5, burst: 2, seed: 1n });
  const decoded = lowvox.decodeSignal(whole, 6.5, { lost, samples: pcm.length });
  const ogg = lowvox.muxOgg(whole, { flavor: 0, inputRate: 44100, comments: ['TITLE=x'], inputSamples: pcm.length });
  const stream: lowvox.DemuxedStream = lowvox.demuxOgg(ogg);
  const samples: number | null = stream.samples;
  try {
    lowvox.demuxOgg(new Uint8Array(4));
  } catch (e) {
    if (e instanceof lowvox.OggError && e.code === 'not-ogg') return -1;
  }
  // @ts-expect-error a bit rate the codec does not have
  new lowvox.Encoder(7);
  // @ts-expect-error PCM is 16-bit integers
  enc.encode(new Float32Array(144));
  return out.length + pending + decoded.length + (samples ?? 0) + lowvox.oggCrc(ogg) + lowvox.PRE_SKIP +
    lowvox.flavorOf(8.5) + lowvox.versionString().length + stream.blocks.length + stream.damage.droppedBlocks + lowvox.MAX_DECODE_FRAMES;
}
