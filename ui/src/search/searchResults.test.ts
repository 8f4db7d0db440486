// The search's results on a real SQLite file (sqlite3 behind the fake
// bridge): the index as the full rebuild writes it, and for a table of
// queries the same rows in the same order as the one ranking query that
// numbers every match of every type by FTS5's rank. The catalogue has the
// cases that ranking turns on: names of different lengths, a word prefix met
// twice in one name, equal scores broken by insertion order, accents, "Œ",
// hyphens, one type larger than the other two together, and limits that cut
// through equal and unequal scores.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../testing/fakePlayer";
import { runSqlite, temporaryDatabaseFile } from "../testing/sqliteFile";

// Each statement runs the sqlite3 program: slow under a loaded machine.
vi.setConfig({ testTimeout: 60_000 });

const FILMS = [
  "Film 12 (1987)",
  "Film 1",
  "Le Fabuleux Destin d'Amélie Poulain (2001)",
  "Amélie",
  "Amelie 2",
  "Fire Fighter Files",
  "Fi Fi",
  "Fiction",
  "Spider-Man: No Way Home",
  "Spider Man",
  "Œdipe Roi",
  "Oedipus",
  "Straße der Filme",
  "Fast & Furious 7",
  "Le Fil",
  "Film 12 (1987)",
  "Un film de plus, un film de trop",
  "L'Été meurtrier",
  "Les Films du Fleuve",
  "Filmographie",
  ...Array.from({ length: 40 }, (_, i) => `Film ${i + 20} (${1960 + (i % 60)})`),
];
const SERIES = ["Série Noire", "Fiction Show", "Les Séries du Fil", "Filles", "Serial", "Film Série", "Fi"];
const CHANNELS = ["Chaîne 1", "Chaîne Films", "Fil Info", "France 2", "Fi TV", "Chaine Fiction Fiction", "Cinéma"];

// The ranking every result must keep: every match of every type numbered by rank, at most `limit` of each.
const NUMBERED =
  "SELECT content_id, name, content_type FROM (SELECT content_id, name, content_type, " +
  "ROW_NUMBER() OVER (PARTITION BY content_type ORDER BY rank) AS type_rank FROM search_index WHERE normalized_name MATCH '%s') " +
  "WHERE type_rank <= %d ORDER BY CASE content_type WHEN 'movie' THEN 0 WHEN 'series' THEN 1 ELSE 2 END, type_rank;";

// [typed query, its match expression, limit per type]
const QUERIES: Array<[string, string, number]> = [
  ["fi", "fi*", 500],
  ["Fi", "fi*", 5],
  ["fil", "fil*", 500],
  ["fil", "fil*", 3],
  ["film ", "film*", 4],
  ["filmo", "filmo*", 500],
  ["ame", "ame*", 500],
  ["Amé", "ame*", 500],
  ["amelie", "amelie*", 1],
  ["œd", "oed*", 500],
  ["spider", "spider*", 500],
  ["spiderm", "spiderm*", 500],
  ["le fa", "le* fa*", 500],
  ["film 1", "film* 1*", 500],
  ["film 1", "film* 1*", 2],
  ["fi fi", "fi* fi*", 500],
  ["série", "serie*", 500],
  ["chaine f", "chaine* f*", 500],
  ["lété", "lete*", 500],
  ["strasse", "strasse*", 500],
  ["zq", "zq*", 500],
];

let temp: { file: string; remove(): void };

const sql = (script: string) => runSqlite(temp.file, script);
const rows = <T>(script: string): T[] => {
  const out = sql(script).trim();
  return out ? (JSON.parse(out) as T[]) : [];
};
const quoted = (text: string) => `'${text.replace(/'/g, "''")}'`;
const numbered = (expression: string, limit: number) =>
  rows<{ content_id: number; name: string; content_type: string }>(NUMBERED.replace("%s", expression).replace("%d", String(limit))).map(
    (r) => ({ id: r.content_id, name: r.name, type: r.content_type }),
  );

async function openSpace() {
  vi.resetModules();
  const SQLite = await import("../database/SQLite");
  SQLite.setDatabaseName("space");
  await SQLite.getDatabase();
  return import("./searchIndex");
}

function fillTables() {
  // Ids out of insertion order, so that an id is never mistaken for a rowid.
  const values = (names: string[], base: number) =>
    names.map((n, i) => `(${base + 7 * ((i * 13) % names.length)}, ${quoted(n)})`).join(", ");
  sql(
    `INSERT INTO movies (id, name) VALUES ${values(FILMS, 1000)};` +
      `INSERT INTO series (id, name) VALUES ${values(SERIES, 2000)}, (2999, '');` +
      `INSERT INTO live (id, name) VALUES ${values(CHANNELS, 3000)};`,
  );
}

beforeEach(() => {
  temp = temporaryDatabaseFile();
  installFakePlayer({ databaseFile: temp.file });
});
afterEach(() => temp.remove());

describe("the search index on a real file", () => {
  it("is rebuilt as a fresh table of the catalogue's rows in their order, again over itself and by the catch-up", async () => {
    const search = await openSpace();
    fillTables();
    const expected = (["movies", "series", "live"] as const).flatMap((table, t) =>
      rows<{ id: number; name: string }>(`SELECT id, name FROM ${table} WHERE name != '' ORDER BY rowid;`).map((r) => ({
        name: r.name,
        normalized_name: search.normalizeSearchText(r.name),
        content_type: ["movie", "series", "live"][t],
        content_id: r.id,
      })),
    );
    const indexRows = () => rows("SELECT rowid, name, normalized_name, content_type, content_id FROM search_index ORDER BY rowid;");
    const withRowids = expected.map((r, i) => ({ rowid: i + 1, ...r }));
    sql("INSERT INTO meta (key, value) VALUES ('search_seq', '5');");

    await search.rebuildSearchIndex();
    expect(indexRows()).toEqual(withRowids);
    await search.rebuildSearchIndex();
    expect(indexRows()).toEqual(withRowids);
    // The catch-up of an index built with another normalisation writes the same rows, and takes away a table left aside.
    sql("CREATE VIRTUAL TABLE search_index_old USING fts5(x);");
    sql("UPDATE meta SET value = '1' WHERE key = 'search_norm';");
    expect(await search.updateSearchIndex()).toBe("rebuilt");
    expect(indexRows()).toEqual(withRowids);

    expect(rows("SELECT sql FROM sqlite_master WHERE name = 'search_index';")).toEqual([{ sql: expect.stringMatching(/prefix='1 2 3'/) }]);
    expect(rows("SELECT name FROM sqlite_master WHERE name LIKE 'search_index_next%';")).toEqual([]);
    // The old table, renamed aside by the swap, is dropped after it.
    await vi.waitFor(() => expect(rows("SELECT name FROM sqlite_master WHERE name LIKE 'search_index_old%';")).toEqual([]), {
      timeout: 30_000,
    });
    expect(rows("SELECT key, value FROM meta WHERE key LIKE 'search_%' ORDER BY key;")).toEqual([
      { key: "search_norm", value: "2" },
      { key: "search_seq", value: "5" },
    ]);
  });

  it("a rebuild that fails leaves the old rows and the marks for the catch-up", async () => {
    const search = await openSpace();
    fillTables();
    await search.rebuildSearchIndex();
    const before = rows("SELECT rowid, name FROM search_index ORDER BY rowid;");
    // A table in the way of the new table's own: its creation fails.
    sql("CREATE TABLE search_index_next_data (x);");
    await expect(search.rebuildSearchIndex()).rejects.toBeDefined();
    expect(rows("SELECT rowid, name FROM search_index ORDER BY rowid;")).toEqual(before);
    expect(rows("SELECT key, value FROM meta WHERE key IN ('search_dirty', 'search_pending') ORDER BY key;")).toEqual([
      { key: "search_dirty", value: "1" },
      { key: "search_pending", value: "all" },
    ]);
  });

  it.each(QUERIES)("%j (%s, %i a type) gives the ranking query's rows in its order", async (query, expression, limit) => {
    const search = await openSpace();
    fillTables();
    await search.rebuildSearchIndex();
    const expected = numbered(expression, limit);
    expect(expected.length > 0).toBe(query !== "zq");
    expect(await search.searchCatalog(query, limit)).toEqual(expected);
  });

  it("the table of queries holds the cases the ranking turns on", async () => {
    const search = await openSpace();
    fillTables();
    await search.rebuildSearchIndex();
    const movieRowids = (expression: string) =>
      rows<{ rowid: number }>(
        `SELECT rowid FROM search_index WHERE normalized_name MATCH '${expression}' AND content_type = 'movie' ORDER BY rank;`,
      ).map((r) => r.rowid);
    const sorted = (xs: number[]) => [...xs].sort((a, b) => a - b);
    // Ranked otherwise than in insertion order, and with equal scores among the first rows.
    for (const expression of ["fi*", "fil*", "film* 1*"]) expect(movieRowids(expression)).not.toEqual(sorted(movieRowids(expression)));
    const scores = rows<{ r: number }>("SELECT rank AS r FROM search_index WHERE normalized_name MATCH 'fil*' ORDER BY rank;").map(
      (x) => x.r,
    );
    expect(new Set(scores).size).toBeLessThan(scores.length);
    // Every type holds matches of a two-letter query, films more than the other two together.
    const counts = rows<{ t: string; n: number }>(
      "SELECT content_type AS t, count(*) AS n FROM search_index WHERE normalized_name MATCH 'fi*' GROUP BY content_type ORDER BY t;",
    );
    expect(counts.map((c) => c.t)).toEqual(["live", "movie", "series"]);
    expect(counts[1].n).toBeGreaterThan(counts[0].n + counts[2].n);
  });
});
