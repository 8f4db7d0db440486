// Finding the metadata id of catalogue titles by their names: on demand
// (`lookupTitleTmdbId`, `lookupTitleTmdbIdWithin`: a card or a details page
// is opened) and in the background for playlist titles with a personal key
// (`linkTitlesInBackground`, at most `DAILY_BACKGROUND_LIMIT` searches a UTC
// day, counted in `meta` so the budget holds across restarts). Also
// `findTitleLink` (one title with a given search function) and `isM3uData`.
// A name searched without a reliable match is stored with id 0 and searched
// again only after `NOT_FOUND_RETRY_MS`, or at once when the provider renamed
// the row; a found link is never replaced by a not-found one.
import type { LightIndexes } from "../catalogue/lightIndexes";
import { getDatabase, getDatabaseFileName } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { getTmdbTitleSearch } from "../stores/Preferences";
import { tmdbService } from "./TMDB";
import { getPersonalTmdbKey } from "./TmdbKey";
import { applyTitleLink, currentLightIndexes, readTitleLinks, storeTitleLinks, type LinkKind } from "./titleLinks";
import { parseCatalogTitle, pickTmdbCandidate, yearOfDate, type ParsedTitle, type TmdbCandidate } from "./titleParsing";

const log = createLogger("TitleTmdbLookup");

export type TitleKind = LinkKind;
export const NOT_FOUND_RETRY_MS = 720 * 3600_000;
export const DAILY_BACKGROUND_LIMIT = { proxy: 0, direct: 1000 } as const;
export const SEARCH_DAY_META = "m3u_tmdb_title_search_day";

/** A playlist row's data: {year} when it gives one, {} without; null for other rows. */
export function isM3uData(data: unknown): { year?: number } | null {
  if (typeof data !== "string") return null;
  try {
    const o = JSON.parse(data) as { source?: unknown; year?: unknown };
    if (!o || typeof o !== "object" || o.source !== "m3u") return null;
    return Number.isInteger(o.year) ? { year: o.year as number } : {};
  } catch {
    return null;
  }
}

interface SearchResult {
  id?: number;
  title?: string;
  name?: string;
  original_title?: string;
  original_name?: string;
  release_date?: string;
  first_air_date?: string;
  poster_path?: string | null;
}
export const candidateOf = (r: SearchResult): TmdbCandidate => ({
  id: Number(r.id),
  titles: [r.title ?? r.name, r.original_title ?? r.original_name].filter((t): t is string => typeof t === "string" && t !== ""),
  year: yearOfDate(r.release_date ?? r.first_air_date),
  poster: r.poster_path ?? null,
});

/** Searches one parsed title; null when the search could not be made. */
export type TitleSearch = (kind: TitleKind, parsed: ParsedTitle) => Promise<TmdbCandidate[] | null>;

export const searchByTitle =
  (directOnly: boolean): TitleSearch =>
  async (kind, parsed) => {
    const reply =
      kind === "movie"
        ? await tmdbService.searchMovie(parsed.query, parsed.year, { directOnly })
        : await tmdbService.searchTv(parsed.query, parsed.year, { directOnly });
    return Array.isArray(reply?.results) ? (reply.results as SearchResult[]).map(candidateOf) : null;
  };

const TABLE = { movie: "movies", series: "series" } as const;

export interface LinkOutcome {
  tmdbId: number;
  searched: boolean;
}

/** One title: its own id, its stored link, or a search now; the result is stored. */
export async function findTitleLink(kind: TitleKind, id: number, search: TitleSearch, now = Date.now()): Promise<LinkOutcome> {
  const db = await getDatabase();
  const [row] = await db.select<{ name: string; tmdb_id: number | null; data: string | null }>(
    `SELECT name, tmdb_id, data FROM ${TABLE[kind]} WHERE id = ?`,
    [id],
  );
  if (!row) return { tmdbId: 0, searched: false };
  if (typeof row.tmdb_id === "number" && row.tmdb_id > 0) return { tmdbId: row.tmdb_id, searched: false };
  const [link] = await readTitleLinks(kind, [id]);
  if (link && link.name === row.name) {
    if (link.tmdbId > 0) return { tmdbId: link.tmdbId, searched: false };
    if (now - link.checkedAt < NOT_FOUND_RETRY_MS) return { tmdbId: 0, searched: false };
  }
  const parsed = parseCatalogTitle(row.name, isM3uData(row.data)?.year);
  let tmdbId = 0;
  let searched = false;
  if (parsed) {
    const candidates = await search(kind, parsed);
    if (candidates === null) return { tmdbId: 0, searched: false };
    tmdbId = pickTmdbCandidate(parsed, candidates);
    searched = true;
  }
  await storeTitleLinks([{ kind, id, name: row.name, tmdbId, checkedAt: now }]);
  return { tmdbId, searched };
}

const inFlight = new Map<string, Promise<number>>();

/** A metadata id or 0; never fails. */
export async function lookupTitleTmdbId(kind: TitleKind, rowId: number, indexes?: LightIndexes | null): Promise<number> {
  if (!Number.isSafeInteger(rowId) || rowId <= 0 || !getTmdbTitleSearch()) return 0;
  const key = `${kind}:${rowId}`;
  const running = inFlight.get(key);
  if (running) return running;
  const run = (async () => {
    try {
      const { tmdbId } = await findTitleLink(kind, rowId, searchByTitle(false));
      if (tmdbId > 0 && indexes) applyTitleLink(indexes, kind, rowId, tmdbId);
      return tmdbId;
    } catch (err) {
      log.warn("Recherche TMDB par le titre impossible :", err);
      return 0;
    }
  })().finally(() => inFlight.delete(key));
  inFlight.set(key, run);
  return run;
}

/** The same, giving 0 when the time runs out first (the lookup still completes and stores its result). */
export async function lookupTitleTmdbIdWithin(
  kind: TitleKind,
  rowId: number,
  indexes: LightIndexes | null,
  budgetMs: number,
): Promise<number> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<number>((r) => (timer = setTimeout(() => r(0), budgetMs)));
  return Promise.race([lookupTitleTmdbId(kind, rowId, indexes), timeout]).finally(() => clearTimeout(timer));
}

export const utcDay = (ms: number) => new Date(ms).toISOString().slice(0, 10);

export async function readDayCount(key: string, now: number): Promise<number> {
  const db = await getDatabase();
  const [row] = await db.select<{ value: string }>("SELECT value FROM meta WHERE key = ?", [key]);
  try {
    const v = JSON.parse(row?.value ?? "null") as { day?: unknown; count?: unknown } | null;
    return v && v.day === utcDay(now) && typeof v.count === "number" ? v.count : 0;
  } catch {
    return 0;
  }
}
export async function writeDayCount(key: string, now: number, count: number): Promise<void> {
  const db = await getDatabase();
  await db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", [key, JSON.stringify({ day: utcDay(now), count })]);
}

export interface BackgroundRun {
  searched: number;
  linked: number;
}

/**
 * Playlist titles without an id, searched with the personal key only, within
 * the day's budget: missing links, links of another name, and not-found links
 * older than 30 days. The links apply as they are found to `indexes`, or
 * without them to the indexes shown at that moment (a run that starts with a
 * playlist import goes on while the new catalogue is built and shown).
 */
export async function linkTitlesInBackground(
  indexes: LightIndexes | null,
  isStillValid: () => boolean,
  search: TitleSearch = searchByTitle(true),
): Promise<BackgroundRun> {
  const out = { searched: 0, linked: 0 };
  if (!getTmdbTitleSearch() || !(await getPersonalTmdbKey())) return out;
  const limit = DAILY_BACKGROUND_LIMIT.direct;
  let count = await readDayCount(SEARCH_DAY_META, Date.now());
  if (count >= limit) return out;
  const db = await getDatabase();
  const retryBefore = Date.now() - NOT_FOUND_RETRY_MS;
  for (const kind of ["movie", "series"] as const) {
    const rows = await db.select<{ id: number }>(
      `SELECT t.id FROM ${TABLE[kind]} t LEFT JOIN m3u_tmdb_links l ON l.kind = ? AND l.id = t.id
       WHERE t.tmdb_id IS NULL AND json_valid(t.data) AND json_extract(t.data, '$.source') = 'm3u'
         AND (l.id IS NULL OR l.name <> t.name OR (l.tmdb_id = 0 AND l.checked_at < ?))
       ORDER BY t.id LIMIT ?`,
      [kind, retryBefore, limit - count],
    );
    for (const { id } of rows) {
      if (!isStillValid() || !getTmdbTitleSearch() || count >= limit) return out;
      try {
        const now = Date.now();
        const result = await findTitleLink(kind, id, search, now);
        if (result.searched) {
          count += 1;
          out.searched += 1;
          await writeDayCount(SEARCH_DAY_META, now, count);
        }
        if (result.tmdbId > 0) {
          out.linked += 1;
          const target = indexes ?? currentLightIndexes(getDatabaseFileName());
          if (target) applyTitleLink(target, kind, id, result.tmdbId);
        }
      } catch (err) {
        log.warn("Recherche TMDB par le titre interrompue :", err);
        return out;
      }
    }
  }
  return out;
}
