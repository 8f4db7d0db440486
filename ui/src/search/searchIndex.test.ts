// The search index's writes against a small in-memory stand-in of the
// account database: the index rows with their rowids, the meta marks, and the
// three tables' names.
import { beforeEach, describe, expect, it } from "vitest";
import { resetDatabaseSingleton, setDatabaseName } from "../database/SQLite";
import { installFakeShell } from "../testing/fakeShell";
import { matchesAllWordPrefixes, normalizeSearchText, rebuildSearchIndex, updateSearchIndex } from "./searchIndex";

type IndexRow = { rowid: number; name: string; type: string; id: number };

function fakeDatabase(tables: Record<string, Array<{ id: number; name: string }>>, meta: Record<string, string> = {}) {
  const index: IndexRow[] = [];
  // The table a full rebuild fills before it takes the index's place.
  const next: IndexRow[] = [];
  const marks = new Map(Object.entries(meta));
  let nextRowid = 1;
  /** The smallest index size seen after the first row went in: an empty index while rebuilding shows here. */
  const seen = { smallestAfterFill: Infinity, onExecute: (_sql: string) => {} };
  const note = () => index.length > 0 && (seen.smallestAfterFill = Math.min(seen.smallestAfterFill, index.length));
  installFakeShell({
    zoq_db_load: ({ db }) => db,
    zoq_db_select: ({ query, values }) => {
      const sql = String(query);
      const v = (values as unknown[]) ?? [];
      if (sql.startsWith("SELECT key, value FROM meta"))
        return v.filter((k) => marks.has(String(k))).map((k) => ({ key: k, value: marks.get(String(k)) }));
      if (sql.startsWith("SELECT MAX(rowid)")) return [{ top: index.length ? Math.max(...index.map((r) => r.rowid)) : null }];
      const table = /FROM (movies|series|live)/.exec(sql)?.[1];
      if (table) return tables[table].filter((r) => r.name && (!sql.includes("id IN") || v.includes(r.id)));
      return [];
    },
    zoq_db_execute: ({ query, values }) => {
      const sql = String(query);
      const v = (values as unknown[]) ?? [];
      seen.onExecute(sql);
      const insert = /^INSERT INTO (search_index|search_index_next) /.exec(sql);
      if (insert) {
        const into = insert[1] === "search_index" ? index : next;
        for (const [name, , id] of JSON.parse(String(v[1])) as Array<[string, string, number]>)
          into.push({ rowid: into === index ? nextRowid++ : into.length + 1, name, type: String(v[0]), id });
      } else if (sql.startsWith("DROP TABLE IF EXISTS search_index_next")) {
        next.length = 0;
      } else if (sql.startsWith("BEGIN IMMEDIATE;\nDROP TABLE IF EXISTS search_index_old;")) {
        index.length = 0;
        for (const r of next) index.push(r);
        next.length = 0;
        nextRowid = index.length + 1;
        marks.set("search_norm", String(v[0]));
        if ((marks.get("search_seq") ?? null) === v[1]) {
          marks.delete("search_dirty");
          marks.delete("search_pending");
        }
      } else if (sql.startsWith("DELETE FROM search_index WHERE rowid IN")) {
        index.splice(0, index.length, ...index.filter((r) => !(r.type === v[0] && v.slice(1).includes(r.id))));
      } else if (sql.includes("INSERT OR REPLACE INTO meta")) {
        if (sql.includes("search_dirty")) marks.set("search_dirty", "1").set("search_pending", "all");
        else marks.set("search_norm", String(v[0]));
      } else if (sql.startsWith("DELETE FROM meta WHERE key IN ('search_dirty', 'search_pending')")) {
        if ((marks.get("search_seq") ?? null) === v[0]) {
          marks.delete("search_dirty");
          marks.delete("search_pending");
        }
      }
      note();
      return [0, 0];
    },
  });
  return { index, marks, seen };
}

const films = (n: number, label = "Film") => Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `${label} ${i + 1}` }));

beforeEach(() => {
  resetDatabaseSingleton();
  setDatabaseName("0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5");
});

describe("search normalisation", () => {
  it.each([
    ["Amélie Poulain", "amelie poulain"],
    ["Œdipe ROI", "oedipe roi"],
    ["Spider-Man: No Way", "spiderman no way"],
    ["  Straße   Łódź  ", "strasse lodz"],
    ["ＡＢＣ ½", "abc 12"],
  ])("%s -> %s", (text, normalized) => expect(normalizeSearchText(text)).toBe(normalized));

  it("gives each ASCII and Latin-1 character the form the back end's fold of such names gives it", () => {
    // k kept, l lower-cased, s white space, r removed, for characters 0x01 to 0x7F between two letters.
    // The same text stands in tests/storage/search_fold_test.cpp.
    const classes =
      "rrrrrrrrsssssrrrrrrrrrrrrrrrrrrsrrrrrrrrrrrrrrrkkkkkkkkkkrrrrrrrllllllllllllllllllllllllllrrrrrrkkkkkkkkkkkkkkkkkkkkkkkkkkrrrrr";
    const classOf = (c: string) => {
      const n = normalizeSearchText(`a${c}b`);
      if (n === "a b") return "s";
      if (n === `a${c}b`) return "k";
      if (n === `a${c.toLowerCase()}b`) return "l";
      return n === "ab" ? "r" : "?";
    };
    expect(Array.from({ length: 127 }, (_, i) => classOf(String.fromCharCode(i + 1))).join("")).toBe(classes);
    // U+0080 to U+00FF between two letters, the letters left out (" " for white space).
    // The same text stands in tests/storage/search_fold_test.cpp.
    const latin1: string[] = JSON.parse(
      '["","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","",""," ","","","","","","",""," ","","a","","","",""," ","","","2","3"," ","μ","",""," ","1","o","","14","12","34","","a","a","a","a","a","a","ae","c","e","e","e","e","i","i","i","i","d","n","o","o","o","o","o","","o","u","u","u","u","y","th","ss","a","a","a","a","a","a","ae","c","e","e","e","e","i","i","i","i","d","n","o","o","o","o","o","","o","u","u","u","u","y","th","y"]',
    );
    expect(Array.from({ length: 128 }, (_, i) => normalizeSearchText(`a${String.fromCharCode(0x80 + i)}b`).slice(1, -1))).toEqual(latin1);
    // Runs of white space, whatever their characters, are one space; the ends are trimmed.
    expect(normalizeSearchText(" \t A\v\f\r\n-  B \r\n")).toBe("a b");
  });

  it.each([
    ["Spider-Man", "spider", true],
    ["Spider-Man", "spiderman", true],
    ["Spider-Man", "man", false],
    ["Le Fabuleux Destin", "fab dest", true],
    ["Le Fabuleux Destin", "  ", false],
  ])("%s matches %s: %s", (name, query, expected) => expect(matchesAllWordPrefixes(name, query)).toBe(expected));
});

describe("index writes", () => {
  it("a rebuild keeps the old rows searchable until the new ones are in, a chunk of rows a statement", { timeout: 30_000 }, async () => {
    const db = fakeDatabase({
      movies: films(45_000),
      series: [
        { id: 1, name: "Show" },
        { id: 2, name: "" },
      ],
      live: [{ id: 3, name: "Chan" }],
    });
    await rebuildSearchIndex();
    expect(db.index).toHaveLength(45_002);
    let statements = 0;
    db.seen.onExecute = (sql) => void (sql.startsWith("INSERT INTO search_index_next") && statements++);
    db.seen.smallestAfterFill = Infinity;
    await rebuildSearchIndex();
    expect(statements).toBe(3 + 1 + 1);
    expect(db.seen.smallestAfterFill).toBeGreaterThanOrEqual(45_002);
    expect(db.index.map((r) => r.rowid)).toEqual(Array.from({ length: 45_002 }, (_, i) => i + 1));
    expect(db.index[45_000]).toEqual({ rowid: 45_001, name: "Show", type: "series", id: 1 });
    expect([...db.marks.keys()]).toEqual(["search_norm"]);
  });

  it("a delta replaces exactly the noted rows and clears the marks", async () => {
    const tables = { movies: films(5), series: [], live: [] };
    const db = fakeDatabase(tables, { search_seq: "7" });
    await rebuildSearchIndex();
    for (const id of [2, 4]) tables.movies[id - 1] = { id, name: `New ${id}` };
    db.marks.set("search_dirty", "1").set("search_pending", JSON.stringify({ movie: [2, 4, 4, "x", 9] }));
    const kept = db.index.filter((r) => r.id !== 2 && r.id !== 4).map((r) => r.rowid);
    expect(await updateSearchIndex()).toBe("delta");
    expect(db.index.filter((r) => r.id !== 2 && r.id !== 4).map((r) => r.rowid)).toEqual(kept);
    expect(db.index.filter((r) => r.id === 2 || r.id === 4).map((r) => r.name)).toEqual(["New 2", "New 4"]);
    expect(db.marks.has("search_dirty") || db.marks.has("search_pending")).toBe(false);
  });

  it("a change noted while the update runs keeps the marks for the next run", async () => {
    const db = fakeDatabase(
      { movies: films(3), series: [], live: [] },
      { search_norm: "2", search_dirty: "1", search_pending: '{"movie":[1]}', search_seq: "3" },
    );
    db.seen.onExecute = (sql) => void (sql.startsWith("INSERT INTO search_index") && db.marks.set("search_seq", "4"));
    expect(await updateSearchIndex()).toBe("delta");
    expect([db.marks.get("search_dirty"), db.marks.get("search_pending")]).toEqual(["1", '{"movie":[1]}']);
  });

  it("a catch-up stopped after its first rows leaves the old rows and the marks; the next one finishes", async () => {
    const tables = { movies: films(3), series: [{ id: 9, name: "Show" }], live: [] };
    const db = fakeDatabase(tables);
    await rebuildSearchIndex();
    const before = db.index.map((r) => ({ ...r }));
    tables.movies[0] = { id: 1, name: "Renamed" };
    db.marks.set("search_dirty", "1").set("search_pending", "all");
    let asked = 0;
    expect(await updateSearchIndex(() => ++asked > 2)).toBe("stopped");
    expect(db.index).toEqual(before);
    expect([db.marks.get("search_dirty"), db.marks.get("search_pending")]).toEqual(["1", "all"]);
    expect(await updateSearchIndex()).toBe("rebuilt");
    expect(db.index.map((r) => [r.rowid, r.name])).toEqual([
      [1, "Renamed"],
      [2, "Film 2"],
      [3, "Film 3"],
      [4, "Show"],
    ]);
    expect(db.marks.has("search_dirty")).toBe(false);
  });

  it.each([
    ["nothing dirty", { search_norm: "2" }, (): boolean => false, "none"],
    ["an older normalisation", { search_norm: "1" }, (): boolean => false, "rebuilt"],
    ["a stop before the first batch", { search_norm: "2", search_dirty: "1", search_pending: "all" }, (): boolean => true, "stopped"],
  ])("%s: %s", async (_label, meta, stop, result) => {
    const db = fakeDatabase({ movies: films(3), series: [], live: [] }, meta as Record<string, string>);
    expect(await updateSearchIndex(stop)).toBe(result);
    if (result === "rebuilt") expect([db.index.length, db.marks.get("search_norm")]).toEqual([3, "2"]);
    if (result === "stopped") expect(db.marks.get("search_dirty")).toBe("1");
  });
});
