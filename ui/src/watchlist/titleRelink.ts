// My List titles that the catalogue no longer carries by their metadata id
// (orphans), found again by their titles among playlist rows without an id
// (`relinkWatchlistByTitle`), and the warm-up that fetches the metadata of
// listed titles whose name or poster is missing (`warmWatchlistDetails`).
import type { LightIndexes, MovieEntry, SeriesEntry } from "../catalogue/lightIndexes";
import { getDatabase, getDatabaseFileName } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { hasGuestBackgroundBudget } from "../metadata/guestRelay";
import { tmdbService } from "../metadata/TMDB";
import { cacheMovieDetails, cacheSeriesDetails } from "../metadata/TmdbCacheSqlite";
import { applyTitleLink, currentLightIndexes, storeTitleLinks, type TitleLink } from "../metadata/titleLinks";
import { isM3uData } from "../metadata/titleLookup";
import { normalizeTitle, parseCatalogTitle, pickTmdbCandidate, yearOfDate } from "../metadata/titleParsing";
import { getTmdbTitleSearch } from "../stores/Preferences";

/** The two kinds of My List rows (re-exported by Watchlist.ts). */
export type WatchlistType = "movie" | "series";

const log = createLogger("WatchlistTitleRelink");
const warmLog = createLogger("watchlist");

const NAME_INDEX_YIELD = 5000;
const MAX_NAME_MATCHES = 300;
const READ_IDS = 400;
const WARM_AGAIN_MS = 600_000;
const TABLE = { movie: "movies", series: "series" } as const;

export interface TitleOrphan {
  tmdb_id: number;
  type: WatchlistType;
}

type Entry = MovieEntry | SeriesEntry;
const rowsOf = (ix: LightIndexes, type: WatchlistType): Map<number, Entry> => (type === "movie" ? ix.movies : ix.series);
const byTmdbOf = (ix: LightIndexes, type: WatchlistType): Map<number, Entry> => (type === "movie" ? ix.moviesByTmdb : ix.seriesByTmdb);
const yieldToPage = () => new Promise<void>((r) => setTimeout(r, 0));

// Per catalogue: the titles already tried, whether it has playlist rows without an id, the name index of each map.
const tried = new WeakMap<LightIndexes, Set<string>>();
const probes = new WeakMap<LightIndexes, Promise<boolean>>();
const nameIndexes = new WeakMap<Map<number, Entry>, Promise<Array<{ id: number; name: string }>>>();

async function hasUnlinkedPlaylistRows(): Promise<boolean> {
  const db = await getDatabase();
  for (const table of ["movies", "series"]) {
    const rows = await db.select(`SELECT 1 AS one FROM ${table} WHERE tmdb_id IS NULL AND json_extract(data, '$.source') = 'm3u' LIMIT 1`);
    if (rows.length > 0) return true;
  }
  return false;
}

function nameIndexOf(rows: Map<number, Entry>): Promise<Array<{ id: number; name: string }>> {
  let index = nameIndexes.get(rows);
  if (!index) {
    index = (async () => {
      const out: Array<{ id: number; name: string }> = [];
      let n = 0;
      for (const e of rows.values()) {
        if (++n % NAME_INDEX_YIELD === 0) await yieldToPage();
        if (!(e.tmdbId > 0)) out.push({ id: e.id, name: normalizeTitle(e.name) });
      }
      return out;
    })();
    nameIndexes.set(rows, index);
  }
  return index;
}

interface CachedDetails {
  tmdb_id: number;
  type: WatchlistType;
  full_data: string;
  poster_path: string | null;
}

function titlesOf(type: WatchlistType, fullData: string): { titles: string[]; year?: number } {
  try {
    const d = JSON.parse(fullData) as Record<string, unknown>;
    const fields = type === "movie" ? [d.title, d.original_title] : [d.name, d.original_name];
    const titles = fields.filter((t): t is string => typeof t === "string" && t.trim() !== "");
    return { titles, year: yearOfDate(String((type === "movie" ? d.release_date : d.first_air_date) ?? "")) };
  } catch {
    return { titles: [] };
  }
}

async function relinkRun(indexes: LightIndexes, orphans: readonly TitleOrphan[]): Promise<number> {
  if (!getTmdbTitleSearch()) return 0;
  const done = tried.get(indexes) ?? new Set<string>();
  tried.set(indexes, done);
  const todo = orphans.filter((o) => o.tmdb_id > 0 && !done.has(`${o.type}:${o.tmdb_id}`));
  if (todo.length === 0) return 0;
  let probe = probes.get(indexes);
  if (!probe) probes.set(indexes, (probe = hasUnlinkedPlaylistRows()));
  if (!(await probe)) return 0;
  const file = getDatabaseFileName();
  const current = () => getDatabaseFileName() === file && currentLightIndexes(file) === indexes && getTmdbTitleSearch();
  const db = await getDatabase();
  const ids = [...new Set(todo.map((o) => o.tmdb_id))];
  const details = new Map<string, CachedDetails>();
  for (let i = 0; i < ids.length; i += READ_IDS) {
    const chunk = ids.slice(i, i + READ_IDS);
    const rows = await db.select<CachedDetails>(
      `SELECT tmdb_id, type, full_data, poster_path FROM tmdb_details_cache
       WHERE season_number = 0 AND type IN ('movie', 'series') AND tmdb_id IN (${chunk.map(() => "?").join(", ")})`,
      chunk,
    );
    for (const r of rows) details.set(`${r.type}:${r.tmdb_id}`, r);
  }
  // Each orphan's candidate rows by name (yielding between orphans), then one read of all those rows.
  const wantedRows: Array<{ orphan: TitleOrphan; titles: string[]; year: number; ids: number[] }> = [];
  for (const orphan of todo) {
    await yieldToPage();
    if (!current()) break;
    const key = `${orphan.type}:${orphan.tmdb_id}`;
    const cached = details.get(key);
    if (!cached) continue;
    done.add(key);
    const { titles, year } = titlesOf(orphan.type, cached.full_data);
    if (titles.length === 0 || year === undefined || byTmdbOf(indexes, orphan.type).has(orphan.tmdb_id)) continue;
    const wanted = [...new Set(titles.map(normalizeTitle).filter((t) => t !== ""))];
    const rows = rowsOf(indexes, orphan.type);
    const ids: number[] = [];
    for (const e of await nameIndexOf(rows)) {
      if (ids.length >= MAX_NAME_MATCHES) break;
      if (wanted.some((t) => e.name.includes(t)) && !(rows.get(e.id)!.tmdbId > 0)) ids.push(e.id);
    }
    if (ids.length > 0) wantedRows.push({ orphan, titles, year, ids });
  }
  const catalogueRows = new Map<string, { id: number; name: string; tmdb_id: number | null; data: string | null }>();
  for (const type of ["movie", "series"] as const) {
    const ids = [...new Set(wantedRows.filter((w) => w.orphan.type === type).flatMap((w) => w.ids))];
    for (let i = 0; i < ids.length; i += READ_IDS) {
      const chunk = ids.slice(i, i + READ_IDS);
      const rows = await db.select<{ id: number; name: string; tmdb_id: number | null; data: string | null }>(
        `SELECT id, name, tmdb_id, data FROM ${TABLE[type]} WHERE id IN (${chunk.map(() => "?").join(", ")})`,
        chunk,
      );
      for (const r of rows) catalogueRows.set(`${type}:${r.id}`, r);
    }
  }
  const links: TitleLink[] = [];
  for (const { orphan, titles, year, ids } of wantedRows) {
    const candidate = { id: orphan.tmdb_id, titles, year };
    for (const id of ids) {
      const row = catalogueRows.get(`${orphan.type}:${id}`);
      const m3u = row && isM3uData(row.data);
      if (!row || !m3u || (typeof row.tmdb_id === "number" && row.tmdb_id > 0)) continue;
      const parsed = parseCatalogTitle(row.name, m3u.year);
      if (!parsed || parsed.year === undefined || Math.abs(parsed.year - year) > 1) continue;
      if (pickTmdbCandidate(parsed, [candidate]) !== orphan.tmdb_id) continue;
      links.push({ kind: orphan.type, id: row.id, name: row.name, tmdbId: orphan.tmdb_id, checkedAt: Date.now() });
    }
  }
  if (links.length === 0 || !current()) return 0;
  await storeTitleLinks(links);
  let linked = 0;
  for (const l of links) if (applyTitleLink(indexes, l.kind, l.id, l.tmdbId)) linked += 1;
  return linked;
}

// One run at a time; a call during a run waits for its end, and a newer call replaces it.
let active: Promise<number> | null = null;
let waiting: { indexes: LightIndexes; orphans: readonly TitleOrphan[]; resolve: (n: number) => void; promise: Promise<number> } | null =
  null;

function start(indexes: LightIndexes, orphans: readonly TitleOrphan[]): Promise<number> {
  const run = relinkRun(indexes, orphans)
    .catch((err) => {
      log.warn("Rattachement de Ma liste par le titre impossible :", err);
      return 0;
    })
    .finally(() => {
      active = null;
      const next = waiting;
      waiting = null;
      if (next) void start(next.indexes, next.orphans).then(next.resolve);
    });
  active = run;
  return run;
}

/** Links playlist rows to My List orphans by their cached titles and year; gives the number linked. */
export function relinkWatchlistByTitle(indexes: LightIndexes, orphans: readonly TitleOrphan[]): Promise<number> {
  if (!active) return start(indexes, orphans);
  if (waiting) {
    waiting.resolve(0);
    waiting = null;
  }
  let resolve!: (n: number) => void;
  const promise = new Promise<number>((r) => (resolve = r));
  waiting = { indexes, orphans, resolve, promise };
  return promise;
}

// The warm-up: metadata of listed titles fetched one by one, each at most once in ten minutes.
const queuedAt = new Map<string, number>();
let queue: TitleOrphan[] = [];
let worker: Promise<void> | null = null;

export function warmWatchlistDetails(items: readonly TitleOrphan[]): Promise<void> {
  const file = getDatabaseFileName();
  const now = Date.now();
  for (const item of items) {
    if (!(item.tmdb_id > 0)) continue;
    const key = `${file}:${item.type}:${item.tmdb_id}`;
    const last = queuedAt.get(key);
    if (last !== undefined && now - last < WARM_AGAIN_MS) continue;
    queuedAt.set(key, now);
    queue.push({ tmdb_id: item.tmdb_id, type: item.type });
  }
  if (!worker && queue.length > 0) {
    worker = (async () => {
      while (queue.length > 0) {
        if (!hasGuestBackgroundBudget()) {
          queue = [];
          break;
        }
        const { tmdb_id, type } = queue.shift()!;
        try {
          if (type === "movie") await cacheMovieDetails(tmdb_id, await tmdbService.getMovieDetails(tmdb_id));
          else await cacheSeriesDetails(tmdb_id, await tmdbService.getTvDetails(tmdb_id));
        } catch (err) {
          warmLog.warn(`Fiche TMDB ${type}:${tmdb_id} indisponible pour Ma liste :`, err);
        }
      }
    })().finally(() => (worker = null));
  }
  return worker ?? Promise.resolve();
}
