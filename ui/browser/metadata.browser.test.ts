// The personal metadata key, the stored title links and My List in Chromium
// against the real back end: the account database through the generic
// database commands and the vault through a real Secret Service.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { BridgedPage, HarnessProcess, KeyringSession, PageServer, launchBrowser } from "./support";

let server: PageServer;
let browser: Browser;
let keyring: KeyringSession;

beforeAll(async () => {
  server = new PageServer();
  await server.start();
  keyring = new KeyringSession();
  await keyring.start();
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
  keyring?.stop();
  await server?.stop();
});

type Modules = Record<string, Record<string, (...args: unknown[]) => unknown>>;

async function openPage() {
  const harness = new HarnessProcess(keyring.env());
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: "en-US" });
  const bridged = await BridgedPage.open(context, harness);
  await bridged.page.goto(server.origin + "/");
  return {
    page: bridged.page,
    calls: bridged.calls,
    async close() {
      await context.close();
      await harness.stop(false);
    },
  };
}

function inPage<T>(page: Page, fn: (m: Modules, arg: unknown) => Promise<T> | T, arg?: unknown): Promise<T> {
  return page.evaluate(
    ([source, a]) => {
      const f = new Function(`return (${source})`)() as (m: unknown, arg: unknown) => unknown;
      return f((window as unknown as { __zoqModules: Modules }).__zoqModules, a);
    },
    [fn.toString(), arg] as const,
  ) as Promise<T>;
}

const SPACE = "2c3d4e5f-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const KEY = "0123456789abcdef0123456789abcdef";

describe("on the real back end", () => {
  it("moves a clear personal key into the vault, then applies, re-applies and removes title links and relinks My List", async () => {
    const p = await openPage();
    const out = await inPage(
      p.page,
      async (m, arg) => {
        const { space, key } = arg as { space: string; key: string };
        m.LocalSpace.openSpace({ kind: "account", id: space });
        type Db = {
          execute(q: string, v?: unknown[]): Promise<unknown>;
          select(q: string, v?: unknown[]): Promise<Array<Record<string, unknown>>>;
        };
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
