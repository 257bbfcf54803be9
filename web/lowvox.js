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

export { demuxOgg, MAX_PACKET_BYTES, OggError, oggCrc, PRE_SKIP } from './ogg.js';

const FRAME_SAMPLES = 144;
const ENCODE_BLOCKS_PER_COPY = 64;
const MAX_FRAMES_PER_CALL = 32; // one bit per frame in the arrival mask
/**
 * Room of one decode call, in frames, as the CLI gives it: lost frames rebuilt at once beyond
 * this are dropped by the decoder (oldest first) and reported in `droppedFrames`.
 */
export const MAX_DECODE_FRAMES = 256;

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
  // Room for the options record as it may grow; lowvox_*_options_init_size fills in its size and
  // defaults (the whole record, as the room is larger), and only the first member after the size
  // (complexity, postfilter) is set here.
  const options = c._malloc(256);
  const error = c._malloc(4);
  try {
    c[`_lowvox_${kind}_options_init_size`](options, 256);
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
  /** @param bitrate 6.5 or 8.5 (kbit/s), or the flavor 0 or 1; options.complexity -1 (fast),
   * 0 (the reference search) or 1 (deeper). */
  constructor(bitrate, { complexity = 0 } = {}) {
    super(bitrate);
    this.kind = 'encoder';
    if (complexity !== -1 && complexity !== 0 && complexity !== 1) throw new RangeError(`bad encoder complexity ${complexity} (-1, 0 or 1)`);
    this.handle = createObject('encoder', this.flavor, (c, options) => {
      c.HEAP32[(options >> 2) + 1] = complexity;  // after the record's size
    });
    // Room for ENCODE_BLOCKS_PER_COPY blocks each way: a call's samples go into the module's
    // memory and its blocks out of it one copy per that many blocks, not one per block.
    this.pcm = core._malloc(ENCODE_BLOCKS_PER_COPY * this.blockSamples * 2);
    this.out = core._malloc(ENCODE_BLOCKS_PER_COPY * this.blockBytes);
    if (this.pcm === 0 || this.out === 0) {
      core._free(this.pcm);
      core._free(this.out);
      core._lowvox_encoder_destroy(this.handle);
      this.handle = 0;
      throw new Error('lowvox: could not create the encoder: out of memory');
    }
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
    const { blockSamples, blockBytes } = this;
    const blocks = pcm.length / blockSamples;
    const out = new Uint8Array(blocks * blockBytes);
    for (let first = 0; first < blocks; first += ENCODE_BLOCKS_PER_COPY) {
      const count = Math.min(ENCODE_BLOCKS_PER_COPY, blocks - first);
      c.HEAP16.set(pcm.subarray(first * blockSamples, (first + count) * blockSamples), this.pcm >> 1);
      for (let b = 0; b < count; ++b) {
        const n = c._lowvox_encode(this.handle, this.pcm + 2 * b * blockSamples, blockSamples,
          this.out + b * blockBytes, blockBytes);
        if (n !== blockBytes) throw new Error(`lowvox: encode failed: ${errorText(n)}`);
      }
      out.set(c.HEAPU8.subarray(this.out, this.out + count * blockBytes), first * blockBytes);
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
      c.HEAP32[(options >> 2) + 1] = postfilter === 'learned' ? 2 : postfilter ? 1 : 0;  // after the size
    });
    // All the room a call can use, taken once: decoding never allocates, so it cannot fail for
    // want of memory half-way.
    this.packetRoom = (MAX_FRAMES_PER_CALL / this.framesPerBlock) * this.blockBytes;
    this.pcmRoom = MAX_DECODE_FRAMES * FRAME_SAMPLES;
    this.packet = core._malloc(this.packetRoom);
    this.pcm = core._malloc(this.pcmRoom * 2);
    if (this.packet === 0 || this.pcm === 0) {
      core._free(this.packet);
      core._free(this.pcm);
      core._lowvox_decoder_destroy(this.handle);
      this.handle = 0;
      throw new Error('lowvox: could not create the decoder: out of memory');
    }
    /** Lost frames the decoder dropped (beyond one call's room) since creation or reset(). */
    this.droppedFrames = 0;
    /** Of those, the ones dropped by the latest decode() or drain() call. */
    this.lastDroppedFrames = 0;
    this.own((h) => core._lowvox_decoder_destroy(h), { handle: this.handle, input: this.packet, output: this.pcm });
  }

  /** Lost frames seen and not yet rebuilt (they come out with the next good frame or drain()). */
  get pendingLostFrames() {
    this.checkLive();
    return core._lowvox_decoder_pending_lost_frames(this.handle);
  }

  /**
   * Decodes whole blocks (at most 32 frames). Bit i of `mask` is 1 when frame i arrived intact
   * (a 6.5 kbit/s block holds two frames, an 8.5 kbit/s block one); lost frames are rebuilt once
   * the next good frame arrives, so the samples returned may be fewer or more than the blocks'.
   * One call returns at most MAX_DECODE_FRAMES frames: after a longer gap the oldest lost frames
   * are dropped (counted in lastDroppedFrames and droppedFrames; put silence in their place to
   * keep the timing).
   */
  decode(bytes, mask = 0xffffffff) {
    const n = this.decodeInPlace(bytes, mask);
    return core.HEAP16.slice(this.pcm >> 1, (this.pcm >> 1) + n);
  }

  // decode() leaving its samples in the module's memory (HEAP16 from this.pcm >> 1); returns
  // their count.
  decodeInPlace(bytes, mask) {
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
    const pending = this.pendingLostFrames;
    c.HEAPU8.set(bytes, this.packet);
    const n = c._lowvox_decode(this.handle, this.packet, bytes.length, mask >>> 0, this.pcm, this.pcmRoom);
    if (n < 0) throw new Error(`lowvox: decode failed: ${errorText(n)}`);
    this.countDropped(pending + frames - this.pendingLostFrames - n / FRAME_SAMPLES);
    return n;
  }

  /**
   * Conceals the pending lost frames now (at the end of a stream, or when a live player cannot
   * wait for the next good frame), from the newest good frame: at most MAX_DECODE_FRAMES frames
   * per call, the rest stay pending (call again while pendingLostFrames > 0).
   */
  drain() {
    this.checkLive();
    const n = core._lowvox_decoder_drain(this.handle, this.pcm, this.pcmRoom);
    if (n < 0) throw new Error(`lowvox: drain failed: ${errorText(n)}`);
    this.lastDroppedFrames = 0;
    return core.HEAP16.slice(this.pcm >> 1, (this.pcm >> 1) + n);
  }

  countDropped(frames) {
    this.lastDroppedFrames = Math.max(0, frames);
    this.droppedFrames += this.lastDroppedFrames;
  }

  /** Back to the state after creation: decodes exactly as a new decoder. */
  reset() {
    this.checkLive();
    core._lowvox_decoder_reset(this.handle);
    this.droppedFrames = 0;
    this.lastDroppedFrames = 0;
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
 * arrive; drops the look-ahead and returns `samples` samples (all that was decoded when it is
 * null, as for a stream cut short). Lost blocks at the very end, which no good frame follows, are
 * concealed by draining the decoder; frames the decoder drops after a gap longer than one call's
 * room become silence, so the timing holds.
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
    // Runs of arrived blocks with nothing pending go MAX_FRAMES_PER_CALL frames to a call (the
    // decoder codes a packet's frames one after another, so the samples are those of one call
    // per block, and no frame can be dropped); a lost block, and the good one after it that
    // rebuilds the lost frames, one block to a call.
    const run = MAX_FRAMES_PER_CALL / dec.framesPerBlock;
    const arrived = (from, to) => {
      if (lost) for (let i = from; i < to; ++i) if (lost[i]) return false;
      return true;
    };
    for (let b = 0; b < blocks;) {
      let n = Math.min(run, blocks - b);
      if (n > 1 && !(arrived(b, b + n) && dec.pendingLostFrames === 0)) n = 1;
      // The samples copied from the module's memory into place once (not into an array of
      // their own first).
      const samples = dec.decodeInPlace(coded.subarray(b * dec.blockBytes, (b + n) * dec.blockBytes),
        n > 1 ? 0xffffffff : lost && lost[b] ? 0 : allFrames);
      at += dec.lastDroppedFrames * FRAME_SAMPLES; // zeros already
      all.set(core.HEAP16.subarray(dec.pcm >> 1, (dec.pcm >> 1) + samples), at);
      at += samples;
      const done = b + n;
      if (Math.floor(done / 64) > Math.floor(b / 64) || done === blocks) onProgress?.(done, blocks);
      b = done;
    }
    while (dec.pendingLostFrames > 0) {
      const out = dec.drain();
      all.set(out, at);
      at += out.length;
    }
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

// A seed as the C model takes it, an unsigned 64-bit number in two 32-bit halves.
function seedHalves(seed) {
  let value;
  try {
    value = typeof seed === 'bigint' ? seed : BigInt(typeof seed === 'string' ? seed.trim() : seed);
  } catch {
    throw new RangeError(`loss seed ${seed} is not a whole number`);
  }
  if (value < 0n || value >= 1n << 64n) throw new RangeError(`loss seed ${seed} is not within 0..2^64-1`);
  return [Number(value & 0xffffffffn) | 0, Number(value >> 32n) | 0];
}

/**
 * Which of `blocks` blocks are lost: the library's seeded two-state burst channel
 * (docs/loss-model.md), `percent` % of the blocks in bursts of `burst` blocks on average, driven
 * by `seed` (a whole number 0..2^64-1: Number, BigInt or decimal string). The same settings lose
 * the same blocks as `lowvox decode --packet-loss P --burst B --seed S`. Returns a Uint8Array of
 * 0/1 flags.
 */
export function lossPattern(blocks, { percent = 0, burst = 1, seed = 1 } = {}) {
  if (!(percent >= 0 && percent <= 100)) throw new RangeError(`loss percent ${percent} is not within 0..100`);
  if (!(burst >= 1 && burst <= 1e9)) throw new RangeError(`mean burst length ${burst} is not within 1..10^9`);
  if (!Number.isInteger(blocks) || blocks < 0) throw new RangeError(`bad block count ${blocks}`);
  const [low, high] = seedHalves(seed);
  const c = loadedCore();
  const model = c._malloc(64);
  const flags = blocks > 0 ? c._malloc(blocks) : 0;
  try {
    if (model === 0 || (blocks > 0 && flags === 0)) throw new Error('lowvox: out of memory for the loss pattern');
    const status = c._lowvox_loss_init(model, percent, burst, low, high);
    if (status !== 0) throw new RangeError(`lowvox: bad loss settings: ${errorText(status)}`);
    if (c._lowvox_loss_fill(model, flags, blocks) < 0) throw new Error('lowvox: loss pattern failed');
    return c.HEAPU8.slice(flags, flags + blocks);
  } finally {
    c._free(model);
    c._free(flags);
  }
}
