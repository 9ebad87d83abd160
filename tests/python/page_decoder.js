// Runs the web player's decoder under Node.
//   node page_decoder.js PLAYER_JS RECORDING OUT
//     writes every restored frame's pixels to OUT, first in order and then in reverse order
//     (each step back restores from a checkpoint), and prints the frame sizes and the damage.
//   node page_decoder.js PLAYER_JS --inflate < payloads.json
//     inflates each base64 payload with the fallback decoder and prints the results.
"use strict";
const fs = require("fs");
const player = require(process.argv[2]);

async function restoreAll(path, outPath) {
  const recording = await player.readRecording(new Uint8Array(fs.readFileSync(path)));
  const cursor = new player.FrameCursor(recording);
  const out = fs.openSync(outPath, "w");
  const count = recording.records.length;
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

function inflateAll(payloads) {
  return payloads.map((text) => {
    try {
      return { content: Buffer.from(player.inflateLenient(Buffer.from(text, "base64"))).toString("base64") };
    } catch (error) {
      return { problem: error.problem };
    }
  });
}

(async () => {
  const result = process.argv[3] === "--inflate"
    ? inflateAll(JSON.parse(fs.readFileSync(0, "utf8")))
    : await restoreAll(process.argv[3], process.argv[4]);
  console.log(JSON.stringify(result));
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
