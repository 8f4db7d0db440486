// @vitest-environment jsdom
// The search as the page runs it: queries on a real FTS5 index (sqlite3
// behind the fake bridge), hostile query text included; grouping by TMDB
// title and by title and year; and the hook's debounce and narrowing.
import { act, renderHook } from "@testing-library/react";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { buildLightIndexesFromSQLite, type MovieEntry } from "../catalogue/lightIndexes";
import { installFakePlayer, type FakePlayer } from "../testing/fakePlayer";
import { temporaryDatabaseFile } from "../testing/sqliteFile";
import { buildGroups, titleYearKey } from "./searchGroups";

// Each statement runs the sqlite3 program: slow under a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

let temp: { file: string; remove(): void };
let fake: FakePlayer;
let search: typeof import("./searchIndex");
let hook: typeof import("./useGlobalSearch");

const MOVIES = [
  { id: 1, name: "Parrain (1972)", tmdb_id: 238, category_id: "1" },
  { id: 2, name: "The Godfather Parrain", tmdb_id: 238, category_id: "1" },
  { id: 3, name: "Parrot Island", tmdb_id: 0, category_id: "1" },
  { id: 4, name: "Near Or Far", tmdb_id: 0, category_id: "1" },
  { id: 5, name: "Œdipe roi", tmdb_id: 0, category_id: "1" },
];
const LIVE = [{ id: 9, name: "Parrot TV", category_id: "5" }];
const ix = buildLightIndexesFromSQLite(MOVIES, [], LIVE, [{ id: "5", name: "Kids", type: "live" }]);

beforeAll(async () => {
  vi.resetModules();
  temp = temporaryDatabaseFile();
  fake = installFakePlayer({ databaseFile: temp.file });
  const SQLite = await import("../database/SQLite");
  SQLite.setDatabaseName("search");
  const db = await SQLite.getDatabase();
  for (const m of MOVIES) await db.execute("INSERT INTO movies (id, name, category_id) VALUES (?, ?, ?)", [m.id, m.name, m.category_id]);
  for (const l of LIVE) await db.execute("INSERT INTO live (id, name, category_id) VALUES (?, ?, ?)", [l.id, l.name, l.category_id]);
  search = await import("./searchIndex");
  hook = await import("./useGlobalSearch");
  await search.rebuildSearchIndex();
}, 60_000);
afterAll(() => temp.remove());

describe("queries on the index", () => {
  it.each([
    ["parr", ["movie:1", "movie:2", "movie:3", "live:9"]],
    ["parrain god", ["movie:2"]],
    ["oedipe", ["movie:5"]],
    ["p", []],
    ['"parr" OR island: -x NEAR', []],
    ['"parrot" island:', ["movie:3"]],
    ["near or", ["movie:4"]],
    ["NEAR(parr", []],
    ["*)(^", []],
  ])("%j finds %j", async (query, found) => {
    const hits = await search.searchCatalog(query, 500);
    expect(hits.map((h) => `${h.type}:${h.id}`).sort()).toEqual([...found].sort());
  });
});

describe("ranking", () => {
  // Names of varied lengths with repeated words, so that scores differ and tie
  // across the three types; the limit cuts through both.
  const WORDS = ["zeal", "zebra", "zen", "zenith", "zero", "zest", "zone", "zoom", "zulu"];
  const TYPES = ["movie", "series", "live"] as const;
  const TABLES = { movie: "movies", series: "series", live: "live" } as const;
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) % 1000;
  const NAMED = Array.from({ length: 240 }, (_, i) => ({
    id: 1000 + i,
    draw: next(),
    name: Array.from({ length: 1 + (next() % 6) }, () => WORDS[next() % WORDS.length]).join(" "),
  }));
  // Types in thirds, then films outnumbering the two other types together
  // (whose branch keeps to films by excluding the others).
  const THIRDS = NAMED.map((r) => ({ ...r, type: TYPES[r.draw % 3] }));
  const FILMS_FIRST = NAMED.map((r, i) => ({ ...r, type: i % 4 ? TYPES[0] : TYPES[1 + ((i / 4) % 2)] }));
  // The ranking as one statement: every match of every type numbered by rank.
  const NUMBERED =
    "SELECT content_id, name, content_type FROM (SELECT content_id, name, content_type, " +
    "ROW_NUMBER() OVER (PARTITION BY content_type ORDER BY rank) AS type_rank FROM search_index WHERE normalized_name MATCH ?) " +
    "WHERE type_rank <= ? ORDER BY CASE content_type WHEN 'movie' THEN 0 WHEN 'series' THEN 1 ELSE 2 END, type_rank";

  it.each([
    ["types in thirds", THIRDS, false],
    ["films outnumbering the other types", FILMS_FIRST, true],
  ])("%s: keeps the best rows of each type by rank, in the order of a ranking of every match", async (_label, rows, excludes) => {
    const SQLite = await import("../database/SQLite");
    const db = await SQLite.getDatabase();
    // One statement per table: the test's database answers each statement from a process of its own.
    for (const [type, table] of Object.entries(TABLES)) {
      const mine = rows.filter((r) => r.type === type);
      if (mine.length === 0) continue;
      await db.execute(
        `INSERT INTO ${table} (id, name, category_id) VALUES ${mine.map(() => "(?, ?, '1')").join(", ")}`,
        mine.flatMap((r) => [r.id, r.name]),
      );
    }
    await search.rebuildSearchIndex();
    try {
      for (const [query, limit] of [
        ["ze", 7],
        ["zen", 5],
        ["zo ze", 4],
        ["zebra zebra", 3],
        ["zulu", 500],
      ] as const) {
        const expression = query
          .split(" ")
          .map((w) => `${w}*`)
          .join(" ");
        const numbered = await db.select<{ content_id: number; name: string; content_type: string }>(NUMBERED, [expression, limit]);
        const hits = await search.searchCatalog(query, limit);
        expect(numbered.length).toBeGreaterThan(0);
        expect(hits).toEqual(numbered.map((r) => ({ id: r.content_id, name: r.name, type: r.content_type })));
      }
      const lastSearch = fake.calls.filter((c) => c.cmd === "zoq_db_select" && String(c.args.query).includes("ORDER BY score")).pop();
      expect(JSON.stringify(lastSearch?.args.values).includes("NOT content_type : series")).toBe(excludes);
    } finally {
      for (const table of Object.values(TABLES)) await db.execute(`DELETE FROM ${table} WHERE id >= 1000`);
      await search.rebuildSearchIndex();
    }
  });
});

describe("the ranking function's probe", () => {
  it("answers no for good only for a connection without the function, and is asked again after any other failure", async () => {
    vi.resetModules();
    const SQLite = await import("../database/SQLite");
    SQLite.setDatabaseName("search");
    await SQLite.getDatabase();
    const fresh = await import("./searchIndex");
    const probes = () => fake.calls.filter((c) => c.cmd === "zoq_db_select" && String(c.args.query).includes("zoq_search_top(")).length;
    const before = probes();
    fake.handlers.zoq_db_select = () => {
      delete fake.handlers.zoq_db_select;
      throw "database table is locked";
    };
    const found = async () => (await fresh.searchCatalog("parr", 500)).map((h) => `${h.type}:${h.id}`).sort();
    // Each search still answers, by the query without the function.
    expect(await found()).toEqual(["live:9", "movie:1", "movie:2", "movie:3"]);
    expect(probes() - before).toBe(1);
    // This test's database has no such function: asked once more, then known.
    expect(await found()).toEqual(["live:9", "movie:1", "movie:2", "movie:3"]);
    expect(await found()).toEqual(["live:9", "movie:1", "movie:2", "movie:3"]);
    expect(probes() - before).toBe(2);
  });
});

describe("groups", () => {
  it("gives one group with two sources for a title offered twice, and keeps a third of the row for unlinked titles", () => {
    const entries = [...ix.movies.values()];
    const groups = buildGroups(entries, "movie", 30, true);
    expect(groups.map((g) => [g.groupKey, g.sourceCount])).toEqual([
      ["tmdb_238", 2],
      ["item_3", 1],
      ["item_4", 1],
      ["item_5", 1],
    ]);
    const many = Array.from({ length: 40 }, (_, i) => ({ ...entries[0], id: 100 + i, tmdbId: 1000 + i })) as MovieEntry[];
    const unlinked = Array.from({ length: 20 }, (_, i) => ({ ...entries[2], id: 200 + i, name: `Other ${i}` })) as MovieEntry[];
    const row = buildGroups([...many, ...unlinked], "movie", 30, true);
    expect(row.filter((g) => g.groupKey.startsWith("item_")).length).toBe(10);
    expect(row).toHaveLength(30);
  });

  it("merges untitled entries of one title and year", () => {
    const a = { ...[...ix.movies.values()][2], id: 50, tmdbId: 0, name: "Heat (1995) (FR)" };
    const b = { ...a, id: 51, name: "HEAT [1995] (FR)" };
    const c = { ...a, id: 52, name: "Heat (1995) (US)" };
    expect(buildGroups([a, b, c], "movie", 30, false).map((g) => g.sourceCount)).toEqual([2, 1]);
    // Each entry's key is worked out once; an entry whose name changed since gets the key of its new name.
    expect(buildGroups([a, b, c], "movie", 30, false).map((g) => g.sourceCount)).toEqual([2, 1]);
    b.name = "Ronin (1998) (FR)";
    expect(buildGroups([a, b, c], "movie", 30, false).map((g) => g.sourceCount)).toEqual([1, 1, 1]);
  });

  it.each([
    ["Heat (1995)", "heat|1995|"],
    ["Amélie (2001) (FR)", "amelie|2001|FR"],
    ["Heat", null],
    ["Blade Runner 2049 (2017)", "blade runner 2049|2017|"],
    ["HEAT 1995 (FR)", "heat 1995|1995|FR"],
    ["Dark S01E02 (2017)", null],
    ["Dark Saison 2 (2017)", null],
  ])("title-year key of %j is %j", (name, key) => expect(titleYearKey(name)).toBe(key));
});

describe("the page's hook", () => {
  it("searches 300 ms after the last keystroke, then narrows at once as the user types on", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { result, rerender } = renderHook(({ q }) => hook.useGlobalSearch(q, ix), { initialProps: { q: "" } });
    rerender({ q: "pa" });
    await act(async () => vi.advanceTimersByTime(200));
    rerender({ q: "par" });
    await act(async () => vi.advanceTimersByTime(299));
    expect(result.current.debouncedQuery).toBe("");
    await act(async () => vi.advanceTimersByTime(1));
    vi.useRealTimers();
    await act(async () => new Promise((r) => setTimeout(r, 800)));
    expect(result.current.debouncedQuery).toBe("par");
    expect(result.current.results.movies.map((g) => g.sourceCount)).toEqual([2, 1]);
    expect(result.current.results.live.map((c) => c.id)).toEqual([9]);

    rerender({ q: "parro" });
    expect(result.current.debouncedQuery).toBe("parro");
    expect(result.current.results.movies.map((g) => g.representative.id)).toEqual([3]);
    expect(result.current.results.live).toHaveLength(1);
  }, 20_000);
});
