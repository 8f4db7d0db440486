// Node-only helpers of the unit tests that keep a real SQLite file: a
// temporary folder, and scripts run on the file by the sqlite3 program.
// Plain JavaScript so that the page's type check needs no Node types.
//
// Starting sqlite3 for every statement costs a fork and an exec each, which a
// busy machine makes slow (an account database's opening alone is a dozen
// statements). So one sqlite3 process per test worker runs the scripts, each
// exactly as a process of its own would: `.open` gives every script a new
// connection, `.read` runs it with its own line numbers in the messages,
// `-bail` ends the process at the first error (rolling back what the script
// left open), and the connection is closed after the script. The calls stay
// synchronous: the answer is read from a FIFO with blocking reads.
import { execFileSync, spawn } from "node:child_process";
import { closeSync, fstatSync, ftruncateSync, mkdtempSync, openSync, readSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function temporaryDatabaseFile() {
  const dir = mkdtempSync(join(tmpdir(), "zoq-db-"));
  return { file: join(dir, "space.db"), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** @type {null | { dir: string, input: number, output: number, errors: number, script: string, bailing: string, runs: number }} */
let shell = null;

function startShell() {
  const dir = mkdtempSync(join(tmpdir(), "zoq-sqlite3-"));
  const [input, output, errors] = ["in", "out", "err"].map((name) => join(dir, name));
  execFileSync("mkfifo", [input, output]);
  writeFileSync(errors, "");
  const script = join(dir, "script.sql");
  // Several statements run with bail on, inside a file of their own, so that
  // their line numbers stay theirs and a success turns it off again.
  const bailing = join(dir, "bailing.sql");
  writeFileSync(bailing, `.bail on\n.read ${dotArgument(script)}\n.bail off\n`);
  // The shell opens its end of each FIFO in this order; the opens below meet
  // them. sqlite3 ends when the worker does (its input closes), or at a
  // failed script; the shell then removes the folder at once, so the messages
  // are read through a descriptor kept open, which outlives the file's name.
  const command = 'sqlite3 -json <"$1" >"$2" 2>>"$3"; rm -rf "$4"';
  const child = spawn("sh", ["-c", command, "sh", input, output, errors, dir], { stdio: "ignore" });
  child.unref();
  const errorsFd = openSync(errors, "r+");
  return { dir, input: openSync(input, "w"), output: openSync(output, "r"), errors: errorsFd, script, bailing, runs: 0 };
}

/** What sqlite3 has written to its messages since they were last cleared. */
function messages(fd) {
  const size = fstatSync(fd).size;
  const bytes = Buffer.alloc(size);
  let read = 0;
  while (read < size) {
    const n = readSync(fd, bytes, read, size - read, read);
    if (n === 0) break;
    read += n;
  }
  return bytes.subarray(0, read).toString("utf8").trim();
}

function stopShell() {
  if (!shell) return;
  const { dir, input, output, errors } = shell;
  shell = null;
  closeSync(input);
  closeSync(output);
  closeSync(errors);
  rmSync(dir, { recursive: true, force: true });
}

/** A path as an argument of a dot-command (temporary paths need no escapes). */
function dotArgument(path) {
  if (/["\\\n]/.test(path)) throw new Error(`sqlite3: unsupported path ${path}`);
  return `"${path}"`;
}

/**
 * Runs a script on the file and gives what sqlite3 printed (JSON arrays), or
 * throws its error message. `followUp`, a script without side effects (e.g.
 * reading changes()), runs after it on the same connection.
 */
export function runSqlite(file, script, followUp = "") {
  shell ??= startShell();
  const s = shell;
  s.runs += 1;
  const end = Buffer.from(`__zoq_script_end_${s.runs}__\n`);
  // A single statement cannot go on past its own error: its error is read
  // from the messages and the process stays. Several statements stop at the
  // first error, which ends the process, as a process of their own would.
  const bail = /;\s*\S/.test(script);
  writeFileSync(s.script, followUp ? `${script};\n${followUp}` : script);
  ftruncateSync(s.errors, 0);
  writeSync(
    s.input,
    `.open ${dotArgument(file)}\nPRAGMA synchronous = OFF;\n.read ${dotArgument(bail ? s.bailing : s.script)}\n.open\n.print ${end.toString().trim()}\n`,
  );
  const chunks = [];
  let total = 0;
  const buffer = Buffer.alloc(1 << 16);
  for (;;) {
    const n = readSync(s.output, buffer, 0, buffer.length, null);
    if (n === 0) {
      // The process ended: the script failed (or sqlite3 could not start).
      // Its folder may be gone already; the next script starts a new shell.
      const message = messages(s.errors);
      stopShell();
      throw new Error(message || "sqlite3 failed");
    }
    chunks.push(Buffer.from(buffer.subarray(0, n)));
    total += n;
    const out = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, total);
    if (out.length >= end.length && out.subarray(out.length - end.length).equals(end)) {
      const message = messages(s.errors);
      if (message) throw new Error(message);
      return out.subarray(0, out.length - end.length).toString("utf8");
    }
    if (chunks.length > 1) chunks.splice(0, chunks.length, out);
  }
}
