// Types of lowvox.js: the lowvox speech codec compiled to WebAssembly.

/** A bit rate in kbit/s (6.5 or 8.5, also 6500 or 8500) or a flavor (0: 6.5 kbit/s, 1: 8.5 kbit/s). */
export type Bitrate = 6.5 | 8.5 | 6500 | 8500 | 0 | 1;

/** Loads the WebAssembly module; await it once before creating encoders or decoders. */
export function ready(): Promise<unknown>;

/** The flavor of a bit rate; throws RangeError for any other value. */
export function flavorOf(bitrate: Bitrate): 0 | 1;

/** "lowvox x.y.z". */
export function versionString(): string;

declare class CodecObject {
  readonly flavor: 0 | 1;
  /** The bit rate in kbit/s. */
  readonly bitrate: 6.5 | 8.5;
  /** Samples per coded block: 288 at 6.5 kbit/s, 144 at 8.5 kbit/s. */
  readonly blockSamples: 288 | 144;
  /** Bytes per coded block: 29 at 6.5 kbit/s, 19 at 8.5 kbit/s. */
  readonly blockBytes: 29 | 19;
  /** 144-sample frames per block: 2 or 1. */
  readonly framesPerBlock: 2 | 1;
  /** Back to the state after creation. */
  reset(): void;
  /** Releases the object's memory; using it afterwards throws. Safe to call twice. */
  free(): void;
}

/** An encoder with its own state (8 kHz, 16-bit mono input). */
export class Encoder extends CodecObject {
  /** @param options.complexity 0 (the reference search, default), 1 (deeper) or -1 (fast). */
  constructor(bitrate: Bitrate, options?: { complexity?: -1 | 0 | 1 });
  /**
   * Codes whole blocks (a multiple of blockSamples samples) and returns their coded blocks back
   * to back. Throws RangeError for any other length, TypeError for another array type.
   */
  encode(pcm: Int16Array): Uint8Array;
}

/** A decoder with its own state. */
export class Decoder extends CodecObject {
  /**
   * @param options.postfilter adaptive postfilter after synthesis, or 'learned' for the learned
   * enhancement (default false: the exact output).
   */
  constructor(bitrate: Bitrate, options?: { postfilter?: boolean | 'learned' });
  /** Lost frames seen and not yet rebuilt. */
  readonly pendingLostFrames: number;
  /** Lost frames dropped (beyond one call's room of MAX_DECODE_FRAMES) since creation or reset(). */
  readonly droppedFrames: number;
  /** Of those, the ones the latest decode() dropped: silence in their place keeps the timing. */
  readonly lastDroppedFrames: number;
  /**
   * Decodes whole blocks (a multiple of blockBytes bytes, at most 32 frames). Bit i of mask is 1
   * when frame i arrived intact (default: all). Lost frames are rebuilt when the next good frame
   * arrives, so the result holds 144 samples per frame produced, possibly in a later call; at
   * most MAX_DECODE_FRAMES frames per call (older lost frames beyond that are dropped).
   */
  decode(blocks: Uint8Array, mask?: number): Int16Array;
  /** Conceals pending lost frames now (at most MAX_DECODE_FRAMES per call; call again while some are pending). */
  drain(): Int16Array;
}

/** The most frames one decode() call returns: 256, as the CLI's decoder gives. */
export const MAX_DECODE_FRAMES: 256;

/** The longest packet the Ogg reader keeps while it continues over pages: 256 KiB. */
export const MAX_PACKET_BYTES: 262144;

/** Blocks the encoder codes for `samples` input samples: ceil((samples + 120) / blockSamples). */
export function blocksFor(samples: number, bitrate: Bitrate): number;

/** Codes a whole signal, padded with zeros to blocksFor(pcm.length) blocks; blocks back to back. */
export function encodeSignal(pcm: Int16Array, bitrate: Bitrate,
  options?: { complexity?: -1 | 0 | 1; onProgress?: (done: number, total: number) => void }): Uint8Array;

/**
 * Decodes the blocks of encodeSignal, lost[i] true (non-zero) for a block that did not arrive;
 * drops the 120-sample look-ahead and keeps `samples` samples. Trailing lost blocks, which no good
 * frame follows, are concealed by draining the decoder; frames dropped after a gap longer than
 * one call's room become silence. With `samples` null all that was decoded is returned.
 */
export function decodeSignal(coded: Uint8Array, bitrate: Bitrate, options?: {
  lost?: ArrayLike<number | boolean> | null; samples?: number | null; postfilter?: boolean | 'learned';
  onProgress?: (done: number, total: number) => void;
}): Int16Array;

/**
 * Lost-block flags (1 = lost) of the library's seeded two-state channel (docs/loss-model.md):
 * `percent` % lost in bursts of `burst` blocks on average; the same settings as
 * `lowvox decode --packet-loss P --burst B --seed S` lose the same blocks.
 */
export function lossPattern(blocks: number, options?: { percent?: number; burst?: number;
  seed?: number | bigint | string }): Uint8Array;

/** Decoded samples dropped at the start of a stream: the encoder's look-ahead, 120. */
export const PRE_SKIP: 120;

/** The CRC-32 of Ogg pages (polynomial 0x04c11db7, no reflection, zero start, no final inversion). */
export function oggCrc(bytes: Uint8Array): number;

/** A stream that cannot be read; code tells why. */
export class OggError extends Error {
  readonly code: 'not-ogg' | 'not-lowvox' | 'bad-header' | 'version' | 'truncated';
}

export interface MuxOptions {
  flavor: 0 | 1;
  /** Sample rate of the original input before conversion to 8 kHz (0 = unknown, default). */
  inputRate?: number;
  /** "KEY=value" comments. */
  comments?: string[];
  /** Input samples N before padding; default: all the blocks' samples but the look-ahead. */
  inputSamples?: number;
  serial?: number;
  /** Default: "lowvox x.y.z (web)", the loaded library's version. */
  vendor?: string;
}

/** Writes coded blocks (an array of blocks, or blocks back to back) as a lowvox Ogg stream. */
export function muxOgg(blocks: Uint8Array | Uint8Array[], options: MuxOptions): Uint8Array;

export interface DemuxedStream {
  flavor: 0 | 1;
  bitrate: 6.5 | 8.5;
  blockSamples: 288 | 144;
  blockBytes: 29 | 19;
  preSkip: number;
  inputRate: number;
  vendor: string;
  comments: string[];
  /** Every block in order; a lost one is all zeros. */
  blocks: Uint8Array[];
  /** lost[i]: block i was on a missing or damaged page (conceal it). */
  lost: boolean[];
  /** Samples to keep after dropping preSkip, or null when the stream is truncated. */
  samples: number | null;
  /** No end-of-stream page: the stream was cut short. */
  truncated: boolean;
  /**
   * What the reader met: gaps in the granules (pages missing), damaged pages passed over, and
   * discontinuities, gaps beyond belief (over 600 s) or beyond the concealment budget (all gaps
   * together within 120 s plus 4 times the audio received), whose droppedBlocks are left out.
   */
  damage: { gaps: number; damagedPages: number; discontinuities: number; droppedBlocks: number };
}

/** Reads a lowvox Ogg stream; throws OggError when it is not one or its headers are damaged. */
export function demuxOgg(bytes: Uint8Array): DemuxedStream;
