// Writes a tree of mixed files of about SIZE_MB mebibytes for the archive benchmark:
//   - many small files (1 to 32 KiB) spread over nested folders, half text, half random binary;
//   - medium files (256 KiB to 4 MiB), text and binary;
//   - four large files taking the rest, two text and two binary.
// Text is log-like lines made from a vocabulary, numbers and timestamps (deflate shrinks it to
// about a quarter); binary is random bytes (incompressible). Names end in .txt/.log/.json/.csv or
// .bin, so that neither zip tool stores any entry uncompressed by its extension.
// Usage: node gen_tree.mjs DIR SIZE_MB [SEED]
import { mkdirSync, openSync, writeSync, closeSync } from "node:fs";
import { join } from "node:path";

const [dir, sizeArg, seedArg] = process.argv.slice(2);
if (!dir || !sizeArg) {
  console.error("usage: node gen_tree.mjs DIR SIZE_MB [SEED]");
  process.exit(2);
}
const total = Math.round(Number(sizeArg) * 1024 * 1024);
let seed = Number(seedArg ?? 12345) >>> 0 || 1;

// xorshift32: the same tree for the same seed, on every run.
function rand() {
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed;
}
const between = (lo, hi) => lo + (rand() % (hi - lo + 1));

// Pools the files are cut from, at random offsets. Both are longer than deflate's 32 KiB window,
// so cutting from them costs the compressors nothing they could recognise.
const POOL = 8 * 1024 * 1024;
const binPool = Buffer.alloc(POOL);
for (let i = 0; i < POOL; i += 4) binPool.writeUInt32LE(rand(), i);

const words = (
  "request response upload download folder share user admin scope index search archive " +
  "listing preview thumbnail session token cache manager server client error warning info " +
  "debug status open close read write rename move copy delete create update path name size " +
  "modified permission owner group checksum digest stream buffer offset length range header"
).split(" ");
const levels = ["INFO", "WARN", "DEBUG", "ERROR"];
let text = "";
let t = 1_700_000_000;
while (text.length < POOL) {
  t += rand() % 7;
  let line = `${new Date(t * 1000).toISOString()} ${levels[rand() % 4]} [worker-${rand() % 16}]`;
  const n = between(5, 14);
  for (let i = 0; i < n; i++) line += " " + words[rand() % words.length];
  line += ` id=${rand() % 100000} bytes=${rand() % 1048576} ms=${(rand() % 100000) / 100}\n`;
  text += line;
}
const textPool = Buffer.from(text.slice(0, POOL), "latin1");

function writeFile(path, size, binary) {
  const pool = binary ? binPool : textPool;
  const fd = openSync(path, "w");
  let left = size;
  let at = rand() % POOL;
  while (left > 0) {
    const n = Math.min(left, POOL - at, 1 << 20);
    writeSync(fd, pool, at, n);
    left -= n;
    at = (at + n) % POOL;
  }
  closeSync(fd);
}

const textExt = [".txt", ".log", ".json", ".csv"];
const stats = { files: 0, dirs: 0, text: 0, binary: 0, bytes: 0 };
function add(path, size, binary) {
  writeFile(path, size, binary);
  stats.files++;
  stats.bytes += size;
  stats[binary ? "binary" : "text"] += size;
}

mkdirSync(dir, { recursive: true });

// Small files: 15% of the bytes, in folders of up to 50 files, two levels deep.
const smallBudget = Math.floor(total * 0.15);
let used = 0;
for (let i = 0; used < smallBudget; i++) {
  const sub = join(dir, "small", `group-${Math.floor(i / 1000)}`, `batch-${Math.floor(i / 50)}`);
  if (i % 50 === 0) {
    mkdirSync(sub, { recursive: true });
    stats.dirs++;
  }
  const size = Math.min(between(1024, 32 * 1024), smallBudget - used);
  const binary = i % 2 === 1;
  add(join(sub, `file-${i}${binary ? ".bin" : textExt[i % 4]}`), size, binary);
  used += size;
}

// Medium files: 25% of the bytes.
const mediumBudget = Math.floor(total * 0.25);
mkdirSync(join(dir, "medium"), { recursive: true });
used = 0;
for (let i = 0; used < mediumBudget; i++) {
  const size = Math.min(between(256 * 1024, 4 * 1024 * 1024), mediumBudget - used);
  const binary = i % 2 === 1;
  add(join(dir, "medium", `part-${i}${binary ? ".bin" : textExt[i % 4]}`), size, binary);
  used += size;
}

// Large files: the rest, in four.
const largeBudget = total - stats.bytes;
mkdirSync(join(dir, "large"), { recursive: true });
for (let i = 0; i < 4; i++) {
  const size = Math.floor(largeBudget / 4) + (i === 3 ? largeBudget % 4 : 0);
  const binary = i % 2 === 1;
  add(join(dir, "large", `big-${i}${binary ? ".bin" : ".log"}`), size, binary);
}

console.log(
  `${stats.files} files (${stats.dirs} folders of small ones), ${(stats.bytes / 1048576).toFixed(0)} MiB ` +
    `(${(stats.text / 1048576).toFixed(0)} MiB text, ${(stats.binary / 1048576).toFixed(0)} MiB binary)`,
);
