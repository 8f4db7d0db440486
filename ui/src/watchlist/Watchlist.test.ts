// My List on a real SQLite file: add, remove and toggle by metadata identity,
// and the relink across a renumbered catalogue (A takes B's number, B takes
// C's) in which no title is lost and vanished titles stay as orphans.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer } from "../testing/fakePlayer";
import { temporaryDatabaseFile } from "../testing/sqliteFile";

// Every database statement runs the sqlite3 program: slow on a busy machine.
vi.setConfig({ testTimeout: 60_000, hookTimeout: 60_000 });

let wl: typeof import("./Watchlist");
let light: typeof import("../catalogue/lightIndexes");
let db: import("../database/SQLite").DatabaseHandle;
let temp: { file: string; remove(): void };
let fake: ReturnType<typeof installFakePlayer>;

beforeEach(async () => {
  vi.resetModules();
  temp = temporaryDatabaseFile();
  fake = installFakePlayer({ databaseFile: temp.file });
  const SQLite = await import("../database/SQLite");
  SQLite.setDatabaseName("test");
  db = await SQLite.getDatabase();
  wl = await import("./Watchlist");
  light = await import("../catalogue/lightIndexes");
});
afterEach(() => temp.remove());

const rows = () => db.select("SELECT stream_id, tmdb_id, type FROM watchlist ORDER BY tmdb_id, stream_id");
const catalogue = (films: Array<[number, string, number | null]>) =>
  light.buildLightIndexesFromSQLite(
    films.map(([id, name, tmdb_id]) => ({ id, name, tmdb_id, icon: null })),
    [],
    [],
    [],
  );
async function saved(list: Array<[number, number, number?]>) {
  for (const [stream, tmdb, updated] of list)
    await db.execute("INSERT INTO watchlist (stream_id, tmdb_id, type, added_at, updated_at) VALUES (?, ?, 'movie', ?, ?)", [
      stream,
      tmdb,
      stream,
      updated ?? 0,
    ]);
}

describe("add, remove and toggle", () => {
  it("keeps one row per title and sets aside the row of another title on the same number", async () => {
    await saved([
      [99, 603],
      [12, 550],
    ]);
    await wl.addToWatchlist(12, 603, "movie");
    expect(await rows()).toEqual([
      { stream_id: -1, tmdb_id: 550, type: "movie" },
      { stream_id: 12, tmdb_id: 603, type: "movie" },
    ]);
    expect(await wl.isInWatchlist(99, 603, "movie")).toBe(true); // by identity, whatever the number
    expect(await wl.isInWatchlist(12, 0, "movie")).toBe(true);
    expect(await wl.isInWatchlist(12, 603, "series")).toBe(false);

    expect(await wl.toggleWatchlist(12, 603, "movie")).toBe(false);
    expect(await wl.toggleWatchlist(40, 0, "movie")).toBe(true);
    expect(await rows()).toEqual([
      { stream_id: 40, tmdb_id: 0, type: "movie" },
      { stream_id: -1, tmdb_id: 550, type: "movie" },
    ]);
    await wl.removeFromWatchlist(40, 0, "movie");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await wl.toggleWatchlist(0, 0, "movie")).toBe(false);
    expect(warn).toHaveBeenCalledWith("[watchlist] toggleWatchlist called with no valid ID");
    expect(await rows()).toEqual([{ stream_id: -1, tmdb_id: 550, type: "movie" }]);
  });
});

describe("the toggle the views call", () => {
  // The store announces on the window; the node test environment has none.
  const events = () => {
    const seen: string[] = [];
    const target = new EventTarget();
    for (const name of ["watchlistUpdated", "zoq:app-notice"])
      target.addEventListener(name, (e) => seen.push(`${name}${(e as CustomEvent).detail ? ` ${(e as CustomEvent).detail}` : ""}`));
    vi.stubGlobal("window", target);
    return seen;
  };
  afterEach(() => vi.unstubAllGlobals());

  it("gives the new membership and announces the change", async () => {
    const seen = events();
    expect(await wl.toggleWatchlistWithNotice(12, 603, "movie")).toBe(true);
    expect(await wl.toggleWatchlistWithNotice(12, 603, "movie")).toBe(false);
    expect(seen).toEqual(["watchlistUpdated", "watchlistUpdated"]);
  });

  it.each([
    ["the write", "zoq_db_execute", false],
    ["every read", "zoq_db_select", null],
  ] as const)("when %s fails, logs it, shows the notice and gives the membership read back", async (_, command, expected) => {
    const seen = events();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.handlers[command] = () => {
      throw "disque plein";
    };
    expect(await wl.toggleWatchlistWithNotice(12, 0, "movie")).toBe(expected);
    expect(seen).toEqual(["zoq:app-notice common:watchlist_update_failed"]);
    expect(error.mock.calls[0].slice(0, 1)).toEqual(["[Watchlist] Ma liste non modifiée :"]);
  });
});

describe("relink after a renumbering", () => {
  it("moves every title to its new number, sets aside a vanished title in the way, and loses none", async () => {
    // Before: A=1, B=2, C=3, X=9 (X leaves the catalogue), and a title saved without id at 5.
    await saved([
      [1, 101],
      [2, 102],
      [3, 103],
      [9, 109],
      [5, 0],
    ]);
    // After: A takes B's number, B takes C's, C goes to 9 (X's old number).
    const ix = catalogue([
      [2, "Alpha (2001)", 101],
      [3, "Bravo (2002)", 102],
      [9, "Charlie (2003)", 103],
      [5, "Untagged", null],
    ]);
    const out = await wl.relinkWatchlist(ix, "hash-now", [], { notify: false });
    expect(out.relinked).toBe(3);
    expect(out.orphaned).toBe(1);
    expect(out.relinkedItems.map((i) => [i.tmdb_id, i.stream_id])).toEqual([
      [101, 2],
      [102, 3],
      [103, 9],
    ]);
    expect(await rows()).toEqual([
      { stream_id: 5, tmdb_id: 0, type: "movie" },
      { stream_id: 2, tmdb_id: 101, type: "movie" },
      { stream_id: 3, tmdb_id: 102, type: "movie" },
      { stream_id: 9, tmdb_id: 103, type: "movie" },
      { stream_id: -1, tmdb_id: 109, type: "movie" },
    ]);
    const items = await wl.getWatchlistItems(ix);
    // Newest first (each was added at the time of its old number here).
    expect(items.map((i) => [i.tmdb_id, i.name, i.isOrphan])).toEqual([
      [109, "", true],
      [0, "Untagged", false],
      [103, "Charlie (2003)", false],
      [102, "Bravo (2002)", false],
      [101, "Alpha (2001)", false],
    ]);
    // A second run finds everything in place; only rows of another provider are sent to confirm.
    const again = await wl.relinkWatchlist(ix, "hash-now", [{ tmdb_id: 101, type: "movie", provider_hash: "hash-now" }]);
    expect([again.relinked, again.orphaned, again.relinkedItems.map((i) => i.tmdb_id)]).toEqual([0, 1, [102, 103]]);
  });

  it("keeps the duplicate on the catalogue's number, else the latest", async () => {
    await saved([
      [12, 603, 5],
      [99, 603, 1],
      [30, 700, 1],
      [31, 700, 9],
    ]);
    const ix = catalogue([
      [99, "The Matrix (1999)", 603],
      [77, "Heat (1995)", 700],
    ]);
    await wl.relinkWatchlist(ix, "h", [], { notify: false });
    expect(await rows()).toEqual([
      { stream_id: 99, tmdb_id: 603, type: "movie" },
      { stream_id: 77, tmdb_id: 700, type: "movie" },
    ]);
  });

  it("does nothing when told the catalogue is no longer current", async () => {
    await saved([[1, 101]]);
    const out = await wl.relinkWatchlist(catalogue([[2, "Alpha", 101]]), "h", [], { isStillCurrent: () => false });
    expect(out).toEqual({ relinked: 0, orphaned: 0, relinkedItems: [] });
    expect(await rows()).toEqual([{ stream_id: 1, tmdb_id: 101, type: "movie" }]);
  });
});
