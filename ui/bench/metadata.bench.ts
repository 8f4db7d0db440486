// Title linking of the page on a real SQLite file (the sqlite3 program behind
// the storage commands, as in the unit tests), run by hand:
// - My List's relink by title: 200 orphans against 100,000 playlist names
//   without a metadata id, beside the floor of a bare in-memory scan of the
//   same normalised names for the same titles;
// - the background linking of a 20,000-title playlist with a personal key:
//   its searches go to a stand-in that answers at once and charges each one
//   to the shared limiter's rule (20 at once, then one a second) on a virtual
//   clock, since the real run would take about 1000 s. Printed: searches
//   (the day's budget is 1000), titles linked, requests per linked title
//   (floor 1), the limiter's share of the run's time, and the run's own work
//   beside the floor of parsing and picking the same titles in memory.
// Medians of three interleaved runs; asserts nothing.
import { spawnSync } from "node:child_process";
import { loadavg } from "node:os";
import { afterAll, beforeAll, it, vi } from "vitest";
import { installFakePlayer } from "../src/testing/fakePlayer";
import { runSqlite, temporaryDatabaseFile } from "../src/testing/sqliteFile";
import type { LightIndexes } from "../src/catalogue/lightIndexes";
import type { TmdbCandidate } from "../src/metadata/titleParsing";

const NAMES = 100_000;
const ORPHANS = 200;
const PLAYLIST = 20_000;
const RUNS = Number(process.env.ZOQ_BENCH_RUNS ?? 3);
const SPACE = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sqlText = (s: string) => `'${s.replace(/'/g, "''")}'`;
const m3u = (year?: number) => sqlText(JSON.stringify(year ? { source: "m3u", year } : { source: "m3u" }));

let temp: { file: string; remove(): void };
let modules: {
  links: typeof import("../src/metadata/titleLinks");
  lookup: typeof import("../src/metadata/titleLookup");
  parsing: typeof import("../src/metadata/titleParsing");
  relink: typeof import("../src/watchlist/titleRelink");
  light: typeof import("../src/catalogue/lightIndexes");
  db: import("../src/database/SQLite").DatabaseHandle;
};

async function openSpace(): Promise<void> {
  vi.resetModules();
  const fake = installFakePlayer({ databaseFile: temp.file });
  const vault = new Map<string, string>();
  fake.handlers.zoq_secret_get = (a) => vault.get(String(a.user)) ?? null;
  fake.handlers.zoq_secret_set = (a) => void vault.set(String(a.user), String(a.value));
  (await import("../src/accounts/LocalSpace")).openSpace({ kind: "account", id: SPACE });
  modules = {
    db: await (await import("../src/database/SQLite")).getDatabase(),
    links: await import("../src/metadata/titleLinks"),
    lookup: await import("../src/metadata/titleLookup"),
    parsing: await import("../src/metadata/titleParsing"),
    relink: await import("../src/watchlist/titleRelink"),
    light: await import("../src/catalogue/lightIndexes"),
  };
}

/** 100,000 playlist films, 200 of them versions of My List orphans, and the orphans' cached details. */
function relinkFixture(): string {
  const rows: string[] = [];
  for (let i = 1; i <= NAMES; i++) {
    const orphan = i % (NAMES / ORPHANS) === 0 ? i / (NAMES / ORPHANS) : 0;
    const name = orphan ? `FR - Orphan Film ${orphan} (2001) 4K` : `FR - Catalogue Title ${i} Story (${1950 + (i % 70)})`;
    rows.push(`(${i}, ${sqlText(name)}, NULL, ${m3u()}, ${i})`);
  }
  const details: string[] = [];
  for (let k = 1; k <= ORPHANS; k++) {
    const d = JSON.stringify({ id: 900_000 + k, title: `Orphan Film ${k}`, release_date: "2001-05-01" });
    details.push(`(${900_000 + k}, 'movie', 0, ${sqlText(`Orphan Film ${k}`)}, ${sqlText(d)}, 0, 604800)`);
  }
  return `BEGIN; DELETE FROM movies; DELETE FROM m3u_tmdb_links; DELETE FROM tmdb_details_cache;
INSERT INTO movies (id, name, tmdb_id, data, sort_order) VALUES ${rows.join(",")};
INSERT INTO tmdb_details_cache (tmdb_id, type, season_number, display_name, full_data, cached_at, ttl_seconds) VALUES ${details.join(",")};
COMMIT;`;
}

async function catalogueIndexes(): Promise<LightIndexes> {
  // Read here rather than through the storage commands, whose stand-in caps a reply at 1 MB.
  const sql = "SELECT id, tmdb_id, name, icon, category_id, added, container_extension FROM movies ORDER BY sort_order;";
  const out = spawnSync("sqlite3", ["-json", temp.file], { input: sql, encoding: "utf8", maxBuffer: 1 << 30 });
  const rows = JSON.parse(out.stdout || "[]") as Array<Record<string, unknown>>;
  const ix = modules.light.buildLightIndexesFromSQLite(rows, [], [], []);
  modules.links.rememberLightIndexes(ix);
  return ix;
}

async function relinkOnce(): Promise<{ ms: number; floorMs: number; linked: number; floorFound: number }> {
  runSqlite(temp.file, relinkFixture());
  const ix = await catalogueIndexes();
  const orphans = Array.from({ length: ORPHANS }, (_, k) => ({ tmdb_id: 900_001 + k, type: "movie" as const }));
  const t0 = performance.now();
  const linked = await modules.relink.relinkWatchlistByTitle(ix, orphans);
  const ms = performance.now() - t0;
  // Floor: the same names normalised once, then scanned for each orphan's title.
  const f0 = performance.now();
  const names = [...ix.movies.values()].map((e) => modules.parsing.normalizeTitle(e.name));
  let floorFound = 0;
  for (let k = 1; k <= ORPHANS; k++) {
    const title = modules.parsing.normalizeTitle(`Orphan Film ${k}`);
    for (const n of names) if (n.includes(title)) floorFound += 1;
  }
  return { ms, floorMs: performance.now() - f0, linked, floorFound };
}

/** The limiter's rule on a virtual clock: 20 tokens, one more a second. */
function limiterModel() {
  let tokens = 20;
  let clock = 0;
  let waited = 0;
  let last = performance.now();
  return {
    charge() {
      const now = performance.now();
      const elapsed = now - last; // the real work since the last request
      last = now;
      clock += elapsed;
      tokens = Math.min(20, tokens + elapsed / 1000);
      if (tokens < 1) {
        const wait = (1 - tokens) * 1000;
        waited += wait;
        clock += wait;
        tokens = 1;
      }
      tokens -= 1;
    },
    finish() {
      clock += performance.now() - last;
      return { waited, total: clock };
    },
  };
}

function playlistFixture(): string {
  const rows: string[] = [];
  for (let i = 1; i <= PLAYLIST; i++)
    rows.push(`(${i}, ${sqlText(`FR - Playlist Film ${i} (${1950 + (i % 70)}) 1080p`)}, NULL, ${m3u()}, ${i})`);
  return `BEGIN; DELETE FROM movies; DELETE FROM m3u_tmdb_links; DELETE FROM meta WHERE key = 'm3u_tmdb_title_search_day';
INSERT INTO movies (id, name, tmdb_id, data, sort_order) VALUES ${rows.join(",")}; COMMIT;`;
}

async function backgroundOnce() {
  runSqlite(temp.file, playlistFixture());
  const ix = await catalogueIndexes();
  const limiter = limiterModel();
  let requests = 0;
  // The stand-in: four titles in five are found, with the year the playlist gives.
  const search = async (_kind: "movie" | "series", parsed: { query: string; year?: number }): Promise<TmdbCandidate[]> => {
    limiter.charge();
    requests += 1;
    const n = Number(/Film (\d+)/.exec(parsed.query)?.[1] ?? 0);
    return n % 5 === 0 ? [] : [{ id: 500_000 + n, titles: [parsed.query], year: 1950 + (n % 70) }];
  };
  const t0 = performance.now();
  const run = await modules.lookup.linkTitlesInBackground(ix, () => true, search);
  const workMs = performance.now() - t0;
  const { waited, total } = limiter.finish();
  // Floor: parsing and picking the same searched titles in memory, no storage.
  const f0 = performance.now();
  let floorLinked = 0;
  for (let i = 1; i <= requests; i++) {
    const parsed = modules.parsing.parseCatalogTitle(`FR - Playlist Film ${i} (${1950 + (i % 70)}) 1080p`)!;
    if (modules.parsing.pickTmdbCandidate(parsed, i % 5 === 0 ? [] : [{ id: i, titles: [parsed.query], year: 1950 + (i % 70) }]) > 0)
      floorLinked += 1;
  }
  return { ...run, requests, workMs, floorMs: performance.now() - f0, waitShare: waited / total, virtualS: total / 1000, floorLinked };
}

beforeAll(async () => {
  temp = temporaryDatabaseFile();
  await openSpace();
  await modules.db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('tmdb_personal_key', '0123456789abcdef0123456789abcdef')");
});
afterAll(() => temp?.remove());

it("title linking", async () => {
  const relinks: Awaited<ReturnType<typeof relinkOnce>>[] = [];
  const backgrounds: Awaited<ReturnType<typeof backgroundOnce>>[] = [];
  for (let r = 0; r < RUNS; r++) {
    relinks.push(await relinkOnce());
    console.log(`run ${r + 1} relink:`, JSON.stringify(relinks.at(-1)));
    backgrounds.push(await backgroundOnce());
    console.log(`run ${r + 1} background:`, JSON.stringify(backgrounds.at(-1)));
  }
  const rel = { ms: median(relinks.map((x) => x.ms)), floor: median(relinks.map((x) => x.floorMs)) };
  const bg = backgrounds[0];
  const work = median(backgrounds.map((x) => x.workMs));
  const workFloor = median(backgrounds.map((x) => x.floorMs));
  console.log(
    [
      `load average: ${loadavg()
        .map((x) => x.toFixed(2))
        .join(" ")}`,
      `relink by title, ${ORPHANS} orphans / ${NAMES} names: ${rel.ms.toFixed(0)} ms (linked ${relinks[0].linked}); ` +
        `floor (bare scan, found ${relinks[0].floorFound}) ${rel.floor.toFixed(0)} ms; ratio ${(rel.ms / rel.floor).toFixed(1)}x`,
      `background linking, ${PLAYLIST} titles: searches ${bg.searched} (budget 1000), requests ${bg.requests}, linked ${bg.linked}; ` +
        `requests per linked title ${(bg.requests / bg.linked).toFixed(2)} (floor ${(bg.requests / bg.floorLinked).toFixed(2)}: every title found is one search)`,
      `  limiter wait share ${(100 * median(backgrounds.map((x) => x.waitShare))).toFixed(1)} % of ${median(backgrounds.map((x) => x.virtualS)).toFixed(0)} s (virtual clock)`,
      `  work without the waits ${work.toFixed(0)} ms; floor (parse and pick in memory) ${workFloor.toFixed(1)} ms; ratio ${(work / workFloor).toFixed(0)}x`,
    ].join("\n"),
  );
});
