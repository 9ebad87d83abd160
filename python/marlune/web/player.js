// The web player of a `marlune export` page: reads the LZDX recording embedded in the page,
// restores its frames as `marlune play` does and shows them on a canvas.
//
// The decoding half uses no DOM, so the same file also loads in Node (require) for tests; the
// page half starts only when a document is present.
"use strict";

const LZDX_MAGIC = [0x4c, 0x5a, 0x44, 0x58];
const RECORD_HEADER_BYTES = 21;
const KEY_FRAME = 0;
const MAX_FRAME_BYTES = 2 ** 31 - 1;
// A restored frame is kept every this many frames, so a seek inflates at most this many records.
const CHECKPOINT_EVERY = 32;

class Damage {
  constructor(offset, record, problem, detail) {
    Object.assign(this, { offset, record, problem, detail });
  }

  describe() {
    const where = this.record < 0 ? "magic" : `record ${this.record}`;
    return `${where} at byte offset ${this.offset}: ${this.problem} (${this.detail})`;
  }
}

class RecordProblem extends Error {
  constructor(problem, detail) {
    super(detail);
    this.problem = problem;
  }
}

async function inflateWhole(bytes) {
  const inflated = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate"));
  return new Uint8Array(await new Response(inflated).arrayBuffer());
}

// Inflates one payload as the player's decoder does. The browser's decoder takes every stream
// the recorder writes; it refuses two things the player accepts (bytes after the end of the
// stream, and a payload that ends inside its stream, which yields what was decoded up to there),
// and it cannot hand back what it decoded before refusing. Only those payloads go to
// `inflateLenient`.
async function inflatePayload(payload) {
  try {
    return await inflateWhole(payload);
  } catch {
    return inflateLenient(payload);
  }
}

const LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115,
  131, 163, 195, 227, 258];
const LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const DISTANCE_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537,
  2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577];
const DISTANCE_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12,
  13, 13];
const CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];
const INPUT_ENDED = Symbol("the payload ended");

function corrupt(why) {
  return new RecordProblem("corrupt zlib", why);
}

// A canonical Huffman code from its code lengths, refused as zlib refuses it: over-subscribed,
// or incomplete unless it has no codes at all (decoding with it then fails) or, for lengths and
// distances, a single code of length 1.
function huffmanCode(lengths, mayBeIncomplete) {
  const count = new Uint16Array(16);
  for (const length of lengths) count[length] += 1;
  count[0] = 0;
  let left = 1;
  let longest = 0;
  for (let length = 1; length < 16; length++) {
    left = left * 2 - count[length];
    if (left < 0) throw corrupt("over-subscribed Huffman code");
    if (count[length]) longest = length;
  }
  if (left > 0 && longest > 0 && !(mayBeIncomplete && longest === 1)) throw corrupt("incomplete Huffman code");
  const offsets = new Uint16Array(16);
  for (let length = 1; length < 16; length++) offsets[length] = offsets[length - 1] + count[length - 1];
  const symbols = new Uint16Array(lengths.length);
  lengths.forEach((length, symbol) => {
    if (length) symbols[offsets[length]++] = symbol;
  });
  return { count, symbols };
}

const FIXED_LITERALS = huffmanCode(
  Array.from({ length: 288 }, (_, symbol) => (symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8)), true);
const FIXED_DISTANCES = huffmanCode(new Array(32).fill(5), true); // 30 and 31 are invalid

// The zlib decoder for the payloads the browser refuses, written from RFC 1950 and 1951 to the
// player's rules: decoding ends at the end of the stream (bytes after it are ignored) or at the
// end of the payload (what was decoded so far is the content, without a checksum); a bad header,
// a preset dictionary, bad deflate data or a wrong Adler-32 is "corrupt zlib".
function inflateLenient(bytes) {
  let position = 0;
  let bitBuffer = 0;
  let bitCount = 0;
  let out = new Uint8Array(Math.max(1 << 16, bytes.length * 4));
  let length = 0;

  const bits = (count) => {
    while (bitCount < count) {
      if (position >= bytes.length) throw INPUT_ENDED;
      bitBuffer |= bytes[position++] << bitCount;
      bitCount += 8;
    }
    const value = bitBuffer & ((1 << count) - 1);
    bitBuffer >>>= count;
    bitCount -= count;
    return value;
  };
  const room = (extra) => {
    if (length + extra <= out.length) return;
    const bigger = new Uint8Array(Math.max(out.length * 2, length + extra));
    bigger.set(out.subarray(0, length));
    out = bigger;
  };
  const decode = (code) => {
    let value = 0;
    let first = 0;
    let index = 0;
    for (let bitLength = 1; bitLength < 16; bitLength++) {
      value |= bits(1);
      const count = code.count[bitLength];
      if (value - count < first) return code.symbols[index + value - first];
      index += count;
      first = (first + count) << 1;
      value <<= 1;
    }
    throw corrupt("invalid Huffman code");
  };
  const dynamicCodes = () => {
    const literals = bits(5) + 257;
    const distances = bits(5) + 1;
    const codeLengthCount = bits(4) + 4;
    if (literals > 286 || distances > 30) throw corrupt("too many length or distance symbols");
    const codeLengths = new Array(19).fill(0);
    for (let i = 0; i < codeLengthCount; i++) codeLengths[CODE_LENGTH_ORDER[i]] = bits(3);
    const codeLengthCode = huffmanCode(codeLengths, false);
    const lengths = [];
    while (lengths.length < literals + distances) {
      const symbol = decode(codeLengthCode);
      if (symbol < 16) {
        lengths.push(symbol);
        continue;
      }
      if (symbol === 16 && lengths.length === 0) throw corrupt("repeat with no previous length");
      const [value, repeat] = symbol === 16 ? [lengths[lengths.length - 1], 3 + bits(2)]
        : symbol === 17 ? [0, 3 + bits(3)] : [0, 11 + bits(7)];
      if (lengths.length + repeat > literals + distances) throw corrupt("too many code lengths");
      for (let i = 0; i < repeat; i++) lengths.push(value);
    }
    if (lengths[256] === 0) throw corrupt("no end-of-block code");
    return [huffmanCode(lengths.slice(0, literals), true), huffmanCode(lengths.slice(literals), true)];
  };
  const block = (literalCode, distanceCode) => {
    for (;;) {
      const symbol = decode(literalCode);
      if (symbol < 256) {
        room(1);
        out[length++] = symbol;
        continue;
      }
      if (symbol === 256) return;
      if (symbol > 285) throw corrupt("invalid literal/length code");
      const copy = LENGTH_BASE[symbol - 257] + bits(LENGTH_EXTRA[symbol - 257]);
      const distanceSymbol = decode(distanceCode);
      if (distanceSymbol > 29) throw corrupt("invalid distance code");
      const distance = DISTANCE_BASE[distanceSymbol] + bits(DISTANCE_EXTRA[distanceSymbol]);
      if (distance > length) throw corrupt("distance too far back");
      room(copy);
      for (let i = 0; i < copy; i++, length++) out[length] = out[length - distance];
    }
  };
  const stored = () => {
    bitBuffer = 0; // the rest of the current byte
    bitCount = 0;
    if (bytes.length - position < 4) {
      position = bytes.length;
      throw INPUT_ENDED;
    }
    const size = bytes[position] | (bytes[position + 1] << 8);
    if ((size ^ 0xffff) !== (bytes[position + 2] | (bytes[position + 3] << 8))) {
      throw corrupt("invalid stored block lengths");
    }
    position += 4;
    const available = Math.min(size, bytes.length - position);
    room(available);
    out.set(bytes.subarray(position, position + available), length);
    length += available;
    position += available;
    if (available < size) throw INPUT_ENDED;
  };

  try {
    const header = bits(16);
    if ((((header & 0xff) << 8) | (header >> 8)) % 31 !== 0) throw corrupt("incorrect header check");
    if ((header & 0x0f) !== 8 || (header & 0xff) >> 4 > 7) throw corrupt("unknown method or window size");
    if (header & 0x2000) throw corrupt("needs a preset dictionary");
    for (let last = 0; !last;) {
      last = bits(1);
      const type = bits(2);
      if (type === 0) stored();
      else if (type === 1) block(FIXED_LITERALS, FIXED_DISTANCES);
      else if (type === 2) block(...dynamicCodes());
      else throw corrupt("invalid block type");
    }
    if (bytes.length - position >= 4) { // the Adler-32 starts at the next whole byte
      const expected = new DataView(bytes.buffer, bytes.byteOffset + position, 4).getUint32(0);
      if (adler32(out.subarray(0, length)) !== expected) throw corrupt("incorrect data check");
    }
  } catch (error) {
    if (error !== INPUT_ENDED) throw error;
  }
  return out.slice(0, length);
}

function adler32(bytes) {
  let a = 1;
  let b = 0;
  for (let i = 0; i < bytes.length;) {
    const end = Math.min(i + 5552, bytes.length); // the most bytes before the sums can overflow
    for (; i < end; i++) {
      a += bytes[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

function xorInto(target, other) {
  for (let i = 0; i < target.length; i++) target[i] ^= other[i];
}

function readRecordHeader(view, offset) {
  return {
    offset,
    kind: view.getUint8(offset),
    termCols: view.getUint32(offset + 1, true),
    termRows: view.getUint32(offset + 5, true),
    rows: view.getInt32(offset + 9, true),
    cols: view.getInt32(offset + 13, true),
    payloadLength: view.getUint32(offset + 17, true),
  };
}

// Restores one record's frame from its payload and the previous restored frame, checking it in
// the order the player meets the problems.
async function restoreRecord(record, previous) {
  const { rows, cols } = record;
  const content = await inflatePayload(record.payload);
  const frameBytes = rows * cols * 3;
  if (rows <= 0 || cols <= 0 || frameBytes > MAX_FRAME_BYTES) {
    throw new RecordProblem("bad frame size", `${cols}x${rows} pixels`);
  }
  if (content.length < frameBytes) {
    throw new RecordProblem("payload too short",
      `inflates to ${content.length} bytes, a ${cols}x${rows} frame needs ${frameBytes}`);
  }
  const pixels = content.slice(0, frameBytes);
  if (record.kind !== KEY_FRAME) {
    if (!previous) throw new RecordProblem("difference frame first", "a recording must start with a key frame");
    if (previous.cols !== cols || previous.rows !== rows) {
      throw new RecordProblem("difference frame of another size",
        `${cols}x${rows} after ${previous.cols}x${previous.rows}`);
    }
    xorInto(pixels, previous.pixels);
  }
  return { cols, rows, pixels };
}

// Reads every record of an LZDX file held in `bytes` (a Uint8Array) up to the first damaged
// one. The result lists the sound records (their payloads are views into `bytes`), keeps a
// restored frame every CHECKPOINT_EVERY records, and names the damage if there is any.
async function readRecording(bytes, onProgress = () => {}) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const recording = { bytes, records: [], checkpoints: new Map(), damage: null, cols: 0, rows: 0 };
  if (bytes.length < 4 || LZDX_MAGIC.some((byte, i) => bytes[i] !== byte)) {
    const detail = bytes.length < 4 ? `the file is ${bytes.length} bytes long` : "it does not start with LZDX";
    recording.damage = new Damage(0, -1, "bad magic", detail);
    return recording;
  }
  let offset = 4;
  let previous = null;
  while (offset < bytes.length) {
    const index = recording.records.length;
    if (bytes.length - offset < RECORD_HEADER_BYTES) {
      recording.damage = new Damage(offset, index, "truncated header",
        `needs ${RECORD_HEADER_BYTES} bytes, ${bytes.length - offset} left`);
      break;
    }
    const record = readRecordHeader(view, offset);
    const start = offset + RECORD_HEADER_BYTES;
    if (record.payloadLength > bytes.length - start) {
      recording.damage = new Damage(offset, index, "truncated payload",
        `needs ${record.payloadLength} bytes, ${bytes.length - start} left`);
      break;
    }
    record.payload = bytes.subarray(start, start + record.payloadLength);
    try {
      previous = await restoreRecord(record, previous);
    } catch (error) {
      if (!(error instanceof RecordProblem)) throw error;
      recording.damage = new Damage(offset, index, error.problem, error.message);
      break;
    }
    if (index % CHECKPOINT_EVERY === 0) recording.checkpoints.set(index, previous);
    recording.records.push(record);
    recording.cols = Math.max(recording.cols, record.cols);
    recording.rows = Math.max(recording.rows, record.rows);
    offset = start + record.payloadLength;
    onProgress(offset, bytes.length);
  }
  return recording;
}

// Restores frames of a read recording in any order: forward one record at a time from the
// frame it holds, or from the nearest checkpoint before the frame asked for.
class FrameCursor {
  constructor(recording) {
    this.recording = recording;
    this.index = -1;
    this.frame = null;
  }

  async seek(index) {
    if (index < this.index || this.index < 0 || index - this.index > CHECKPOINT_EVERY) {
      this.index = index - (index % CHECKPOINT_EVERY);
      this.frame = this.recording.checkpoints.get(this.index);
    }
    while (this.index < index) {
      this.index += 1;
      this.frame = await restoreRecord(this.recording.records[this.index], this.frame);
    }
    return this.frame;
  }
}

// The frame centred on a canvas of the recording's largest width and height, in R, G, B, A
// (stored B, G, R shown as R, G, B), the rest black.
function canvasPixels(frame, cols, rows) {
  const rgba = new Uint8ClampedArray(cols * rows * 4);
  for (let i = 3; i < rgba.length; i += 4) rgba[i] = 255;
  const left = Math.floor((cols - frame.cols) / 2);
  const top = Math.floor((rows - frame.rows) / 2);
  const source = frame.pixels;
  for (let y = 0; y < frame.rows; y++) {
    let from = y * frame.cols * 3;
    let to = ((top + y) * cols + left) * 4;
    for (let x = 0; x < frame.cols; x++, from += 3, to += 4) {
      rgba[to] = source[from + 2];
      rgba[to + 1] = source[from + 1];
      rgba[to + 2] = source[from];
    }
  }
  return rgba;
}

function decodeBase64(text) {
  const binary = atob(text.replace(/\s+/g, ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function formatTime(milliseconds) {
  const seconds = milliseconds / 1000;
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${(seconds - minutes * 60).toFixed(2).padStart(5, "0")}`;
}

// "#frame=12&probe" -> { frame: 12, probe: true }
function parseFragment(fragment) {
  const fields = new URLSearchParams(fragment.replace(/^#/, ""));
  const frame = Number.parseInt(fields.get("frame") ?? "", 10);
  return { frame: Number.isInteger(frame) && frame >= 0 ? frame : null, probe: fields.has("probe") };
}

// Shows the recording embedded in the page and wires up the controls.
class Player {
  constructor(recording, elements, options) {
    this.recording = recording;
    this.cursor = new FrameCursor(recording);
    this.ui = elements;
    this.count = recording.records.length;
    this.scale = options.scale;
    this.frameMilliseconds = 1000 / options.fps;
    this.current = 0;
    this.playing = false;
    this.speed = 1;
    this.fullWindow = false;
    this.wanted = null; // the frame to show once the one being restored is drawn
    this.busy = false;
    this.probe = false;
    const { canvas } = elements;
    canvas.width = recording.cols;
    canvas.height = recording.rows;
    this.context = canvas.getContext("2d");
    elements.seek.max = String(Math.max(0, this.count - 1));
    this.bindControls();
    this.layout();
  }

  bindControls() {
    const ui = this.ui;
    ui.play.addEventListener("click", () => this.toggle());
    ui.seek.addEventListener("input", () => this.goTo(Number(ui.seek.value), { pause: true }));
    ui.speed.addEventListener("change", () => this.setSpeed(Number(ui.speed.value)));
    ui.full.addEventListener("click", () => this.toggleFullWindow());
    window.addEventListener("resize", () => this.layout());
    window.addEventListener("hashchange", () => this.openFragment());
    document.addEventListener("keydown", (event) => {
      if (event.altKey || event.ctrlKey || event.metaKey) return;
      const keys = {
        " ": () => this.toggle(),
        ArrowRight: () => this.goTo(this.current + 1, { pause: true }),
        ArrowLeft: () => this.goTo(this.current - 1, { pause: true }),
        Home: () => this.goTo(0, { pause: true }),
        End: () => this.goTo(this.count - 1, { pause: true }),
        f: () => this.toggleFullWindow(),
        Escape: () => this.fullWindow && this.toggleFullWindow(),
      };
      const action = keys[event.key];
      if (!action || (event.target.tagName === "SELECT" && event.key !== " ")) return;
      event.preventDefault();
      action();
    });
  }

  // Integer magnification only, in device pixels, so every map pixel is a square of equal size.
  layout() {
    const ratio = window.devicePixelRatio || 1;
    const { cols, rows } = this.recording;
    let scale = this.scale;
    if (this.fullWindow) {
      const room = this.ui.stage.getBoundingClientRect();
      scale = Math.max(1, Math.floor(Math.min((room.width * ratio) / cols, (room.height * ratio) / rows)));
    }
    this.ui.canvas.style.width = `${(cols * scale) / ratio}px`;
    this.ui.canvas.style.height = `${(rows * scale) / ratio}px`;
  }

  toggleFullWindow() {
    this.fullWindow = !this.fullWindow;
    document.body.classList.toggle("full-window", this.fullWindow);
    this.ui.full.setAttribute("aria-pressed", String(this.fullWindow));
    this.ui.full.textContent = this.fullWindow ? "Leave full window" : "Full window";
    this.layout();
  }

  setSpeed(speed) {
    const current = this.current;
    this.speed = speed;
    if (this.playing) this.startClock(current);
  }

  toggle() {
    if (this.playing) this.pause();
    else this.play();
  }

  play() {
    if (this.count === 0) return;
    if (this.current >= this.count - 1) this.current = 0;
    this.playing = true;
    this.ui.play.textContent = "Pause";
    this.ui.play.setAttribute("aria-label", "Pause");
    this.startClock(this.current);
    this.goTo(this.current);
    requestAnimationFrame((now) => this.tick(now));
  }

  pause() {
    this.playing = false;
    this.ui.play.textContent = "Play";
    this.ui.play.setAttribute("aria-label", "Play");
  }

  startClock(fromFrame) {
    this.clockFrame = fromFrame;
    this.clockStart = performance.now();
  }

  // Paced on an absolute clock: frames that are late are skipped, never slowed down.
  tick(now) {
    if (!this.playing) return;
    const due = this.clockFrame + Math.floor(((now - this.clockStart) * this.speed) / this.frameMilliseconds);
    if (due >= this.count) {
      if (this.ui.loop.checked) {
        this.startClock(0);
        this.goTo(0);
      } else {
        this.goTo(this.count - 1);
        this.pause();
        return;
      }
    } else if (due !== this.current) {
      this.goTo(due);
    }
    requestAnimationFrame((next) => this.tick(next));
  }

  goTo(index, { pause = false } = {}) {
    if (this.count === 0) return;
    if (pause) this.pause();
    this.current = Math.min(Math.max(index, 0), this.count - 1);
    this.wanted = this.current;
    this.updateLabels();
    this.draw();
  }

  async draw() {
    if (this.busy) return;
    this.busy = true;
    try {
      while (this.wanted !== null) {
        const index = this.wanted;
        this.wanted = null;
        const frame = await this.cursor.seek(index);
        const { cols, rows } = this.recording;
        this.context.putImageData(new ImageData(canvasPixels(frame, cols, rows), cols, rows), 0, 0);
        this.ui.canvas.dataset.frame = String(index);
        if (this.probe) this.writeProbe(index);
      }
    } finally {
      this.busy = false;
    }
  }

  // For tests: the canvas's pixels and place on the page, readable from the document.
  writeProbe(index) {
    const { cols, rows } = this.recording;
    const data = this.context.getImageData(0, 0, cols, rows).data;
    let binary = "";
    for (let i = 0; i < data.length; i++) binary += String.fromCharCode(data[i]);
    const rect = this.ui.canvas.getBoundingClientRect();
    this.ui.probe.textContent = JSON.stringify({
      frame: index, cols, rows, rgba: btoa(binary),
      rect: [rect.left, rect.top, rect.width, rect.height], ratio: window.devicePixelRatio || 1,
    });
  }

  updateLabels() {
    const total = this.count * this.frameMilliseconds;
    this.ui.seek.value = String(this.current);
    this.ui.time.textContent = `${formatTime(this.current * this.frameMilliseconds)} / ${formatTime(total)}`;
    this.ui.frame.textContent = `frame ${this.current} of ${this.count} (0 to ${this.count - 1})`;
  }

  openFragment() {
    const { frame, probe } = parseFragment(window.location.hash);
    this.probe = probe;
    if (frame !== null) {
      this.goTo(frame, { pause: true });
      if (frame >= this.count) {
        this.ui.status.textContent = [this.ui.status.textContent, `There is no frame ${frame}: showing the last one.`]
          .filter(Boolean).join(" ");
      }
    } else {
      this.goTo(0);
      this.play();
    }
  }
}

async function startPage() {
  const $ = (id) => document.getElementById(id);
  const ui = {
    canvas: $("screen"), stage: $("stage"), play: $("play"), seek: $("seek"), time: $("time"),
    frame: $("frame"), speed: $("speed"), loop: $("loop"), full: $("full"), status: $("status"),
    probe: $("probe"),
  };
  const bytes = decodeBase64($("recording").textContent);
  ui.status.textContent = "Reading the recording…";
  const recording = await readRecording(bytes, (done, total) => {
    ui.status.textContent = `Reading the recording… ${Math.floor((100 * done) / total)} %`;
  });
  const count = recording.records.length;
  if (recording.damage) {
    document.body.classList.add("damaged");
    ui.status.textContent = `Damaged recording: ${recording.damage.describe()}. ` +
      (count === 0 ? "No frame can be shown."
        : count === 1 ? "Only the frame before it plays." : `Only the ${count} frames before it play.`);
  } else {
    ui.status.textContent = count === 0 ? "The recording holds no frames." : "";
  }
  if (count === 0) return;
  const options = JSON.parse($("options").textContent);
  const player = new Player(recording, ui, options);
  player.openFragment();
  document.body.dataset.state = "ready";
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = { readRecording, FrameCursor, inflatePayload, inflateLenient, canvasPixels, Damage };
} else if (typeof document !== "undefined") {
  startPage().catch((error) => {
    document.getElementById("status").textContent = `The recording cannot be shown: ${error}`;
  });
}
