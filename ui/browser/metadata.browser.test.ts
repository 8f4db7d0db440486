// The personal metadata key, the stored title links and My List in Chromium
// against the real back end: the account database through the generic
// database commands and the vault through a real Secret Service.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { inPage, startHosted, startRig, type Hosted } from "./support";

const rig = startRig({ browser: true });

async function openPage() {
  const { page, calls, close } = await rig.open({ viewport: { width: 1200, height: 800 } });
  await page.goto(rig.server.origin + "/");
  return { page, calls, close: () => close() };
}

const SPACE = "2c3d4e5f-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const KEY = "0123456789abcdef0123456789abcdef";
// The account database as the page's functions below use it (a type only: those
// functions run in the page, where nothing of this file exists).
type Db = {
  execute(q: string, v?: unknown[]): Promise<unknown>;
  select(q: string, v?: unknown[]): Promise<Array<Record<string, unknown>>>;
};

describe("on the real back end", () => {
  it("moves a clear personal key into the vault, then applies, re-applies and removes title links and relinks My List", async () => {
    const p = await openPage();
    const out = await inPage(
      p.page,
      async (m, arg) => {
        const { space, key } = arg as { space: string; key: string };
        m.LocalSpace.openSpace({ kind: "account", id: space });
        const db = (await m.SQLite.getDatabase()) as Db;
        await db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('tmdb_personal_key', ?)", [key]);
        const parsed = await m.TmdbKey.getPersonalTmdbKey();
        const meta = await db.select("SELECT key, value FROM meta WHERE key LIKE 'tmdb_personal%' ORDER BY key");
        m.TmdbKey.forgetPersonalTmdbKey();
        const again = await m.TmdbKey.getPersonalTmdbKey();

        const films: Array<[number, string, number | null]> = [
          [1, "FR - Heat (1995) 4K", null],
          [2, "Alpha (2001)", 101],
          [3, "Bravo (2002)", 102],
          [4, "Charlie (2003)", 103],
        ];
        for (const [id, name, tmdb] of films)
          await db.execute("INSERT INTO movies (id, name, tmdb_id, data) VALUES (?, ?, ?, '{}')", [id, name, tmdb]);
        await m.titleLinks.storeTitleLinks([{ kind: "movie", id: 1, name: "Heat (1995)", tmdbId: 949, checkedAt: Date.now() }]);
        await m.titleLinks.storeTitleLinks([{ kind: "movie", id: 1, name: "Heat (1995)", tmdbId: 0, checkedAt: Date.now() }]);
        const build = async () =>
          m.lightIndexes.buildLightIndexesFromSQLite(await db.select("SELECT * FROM movies"), [], [], []) as {
            movies: Map<number, { tmdbId: number }>;
          };
        const first = await build();
        const applied = await m.titleLinks.applyStoredTitleLinks(first);
        const second = await build(); // a re-ingestion builds new indexes
        const reapplied = await m.titleLinks.applyStoredTitleLinks(second);
        const linkedId = second.movies.get(1)!.tmdbId;
        const removed = m.titleLinks.removeTitleLinks(second);

        // My List before a renumbering: A=2, B=3, C=4.
        for (const [stream, tmdb] of [
          [2, 101],
          [3, 102],
          [4, 103],
        ])
          await m.Watchlist.addToWatchlist(stream, tmdb, "movie");
        await m.Watchlist.toggleWatchlist(1, 949, "movie");
        await m.Watchlist.toggleWatchlist(1, 949, "movie");
        await db.execute("DELETE FROM movies");
        for (const [id, name, tmdb] of [
          [3, "Alpha (2001)", 101],
          [4, "Bravo (2002)", 102],
          [8, "Charlie (2003)", 103],
        ])
          await db.execute("INSERT INTO movies (id, name, tmdb_id, data) VALUES (?, ?, ?, '{}')", [id, name, tmdb]);
        const renumbered = await build();
        const relink = (await m.Watchlist.relinkWatchlist(renumbered, "h", [], { notify: false })) as { relinked: number };
        const rows = await db.select("SELECT stream_id, tmdb_id FROM watchlist ORDER BY tmdb_id");
        const links = await db.select("SELECT id, name, tmdb_id FROM m3u_tmdb_links");
        return { parsed, meta, again, applied, reapplied, linkedId, removed, relinked: relink.relinked, rows, links };
      },
      { space: SPACE, key: KEY },
    );
    expect(out.parsed).toEqual({ kind: "api-key", value: KEY });
    expect(out.meta).toEqual([{ key: "tmdb_personal_key_in_vault", value: "1" }]);
    expect(out.again).toEqual({ kind: "api-key", value: KEY });
    expect(p.calls.filter((c) => c.cmd === "zoq_secret_set").map((c) => c.args)).toEqual([
      { user: `tmdb_personal_key_${SPACE}`, value: KEY },
    ]);
    expect([out.applied, out.reapplied, out.linkedId, out.removed]).toEqual([1, 1, 949, 1]);
    expect(out.links).toEqual([{ id: 1, name: "Heat (1995)", tmdb_id: 949 }]);
    expect(out.relinked).toBe(3);
    expect(out.rows).toEqual([
      { stream_id: 3, tmdb_id: 101 },
      { stream_id: 4, tmdb_id: 102 },
      { stream_id: 8, tmdb_id: 103 },
    ]);
    await p.close();
  }, 120_000);
});

describe("linking by title against the metadata stand-in", () => {
  let hosted: Hosted;
  beforeAll(async () => {
    hosted = await startHosted();
  });
  afterAll(async () => {
    await hosted?.stop();
  });

  it("fills playlist ids in the background, then relinks by title a My List film that a refresh renumbered and renamed", async () => {
    const { bridged, close } = await rig.open({
      viewport: { width: 1200, height: 800 },
      prepare: (context) => context.addInitScript((tmdb) => Object.assign(globalThis, { __ZOQ_TEST_TMDB_URL__: tmdb }), hosted.tmdbUrl),
    });
    await bridged.page.goto(rig.server.origin + "/");
    const out = await inPage(
      bridged.page,
      async (m, arg) => {
        const { space, key } = arg as { space: string; key: string };
        m.LocalSpace.openSpace({ kind: "account", id: space });
        type Ix = { movies: Map<number, { tmdbId: number }>; moviesByTmdb: Map<number, unknown> };
        const db = (await m.SQLite.getDatabase()) as Db;
        await db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('tmdb_personal_key', ?)", [key]);
        const playlist = JSON.stringify({ source: "m3u" });
        const load = async (films: Array<[number, string]>) => {
          await db.execute("DELETE FROM movies");
          for (const [id, name] of films) await db.execute("INSERT INTO movies (id, name, data) VALUES (?, ?, ?)", [id, name, playlist]);
          const ix = m.lightIndexes.buildLightIndexesFromSQLite(await db.select("SELECT * FROM movies"), [], [], []) as Ix;
          await m.titleLinks.applyStoredTitleLinks(ix);
          m.titleLinks.rememberLightIndexes(ix);
          return ix;
        };
        // A playlist without ids: the background linking searches each title once.
        const first = await load([
          [1, "FR - The Salt Cartographer (2016) 4K"],
          [2, "Copper Meadow (2012) 1080p"],
          [3, "Nothing Like This Film (2001)"],
        ]);
        const run = await m.titleLookup.linkTitlesInBackground(null, () => true);
        const filled = [1, 2, 3].map((id) => first.movies.get(id)!.tmdbId);
        const shown = m.titleLinks.currentIndexes() === first;

        // My List keeps the film; its details come through the warm-up.
        await m.Watchlist.addToWatchlist(1, 910001, "movie");
        await m.titleRelink.warmWatchlistDetails([{ tmdb_id: 910001, type: "movie" }]);
        // A refresh renumbers and renames it: its stored link no longer applies, and it is an orphan.
        const second = await load([
          [7, "FR - The Salt Cartographer (2016) MULTI"],
          [2, "Copper Meadow (2012) 1080p"],
        ]);
        await m.Watchlist.relinkWatchlist(second, "h", [], { notify: false });
        const before = (await m.Watchlist.getWatchlistItems(second)) as Array<{ isOrphan: boolean }>;
        // The listing started the relink by title of its orphan; a further call waits for that run to end.
        const relinked = await m.titleRelink.relinkWatchlistByTitle(second, [{ tmdb_id: 910001, type: "movie" }]);
        await m.Watchlist.relinkWatchlist(second, "h", [], { notify: false });
        const after = (await m.Watchlist.getWatchlistItems(second)) as Array<{ stream_id: number; name: string; isOrphan: boolean }>;
        return {
          run,
          filled,
          shown,
          orphanBefore: before.map((i) => i.isOrphan),
          relinked,
          renamedId: second.movies.get(7)!.tmdbId,
          after: after.map((i) => ({ stream_id: i.stream_id, name: i.name, isOrphan: i.isOrphan })),
        };
      },
      { space: "3d4e5f60-1a3b-4c5d-8e9f-a0b1c2d3e4f5", key: KEY },
    );
    expect(out.run).toEqual({ searched: 3, linked: 2 });
    expect(out.filled).toEqual([910001, 910004, 0]);
    expect(out.shown).toBe(true);
    expect(out.orphanBefore).toEqual([true]);
    expect(out.relinked).toBe(0); // already tried by the listing's own run
    expect(out.renamedId).toBe(910001);
    expect(out.after).toEqual([{ stream_id: 7, name: "The Salt Cartographer", isOrphan: false }]);
    const searches = ((await (await fetch(`${new URL(hosted.tmdbUrl).origin}/__test/requests`)).json()) as Array<{ path: string }>).filter(
      (r) => r.path.includes("/search/"),
    );
    expect(searches).toHaveLength(3);
    await close();
  }, 180_000);

  it("links a looked-up film's other versions with its poster, kept for the next build of the catalogue", async () => {
    const { bridged, close } = await rig.open({
      viewport: { width: 1200, height: 800 },
      prepare: (context) => context.addInitScript((tmdb) => Object.assign(globalThis, { __ZOQ_TEST_TMDB_URL__: tmdb }), hosted.tmdbUrl),
    });
    await bridged.page.goto(rig.server.origin + "/");
    await fetch(`${new URL(hosted.tmdbUrl).origin}/__test/requests`, { method: "DELETE" });
    const out = await inPage(
      bridged.page,
      async (m, arg) => {
        const { space, key } = arg as { space: string; key: string };
        m.LocalSpace.openSpace({ kind: "account", id: space });
        type Entry = { tmdbId: number; iconPrefixId: number; iconSuffix: string };
        type Ix = { movies: Map<number, Entry>; iconPrefixes: string[] };
        const db = (await m.SQLite.getDatabase()) as Db;
        await db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('tmdb_personal_key', ?)", [key]);
        for (const [id, name] of [
          [1, "Nine Lanterns 2021"],
          [2, "FR - Nine Lanterns (2021) 4K"],
          [3, "Nine Lanterns"],
        ] as const)
          await db.execute("INSERT INTO movies (id, name, data) VALUES (?, ?, '{}')", [id, name]);
        const build = async () => {
          const ix = m.lightIndexes.buildLightIndexesFromSQLite(await db.select("SELECT * FROM movies"), [], [], []) as Ix;
          m.titleLinks.rememberLightIndexes(ix);
          return ix;
        };
        const icon = (ix: Ix, id: number) => {
          const e = ix.movies.get(id)!;
          return e.iconPrefixId < 0 ? "" : ix.iconPrefixes[e.iconPrefixId] + e.iconSuffix;
        };
        const first = await build();
        const found = await m.titleLookup.lookupTitleTmdbId("movie", 1, first);
        const second = await build(); // the next load of the catalogue
        const applied = await m.titleLinks.applyStoredTitleLinks(second);
        return {
          found,
          ids: [1, 2, 3].map((id) => second.movies.get(id)!.tmdbId),
          icons: [1, 2, 3].map((id) => icon(second, id)),
          applied,
          posters: await db.select("SELECT kind, tmdb_id, poster_path FROM title_tmdb_posters"),
        };
      },
      { space: "4e5f6071-1a3b-4c5d-8e9f-a0b1c2d3e4f5", key: KEY },
    );
    expect(out.found).toBe(910002);
    expect(out.applied).toBe(2);
    expect(out.ids).toEqual([910002, 910002, 0]);
    expect(out.icons[0]).toMatch(/\/w342\/nine-lanterns-poster\.jpg$/);
    expect(out.icons.slice(1)).toEqual([out.icons[0], ""]);
    expect(out.posters).toEqual([{ kind: "movie", tmdb_id: 910002, poster_path: "/nine-lanterns-poster.jpg" }]);
    const searches = ((await (await fetch(`${new URL(hosted.tmdbUrl).origin}/__test/requests`)).json()) as Array<{ path: string }>).filter(
      (r) => r.path.includes("/search/"),
    );
    expect(searches).toHaveLength(1);
    await close();
  }, 180_000);
});
