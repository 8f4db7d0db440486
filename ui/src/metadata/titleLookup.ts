// Finding the metadata id of catalogue titles by their names: on demand
// (`lookupTitleTmdbId`, `lookupTitleTmdbIdWithin`: a card or a details page
// is opened; an Xtream film first asks the provider's film detail, and a
// found id also goes to the other versions of the same title,
// `linkSiblingVersions`) and, for playlist titles, `findM3uTmdbId` and the
// background run with a personal key (`linkTitlesInBackground`, at most
// `DAILY_BACKGROUND_LIMIT` searches a UTC day, counted in `meta` so the
// budget holds across restarts). Also `findTitleLink` (one playlist title
// with a given search function) and `isM3uData`. A name searched without a
// reliable match is stored with id 0 and searched again only after
// `NOT_FOUND_RETRY_MS`, or at once when the provider renamed the row; a found
// link is never replaced by a not-found one.
import type { LightIndexes } from "../catalogue/lightIndexes";
import { getDatabase, getDatabaseFileName } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { parseTmdbId, XtreamApiService } from "../catalogue/XtreamApiService";
import { getTmdbTitleSearch } from "../stores/Preferences";
import { getCredentials } from "../vault/StorageService";
import { tmdbAvailability, tmdbService } from "./TMDB";
import { getPersonalTmdbKey } from "./TmdbKey";
import {
  applyTitleLink,
  currentLightIndexes,
  noteTitlePoster,
  readTitleLinks,
  storeTitleLinks,
  type LinkKind,
  type TitleLink,
} from "./titleLinks";
import {
  buildTitleIndex,
  classifyTitle,
  parseCatalogTitle,
  pickTmdbCandidate,
  yearOfDate,
  type ParsedTitle,
  type TmdbCandidate,
} from "./titleParsing";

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

/** The service's search of the query alone (the year is checked by the picking); null without access. */
export const searchByTitle =
  (directOnly: boolean): TitleSearch =>
  async (kind, parsed) => {
    if (!(directOnly ? await getPersonalTmdbKey() : await tmdbAvailability())) return null;
    const reply =
      kind === "movie"
        ? await tmdbService.searchMovie(parsed.query, undefined, { directOnly })
        : await tmdbService.searchTv(parsed.query, undefined, { directOnly });
    return Array.isArray(reply?.results) ? (reply.results as SearchResult[]).map(candidateOf) : null;
  };

/** Remembers the poster of the candidate picked. */
function notePickedPoster(kind: TitleKind, tmdbId: number, candidates: readonly TmdbCandidate[]): void {
  const poster = candidates.find((c) => c.id === tmdbId)?.poster;
  if (tmdbId > 0 && poster) void noteTitlePoster(kind, tmdbId, poster);
}

const TABLE = { movie: "movies", series: "series" } as const;

export interface LinkOutcome {
  tmdbId: number;
  searched: boolean;
}

// Links found whose storage failed, kept for the page's life with the row's name.
const playlistMemo = new Map<string, { name: string; tmdbId: number }>();

/** One playlist title: its own id, its stored link, or a search now; the result is stored. */
export async function findTitleLink(kind: TitleKind, id: number, search: TitleSearch, now = Date.now()): Promise<LinkOutcome> {
  const db = await getDatabase();
  const [row] = await db.select<{ name: string; tmdb_id: number | null; data: string | null }>(
    `SELECT name, tmdb_id, data FROM ${TABLE[kind]} WHERE id = ?`,
    [id],
  );
  const playlist = row ? isM3uData(row.data) : null;
  if (!row || !playlist) return { tmdbId: 0, searched: false };
  if (typeof row.tmdb_id === "number" && row.tmdb_id > 0) return { tmdbId: row.tmdb_id, searched: false };
  const [link] = await readTitleLinks(kind, [id]);
  if (link && link.name === row.name) {
    if (link.tmdbId > 0) return { tmdbId: link.tmdbId, searched: false };
    if (now - link.checkedAt < NOT_FOUND_RETRY_MS) return { tmdbId: 0, searched: false };
  }
  const memoKey = `${kind}:${id}`;
  const memo = playlistMemo.get(memoKey);
  if (memo && memo.name === row.name) return { tmdbId: memo.tmdbId, searched: false };
  const parsed = parseCatalogTitle(row.name, playlist.year);
  let tmdbId = 0;
  let searched = false;
  if (parsed) {
    const candidates = await search(kind, parsed);
    if (candidates === null) return { tmdbId: 0, searched: false };
    tmdbId = pickTmdbCandidate(parsed, candidates);
    notePickedPoster(kind, tmdbId, candidates);
    searched = true;
  }
  try {
    await storeTitleLinks([{ kind, id, name: row.name, tmdbId, checkedAt: now }]);
  } catch (err) {
    if (!searched) throw err;
    playlistMemo.set(memoKey, { name: row.name, tmdbId });
    log.warn("Lien TMDB gardé pour cette session seulement :", err);
  }
  return { tmdbId, searched };
}

const playlistRuns = new Map<string, Promise<number>>();

/** A playlist title's metadata id (searched when needed) or 0; one run per title at a time; never fails. */
export function findM3uTmdbId(kind: TitleKind, id: number): Promise<number> {
  if (!Number.isSafeInteger(id) || id <= 0 || !getTmdbTitleSearch()) return Promise.resolve(0);
  const key = `${kind}:${id}`;
  const running = playlistRuns.get(key);
  if (running) return running;
  const run = findTitleLink(kind, id, searchByTitle(false))
    .then((r) => r.tmdbId)
    .catch((err) => {
      log.warn("Recherche TMDB par le titre impossible :", err);
      return 0;
    })
    .finally(() => playlistRuns.delete(key));
  playlistRuns.set(key, run);
  return run;
}

/** Whether a `findM3uTmdbId` run is handling this title now. */
export const isPlaylistLookupRunning = (kind: TitleKind, id: number): boolean => playlistRuns.has(`${kind}:${id}`);

const SIBLING_STOP_WORDS = new Set(["the", "les", "des", "and", "une", "aux", "der", "die", "das", "los", "las", "del"]);
const SIBLING_ROWS = 200;

/** The query's longest word (a later one replaces a stop word of the same length). */
function anchorWord(query: string): string {
  let best = "";
  for (const word of query.toLowerCase().split(/[^\p{L}\p{N}]+/u)) {
    if (word.length > best.length || (word.length === best.length && word !== "" && SIBLING_STOP_WORDS.has(best))) best = word;
  }
  return best;
}

export interface FoundTitle {
  tmdbId: number;
  titles: readonly string[];
  year?: number;
  /** The title was searched without a year, so a sibling without one may be taken. */
  uniqueTitle: boolean;
}

/** Other rows of the same title (other qualities or languages) get the same id; gives how many. */
export async function linkSiblingVersions(
  kind: TitleKind,
  id: number,
  parsed: ParsedTitle,
  found: FoundTitle,
  indexes: LightIndexes | null,
  isStillValid: () => boolean = () => true,
): Promise<number> {
  const anchor = anchorWord(parsed.query);
  if (anchor.length < 3) return 0;
  const index = buildTitleIndex([{ kind, tmdbId: found.tmdbId, titles: [parsed.query, ...found.titles], year: found.year ?? parsed.year }]);
  const db = await getDatabase();
  const rows = await db.select<{ id: number; name: string }>(
    `SELECT t.id, t.name FROM ${TABLE[kind]} t
     WHERE (t.tmdb_id IS NULL OR t.tmdb_id <= 0) AND t.id <> ? AND t.name LIKE ?
       AND NOT EXISTS (SELECT 1 FROM m3u_tmdb_links l WHERE l.kind = ? AND l.id = t.id AND l.tmdb_id > 0)
     LIMIT ?`,
    // The anchor is letters and digits only: no LIKE wildcard in it.
    [id, `%${anchor}%`, kind, SIBLING_ROWS],
  );
  const now = Date.now();
  const links: TitleLink[] = [];
  for (const r of rows) {
    const c = classifyTitle(kind, r.name, index);
    if (c && c.tmdbId === found.tmdbId && (c.kind === "sure" || found.uniqueTitle))
      links.push({ kind, id: r.id, name: r.name, tmdbId: found.tmdbId, checkedAt: now });
  }
  if (links.length === 0 || !isStillValid()) return 0;
  await storeTitleLinks(links);
  if (indexes) for (const l of links) applyTitleLink(indexes, kind, l.id, l.tmdbId);
  return links.length;
}

/** The provider's film detail: its metadata id (0 without) and its year; fails when it cannot be read. */
export async function providerMovieTmdbId(id: number): Promise<{ tmdbId: number; year?: number }> {
  const creds = await getCredentials();
  if (!creds || creds.host.startsWith("m3u:")) return { tmdbId: 0 };
  const answer = await new XtreamApiService(creds).getVodInfo(id);
  if (!answer || typeof answer !== "object" || Array.isArray(answer)) throw new Error("détail du film vide ou illisible");
  const top = answer as Record<string, unknown>;
  const info = (top.info && typeof top.info === "object" ? top.info : {}) as Record<string, unknown>;
  const tmdbId = [info.tmdb_id, top.tmdb_id, info.tmdb, top.tmdb].map(parseTmdbId).find((n) => n > 0) ?? 0;
  const year = [info.year, info.releasedate, info.release_date]
    .map((v) => (typeof v === "string" || typeof v === "number" ? Number.parseInt(String(v).slice(0, 4), 10) : NaN))
    .find((y) => y >= 1900 && y <= 2099);
  return { tmdbId, year };
}

const lookups = new Map<string, Promise<number>>();
// Per (database, kind, id): a found id whose storage failed; per (database, kind, id, name): the provider's film detail.
const lookupMemo = new Map<string, { name: string; tmdbId: number }>();
const providerDetails = new Map<string, { tmdbId: number; year?: number }>();
const rowsOf = (ix: LightIndexes, kind: TitleKind) => (kind === "movie" ? ix.movies : ix.series);

/** A metadata id or 0; one run per (database, kind, id) at a time; never fails. */
export async function lookupTitleTmdbId(kind: TitleKind, rowId: number, indexes?: LightIndexes | null): Promise<number> {
  if (!Number.isSafeInteger(rowId) || rowId <= 0 || !getTmdbTitleSearch()) return 0;
  const file = getDatabaseFileName();
  const key = `${file}|${kind}:${rowId}`;
  const running = lookups.get(key);
  if (running) return running;
  const run = lookupRun(kind, rowId, indexes ?? currentLightIndexes(file), file, key)
    .catch((err) => {
      log.warn("Recherche TMDB par le titre impossible :", err);
      return 0;
    })
    .finally(() => lookups.delete(key));
  lookups.set(key, run);
  return run;
}

async function lookupRun(kind: TitleKind, id: number, ix: LightIndexes | null, file: string | null, key: string): Promise<number> {
  const isValid = () => getDatabaseFileName() === file && getTmdbTitleSearch();
  const shown = ix ? rowsOf(ix, kind).get(id) : undefined;
  if (shown && shown.tmdbId > 0) return shown.tmdbId;
  const db = await getDatabase();
  const [row] = await db.select<{ name: string; tmdb_id: number | null; data: string | null }>(
    `SELECT name, tmdb_id, data FROM ${TABLE[kind]} WHERE id = ?`,
    [id],
  );
  if (!row) return 0;
  if (typeof row.tmdb_id === "number" && row.tmdb_id > 0) return row.tmdb_id;
  const parsed = parseCatalogTitle(row.name);
  const siblings = async (p: ParsedTitle | null, found: FoundTitle) => {
    if (!p) return;
    try {
      await linkSiblingVersions(kind, id, p, found, ix, isValid);
    } catch (err) {
      log.warn("Versions sœurs non reliées :", err);
    }
  };
  const apply = (tmdbId: number) => (ix ? applyTitleLink(ix, kind, id, tmdbId) : false);

  if (isM3uData(row.data)) {
    const tmdbId = await findM3uTmdbId(kind, id);
    if (tmdbId > 0 && isValid()) {
      apply(tmdbId);
      await siblings(parsed, { tmdbId, titles: [], uniqueTitle: false });
    }
    return tmdbId;
  }
  const memo = lookupMemo.get(key);
  if (memo && memo.name === row.name) {
    apply(memo.tmdbId);
    return memo.tmdbId;
  }
  const [link] = await readTitleLinks(kind, [id]);
  if (link && link.name === row.name) {
    if (link.tmdbId > 0) {
      if (apply(link.tmdbId)) await siblings(parsed, { tmdbId: link.tmdbId, titles: [], uniqueTitle: false });
      return link.tmdbId;
    }
    if (Date.now() - link.checkedAt < NOT_FOUND_RETRY_MS) return 0;
  }

  let found: FoundTitle | null = null;
  let yearHint = parsed?.year;
  let unreadable = false;
  let searchedAs = parsed;
  if (kind === "movie") {
    const detailKey = `${key}|${row.name}`;
    let detail = providerDetails.get(detailKey);
    if (!detail) {
      try {
        detail = await providerMovieTmdbId(id);
        providerDetails.set(detailKey, detail);
      } catch (err) {
        log.warn("Détail du film chez le fournisseur illisible :", err);
        unreadable = true;
      }
    }
    if (detail && detail.tmdbId > 0) found = { tmdbId: detail.tmdbId, titles: [], year: detail.year ?? parsed?.year, uniqueTitle: false };
    else if (yearHint === undefined) yearHint = detail?.year;
  }
  if (!found) {
    searchedAs = parseCatalogTitle(row.name, yearHint);
    if (!searchedAs) return 0;
    const candidates = await searchByTitle(false)(kind, searchedAs);
    if (candidates === null) return 0;
    const tmdbId = pickTmdbCandidate(searchedAs, candidates);
    if (tmdbId > 0) {
      notePickedPoster(kind, tmdbId, candidates);
      const c = candidates.find((x) => x.id === tmdbId);
      found = { tmdbId, titles: c?.titles ?? [], year: c?.year, uniqueTitle: searchedAs.year === undefined };
    }
  }
  if (!isValid()) return 0;
  // A title whose provider detail could not be read, found by nothing and with no year known, is tried again next time.
  if (found || !unreadable || yearHint !== undefined) {
    try {
      await storeTitleLinks([{ kind, id, name: row.name, tmdbId: found?.tmdbId ?? 0, checkedAt: Date.now() }]);
    } catch (err) {
      if (!found) throw err;
      lookupMemo.set(key, { name: row.name, tmdbId: found.tmdbId });
      log.warn("Lien TMDB gardé pour cette session seulement :", err);
    }
  }
  if (!found) return 0;
  apply(found.tmdbId);
  await siblings(searchedAs, found);
  return found.tmdbId;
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
