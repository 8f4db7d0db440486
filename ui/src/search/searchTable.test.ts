// The full-text table of an account database made before the table had its
// prefix indexes: the open copies it into the new form with its rows and
// rowids, so that searches answer exactly as before; a failed copy leaves
// the old table whole. Real SQLite files (sqlite3 behind the fake bridge).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer, type FakePlayer } from "../testing/fakePlayer";
import { runSqlite, temporaryDatabaseFile } from "../testing/sqliteFile";

// Each statement runs the sqlite3 program: slow under a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

const OLD_TABLE = "CREATE VIRTUAL TABLE search_index USING fts5(name, normalized_name, content_type, content_id UNINDEXED)";
// Names of varied lengths and repeated words, so that ranks differ and tie;
// a few rows deleted, so that the rowids have gaps the copy must keep.
const NAMES = ["zen", "zen zero", "zero zen zen", "zone", "zoom zone zen", "zeal", "zulu zero", "zen 2", "zen 12", "zero 1"];
const ROWS = NAMES.flatMap((name, i) => (["movie", "series", "live"] as const).map((type, t) => ({ name, type, id: 10 * i + t + 1 })));
// The ranking the results must keep: every match of every type numbered by rank.
const NUMBERED =
  "SELECT content_id, name, content_type FROM (SELECT content_id, name, content_type, " +
  "ROW_NUMBER() OVER (PARTITION BY content_type ORDER BY rank) AS type_rank FROM search_index WHERE normalized_name MATCH '%s') " +
  "WHERE type_rank <= %d ORDER BY CASE content_type WHEN 'movie' THEN 0 WHEN 'series' THEN 1 ELSE 2 END, type_rank;";
const QUERIES: Array<[string, string, number]> = [
  ["ze", "ze*", 4],
  ["zen", "zen*", 500],
  ["zo ze", "zo* ze*", 2],
  ["zero 1", "zero* 1*", 500],
];

let temp: { file: string; remove(): void };
let fake: FakePlayer;

const sql = (script: string) => runSqlite(temp.file, script);
const rows = <T>(script: string): T[] => {
  const out = sql(script).trim();
  return out ? (JSON.parse(out) as T[]) : [];
};
const numbered = (expression: string, limit: number) =>
  rows<{ content_id: number; name: string; content_type: string }>(NUMBERED.replace("%s", expression).replace("%d", String(limit))).map(
    (r) => ({ id: r.content_id, name: r.name, type: r.content_type }),
  );
const indexRows = () => rows<{ rowid: number; name: string }>("SELECT rowid, name FROM search_index ORDER BY rowid;");
const tableSql = () => rows<{ sql: string }>("SELECT sql FROM sqlite_master WHERE name = 'search_index';")[0]?.sql ?? "";

async function openSpace() {
  vi.resetModules();
  const SQLite = await import("../database/SQLite");
  SQLite.setDatabaseName("space");
  await SQLite.getDatabase();
  return import("./searchIndex");
}

beforeEach(() => {
  temp = temporaryDatabaseFile();
  fake = installFakePlayer({ databaseFile: temp.file });
  const values = ROWS.map((r) => `('${r.name}', '${r.name}', '${r.type}', ${r.id})`).join(", ");
  sql(
    `${OLD_TABLE}; INSERT INTO search_index (name, normalized_name, content_type, content_id) VALUES ${values};` +
      "DELETE FROM search_index WHERE rowid IN (2, 7, 20);",
  );
});
afterEach(() => temp.remove());

describe("the search table of an older file", () => {
  it("is copied into the table with prefix indexes at the open, rows, rowids and results as they were, once", async () => {
    const before = indexRows();
    const expected = QUERIES.map(([, expression, limit]) => numbered(expression, limit));
    expect(tableSql()).not.toMatch(/prefix/);

    const search = await openSpace();
    expect(tableSql()).toMatch(/prefix='1 2 3'/);
    expect(indexRows()).toEqual(before);
    for (const [i, [query, , limit]] of QUERIES.entries()) {
      expect(expected[i].length).toBeGreaterThan(0);
      expect(await search.searchCatalog(query, limit)).toEqual(expected[i]);
    }

    const copies = () => fake.calls.filter((c) => String(c.args.query).includes("RENAME TO")).length;
    expect(copies()).toBe(1);
    await openSpace();
    expect(copies()).toBe(1);
    expect(indexRows()).toEqual(before);
  });

  it("stays whole and searchable when the copy fails", async () => {
    // The copy's working name already taken: the rename fails inside the transaction.
    sql("CREATE TABLE search_index_before_prefixes (x);");
    const before = indexRows();
    const search = await openSpace();
    expect(tableSql()).not.toMatch(/prefix/);
    expect(indexRows()).toEqual(before);
    expect(rows("SELECT name FROM sqlite_master WHERE name LIKE 'search_index%' AND type = 'table' ORDER BY name;")).toEqual(
      expect.arrayContaining([{ name: "search_index" }, { name: "search_index_before_prefixes" }]),
    );
    expect(await search.searchCatalog("zoom", 10)).toEqual([
      { id: 41, name: "zoom zone zen", type: "movie" },
      { id: 42, name: "zoom zone zen", type: "series" },
      { id: 43, name: "zoom zone zen", type: "live" },
    ]);
  });
});
