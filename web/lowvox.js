// lowvox for JavaScript: the codec compiled to WebAssembly (lowvox-core.js), encoder and decoder
// objects over its reentrant C API, the Ogg stream format, and a reproducible packet-loss pattern.
//
//   import * as lowvox from './lowvox.js';
//   await lowvox.ready();
//   const enc = new lowvox.Encoder(8.5);            // 144 samples -> 19 bytes per block
//   const bytes = enc.encode(pcm);                  // pcm: Int16Array of whole blocks
//   const dec = new lowvox.Decoder(8.5);
//   const out = dec.decode(bytes.subarray(0, 19));  // Int16Array of 144 samples
//   enc.free(); dec.free();
import createLowvoxCore from './lowvox-core.js';
import { PRE_SKIP, flavorInfo, muxOgg as writeOgg } from './ogg.js';

export { demuxOgg, OggError, oggCrc, PRE_SKIP } from './ogg.js';

const FRAME_SAMPLES = 144;
const MAX_FRAMES_PER_CALL = 32; // one bit per frame in the arrival mask

let core = null;
let loading = null;

/** Loads the WebAssembly module once; every other call needs it loaded. */
export function ready() {
  if (loading === null) {
    loading = createLowvoxCore().then((module) => {
      core = module;
      return module;
    });
  }
  return loading;
}

function loadedCore() {
  if (core === null) throw new Error('lowvox is not loaded yet: await lowvox.ready() first');
  return core;
}

/** The flavor of a bit rate: 6.5 (or 6500) -> 0, 8.5 (or 8500) -> 1; flavors 0 and 1 as they are. */
export function flavorOf(bitrate) {
  if (bitrate === 0 || bitrate === 6.5 || bitrate === 6500) return 0;
  if (bitrate === 1 || bitrate === 8.5 || bitrate === 8500) return 1;
  throw new RangeError(`unsupported bit rate ${bitrate}: lowvox codes at 6.5 or 8.5 kbit/s`);
}

function errorText(code) {
  return loadedCore().UTF8ToString(core._lowvox_strerror(code));
}

export function versionString() {
  return loadedCore().UTF8ToString(core._lowvox_version_string());
}

// Creates the C object with its options record; throws with the library's reason on failure.
function createObject(kind, flavor, fillOptions) {
  const c = loadedCore();
  // Room for the options record as it may grow; lowvox_*_options_init fills in its defaults and
  // only the first member (complexity, postfilter) is set here.
  const options = c._malloc(256);
  const error = c._malloc(4);
  try {
    c[`_lowvox_${kind}_options_init`](options);
    fillOptions(c, options);
    const handle = c[`_lowvox_${kind}_create_with_options`](flavor, options, error);
    if (handle === 0) {
      throw new Error(`lowvox: could not create the ${kind}: ${errorText(c.HEAP32[error >> 2])}`);
    }
    return handle;
  } finally {
    c._free(options);
    c._free(error);
  }
}

// Objects dropped without free() give their memory back when they are collected.
const collector = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry((release) => release()) : null;

class CodecObject {
  constructor(bitrate) {
    this.flavor = flavorOf(bitrate);
    const { blockSamples, blockBytes } = flavorInfo(this.flavor);
    /** Samples per coded block (288 or 144). */
    this.blockSamples = blockSamples;
    /** Bytes per coded block (29 or 19). */
    this.blockBytes = blockBytes;
    /** The bit rate in kbit/s (6.5 or 8.5). */
    this.bitrate = this.flavor === 0 ? 6.5 : 8.5;
    this.framesPerBlock = blockSamples / FRAME_SAMPLES;
  }

  checkLive() {
    if (this.handle === 0) throw new Error(`lowvox: this ${this.kind} was freed`);
  }

  // Memory of the object that free() or the collector releases: the C object and buffers.
  own(destroy, buffers) {
    const release = () => {
      destroy(buffers.handle);
      core._free(buffers.input);
      core._free(buffers.output);
    };
    this.buffers = buffers;
    collector?.register(this, release, this);
    this.release = release;
  }

  /** Releases the object's memory; using it afterwards throws. Safe to call twice. */
  free() {
    if (this.handle === 0) return;
    collector?.unregister(this);
    this.release();
    this.handle = 0;
  }
}

/** An encoder with its own state; any number may be used at once. */
export class Encoder extends CodecObject {
  /** @param bitrate 6.5 or 8.5 (kbit/s), or the flavor 0 or 1; options.complexity 0 or 1. */
  constructor(bitrate, { complexity = 0 } = {}) {
    super(bitrate);
    this.kind = 'encoder';
    if (complexity !== 0 && complexity !== 1) throw new RangeError(`bad encoder complexity ${complexity} (0 or 1)`);
    this.handle = createObject('encoder', this.flavor, (c, options) => {
      c.HEAP32[options >> 2] = complexity;
    });
    this.pcm = core._malloc(this.blockSamples * 2);
    this.out = core._malloc(this.blockBytes);
    this.own((h) => core._lowvox_encoder_destroy(h), { handle: this.handle, input: this.pcm, output: this.out });
  }

  /** Codes whole blocks of 8 kHz samples; returns their blocks back to back. */
  encode(pcm) {
    this.checkLive();
    if (!(pcm instanceof Int16Array)) throw new TypeError('encode expects an Int16Array of 8 kHz samples');
    if (pcm.length % this.blockSamples !== 0) {
      throw new RangeError(`encode takes whole blocks of ${this.blockSamples} samples at ` +
        `${this.bitrate} kbit/s; got ${pcm.length}`);
    }
    const c = core;
    const blocks = pcm.length / this.blockSamples;
    const out = new Uint8Array(blocks * this.blockBytes);
    for (let b = 0; b < blocks; ++b) {
      c.HEAP16.set(pcm.subarray(b * this.blockSamples, (b + 1) * this.blockSamples), this.pcm >> 1);
      const n = c._lowvox_encode(this.handle, this.pcm, this.blockSamples, this.out, this.blockBytes);
      if (n !== this.blockBytes) throw new Error(`lowvox: encode failed: ${errorText(n)}`);
      out.set(c.HEAPU8.subarray(this.out, this.out + n), b * this.blockBytes);
    }
    return out;
  }

  /** Back to the state after creation. */
  reset() {
    this.checkLive();
    core._lowvox_encoder_reset(this.handle);
  }
}

/** A decoder with its own state; any number may be used at once. */
export class Decoder extends CodecObject {
  /**
   * @param bitrate 6.5 or 8.5 (kbit/s), or the flavor 0 or 1.
   * options.postfilter: adaptive postfilter after synthesis, or 'learned' for the learned
   *   enhancement (default off: the exact output).
   */
  constructor(bitrate, { postfilter = false } = {}) {
    super(bitrate);
    this.kind = 'decoder';
    this.handle = createObject('decoder', this.flavor, (c, options) => {
      c.HEAP32[options >> 2] = postfilter === 'learned' ? 2 : postfilter ? 1 : 0;
    });
    this.packetRoom = 0;
    this.pcmRoom = 0;
    this.packet = 0;
    this.pcm = 0;
    this.own((h) => core._lowvox_decoder_destroy(h), { handle: this.handle, input: 0, output: 0 });
  }

  /** Lost frames seen and not yet rebuilt (they come out with the next good frame). */
  get pendingLostFrames() {
    this.checkLive();
    return core._lowvox_decoder_pending_lost_frames(this.handle);
  }

  /**
   * Decodes whole blocks (at most 32 frames). Bit i of `mask` is 1 when frame i arrived intact
   * (a 6.5 kbit/s block holds two frames, an 8.5 kbit/s block one); lost frames are rebuilt once
   * the next good frame arrives, so the samples returned may be fewer or more than the blocks'.
   */
  decode(bytes, mask = 0xffffffff) {
    this.checkLive();
    if (!(bytes instanceof Uint8Array)) throw new TypeError('decode expects a Uint8Array of coded blocks');
    if (bytes.length === 0 || bytes.length % this.blockBytes !== 0) {
      throw new RangeError(`decode takes whole blocks of ${this.blockBytes} bytes at ` +
        `${this.bitrate} kbit/s; got ${bytes.length}`);
    }
    const frames = (bytes.length / this.blockBytes) * this.framesPerBlock;
    if (frames > MAX_FRAMES_PER_CALL) {
      throw new RangeError(`decode takes at most ${MAX_FRAMES_PER_CALL} frames per call; got ${frames}`);
    }
    if (!Number.isInteger(mask)) throw new TypeError('the arrival mask is an integer, one bit per frame');
    const c = core;
    const room = (frames + this.pendingLostFrames) * FRAME_SAMPLES;
    if (bytes.length > this.packetRoom) {
      c._free(this.packet);
      this.packet = this.buffers.input = c._malloc(bytes.length);
      this.packetRoom = bytes.length;
    }
    if (room > this.pcmRoom) {
      c._free(this.pcm);
      this.pcm = this.buffers.output = c._malloc(room * 2);
      this.pcmRoom = room;
    }
    c.HEAPU8.set(bytes, this.packet);
    const n = c._lowvox_decode(this.handle, this.packet, bytes.length, mask >>> 0, this.pcm, room);
    if (n < 0) throw new Error(`lowvox: decode failed: ${errorText(n)}`);
    return c.HEAP16.slice(this.pcm >> 1, (this.pcm >> 1) + n);
  }

  reset() {
    this.checkLive();
    core._lowvox_decoder_reset(this.handle);
  }

}

/** Blocks needed for n input samples: the input and the look-ahead, padded to whole blocks. */
export function blocksFor(samples, bitrate) {
  return Math.ceil((samples + PRE_SKIP) / flavorInfo(flavorOf(bitrate)).blockSamples);
}

/**
 * Codes a whole signal: pads it with zeros to blocksFor(n) blocks. Returns the blocks back to
 * back. onProgress(done, total) is called every few blocks.
 */
export function encodeSignal(pcm, bitrate, { complexity = 0, onProgress } = {}) {
  const enc = new Encoder(bitrate, { complexity });
  try {
    const blocks = blocksFor(pcm.length, bitrate);
    const padded = new Int16Array(blocks * enc.blockSamples);
    padded.set(pcm);
    const out = new Uint8Array(blocks * enc.blockBytes);
    const step = 64;
    for (let b = 0; b < blocks; b += step) {
      const end = Math.min(blocks, b + step);
      out.set(enc.encode(padded.subarray(b * enc.blockSamples, end * enc.blockSamples)), b * enc.blockBytes);
      onProgress?.(end, blocks);
    }
    return out;
  } finally {
    enc.free();
  }
}

/**
 * Decodes the blocks of a signal coded by encodeSignal, with lost[i] true for a block that did not
 * arrive; drops the look-ahead and returns `samples` samples. Lost blocks at the very end, which
 * no good frame follows, come out as silence when `samples` is given, and are left out when it
 * is null (all that was decoded, as for a stream cut short).
 */
export function decodeSignal(coded, bitrate, { lost = null, samples = null, postfilter = false,
  onProgress } = {}) {
  const dec = new Decoder(bitrate, { postfilter });
  try {
    const blocks = coded.length / dec.blockBytes;
    if (!Number.isInteger(blocks)) throw new RangeError(`coded data is not whole ${dec.blockBytes}-byte blocks`);
    const all = new Int16Array(blocks * dec.blockSamples);
    let at = 0;
    const allFrames = dec.framesPerBlock === 2 ? 3 : 1;
    for (let b = 0; b < blocks; ++b) {
      const out = dec.decode(coded.subarray(b * dec.blockBytes, (b + 1) * dec.blockBytes),
        lost && lost[b] ? 0 : allFrames);
      all.set(out, at);
      at += out.length;
      if (b % 64 === 63 || b === blocks - 1) onProgress?.(b + 1, blocks);
    }
    // Without a known length, what the decoder produced: lost blocks that no good frame follows
    // are not made up.
    const keep = samples === null ? Math.max(0, at - PRE_SKIP) : samples;
    if (keep > 0 && PRE_SKIP + keep > all.length) throw new RangeError(`${blocks} blocks do not hold ${keep} samples`);
    return all.slice(PRE_SKIP, PRE_SKIP + keep);
  } finally {
    dec.free();
  }
}

/**
 * Writes coded blocks as a lowvox Ogg stream (see ogg.js); the vendor string names this library's
 * version once it is loaded.
 */
export function muxOgg(blocks, options = {}) {
  const vendor = options.vendor ?? (core !== null ? `${versionString()} (web)` : undefined);
  return writeOgg(blocks, { ...options, ...(vendor !== undefined ? { vendor } : {}) });
}

/** A 32-bit generator (xorshift32 behind a seed scrambler): the same seed, the same sequence. */
export function makeRandom(seed) {
  let s = (Math.imul((seed >>> 0) ^ 0x9e3779b9, 0x85ebca6b) >>> 0) || 0x6d2b79f5;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 4294967296;
  };
}

/**
 * Which of `blocks` blocks are lost: a two-state channel that loses `percent` % of the blocks in
 * bursts of `burst` blocks on average, driven by `seed`. Returns a Uint8Array of 0/1 flags.
 */
export function lossPattern(blocks, { percent = 0, burst = 1, seed = 1 } = {}) {
  if (!(percent >= 0 && percent <= 100)) throw new RangeError(`loss percent ${percent} is not within 0..100`);
  if (!(burst >= 1)) throw new RangeError(`mean burst length ${burst} is below 1`);
  const lost = new Uint8Array(blocks);
  const p = percent / 100;
  if (p === 0) return lost;
  if (p === 1) return lost.fill(1);
  // Leave a burst with chance 1/burst; enter one at the rate that keeps the lost share at p.
  const leave = 1 / burst;
  const enter = Math.min(1, (p * leave) / (1 - p));
  const random = makeRandom(seed);
  let inBurst = random() < p;
  for (let i = 0; i < blocks; ++i) {
    lost[i] = inBurst ? 1 : 0;
    inBurst = inBurst ? random() >= leave : random() < enter;
  }
  return lost;
}
