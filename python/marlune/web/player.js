// The web player page of `marlune export` and `marlune.show`: opens a recording (embedded in the
// page, fetched from beside it when the page is served, or chosen or dropped from disk), reads it
// in the background with the LZDX reader (lzdx_reader.js, inlined before this script) and shows
// its frames on a canvas.
"use strict";

const SEEK_SECONDS = 5;
const BASE64_PIECE_CHARS = 1 << 20; // a multiple of 4
// From a server that does not answer range requests the recording is kept, as it arrives, in
// blobs of STREAM_SEGMENT_BYTES, which the browser holds outside the page, up to STREAM_KEEP_BYTES
// in all: browsers keep a few hundred megabytes of blobs at the most.
const STREAM_SEGMENT_BYTES = 4 * 2 ** 20;
const STREAM_KEEP_BYTES = 400 * 2 ** 20;

// The recording embedded in the page as base64, decoded a piece at a time; the text is dropped.
function embeddedBytes(element) {
  const text = element.textContent.replace(/\s+/g, "");
  element.textContent = "";
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  const bytes = new Uint8Array((text.length / 4) * 3 - padding);
  let length = 0;
  for (let start = 0; start < text.length; start += BASE64_PIECE_CHARS) {
    const binary = atob(text.slice(start, start + BASE64_PIECE_CHARS));
    for (let i = 0; i < binary.length; i++) bytes[length++] = binary.charCodeAt(i);
  }
  return bytes;
}

// A recording served by a server that answers range requests: each read is a request of its own,
// and nothing is kept.
class RangeSource {
  constructor(url, size) {
    this.url = url;
    this.size = size;
  }

  async reach(position) {
    return Math.min(position, this.size);
  }

  async read(offset, length) {
    const end = Math.min(offset + length, this.size);
    if (end <= offset) return new Uint8Array(0);
    const response = await fetch(this.url, { headers: { Range: `bytes=${offset}-${end - 1}` } });
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (response.status !== 206 || bytes.length !== end - offset) {
      throw new Error(`the server answered ${response.status} with ${bytes.length} bytes ` +
        `for bytes ${offset} to ${end - 1}`);
    }
    return bytes;
  }
}

// A recording fetched from a server that does not answer range requests, read as it arrives:
// reads wait for the bytes they need.
class StreamedSource {
  constructor(body) {
    this.segments = []; // { start, blob }, in order
    this.sealed = 0; // the bytes held in segments
    this.pending = []; // the bytes since, not yet in a segment
    this.received = 0;
    this.ended = false;
    this.error = null;
    this.waiting = [];
    this.receive(body.getReader());
  }

  async receive(reader) {
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (this.received + value.length > STREAM_KEEP_BYTES) {
          reader.cancel();
          throw new Error(`it is larger than the ${STREAM_KEEP_BYTES / 2 ** 20} MiB the page keeps from a server ` +
            "that does not answer range requests (Python's http.server is one): serve it with one that does, " +
            "or open the page from disk and choose the recording");
        }
        this.pending.push(value);
        this.received += value.length;
        if (this.received - this.sealed >= STREAM_SEGMENT_BYTES) this.seal();
        this.wakeReaders();
      }
    } catch (error) {
      this.error = error;
    }
    this.ended = true;
    this.wakeReaders();
  }

  seal() {
    this.segments.push({ start: this.sealed, blob: new Blob(this.pending) });
    this.sealed = this.received;
    this.pending = [];
  }

  wakeReaders() {
    const waiting = this.waiting;
    this.waiting = [];
    for (const wake of waiting) wake();
  }

  async reach(position) {
    while (this.received < position && !this.ended) await new Promise((wake) => this.waiting.push(wake));
    if (this.received < position && this.error) throw this.error;
    return Math.min(position, this.received);
  }

  async read(offset, length, atLeast = length) {
    await this.reach(offset + atLeast);
    const end = Math.max(offset, Math.min(offset + length, this.received));
    const bytes = new Uint8Array(end - offset);
    let from = offset;
    for (const segment of this.segments) {
      const segmentEnd = segment.start + segment.blob.size;
      if (segmentEnd <= from || from >= end) continue;
      const slice = segment.blob.slice(from - segment.start, Math.min(end, segmentEnd) - segment.start);
      bytes.set(new Uint8Array(await slice.arrayBuffer()), from - offset);
      from += slice.size;
    }
    let start = this.sealed;
    for (const chunk of this.pending) {
      const chunkEnd = start + chunk.length;
      if (chunkEnd > from && from < end) {
        const piece = chunk.subarray(from - start, Math.min(end, chunkEnd) - start);
        bytes.set(piece, from - offset);
        from += piece.length;
      }
      start = chunkEnd;
    }
    return bytes;
  }
}

// The recording beside the page, when the page is served: read by ranges where the server answers
// them, else as it arrives.
async function fetchRecording(url) {
  const response = await fetch(url, { headers: { Range: "bytes=0-" } });
  if (!response.ok || !response.body) {
    throw new Error(`the server answered ${response.status} ${response.statusText}`.trim());
  }
  const range = /^bytes 0-\d+\/(\d+)$/.exec(response.headers.get("Content-Range") ?? "");
  if (response.status === 206 && range) {
    response.body.cancel();
    return new RangeSource(url, Number(range[1]));
  }
  return new StreamedSource(response.body);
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

function plural(count, one, many) {
  return count === 1 ? one : many;
}

// Shows one recording at a time and wires up the controls.
class Player {
  constructor(ui, options) {
    this.ui = ui;
    this.options = options;
    this.limits = { maxPixels: options.maxCanvasPixels, maxSide: options.maxCanvasSide };
    this.frameMilliseconds = 1000 / options.fps;
    this.recording = null;
    this.current = 0;
    this.playing = false;
    this.speed = 1;
    this.fullWindow = false;
    this.wanted = null; // the frame to show once the one being restored is drawn
    this.busy = false;
    this.probe = false;
    this.labelsDue = false;
    this.askedFor = null; // the frame the address or `start` asked for
    this.context = ui.canvas.getContext("2d");
    this.image = null;
    this.bindControls();
  }

  // Shows `source`, read from the start, in place of any recording shown before.
  open(source, name) {
    if (this.recording) this.recording.stop();
    this.pause();
    const recording = new Recording(source, this.limits).start();
    Object.assign(this, { recording, cursor: new FrameCursor(recording), current: 0, wanted: null, shown: null });
    this.scale = this.options.scale;
    this.ui.name.textContent = name;
    this.ui.opener.hidden = true;
    this.ui.status.textContent = "";
    this.ui.probe.textContent = "";
    document.body.classList.remove("damaged");
    document.body.dataset.state = "reading";
    this.askedFor = null;
    delete document.body.dataset.pass;
    this.started = false;
    this.follow(recording);
  }

  // Keeps the page up to date with the recording's reading, until another one is opened.
  async follow(recording) {
    while (recording === this.recording) {
      if (!this.started && recording.restored > 0) this.begin();
      const { width, height } = this.ui.canvas;
      if (this.started && recording.restored > 0 && (recording.cols !== width || recording.rows !== height)) {
        this.resizeCanvas();
      }
      this.scheduleLabels();
      if (recording.done) {
        this.finish();
        return;
      }
      await recording.nextChange();
    }
  }

  // The first frame can be shown: at the fragment's frame or `start` paused, else playing.
  begin() {
    this.started = true;
    this.resizeCanvas();
    this.openFragment(true);
  }

  finish() {
    document.body.dataset.pass = "done";
    if (this.recording.restored === 0) document.body.dataset.state = "empty";
    this.updateStatus();
    this.scheduleLabels();
  }

  // What the reading found, once it is over, and a frame asked for that is not there.
  updateStatus() {
    const recording = this.recording;
    if (!recording.done) return;
    const count = recording.restored;
    const before = count === 0 ? "No frame can be shown."
      : `Only the ${count === 1 ? "frame" : `${count} frames`} before it ${plural(count, "plays", "play")}.`;
    const parts = [];
    const failure = recording.failure?.message || recording.failure;
    if (failure) parts.push(`The recording cannot be read: ${failure}. ${before}`);
    else if (recording.damage) parts.push(`Damaged recording: ${recording.damage.describe()}. ${before}`);
    else if (recording.refusal) parts.push(`This page does not show ${recording.refusal.describe()}. ${before}`);
    else if (count === 0) parts.push("The recording holds no frames.");
    if (this.askedFor !== null && count > 0 && this.askedFor >= count) {
      parts.push(`There is no frame ${this.askedFor}: showing the last one.`);
    }
    document.body.classList.toggle("damaged", Boolean(recording.failure || recording.damage || recording.refusal));
    this.ui.status.textContent = parts.join(" ");
  }

  // Asks for a recording: the page has none, or cannot fetch its own.
  askForFile(message) {
    this.ui.opener.hidden = false;
    this.ui.openerText.textContent = message;
    document.body.dataset.state = "waiting";
  }

  bindControls() {
    const ui = this.ui;
    ui.play.addEventListener("click", () => this.toggle());
    ui.seek.addEventListener("input", () => this.goTo(Number(ui.seek.value), { pause: true }));
    ui.speed.addEventListener("change", () => this.setSpeed(Number(ui.speed.value)));
    ui.full.addEventListener("click", () => this.toggleFullWindow());
    ui.file.addEventListener("change", () => {
      if (ui.file.files.length) this.openFile(ui.file.files[0]);
    });
    window.addEventListener("resize", () => this.layout());
    window.addEventListener("hashchange", () => this.openFragment(false));
    document.addEventListener("fullscreenchange", () => this.setFullWindow(document.fullscreenElement !== null));
    window.addEventListener("dragover", (event) => {
      event.preventDefault();
      document.body.classList.add("dropping");
    });
    window.addEventListener("dragleave", () => document.body.classList.remove("dropping"));
    window.addEventListener("drop", (event) => {
      event.preventDefault();
      document.body.classList.remove("dropping");
      const file = event.dataTransfer?.files?.[0];
      if (file) this.openFile(file);
    });
    document.addEventListener("keydown", (event) => {
      if (event.altKey || event.ctrlKey || event.metaKey) return;
      const seek = Math.max(1, Math.round((SEEK_SECONDS * 1000) / this.frameMilliseconds));
      const keys = {
        " ": () => this.toggle(),
        ArrowRight: () => this.goTo(this.current + seek),
        ArrowLeft: () => this.goTo(this.current - seek),
        ".": () => this.goTo(this.current + 1, { pause: true }),
        ",": () => this.goTo(this.current - 1, { pause: true }),
        Home: () => this.goTo(0, { pause: true }),
        End: () => this.goTo(this.lastFrame(), { pause: true }),
        f: () => this.toggleFullWindow(),
        Escape: () => this.fullWindow && this.toggleFullWindow(),
      };
      const action = keys[event.key];
      if (!action || !this.recording || (event.target.tagName === "SELECT" && event.key !== " ")) return;
      event.preventDefault();
      action();
    });
  }

  openFile(file) {
    this.open(new BlobSource(file), file.name);
  }

  lastFrame() {
    return Math.max(0, this.recording.count - 1);
  }

  resizeCanvas() {
    const { cols, rows } = this.recording;
    if (this.scale === null) this.scale = Math.max(1, Math.round(this.options.targetWidth / cols));
    this.ui.canvas.width = cols;
    this.ui.canvas.height = rows;
    this.image = new ImageData(cols, rows); // black where the frame does not reach
    for (let i = 3; i < this.image.data.length; i += 4) this.image.data[i] = 255;
    this.layout();
    if (this.shown !== null && this.wanted === null) this.goTo(this.shown);
  }

  // Integer magnification only, in device pixels, so every map pixel is a square of equal size.
  layout() {
    if (!this.recording || this.scale === null) return;
    const ratio = window.devicePixelRatio || 1;
    const { width: cols, height: rows } = this.ui.canvas;
    let scale = this.scale;
    if (this.fullWindow) {
      const room = this.ui.stage.getBoundingClientRect();
      scale = Math.max(1, Math.floor(Math.min((room.width * ratio) / cols, (room.height * ratio) / rows)));
    }
    this.ui.canvas.style.width = `${(cols * scale) / ratio}px`;
    this.ui.canvas.style.height = `${(rows * scale) / ratio}px`;
  }

  // The browser's full screen inside a frame (a notebook's output), else the page's full window.
  toggleFullWindow() {
    if (window.self !== window.top && document.fullscreenEnabled) {
      if (document.fullscreenElement) document.exitFullscreen();
      else document.documentElement.requestFullscreen();
      return;
    }
    this.setFullWindow(!this.fullWindow);
  }

  setFullWindow(on) {
    this.fullWindow = on;
    document.body.classList.toggle("full-window", on);
    this.ui.full.setAttribute("aria-pressed", String(on));
    this.ui.full.textContent = on ? "Leave full window" : "Full window";
    this.layout();
  }

  setSpeed(speed) {
    this.speed = speed;
    if (this.playing) this.startClock(this.current);
  }

  toggle() {
    if (this.playing) this.pause();
    else this.play();
  }

  play() {
    if (!this.recording || this.recording.count === 0) return;
    if (this.recording.done && this.current >= this.recording.count - 1) this.current = 0;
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

  // Paced on an absolute clock: frames that are late are skipped, never slowed down. Where the
  // pass has not been yet, playing waits for it.
  tick(now) {
    if (!this.playing) return;
    const recording = this.recording;
    const due = this.clockFrame + Math.floor(((now - this.clockStart) * this.speed) / this.frameMilliseconds);
    if (recording.done && due >= recording.count) {
      if (this.ui.loop.checked) {
        this.startClock(0);
        this.goTo(0);
      } else {
        this.goTo(recording.count - 1);
        this.pause();
        return;
      }
    } else if (due >= recording.restored) { // waits for the pass, never going back
      const held = Math.min(due, Math.max(this.current, recording.restored - 1));
      this.startClock(held);
      if (held !== this.current) this.goTo(held);
    } else if (due !== this.current) {
      this.goTo(due);
    }
    requestAnimationFrame((next) => this.tick(next));
  }

  goTo(index, { pause = false } = {}) {
    if (!this.recording || this.recording.count === 0) return;
    if (pause) this.pause();
    // Until the index is complete the frame may lie beyond the frames known: it is shown when read.
    this.current = Math.max(0, this.recording.indexed ? Math.min(index, this.lastFrame()) : index);
    this.wanted = this.current;
    this.recording.notify(); // a draw waiting for the pass takes the new frame at once
    this.scheduleLabels();
    this.draw();
  }

  async draw() {
    if (this.busy) return;
    this.busy = true;
    try {
      while (this.wanted !== null) {
        const recording = this.recording;
        const index = this.wanted;
        if (index >= recording.restored) {
          if (recording.done) { // past the last frame there is: the last one
            this.wanted = recording.restored > 0 ? recording.restored - 1 : null;
            if (this.wanted !== null) this.current = this.wanted;
            this.scheduleLabels();
          } else {
            await recording.nextChange();
          }
          continue;
        }
        this.wanted = null;
        const frame = await this.cursor.seek(index);
        if (recording === this.recording && this.wanted === null) this.paint(frame, index);
      }
    } finally {
      this.busy = false;
    }
  }

  // The frame centred on the picture, stored B, G, R shown as R, G, B.
  paint(frame, index) {
    const { width: cols, height: rows } = this.ui.canvas;
    const rgba = this.image.data;
    const left = Math.floor((cols - frame.cols) / 2);
    const top = Math.floor((rows - frame.rows) / 2);
    if (frame.cols !== cols || frame.rows !== rows) {
      for (let i = 0; i < rgba.length; i += 4) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
    }
    const source = frame.pixels;
    for (let y = 0; y < frame.rows; y++) { // hot loop: every pixel of every frame shown
      let from = y * frame.cols * 3;
      let to = ((top + y) * cols + left) * 4;
      for (let x = 0; x < frame.cols; x++, from += 3, to += 4) {
        rgba[to] = source[from + 2];
        rgba[to + 1] = source[from + 1];
        rgba[to + 2] = source[from];
      }
    }
    this.context.putImageData(this.image, 0, 0);
    this.shown = index;
    this.ui.canvas.dataset.frame = String(index);
    document.body.dataset.state = "ready";
    if (this.probe) this.writeProbe(index);
  }

  // For tests: the canvas's pixels and place on the page, readable from the document.
  writeProbe(index) {
    const { width: cols, height: rows } = this.ui.canvas;
    const data = this.context.getImageData(0, 0, cols, rows).data;
    let binary = "";
    for (let i = 0; i < data.length; i++) binary += String.fromCharCode(data[i]);
    const rect = this.ui.canvas.getBoundingClientRect();
    this.ui.probe.textContent = JSON.stringify({
      frame: index, cols, rows, rgba: btoa(binary),
      rect: [rect.left, rect.top, rect.width, rect.height], ratio: window.devicePixelRatio || 1,
    });
  }

  scheduleLabels() {
    if (this.labelsDue) return;
    this.labelsDue = true;
    requestAnimationFrame(() => {
      this.labelsDue = false;
      this.updateLabels();
    });
  }

  updateLabels() {
    const recording = this.recording;
    if (!recording) return;
    const count = recording.count;
    const more = recording.indexed ? "" : "+";
    this.ui.seek.max = String(Math.max(0, count - 1));
    this.ui.seek.value = String(this.current);
    const time = (frame) => formatTime(frame * this.frameMilliseconds);
    this.ui.time.textContent = `${time(this.current)} / ${time(count)}${more}`;
    this.ui.frame.textContent = `frame ${this.current} of ${count}${more} (0 to ${Math.max(0, count - 1)}${more})`;
    this.ui.progress.textContent = recording.done ? ""
      : count ? ` · read ${Math.floor((100 * recording.restored) / count)} %` : " · reading";
  }

  // The frame of the address's fragment, else the `start` option, paused; else playing from the start.
  openFragment(opening) {
    const { frame, probe } = parseFragment(window.location.hash);
    this.probe = probe;
    const start = frame ?? (opening ? this.options.start : null);
    if (start !== null) {
      this.askedFor = start;
      this.goTo(start, { pause: true });
    } else if (opening) {
      this.goTo(0);
      this.play();
    }
    this.updateStatus();
  }
}

function startPage() {
  const $ = (id) => document.getElementById(id);
  const ui = {
    canvas: $("screen"), stage: $("stage"), play: $("play"), seek: $("seek"), time: $("time"),
    frame: $("frame"), speed: $("speed"), loop: $("loop"), full: $("full"), status: $("status"),
    probe: $("probe"), name: $("name"), progress: $("progress"), opener: $("opener"),
    openerText: $("opener-text"), file: $("file"),
  };
  const options = JSON.parse($("options").textContent);
  if (options.compact) document.body.classList.add("compact");
  const player = new Player(ui, options);
  if (options.source === "embedded") {
    player.open(new BytesSource(embeddedBytes($("recording"))), options.name);
  } else if (options.source === "beside") {
    fetchRecording(options.url).then((source) => player.open(source, options.name), (error) => {
      player.askForFile(`To play ${options.name}, choose it here or drop it on the page (it is read from beside ` +
        `the page only when the page is served over HTTP: ${error.message}).`);
    });
  } else {
    player.askForFile("Choose a marlune recording (.lzdx) or drop one on the page.");
  }
}

if (typeof document !== "undefined") {
  try {
    startPage();
  } catch (error) {
    document.getElementById("status").textContent = `The recording cannot be shown: ${error}`;
  }
}
