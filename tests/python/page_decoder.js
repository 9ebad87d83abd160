// Runs the web page's recording reader (lzdx_reader.js) under Node.
//   node page_decoder.js READER_JS RECORDING OUT
//     reads RECORDING as the page does, writes every restored frame's pixels to OUT, first in
//     order and then in reverse order (each step back restores from a checkpoint or key frame),
//     and prints the frame sizes and the damage.
//   node page_decoder.js READER_JS --inflate < payloads.json
//     inflates each base64 payload as the page does and prints the content or the problem.
"use strict";
const fs = require("fs");
const zlib = require("zlib");
const reader = require(process.argv[2]);

// The reader is written to the Compression Streams standard, which the browsers follow. Node's
// DecompressionStream does not: it hands output over after its writes resolve (a failure drops
// some), reports damage only when closing and ignores bytes after the end. So under Node the
// reader gets this stand-in, which follows the standard on Node's zlib: each piece's output, or a
// TypeError (and nothing of that piece) for damage or bytes after the end, and a TypeError on
// closing a stream that did not end.
reader.useDecoder(() => {
  const inflate = zlib.createInflate();
  const input = [];
  let output = [];
  let failure = null;
  let written = 0;
  let settle = () => {};
  inflate.on("data", (chunk) => output.push(chunk));
  inflate.on("error", (error) => {
    failure = error;
    settle();
  });
  const processed = () => new Promise((resolve) => {
    settle = resolve;
    inflate.flush(zlib.constants.Z_SYNC_FLUSH, resolve);
  });
  const refuse = (why) => {
    inflate.destroy();
    throw new TypeError(why);
  };
  return new TransformStream({
    async transform(chunk, controller) {
      if (chunk.length === 0) return;
      written += chunk.length;
      input.push(Buffer.from(chunk));
      inflate.write(chunk);
      await processed();
      if (failure) refuse(failure.message);
      if (inflate.bytesWritten < written) refuse("bytes after the end of the stream");
      for (const piece of output) controller.enqueue(new Uint8Array(piece));
      output = [];
    },
    flush() {
      inflate.destroy();
      try {
        zlib.inflateSync(Buffer.concat(input));
      } catch (error) {
        throw new TypeError(error.message);
      }
    },
  });
});

async function restoreAll(path, outPath) {
  const source = new reader.BytesSource(new Uint8Array(fs.readFileSync(path)));
  const recording = await new reader.Recording(source).start().whenDone();
  if (recording.failure) throw recording.failure;
  const cursor = new reader.FrameCursor(recording);
  const out = fs.openSync(outPath, "w");
  const count = recording.restored;
  const order = [...Array(count).keys()];
  const sizes = [];
  for (const index of [...order, ...order.reverse()]) {
    const frame = await cursor.seek(index);
    fs.writeSync(out, frame.pixels);
    sizes.push([frame.cols, frame.rows]);
  }
  fs.closeSync(out);
  const damage = recording.damage;
  return {
    sizes: sizes.slice(0, count),
    damage: damage && { offset: damage.offset, record: damage.record, problem: damage.problem },
  };
}

async function inflateAll(payloads) {
  const results = [];
  for (const text of payloads) {
    const payload = new Uint8Array(Buffer.from(text, "base64"));
    try {
      const { content, total } = await reader.inflatePayload(reader.Payload.of(payload), 1 << 24);
      results.push({ content: Buffer.from(content).toString("base64"), total });
    } catch (error) {
      if (!error.problem) throw error;
      results.push({ problem: error.problem });
    }
  }
  return results;
}

(async () => {
  const result = process.argv[3] === "--inflate"
    ? await inflateAll(JSON.parse(fs.readFileSync(0, "utf8")))
    : await restoreAll(process.argv[3], process.argv[4]);
  console.log(JSON.stringify(result));
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
