// Node-only helpers of the unit tests that keep a real SQLite file: a
// temporary folder, and scripts run on the file by the sqlite3 program.
// Plain JavaScript so that the page's type check needs no Node types.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function temporaryDatabaseFile() {
  const dir = mkdtempSync(join(tmpdir(), "zoq-db-"));
  return { file: join(dir, "space.db"), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function runSqlite(file, script) {
  const r = spawnSync("sqlite3", ["-bail", "-json", file], { input: script, encoding: "utf8" });
  if (r.status !== 0) throw new Error(r.stderr.trim() || "sqlite3 failed");
  return r.stdout;
}
