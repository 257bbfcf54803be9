// The lowvox Ogg stream: one logical bitstream holding an identification header, a comment
// header and one coded block per packet. Writing and reading here, with the damage tolerance of
// the native reader: pages that fail their checksum or go missing show up as lost blocks.

export const PRE_SKIP = 120; // the encoder's look-ahead, dropped from the decoded start
const ID_MAGIC = 'LowvoxHd';
const COMMENT_MAGIC = 'LowvoxTg';
const ID_BYTES = 18;
const MAX_COMMENT_BYTES = 64 * 1024;
const MAX_COMMENTS = 1024;
const PAGE_SAMPLES = 8000; // a page is flushed once it holds this much audio
const MAX_GAP_SAMPLES = 8000 * 600; // the longest run of lost pages concealed: ten minutes
// Concealment is paid for by the audio that arrived: all gaps together are filled up to this
// allowance plus a multiple of the samples received; beyond that a gap is a discontinuity
// (counted, not filled), so that a few kilobytes of pages cannot ask for hours of audio.
const GAP_ALLOWANCE_SAMPLES = 8000 * 120;
const GAP_PER_RECEIVED = 4;
// The longest packet kept while it continues from page to page (a block is 29 bytes).
export const MAX_PACKET_BYTES = 256 * 1024;
export const VENDOR = 'lowvox (web)'; // lowvox.js names the version

const FLAVORS = [
  { blockSamples: 288, blockBytes: 29 },
  { blockSamples: 144, blockBytes: 19 },
];

/** A malformed or unsupported stream; `code` is one of the names below. */
export class OggError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'OggError';
    this.code = code; // 'not-ogg' | 'not-lowvox' | 'bad-header' | 'version' | 'truncated'
  }
}

// CRC-32 of Ogg pages: polynomial 0x04c11db7, most significant bit first, zero start value,
// no final inversion.
const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let i = 0; i < 256; ++i) {
    let r = i << 24;
    for (let k = 0; k < 8; ++k) r = r & 0x80000000 ? (r << 1) ^ 0x04c11db7 : r << 1;
    table[i] = r >>> 0;
  }
  return table;
})();

function crcUpdate(crc, bytes, start, end) {
  for (let i = start; i < end; ++i) crc = ((crc << 8) ^ CRC_TABLE[((crc >>> 24) ^ bytes[i]) & 0xff]) >>> 0;
  return crc;
}

export function oggCrc(bytes) {
  return crcUpdate(0, bytes, 0, bytes.length);
}

// The checksum of the page at bytes[start, end) as written: its own checksum field counted as zeros.
function pageCrc(bytes, start, end) {
  const zeros = new Uint8Array(4);
  let crc = crcUpdate(0, bytes, start, start + 22);
  crc = crcUpdate(crc, zeros, 0, 4);
  return crcUpdate(crc, bytes, start + 26, end);
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: false });

function ascii(bytes, offset, length) {
  return String.fromCharCode(...bytes.subarray(offset, offset + length));
}

// One page: header, lacing values of the given segments, the segments' bytes, the checksum.
function makePage({ headerType, granule, serial, sequence, lacing, body }) {
  const page = new Uint8Array(27 + lacing.length + body.length);
  const view = new DataView(page.buffer);
  page.set([0x4f, 0x67, 0x67, 0x53], 0); // "OggS"
  page[4] = 0; // stream structure version
  page[5] = headerType;
  view.setBigInt64(6, BigInt(granule), true);
  view.setUint32(14, serial >>> 0, true);
  view.setUint32(18, sequence >>> 0, true);
  page[26] = lacing.length;
  page.set(lacing, 27);
  page.set(body, 27 + lacing.length);
  view.setUint32(22, oggCrc(page), true);
  return page;
}

// Splits packets into pages of at most 255 lacing values; a packet may continue on the next page.
class PageWriter {
  constructor(serial) {
    this.serial = serial;
    this.sequence = 0;
    this.pages = [];
    this.lacing = [];
    this.body = [];
    this.continued = false; // the first segment of the pending page continues a packet
    this.ended = false; // the last segment added ends its packet
    this.pageGranule = -1; // granule of the last packet ending on the pending page
  }

  // Adds a packet after which the stream holds `granule` samples. A page that fills up is
  // emitted with the granule of the last packet ending on it (-1 when none does).
  add(packet, granule, { bos = false } = {}) {
    this.bos = this.bos || bos;
    let offset = 0;
    for (;;) {
      if (this.lacing.length === 255) {
        const continues = !this.ended;
        this.emit(this.pageGranule, false);
        this.continued = continues;
      }
      const size = Math.min(255, packet.length - offset);
      this.lacing.push(size);
      this.body.push(packet.subarray(offset, offset + size));
      offset += size;
      this.ended = size < 255;
      if (this.ended) break;
    }
    this.pageGranule = granule;
  }

  // Emits the pending page with the granule of the packets that end on it.
  emit(granule, eos) {
    const bodyLength = this.body.reduce((n, b) => n + b.length, 0);
    const body = new Uint8Array(bodyLength);
    let at = 0;
    for (const b of this.body) {
      body.set(b, at);
      at += b.length;
    }
    const headerType = (this.continued ? 1 : 0) | (this.bos ? 2 : 0) | (eos ? 4 : 0);
    this.pages.push(makePage({ headerType, granule, serial: this.serial, sequence: this.sequence++,
      lacing: Uint8Array.from(this.lacing), body }));
    this.lacing = [];
    this.body = [];
    this.continued = false;
    this.bos = false;
    this.ended = false;
    this.pageGranule = -1;
  }

  bytes() {
    const total = this.pages.reduce((n, p) => n + p.length, 0);
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of this.pages) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
}

export function flavorInfo(flavor) {
  const info = FLAVORS[flavor];
  if (info === undefined) throw new RangeError(`unknown lowvox flavor ${flavor} (use 0 or 1)`);
  return info;
}

function u32(value) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, value >>> 0, true);
  return b;
}

function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function identificationHeader(flavor, inputRate) {
  const { blockSamples } = flavorInfo(flavor);
  const h = new Uint8Array(ID_BYTES);
  const view = new DataView(h.buffer);
  h.set(encoder.encode(ID_MAGIC), 0);
  h[8] = 1;
  h[9] = flavor;
  view.setUint16(10, blockSamples, true);
  view.setUint16(12, PRE_SKIP, true);
  view.setUint32(14, inputRate >>> 0, true);
  return h;
}

// KEY=value: a non-empty key of printable ASCII up to '}' (so no '=' or '~'), any value but NUL.
function validComment(c) {
  if (typeof c !== 'string') return false;
  const equals = c.indexOf('=');
  if (equals <= 0 || c.includes('\0')) return false;
  for (let i = 0; i < equals; ++i) {
    const code = c.charCodeAt(i);
    if (code < 0x20 || code > 0x7d) return false;
  }
  return true;
}

export function commentHeader(vendor, comments) {
  for (const c of comments) {
    if (!validComment(c)) throw new RangeError(`comment "${c}" is not KEY=value (a printable ASCII key, no NUL)`);
  }
  if (vendor.includes('\0')) throw new RangeError('the vendor string holds a NUL');
  const parts = [encoder.encode(COMMENT_MAGIC)];
  const v = encoder.encode(vendor);
  parts.push(u32(v.length), v, u32(comments.length));
  for (const c of comments) {
    const bytes = encoder.encode(c);
    parts.push(u32(bytes.length), bytes);
  }
  const packet = concat(parts);
  if (packet.length > MAX_COMMENT_BYTES || comments.length > MAX_COMMENTS) {
    throw new RangeError('the comments exceed 64 KiB or 1024 entries');
  }
  return packet;
}

/**
 * Writes coded blocks as a lowvox Ogg stream. `blocks` is an array of blocks or one Uint8Array of
 * blocks back to back; `inputSamples` is the input's length N before padding (the encoder coded
 * ceil((N + 120) / blockSamples) blocks), by default all the blocks' samples but the look-ahead.
 */
export function muxOgg(blocks, { flavor, inputRate = 0, comments = [], inputSamples,
  serial = 0x6c766f78, vendor = VENDOR } = {}) {
  const { blockSamples, blockBytes } = flavorInfo(flavor);
  if (blocks instanceof Uint8Array) {
    if (blocks.length % blockBytes !== 0) {
      throw new RangeError(`coded data of ${blocks.length} bytes is not whole ${blockBytes}-byte blocks`);
    }
    const list = [];
    for (let at = 0; at < blocks.length; at += blockBytes) list.push(blocks.subarray(at, at + blockBytes));
    blocks = list;
  }
  for (const [i, b] of blocks.entries()) {
    if (!(b instanceof Uint8Array) || b.length !== blockBytes) {
      throw new RangeError(`block ${i} is not a Uint8Array of ${blockBytes} bytes`);
    }
  }
  if (inputSamples === undefined) inputSamples = Math.max(0, blocks.length * blockSamples - PRE_SKIP);
  if (!Number.isInteger(inputSamples) || inputSamples < 0 ||
      Math.ceil((inputSamples + PRE_SKIP) / blockSamples) !== blocks.length) {
    throw new RangeError(`${blocks.length} blocks do not code ${inputSamples} input samples ` +
      `(that takes ${Math.ceil((inputSamples + PRE_SKIP) / blockSamples)})`);
  }
  if (!Number.isInteger(inputRate) || inputRate < 0 || inputRate > 0xffffffff) {
    throw new RangeError(`bad input sample rate ${inputRate}`);
  }
  const w = new PageWriter(serial);
  w.add(identificationHeader(flavor, inputRate), 0, { bos: true });
  w.emit(0, false);
  w.add(commentHeader(vendor, comments), 0);
  w.emit(0, false);
  const perPage = Math.ceil(PAGE_SAMPLES / blockSamples);
  for (let i = 0; i < blocks.length; ++i) {
    w.add(blocks[i], (i + 1) * blockSamples);
    const last = i === blocks.length - 1;
    if (last) w.emit(PRE_SKIP + inputSamples, true);
    else if ((i + 1) % perPage === 0) w.emit((i + 1) * blockSamples, false);
  }
  return w.bytes();
}

// Finds the pages of a byte stream, skipping bytes that are not a page and pages whose
// checksum fails: a damaged page costs only itself, the search goes on at the next capture
// pattern. A page whose header or body runs past the end is either the stream cut short inside
// it or a damaged header; which one is known only once the search reaches the end. `damage`
// counts the damaged pages passed over.
function* pages(bytes, damage) {
  let at = 0;
  let cut = null; // the first page running past the end since the last good page
  let skipping = false; // a capture pattern failed since the last good page
  while (at + 27 <= bytes.length) {
    if (bytes[at] !== 0x4f || bytes[at + 1] !== 0x67 || bytes[at + 2] !== 0x67 || bytes[at + 3] !== 0x53) {
      ++at;
      continue;
    }
    const segments = bytes[at + 26];
    const headerLength = 27 + segments;
    if (at + headerLength > bytes.length) {
      cut ??= { info: null };
      ++at;
      continue;
    }
    const lacing = bytes.subarray(at + 27, at + headerLength);
    const bodyLength = lacing.reduce((n, v) => n + v, 0);
    if (at + headerLength + bodyLength > bytes.length) {
      // If nothing valid follows, the stream ends inside this page: its header still tells what
      // was on it.
      const view = new DataView(bytes.buffer, bytes.byteOffset + at, headerLength);
      cut ??= { info: bytes[at + 4] !== 0 ? null : {
        serial: view.getUint32(14, true),
        granule: view.getBigInt64(6, true),
        packetsEnded: lacing.reduce((n, v) => n + (v < 255 ? 1 : 0), 0),
      } };
      ++at;
      continue;
    }
    const end = at + headerLength + bodyLength;
    const view = new DataView(bytes.buffer, bytes.byteOffset + at, headerLength);
    if (bytes[at + 4] !== 0 || pageCrc(bytes, at, end) !== view.getUint32(22, true)) {
      skipping = true;
      ++at; // not a page after all, or a damaged one: look for the next capture pattern
      continue;
    }
    if (skipping || cut !== null) ++damage.damagedPages;
    skipping = false;
    cut = null;
    yield {
      headerType: bytes[at + 5],
      granule: view.getBigInt64(6, true),
      serial: view.getUint32(14, true),
      sequence: view.getUint32(18, true),
      lacing,
      body: bytes.subarray(at + headerLength, end),
    };
    at = end;
  }
  if (skipping && cut === null) ++damage.damagedPages;
  return { truncated: cut !== null || at < bytes.length, cut: cut?.info ?? null };
}

function parseIdentification(packet) {
  if (packet.length < 8 || ascii(packet, 0, 8) !== ID_MAGIC) {
    throw new OggError('not-lowvox', 'not a lowvox stream (this Ogg stream holds another format)');
  }
  if (packet.length < 9) throw new OggError('bad-header', 'damaged identification header');
  if (packet[8] !== 1) throw new OggError('version', `unsupported version ${packet[8]}`);
  if (packet.length !== ID_BYTES) throw new OggError('bad-header', 'damaged identification header (wrong size)');
  const view = new DataView(packet.buffer, packet.byteOffset, packet.length);
  const flavor = packet[9];
  const blockSamples = view.getUint16(10, true);
  const preSkip = view.getUint16(12, true);
  if (flavor > 1 || blockSamples !== FLAVORS[flavor].blockSamples) {
    throw new OggError('bad-header', 'damaged identification header (flavor and block size disagree)');
  }
  return { flavor, blockSamples, blockBytes: FLAVORS[flavor].blockBytes, preSkip,
    inputRate: view.getUint32(14, true) };
}

function parseComments(packet) {
  const damaged = () => new OggError('bad-header', 'damaged comment header');
  if (packet.length < 16 || ascii(packet, 0, 8) !== COMMENT_MAGIC) throw damaged();
  const view = new DataView(packet.buffer, packet.byteOffset, packet.length);
  let at = 8;
  const text = () => {
    if (at + 4 > packet.length) throw damaged();
    const n = view.getUint32(at, true);
    at += 4;
    if (n > packet.length - at) throw damaged();
    const bytes = packet.subarray(at, at + n);
    if (bytes.includes(0)) throw damaged();
    at += n;
    return decoder.decode(bytes);
  };
  const vendor = text();
  if (at + 4 > packet.length) throw damaged();
  const count = view.getUint32(at, true);
  at += 4;
  if (count > MAX_COMMENTS) throw damaged();
  const comments = [];
  for (let i = 0; i < count; ++i) comments.push(text());
  if (at !== packet.length) throw damaged();
  return { vendor, comments };
}

/**
 * Reads a lowvox Ogg stream. Returns the stream's parameters and its blocks in order, with a
 * lost flag per block: blocks on missing or damaged pages are counted from the granule positions
 * and delivered as lost (an all-zero block) so that the decoder conceals them. `samples` is the
 * decoded length to keep after dropping `preSkip` samples, or null when the stream is truncated
 * (no end-of-stream page) and its length is unknown. `damage` counts the gaps, the damaged pages
 * passed over, and the discontinuities: gaps beyond belief or beyond the concealment budget,
 * whose `droppedBlocks` are left out instead of concealed.
 */
export function demuxOgg(bytes) {
  if (!(bytes instanceof Uint8Array)) throw new TypeError('demuxOgg expects a Uint8Array');
  if (bytes.length < 4 || ascii(bytes, 0, 4) !== 'OggS') {
    throw new OggError('not-ogg', 'not an Ogg stream (it does not start with "OggS")');
  }
  let serial = null;
  let info = null;
  let tags = null;
  // A packet continuing on the next page: its pieces (joined once it ends), or overlong when it
  // outgrew MAX_PACKET_BYTES and the rest of it is skipped.
  let partial = null;
  let lastSequence = null;
  const blocks = [];
  const lost = [];
  let lostBlock = null; // one all-zero block shared by every lost entry
  const damage = { gaps: 0, damagedPages: 0, discontinuities: 0, droppedBlocks: 0 };
  let received = 0; // blocks that arrived
  let concealed = 0; // lost blocks filled in for gaps
  let samples = null;
  let ended = false;
  const pushLost = (count, insertAt = blocks.length) => {
    lostBlock ??= new Uint8Array(info.blockBytes);
    const fill = new Array(count).fill(lostBlock);
    blocks.splice(insertAt, 0, ...fill);
    lost.splice(insertAt, 0, ...fill.map(() => true));
  };
  // Blocks through a page, from its granule: any beyond those seen were lost before the page's
  // last `onPage` blocks. A gap beyond belief (more than MAX_GAP_SAMPLES) or beyond the budget is
  // a discontinuity: its blocks are counted as passed, not delivered.
  const expectBlocks = (granule, onPage) => {
    if (granule < 0n) return;
    const through = Number((granule + BigInt(info.blockSamples) - 1n) / BigInt(info.blockSamples));
    const missing = through - (blocks.length + damage.droppedBlocks);
    if (missing <= 0) return;
    ++damage.gaps;
    const budget = GAP_ALLOWANCE_SAMPLES + GAP_PER_RECEIVED * received * info.blockSamples;
    if (missing * info.blockSamples > MAX_GAP_SAMPLES || (concealed + missing) * info.blockSamples > budget) {
      ++damage.discontinuities;
      damage.droppedBlocks += missing;
      return;
    }
    concealed += missing;
    pushLost(missing, blocks.length - onPage);
  };
  const iterator = pages(bytes, damage);
  let step = iterator.next();
  for (; !step.done; step = iterator.next()) {
    const page = step.value;
    if (serial === null) {
      if (!(page.headerType & 2)) continue; // before the stream's first page
      serial = page.serial;
    } else if (page.serial !== serial || page.headerType & 2 || page.sequence === lastSequence) {
      continue; // another stream's page, a second beginning, or a repeated page
    }
    const next = lastSequence === null || page.sequence === ((lastSequence + 1) >>> 0);
    if (!next && tags !== null && page.granule >= 0n &&
        page.granule <= BigInt((blocks.length + damage.droppedBlocks) * info.blockSamples)) {
      continue; // a page from the past: its blocks are already here
    }
    // Any other jump of the sequence number is one gap: pages went missing (the granules say how
    // much audio), and a packet continued across it is lost.
    if (!next) partial = null;
    lastSequence = page.sequence;
    // The page's packets: complete ones, and a final one that continues on the next page.
    const packets = [];
    let at = 0;
    let current = page.headerType & 1 ? partial : null;
    let dropContinuation = (page.headerType & 1) && partial === null;
    current ??= { pieces: [], length: 0, overlong: false };
    for (const size of page.lacing) {
      if (!current.overlong) {
        current.pieces.push(page.body.subarray(at, at + size));
        current.length += size;
        if (current.length > MAX_PACKET_BYTES) current = { pieces: [], length: 0, overlong: true };
      }
      at += size;
      if (size < 255) {
        if (!dropContinuation) packets.push(current.overlong ? null : concat(current.pieces));
        dropContinuation = false;
        current = { pieces: [], length: 0, overlong: false };
      }
    }
    partial = (current.length > 0 || current.overlong) && !dropContinuation ? current : null;

    let audioOnPage = 0;
    for (const packet of packets) {
      if (info === null || tags === null) {
        if (packet === null) throw new OggError('bad-header', `damaged ${info === null ? 'identification' : 'comment'} header (too long)`);
        if (info === null) info = parseIdentification(packet);
        else tags = parseComments(packet);
      } else if (packet !== null && packet.length === info.blockBytes) {
        blocks.push(packet);
        lost.push(false);
        ++received;
        ++audioOnPage;
      } else {
        pushLost(1); // a mangled block: conceal it
        ++audioOnPage;
      }
    }
    if (info === null && packets.length === 0 && partial === null) {
      throw new OggError('bad-header', 'damaged identification header');
    }
    if (info !== null && tags === null && partial !== null) {
      if (partial.overlong || partial.length > MAX_COMMENT_BYTES) throw new OggError('bad-header', 'damaged comment header (too long)');
    }
    if (tags !== null) expectBlocks(page.granule, audioOnPage);
    if (page.headerType & 4) {
      ended = true;
      if (tags !== null) {
        // Never more than the blocks hold (a broken final granule claims more); blocks passed
        // over at discontinuities hold nothing.
        const held = blocks.length * info.blockSamples;
        const declared = page.granule >= 0n ? Number(page.granule) - damage.droppedBlocks * info.blockSamples : held;
        samples = Math.max(0, Math.min(declared, held) - info.preSkip);
      }
      break;
    }
  }
  const cutShort = step.done && step.value?.truncated;
  const cut = step.done ? step.value?.cut : null;
  if (tags !== null && !ended && cut && cut.serial === serial) {
    // The packets that ended on the page cut short are lost with it, and so are any blocks its
    // granule counts beyond them (the granule is unchecked, but bounded as any other).
    pushLost(cut.packetsEnded);
    expectBlocks(cut.granule, 0);
  }
  if (serial === null && !cutShort) {
    throw new OggError('not-lowvox', 'not a lowvox stream (no intact first page of a stream)');
  }
  if (info === null) throw new OggError('truncated', 'the stream ends before its identification header');
  if (tags === null) throw new OggError('truncated', 'the stream ends before its comment header is complete');
  if (samples !== null) {
    // Blocks past the end-of-stream granule carry no samples that are kept.
    const needed = Math.ceil((samples + info.preSkip) / info.blockSamples);
    if (blocks.length > needed) {
      blocks.length = needed;
      lost.length = needed;
    }
  }
  return { ...info, bitrate: info.flavor === 0 ? 6.5 : 8.5, vendor: tags.vendor, comments: tags.comments,
    blocks, lost, samples, truncated: !ended, damage };
}
