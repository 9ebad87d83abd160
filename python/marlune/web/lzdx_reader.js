// The LZDX reader of the web player page (docs/lzdx.md): reads a recording from a byte source,
// restores its frames as `marlune play` restores them and finds where it is damaged. Everything is
// read and inflated in pieces, so neither a long recording nor a crafted one is ever held whole:
// the page keeps an index of the records, the frame being restored and a bounded set of restored
// checkpoints. Inflating is the browser's own DecompressionStream.
//
// It uses no DOM, so Node loads the same file (require) for tests; on the page the page's own
// script (player.js) follows it.
"use strict";

const LZDX_MAGIC = [0x4c, 0x5a, 0x44, 0x58];
const RECORD_HEADER_BYTES = 21;
const KEY_FRAME = 0;
const MAX_FRAME_BYTES = 2 ** 31 - 1;
// The most content one byte of deflate data can stand for: a frame larger than this many times
// its payload cannot be filled by it, so nothing is kept while that payload is checked.
const DEFLATE_MAX_EXPANSION = 1032;
// The decoder is given this many payload bytes at a time, so that what one piece inflates to stays
// small (at most about 4 MiB) and reaches us before the next piece is taken.
const INFLATE_PIECE_BYTES = 4096;
// Inflating stops once a payload has given this many bytes more than its frame needs. The player
// inflates such a payload to its end through a scratch buffer; here every piece the decoder hands
// back is memory of its own until it is collected, so a payload that inflates to gigabytes would
// cost that much. What lies beyond is not checked: the recorder never writes it.
const INFLATE_EXCESS_BYTES = 2 ** 20;
// Sources are read this many bytes at a time.
const READ_BLOCK_BYTES = 1 << 20;
// A restored frame is kept every this many frames (and every twice as many whenever the kept
// frames hold more than the budget), so a seek restores at most that many records.
const FIRST_CHECKPOINT_SPACING = 8;
const CHECKPOINT_BUDGET_BYTES = 160 * 2 ** 20;
// Reading in the background gives the page its turn (drawing, keys, replies to reads) after this
// many milliseconds: a recording in memory is otherwise read in one unbroken chain of promises.
const TURN_MILLISECONDS = 8;

class Damage {
  constructor(offset, record, problem, detail) {
    Object.assign(this, { offset, record, problem, detail });
  }

  describe() {
    const where = this.record < 0 ? "magic" : `record ${this.record}`;
    return `${where} at byte offset ${this.offset}: ${this.problem} (${this.detail})`;
  }
}

// A problem of one record, in the words of `marlune info` (docs/lzdx.md).
class RecordProblem extends Error {
  constructor(problem, detail) {
    super(detail);
    this.problem = problem;
  }
}

// A sound frame the page does not show: the picture, as large as the largest frame so far in each
// direction, would pass the page's limits.
class FrameTooLarge extends Error {}

// A recording held in memory.
class BytesSource {
  constructor(bytes) {
    this.bytes = bytes;
  }

  // The bytes that lie below `position`, up to it: how far the source reaches.
  async reach(position) {
    return Math.min(position, this.bytes.length);
  }

  // The bytes [offset, offset + length), fewer only where the source ends. (A source still
  // arriving may also stop short once it holds the first `atLeast` of them.)
  async read(offset, length) {
    return this.bytes.subarray(offset, offset + length);
  }
}

// A File or Blob, read a slice at a time: a recording from disk is never held whole.
class BlobSource {
  constructor(blob) {
    this.blob = blob;
  }

  async reach(position) {
    return Math.min(position, this.blob.size);
  }

  async read(offset, length) {
    return new Uint8Array(await this.blob.slice(offset, offset + length).arrayBuffer());
  }
}

// The zlib decoder: the browser's. (Node's does not follow the standard; tests under Node give
// the reader one that does.)
let newDecoder = () => new DecompressionStream("deflate");

function useDecoder(make) {
  newDecoder = make;
}

let turnStart = 0;

async function shareTurn() {
  if (performance.now() - turnStart < TURN_MILLISECONDS) return;
  if (globalThis.scheduler?.yield) await globalThis.scheduler.yield();
  else await new Promise((resume) => (typeof setImmediate === "function" ? setImmediate : setTimeout)(resume));
  turnStart = performance.now();
}

// Reads a source a block at a time, keeping the last block.
class BlockReader {
  constructor(source) {
    this.source = source;
    this.start = 0;
    this.block = new Uint8Array(0);
  }

  // Reads the bytes [offset, offset + length) alone, for a run of records wanted at once.
  async load(offset, length) {
    this.start = offset;
    this.block = await this.source.read(offset, length);
  }

  // The bytes [offset, offset + length), fewer where the source ends; `length` is at most a block.
  async bytesAt(offset, length) {
    if (offset < this.start || offset + length > this.start + this.block.length) {
      this.start = offset;
      this.block = await this.source.read(offset, READ_BLOCK_BYTES, length);
    }
    return this.block.subarray(offset - this.start, offset + length - this.start);
  }
}

// The bytes of one payload, read from the source block by block each time they are gone through.
class Payload {
  constructor(reader, offset, length) {
    Object.assign(this, { reader, offset, length });
  }

  static of(bytes) {
    return new Payload(new BlockReader(new BytesSource(bytes)), 0, bytes.length);
  }

  prefix(length) {
    return new Payload(this.reader, this.offset, Math.min(length, this.length));
  }

  async *blocks() {
    for (let done = 0; done < this.length;) {
      const block = await this.reader.bytesAt(this.offset + done, Math.min(READ_BLOCK_BYTES, this.length - done));
      if (block.length === 0) throw new Error("the recording became shorter while it was read");
      yield block;
      done += block.length;
    }
  }
}

// One run of the browser's decoder over a payload, given INFLATE_PIECE_BYTES at a time, and
// `fine.piece` bytes at a time in [fine.from, fine.to). The first `keep` bytes of content are kept
// and the rest only counted, up to `limit` in all. Resolves to the kept bytes, the
// content's length, the piece the decoder refused (null when it took every piece), whether the
// stream ended (its trailer checked) and whether it was left unfinished for its length.
//
// The decoder (as the Compression Streams standard has it) refuses damage and bytes after the end
// of the stream, and may drop what it decoded from a piece it refuses and from any piece not yet
// read when it fails: each piece is written only once everything before it has been read (the
// readable side holds nothing when it asks for more), and a last empty piece is written before
// closing for the same reason. Closing fails when the payload ends inside the stream.
async function runDecoder(payload, keep, fine = { from: Infinity, to: Infinity, piece: 1 },
  limit = keep + INFLATE_EXCESS_BYTES) {
  const stream = newDecoder();
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  const kept = new Uint8Array(keep);
  let total = 0;
  const draining = (async () => {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      if (total < keep) kept.set(value.subarray(0, keep - total), total);
      total += value.length;
    }
  })().catch(() => {}); // a refusal is seen at the writer

  let refused = null;
  const write = async (piece, at) => {
    try {
      await writer.write(piece);
      return true;
    } catch {
      refused = { from: at, to: at + piece.length };
      return false;
    }
  };
  let position = 0;
  let stopped = false;
  writing: for await (const block of payload.blocks()) {
    for (let i = 0; i < block.length;) {
      if (total > limit) { // all before this piece has been read
        stopped = true;
        break writing;
      }
      const at = position + i;
      const inFine = at >= fine.from && at < fine.to;
      const size = Math.min(block.length - i, inFine ? Math.min(fine.piece, fine.to - at)
        : Math.min(INFLATE_PIECE_BYTES, at < fine.from ? fine.from - at : Infinity));
      if (!(await write(block.subarray(i, i + size), at))) break writing;
      i += size;
    }
    position += block.length;
  }
  let ended = false;
  if (stopped) {
    writer.abort().catch(() => {});
  } else if (refused === null && (await write(new Uint8Array(0), payload.length))) {
    try {
      await writer.close();
      ended = true;
    } catch {
      // The payload ends inside its stream: what it inflated to is the content.
    }
  }
  await draining;
  return { kept: kept.subarray(0, Math.min(total, keep)), total, refused, ended, stopped };
}

// Inflates one payload as the player does: the content is what the zlib stream inflates to up to
// its end, or up to the end of the payload when that comes first; bytes after the stream's end are
// ignored; a bad header, damaged data or a wrong Adler-32 is "corrupt zlib". Keeps the first
// `keep` bytes and counts the rest, stopping INFLATE_EXCESS_BYTES past them (the total then
// says more than `keep`, and nothing after is checked).
async function inflatePayload(payload, keep) {
  let run = await runDecoder(payload, keep);
  // A refused piece holds damage, or the stream's end and bytes after it. It is given again in
  // smaller pieces, down to single bytes, so that nothing decoded before the refused byte is
  // dropped; the stream is whole up to that byte exactly when the bytes from there on follow its end.
  for (const piece of [64, 1]) {
    if (run.refused === null || run.stopped) return { content: run.kept, total: run.total };
    run = await runDecoder(payload, keep, { ...run.refused, piece });
  }
  if (run.refused === null || run.stopped) return { content: run.kept, total: run.total };
  const whole = await runDecoder(payload.prefix(run.refused.from), 0, undefined, keep + INFLATE_EXCESS_BYTES);
  if (whole.refused === null && (whole.ended || whole.stopped)) return { content: run.kept, total: run.total };
  throw new RecordProblem("corrupt zlib", `the stream is damaged at or before byte ${run.refused.from} of the payload`);
}

// target ^= other, byte for byte; both start at the start of their buffers.
function xorInto(target, other) {
  const words = target.length >>> 2;
  const left = new Uint32Array(target.buffer, target.byteOffset, words);
  const right = new Uint32Array(other.buffer, other.byteOffset, words);
  for (let i = 0; i < words; i++) left[i] ^= right[i]; // hot loop: every byte of every difference frame
  for (let i = words * 4; i < target.length; i++) target[i] ^= other[i];
}

// Why a picture as large as `canvas` and the frame in each direction passes `limits`, or null.
function tooLarge(canvas, cols, rows, limits) {
  const width = Math.max(canvas.cols, cols);
  const height = Math.max(canvas.rows, rows);
  if (width > limits.maxSide || height > limits.maxSide) {
    return `the picture would be ${width}x${height} pixels, and the page shows at most ${limits.maxSide} ` +
      "in each direction";
  }
  if (width * height > limits.maxPixels) {
    return `the picture would be ${width}x${height} pixels, and the page shows at most ${limits.maxPixels}`;
  }
  return null;
}

// Restores one record's frame from its payload and the frame before it, checking it in the order
// the player meets the problems. With `limits`, a frame that would make the picture (`canvas`, the
// largest width and height so far) too large is refused before anything of its size is allocated.
async function restoreRecord(record, payload, previous, canvas = null, limits = null) {
  const { rows, cols } = record;
  const frameBytes = rows * cols * 3; // exact: both are 32-bit
  const soundSize = rows > 0 && cols > 0 && frameBytes <= MAX_FRAME_BYTES;
  const refusal = soundSize && limits ? tooLarge(canvas, cols, rows, limits) : null;
  const fillable = frameBytes <= payload.length * DEFLATE_MAX_EXPANSION;
  const { content, total } = await inflatePayload(payload, soundSize && !refusal && fillable ? frameBytes : 0);
  if (!soundSize) throw new RecordProblem("bad frame size", `${cols}x${rows} pixels`);
  if (refusal) throw new FrameTooLarge(`a ${cols}x${rows} frame: ${refusal}`);
  if (total < frameBytes) {
    throw new RecordProblem("payload too short",
      `inflates to ${total} bytes, a ${cols}x${rows} frame needs ${frameBytes}`);
  }
  if (record.kind !== KEY_FRAME) {
    if (!previous) throw new RecordProblem("difference frame first", "a recording must start with a key frame");
    if (previous.cols !== cols || previous.rows !== rows) {
      throw new RecordProblem("difference frame of another size",
        `${cols}x${rows} after ${previous.cols}x${previous.rows}`);
    }
    xorInto(content, previous.pixels);
  }
  return { cols, rows, pixels: content };
}

function readRecordHeader(bytes, offset) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    offset,
    kind: view.getUint8(0),
    rows: view.getInt32(9, true),
    cols: view.getInt32(13, true),
    payloadLength: view.getUint32(17, true),
  };
}

// A recording being read. Two tasks go through it in the background: the index, which walks the
// record headers (fast: the payloads are skipped), and the pass, which restores every frame in
// order, keeps checkpoints and finds damage the headers do not show. Both wait while frames are
// restored for the screen. Frames before `restored` can be shown at once (`FrameCursor`); `count`
// is the number of frames as far as it is known.
class Recording {
  constructor(source, limits = null) {
    this.source = source;
    this.limits = limits;
    this.records = []; // { offset, kind, rows, cols, payloadLength } of each record indexed
    this.keyFrames = []; // indices of the key frames indexed, ascending
    this.indexed = false;
    this.indexEnd = null; // the damage the index stopped at
    this.restored = 0;
    this.done = false;
    this.damage = null;
    this.refusal = null; // a Damage-shaped note of the frame the page does not show
    this.failure = null; // the source could not be read
    this.cols = 0; // the picture: the largest frame width and height restored
    this.rows = 0;
    this.checkpoints = new Map();
    this.spacing = FIRST_CHECKPOINT_SPACING;
    this.checkpointBytes = 0;
    this.foreground = 0; // frames being restored for the screen: the pass waits for them
    this.stopped = false;
    this.changed = null;
    this.wake = () => {};
    this.notify();
  }

  start() {
    const failed = (error) => {
      this.failure = error;
      this.stopped = true;
      this.done = true;
      this.notify();
    };
    this.index().catch(failed);
    this.pass().catch(failed);
    return this;
  }

  stop() {
    this.stopped = true;
    this.notify();
  }

  get count() {
    return this.done ? this.restored : this.records.length;
  }

  // Resolves at the next change of the index, the pass or the foreground.
  nextChange() {
    return this.changed;
  }

  notify() {
    const wake = this.wake;
    this.changed = new Promise((resolve) => {
      this.wake = resolve;
    });
    wake();
  }

  async whenDone() {
    while (!this.done) await this.nextChange();
    return this;
  }

  async index() {
    const reader = new BlockReader(this.source);
    const magic = await reader.bytesAt(0, LZDX_MAGIC.length);
    if (magic.length < LZDX_MAGIC.length || LZDX_MAGIC.some((byte, i) => magic[i] !== byte)) {
      const detail = magic.length < LZDX_MAGIC.length ? `the file is ${magic.length} bytes long`
        : "it does not start with LZDX";
      this.indexEnd = new Damage(0, -1, "bad magic", detail);
    }
    let offset = LZDX_MAGIC.length;
    while (!this.indexEnd && !this.stopped) {
      await shareTurn();
      while (this.foreground > 0 && !this.stopped) await this.nextChange();
      const header = await reader.bytesAt(offset, RECORD_HEADER_BYTES);
      if (header.length === 0) break;
      const index = this.records.length;
      if (header.length < RECORD_HEADER_BYTES) {
        this.indexEnd = new Damage(offset, index, "truncated header",
          `needs ${RECORD_HEADER_BYTES} bytes, ${header.length} left`);
        break;
      }
      const record = readRecordHeader(header, offset);
      const start = offset + RECORD_HEADER_BYTES;
      const left = (await this.source.reach(start + record.payloadLength)) - start;
      if (record.payloadLength > left) {
        this.indexEnd = new Damage(offset, index, "truncated payload",
          `needs ${record.payloadLength} bytes, ${left} left`);
        break;
      }
      this.records.push(record);
      if (record.kind === KEY_FRAME) this.keyFrames.push(index);
      offset = start + record.payloadLength;
      if (index % 256 === 0 || index <= this.restored) this.notify(); // the pass may be waiting
    }
    this.indexed = true;
    this.notify();
  }

  async pass() {
    const reader = new BlockReader(this.source);
    let previous = null;
    for (let index = 0; ; index++) {
      await shareTurn();
      while (!this.stopped && (this.foreground > 0 || (index >= this.records.length && !this.indexed))) {
        await this.nextChange();
      }
      if (this.stopped) return;
      if (index >= this.records.length) {
        this.damage = this.indexEnd;
        break;
      }
      const record = this.records[index];
      const payload = new Payload(reader, record.offset + RECORD_HEADER_BYTES, record.payloadLength);
      try {
        previous = await restoreRecord(record, payload, previous, this, this.limits);
      } catch (error) {
        if (error instanceof RecordProblem) {
          this.damage = new Damage(record.offset, index, error.problem, error.message);
        } else if (error instanceof FrameTooLarge) {
          this.refusal = new Damage(record.offset, index, "frame too large for the page", error.message);
        } else {
          throw error;
        }
        break;
      }
      this.cols = Math.max(this.cols, record.cols);
      this.rows = Math.max(this.rows, record.rows);
      if (index % this.spacing === 0) this.keep(index, previous);
      this.restored = index + 1;
      this.notify();
    }
    this.done = true;
    this.notify();
  }

  keep(index, frame) {
    this.checkpoints.set(index, frame);
    this.checkpointBytes += frame.pixels.length;
    while (this.checkpointBytes > CHECKPOINT_BUDGET_BYTES && this.checkpoints.size > 1) {
      this.spacing *= 2;
      for (const [kept, held] of this.checkpoints) {
        if (kept % this.spacing !== 0) {
          this.checkpoints.delete(kept);
          this.checkpointBytes -= held.pixels.length;
        }
      }
    }
  }

  // Where restoring frame `index` (< restored) starts: the nearest checkpoint or key frame at or
  // before it. `frame` is the checkpoint's frame, or null for a key frame.
  startFor(index) {
    let low = 0;
    let high = this.keyFrames.length - 1;
    while (low < high) { // the last key frame <= index; the first record is one
      const middle = (low + high + 1) >> 1;
      if (this.keyFrames[middle] <= index) low = middle;
      else high = middle - 1;
    }
    const key = this.keyFrames[low];
    for (let at = index - (index % this.spacing); at > key; at -= this.spacing) {
      const frame = this.checkpoints.get(at);
      if (frame) return { index: at, frame };
    }
    return { index: key, frame: null };
  }
}

// Restores the frames a recording's pass has gone past, in any order: forward from the frame it
// holds, or from the nearest checkpoint or key frame. The pass waits while it works.
class FrameCursor {
  constructor(recording) {
    this.recording = recording;
    this.reader = new BlockReader(recording.source);
    this.index = -1;
    this.frame = null;
  }

  async seek(index) {
    const recording = this.recording;
    if (index >= recording.restored) throw new RangeError(`frame ${index} has not been read yet`);
    const start = recording.startFor(index);
    recording.foreground += 1;
    try {
      if (this.index > index || this.index < start.index) { // a jump: read just the records it needs
        this.index = start.frame ? start.index : start.index - 1;
        this.frame = start.frame;
        if (this.index < index) {
          const from = recording.records[this.index + 1].offset;
          const last = recording.records[index];
          const end = last.offset + RECORD_HEADER_BYTES + last.payloadLength;
          if (end - from <= READ_BLOCK_BYTES) await this.reader.load(from, end - from);
        }
      }
      while (this.index < index) {
        const record = recording.records[this.index + 1];
        const payload = new Payload(this.reader, record.offset + RECORD_HEADER_BYTES, record.payloadLength);
        this.frame = await restoreRecord(record, payload, this.frame);
        this.index += 1;
      }
    } finally {
      recording.foreground -= 1;
      recording.notify();
    }
    return this.frame;
  }
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    BytesSource, BlobSource, Payload, Recording, FrameCursor, inflatePayload, useDecoder, Damage,
  };
}
