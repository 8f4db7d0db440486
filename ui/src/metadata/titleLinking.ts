// The linking runs that give catalogue titles without a metadata id one, by
// their names, spending requests carefully:
// - `linkDashboardTitles`: the whole catalogue against the metadata lists the
//   dashboard has already read (cache only), sure matches stored at once,
//   doubtful ones confirmed by a search within a daily budget; once per
//   catalogue and candidate set, or once a UTC day while incomplete;
// - `linkNewArrivals`: the week's novelties looked up one by one;
// - `linkSimilarTitles`: films a details page recommends, sure matches only;
// - `requestShownM3uTitles`: the playlist titles a category row shows, searched
//   in batches through the account's relay within a daily budget.
// Each run stops before it writes when the account database changed, the
// preference `tmdb_title_search` went off, or the caller's run is over.
import { computeDashboardRematch, installDashboardRematch, type TmdbListItem } from "./dashboardCache";
import type { LightIndexes, MovieEntry, SeriesEntry } from "../catalogue/lightIndexes";
import { getDatabase, getDatabaseFileName } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { getEnabledGenres, getTmdbTitleSearch } from "../stores/Preferences";
import { hasTmdbAccount, splitTitleBatches, tmdbAvailability, tmdbService, type BatchItem } from "./TMDB";
import { getCachedList } from "./TmdbCacheSqlite";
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
  candidateOf,
  findTitleLink,
  isM3uData,
  isPlaylistLookupRunning,
  lookupTitleTmdbId,
  NOT_FOUND_RETRY_MS,
  readDayCount,
  searchByTitle,
  utcDay,
  writeDayCount,
  type TitleSearch,
} from "./titleLookup";
import {
  buildTitleIndex,
  classifyTitle,
  normalizeTitle,
  parseCatalogTitle,
  pickTmdbCandidate,
  yearOfDate,
  type ParsedTitle,
  type TitleIndexEntry,
  type TmdbCandidate,
} from "./titleParsing";

const log = createLogger("TitleTmdbLinks");
const lookupLog = createLogger("TitleTmdbLookup");
const m3uLog = createLogger("M3uTmdbLinks");

export const CONFIRM_DAY_META = "title_tmdb_confirm_day";
export const HOME_DAY_META = "m3u_tmdb_home_search_day";
export const DAILY_CONFIRM_LIMIT = 30;
export const DAILY_HOME_LIMIT = 100;
export const HOME_SEARCH_GATHER_MS = 400;
export const HOME_GATHER_TIMEOUT_MS = 5000;
const CLASSIFY_YIELD_ROWS = 2000;
const NEW_ARRIVAL_TITLES = 20;
const NEW_ARRIVAL_LOOKUPS = 12;
const NEW_ARRIVAL_PAUSE_MS = 300;
const NEW_ARRIVAL_WINDOW_S = 604800;

type Entry = MovieEntry | SeriesEntry;
type Valid = () => boolean;
const KINDS = ["movie", "series"] as const;
const TABLE = { movie: "movies", series: "series" } as const;
const rowsOf = (ix: LightIndexes, kind: LinkKind): Map<number, Entry> => (kind === "movie" ? ix.movies : ix.series);
const unlinked = (e: Entry | undefined) => e !== undefined && !(e.tmdbId > 0);
const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** A test taken before every write: same database, preference on, caller still valid. */
function writeGuard(isStillValid?: Valid): Valid {
  const file = getDatabaseFileName();
  return () => getDatabaseFileName() === file && getTmdbTitleSearch() && (isStillValid?.() ?? true);
}

/** The preference is on, there are films, and fewer than half of them carry a metadata id. */
export function needsTitleLinking(indexes: LightIndexes): boolean {
  if (!getTmdbTitleSearch() || indexes.movies.size === 0) return false;
  let withId = 0;
  for (const e of indexes.movies.values()) if (e.tmdbId > 0) withId += 1;
  return withId * 2 < indexes.movies.size;
}

// Once-per-catalogue marks, held by the catalogue's film map and gone with it.
interface Marks {
  dashboard: Map<string, string>;
  gathered: boolean;
  newArrivalsDone: boolean;
  similar: Set<string>;
}
const marks = new WeakMap<object, Marks>();
const marksOf = (ix: LightIndexes): Marks => {
  let m = marks.get(ix.movies);
  if (!m) marks.set(ix.movies, (m = { dashboard: new Map(), gathered: false, newArrivalsDone: false, similar: new Set() }));
  return m;
};
const running = { dashboard: new WeakMap<object, Promise<number>>(), arrivals: new WeakMap<object, Promise<number>>() };

export const dashboardListsGathered = (indexes: LightIndexes): boolean => marksOf(indexes).gathered;

const signatureOf = (entries: readonly TitleIndexEntry[]) => [...new Set(entries.map((e) => `${e.kind}${e.tmdbId}`))].sort().join(",");

function listEntry(item: TmdbListItem & { original_title?: string; original_name?: string }, kind: LinkKind): TitleIndexEntry | null {
  const tmdbId = Number(item.id);
  if (!Number.isInteger(tmdbId) || tmdbId <= 0) return null;
  const titles = [item.title, item.original_title, item.name, item.original_name].filter(
    (t): t is string => typeof t === "string" && t !== "",
  );
  return { kind, tmdbId, titles, year: yearOfDate(item.release_date ?? item.first_air_date) };
}

const LIST_KINDS: ReadonlyArray<[string, LinkKind | "mixed"]> = [
  ["trending", "mixed"],
  ["now_playing", "movie"],
  ["on_the_air", "series"],
  ["top_rated", "movie"],
  ["popular", "movie"],
];

/** The candidates of the lists already in the cache (never fetched here). */
async function dashboardCandidates(): Promise<TitleIndexEntry[]> {
  const lists: Array<[string, LinkKind | "mixed"]> = [
    ...LIST_KINDS,
    ...getEnabledGenres().map((g): [string, LinkKind] => [`genre_${g}`, "movie"]),
  ];
  const out: TitleIndexEntry[] = [];
  for (const [key, mode] of lists) {
    const items = await getCachedList<TmdbListItem[]>(key);
    if (!Array.isArray(items)) continue;
    for (const item of items) {
      const kind =
        mode !== "mixed"
          ? mode
          : item.media_type === "movie" || (!item.media_type && typeof item.title === "string" && item.title !== "")
            ? "movie"
            : item.media_type === "tv"
              ? "series"
              : null;
      const entry = kind && listEntry(item, kind);
      if (entry) out.push(entry);
    }
  }
  return out;
}

interface Classified {
  kind: LinkKind;
  entry: Entry;
  tmdbId: number;
  query?: ParsedTitle;
}

async function classifyRows(indexes: LightIndexes, kinds: readonly LinkKind[], index: ReturnType<typeof buildTitleIndex>, isValid: Valid) {
  const out: Classified[] = [];
  let seen = 0;
  for (const kind of kinds) {
    for (const entry of rowsOf(indexes, kind).values()) {
      if (++seen % CLASSIFY_YIELD_ROWS === 0) {
        await pause(0);
        if (!isValid()) return null;
      }
      if (!unlinked(entry)) continue;
      const c = classifyTitle(kind, entry.name, index);
      if (c) out.push({ kind, entry, tmdbId: c.tmdbId, query: c.kind === "confirm" ? c.query : undefined });
    }
  }
  return out;
}

/** Stores links (found or not) and applies the found ones; gives how many applied. */
async function storeAndApply(indexes: LightIndexes, links: TitleLink[]): Promise<number> {
  await storeTitleLinks(links);
  let applied = 0;
  for (const l of links) if (l.tmdbId > 0 && applyTitleLink(indexes, l.kind, l.id, l.tmdbId)) applied += 1;
  return applied;
}

/**
 * The catalogue against the dashboard's lists; gives the number of new links.
 * With new links the dashboard rows are recomputed and installed.
 */
export function linkDashboardTitles(
  indexes: LightIndexes,
  isStillValid?: Valid,
  search: TitleSearch = searchByTitle(false),
): Promise<number> {
  const joined = running.dashboard.get(indexes.movies);
  if (joined) return joined;
  const run = linkDashboardRun(indexes, writeGuard(isStillValid), search)
    .catch((err) => {
      log.warn("Liens TMDB par le titre interrompus :", err);
      return 0;
    })
    .finally(() => running.dashboard.delete(indexes.movies));
  running.dashboard.set(indexes.movies, run);
  return run;
}

async function linkDashboardRun(indexes: LightIndexes, isValid: Valid, search: TitleSearch): Promise<number> {
  if (!getTmdbTitleSearch()) return 0;
  const candidates = await dashboardCandidates();
  if (candidates.length === 0) return 0;
  const m = marksOf(indexes);
  m.gathered = true;
  const signature = signatureOf(candidates);
  const now = Date.now();
  const state = m.dashboard.get(signature);
  if (state === "done" || state === utcDay(now)) return 0;
  const classified = await classifyRows(indexes, KINDS, buildTitleIndex(candidates), isValid);
  if (classified === null) return 0;
  if (classified.length === 0) {
    m.dashboard.set(signature, "done");
    return 0;
  }
  if (!isValid()) return 0;
  const sure = classified.filter((c) => !c.query);
  let sureLinked = 0;
  try {
    sureLinked = await storeAndApply(
      indexes,
      sure.map((c) => ({ kind: c.kind, id: c.entry.id, name: c.entry.name, tmdbId: c.tmdbId, checkedAt: now })),
    );
  } catch (err) {
    m.dashboard.set(signature, utcDay(now));
    throw err;
  }
  const confirmed = await confirmTitles(
    indexes,
    classified.filter((c) => c.query),
    isValid,
    search,
  );
  m.dashboard.set(signature, confirmed.complete ? "done" : utcDay(Date.now()));
  const total = sureLinked + confirmed.linked;
  log.info(`Liens TMDB par le titre : ${total} nouveaux (${sureLinked} sûrs, ${confirmed.linked} à confirmer)`);
  if (total > 0 && isValid()) {
    try {
      installDashboardRematch(await computeDashboardRematch(indexes, { network: false }));
    } catch (err) {
      log.warn("Rangées non recalculées après les liens par le titre :", err);
    }
  }
  return total;
}

async function confirmTitles(
  indexes: LightIndexes,
  doubtful: Classified[],
  isValid: Valid,
  search: TitleSearch,
): Promise<{ linked: number; complete: boolean }> {
  let linked = 0;
  if (doubtful.length === 0) return { linked, complete: true };
  if (!(await tmdbAvailability())) return { linked, complete: false };
  const db = await getDatabase();
  for (const kind of KINDS) {
    const ofKind = doubtful.filter((c) => c.kind === kind);
    if (ofKind.length === 0) continue;
    const ids = ofKind.map((c) => c.entry.id);
    const stored = new Map((await readTitleLinks(kind, ids)).map((l) => [l.id, l]));
    const playlist = new Set<number>();
    for (let i = 0; i < ids.length; i += 400) {
      const chunk = ids.slice(i, i + 400);
      const rows = await db.select<{ id: number; data: string | null }>(
        `SELECT id, data FROM ${TABLE[kind]} WHERE id IN (${chunk.map(() => "?").join(", ")})`,
        chunk,
      );
      for (const r of rows) if (isM3uData(r.data)) playlist.add(r.id);
    }
    for (const c of ofKind) {
      if (!isValid()) return { linked, complete: false };
      if (playlist.has(c.entry.id) || !unlinked(c.entry)) continue;
      const link = stored.get(c.entry.id);
      if (link && link.name === c.entry.name && link.tmdbId === 0 && Date.now() - link.checkedAt < NOT_FOUND_RETRY_MS) continue;
      const now = Date.now();
      const count = await readDayCount(CONFIRM_DAY_META, now);
      if (count >= DAILY_CONFIRM_LIMIT) return { linked, complete: false };
      await writeDayCount(CONFIRM_DAY_META, now, count + 1);
      let candidates: TmdbCandidate[] | null;
      try {
        candidates = await search(kind, { query: c.query!.query });
      } catch (err) {
        log.warn("Confirmation par le titre interrompue :", err);
        return { linked, complete: false };
      }
      if (candidates === null) return { linked, complete: false };
      const tmdbId = pickTmdbCandidate({ query: c.query!.query }, candidates) === c.tmdbId ? c.tmdbId : 0;
      const poster = candidates.find((x) => x.id === tmdbId)?.poster;
      if (tmdbId > 0 && poster) void noteTitlePoster(kind, tmdbId, poster);
      if (!isValid()) return { linked, complete: false };
      linked += await storeAndApply(indexes, [{ kind, id: c.entry.id, name: c.entry.name, tmdbId, checkedAt: now }]);
    }
  }
  return { linked, complete: true };
}

/** The week's novelties without an id, looked up one by one; gives the number linked. */
export function linkNewArrivals(indexes: LightIndexes, isStillValid?: Valid, lookup = lookupTitleTmdbId): Promise<number> {
  if (marksOf(indexes).newArrivalsDone) return Promise.resolve(0);
  const joined = running.arrivals.get(indexes.movies);
  if (joined) return joined;
  const run = newArrivalsRun(indexes, writeGuard(isStillValid), lookup).finally(() => running.arrivals.delete(indexes.movies));
  running.arrivals.set(indexes.movies, run);
  return run;
}

async function newArrivalsRun(indexes: LightIndexes, isValid: Valid, lookup: typeof lookupTitleTmdbId): Promise<number> {
  const since = Date.now() / 1000 - NEW_ARRIVAL_WINDOW_S;
  const candidates: Array<{ kind: LinkKind; entry: Entry }> = [];
  for (const kind of KINDS) {
    const recent = [...rowsOf(indexes, kind).values()].filter((e) => e.added >= since).sort((a, b) => b.added - a.added);
    const titles = new Set<string>();
    const pending: Entry[] = [];
    for (const e of recent) {
      const parsed = parseCatalogTitle(e.name);
      const key = parsed ? `${normalizeTitle(parsed.query)}|${parsed.year ?? ""}` : `#${e.id}`;
      if (!titles.has(key)) {
        if (titles.size >= NEW_ARRIVAL_TITLES) break;
        titles.add(key);
      }
      if (unlinked(e)) pending.push(e);
    }
    const stored = new Map(
      (
        await readTitleLinks(
          kind,
          pending.map((e) => e.id),
        )
      ).map((l) => [l.id, l]),
    );
    for (const e of pending) {
      const l = stored.get(e.id);
      if (l && l.name === e.name && (l.tmdbId > 0 || Date.now() - l.checkedAt < NOT_FOUND_RETRY_MS)) continue;
      candidates.push({ kind, entry: e });
    }
  }
  let linked = 0;
  let lookups = 0;
  for (const { kind, entry } of candidates) {
    if (!unlinked(entry)) continue;
    if (!isValid() || lookups >= NEW_ARRIVAL_LOOKUPS) return linked;
    lookups += 1;
    try {
      if ((await lookup(kind, entry.id, indexes)) > 0) linked += 1;
    } catch (err) {
      lookupLog.warn("Nouveauté non reliée par le titre :", err);
    }
    await pause(NEW_ARRIVAL_PAUSE_MS);
  }
  if (isValid()) marksOf(indexes).newArrivalsDone = true;
  return linked;
}

export interface SimilarCandidate {
  kind: LinkKind;
  tmdbId: number;
  titles: readonly string[];
  year?: number;
}

/** Films a details page recommends, linked where a catalogue name surely names one; no searches. */
export async function linkSimilarTitles(
  indexes: LightIndexes,
  candidates: readonly SimilarCandidate[],
  isStillValid?: Valid,
): Promise<number> {
  try {
    if (!getTmdbTitleSearch() || candidates.length === 0) return 0;
    const isValid = writeGuard(isStillValid);
    const signature = signatureOf(candidates);
    const m = marksOf(indexes);
    if (m.similar.has(signature)) return 0;
    m.similar.add(signature);
    const classified = await classifyRows(indexes, ["movie"], buildTitleIndex(candidates), isValid);
    if (!classified || !isValid()) return 0;
    const now = Date.now();
    return await storeAndApply(
      indexes,
      classified
        .filter((c) => !c.query)
        .map((c) => ({ kind: c.kind, id: c.entry.id, name: c.entry.name, tmdbId: c.tmdbId, checkedAt: now })),
    );
  } catch (err) {
    log.warn("Liens par le titre (similaires) interrompus :", err);
    return 0;
  }
}

// The playlist titles shown on the home screen, searched in batches.
export interface ShownTitle {
  kind: LinkKind;
  id: number;
}
const requested = new Set<string>();
let gathered: ShownTitle[] = [];
let gatherTimer: ReturnType<typeof setTimeout> | null = null;
let chain: Promise<unknown> = Promise.resolve();

/** Titles a category row shows without an id; a burst is searched together 400 ms after its first. */
export function requestShownM3uTitles(items: readonly ShownTitle[]): void {
  if (items.length === 0 || !getTmdbTitleSearch()) return;
  gathered.push(...items);
  if (gatherTimer !== null) return;
  gatherTimer = setTimeout(() => {
    gatherTimer = null;
    const batch = gathered;
    gathered = [];
    chain = chain.then(() => searchShownM3uTitles(batch)).catch(() => undefined);
  }, HOME_SEARCH_GATHER_MS);
}

interface Queued {
  item: BatchItem;
  answer(c: TmdbCandidate[] | null): void;
}

/** Searches the shown playlist titles in batches within the day's budget; gives the ids found by "kind:id". */
export async function searchShownM3uTitles(items: readonly ShownTitle[]): Promise<Map<string, number>> {
  const found = new Map<string, number>();
  if (!getTmdbTitleSearch()) return found;
  try {
    const fresh = items.filter(
      (i) => Number.isSafeInteger(i.id) && i.id > 0 && !requested.has(`${i.kind}:${i.id}`) && !isPlaylistLookupRunning(i.kind, i.id),
    );
    for (const i of fresh) requested.add(`${i.kind}:${i.id}`);
    if (fresh.length === 0 || !(await hasTmdbAccount())) return found;
    const start = Date.now();
    const used = await readDayCount(HOME_DAY_META, start);
    let budget = DAILY_HOME_LIMIT - used;
    if (budget <= 0) return found;
    const queue: Queued[] = [];
    let open = true;
    let settled = 0;
    let notify: () => void = () => {};
    const progressed = () => notify();
    const gatheringSearch: TitleSearch = (kind, parsed) => {
      if (!open || budget <= 0) return Promise.resolve(null);
      budget -= 1;
      return new Promise((answer) => {
        queue.push({ item: { kind: kind === "movie" ? "movie" : "tv", query: parsed.query }, answer });
        progressed();
      });
    };
    const runs = fresh.map(async (i) => {
      try {
        const outcome = (await findTitleLink(i.kind, i.id, gatheringSearch)).tmdbId;
        if (outcome > 0) found.set(`${i.kind}:${i.id}`, outcome);
      } catch (err) {
        m3uLog.warn("Recherche TMDB par le titre impossible :", err);
      } finally {
        settled += 1;
        progressed();
      }
    });
    await new Promise<void>((done) => {
      const timer = setTimeout(done, HOME_GATHER_TIMEOUT_MS);
      notify = () => {
        if (settled + queue.length >= fresh.length) {
          clearTimeout(timer);
          done();
        }
      };
      notify();
    });
    open = false;
    let counted = 0;
    for (const batch of splitTitleBatches(queue.map((q) => ({ ...q.item, q })))) {
      let replies: unknown[] = [];
      try {
        replies = await tmdbService.searchTitlesBatch(batch.map(({ kind, query }) => ({ kind, query })));
        counted += batch.length;
      } catch (err) {
        m3uLog.warn("Recherche groupée TMDB impossible :", err);
      }
      for (const { kind, query, q } of batch) {
        const reply = replies.find(
          (r): r is { status: string; results: unknown[] } =>
            !!r && typeof r === "object" && (r as { kind?: unknown }).kind === kind && (r as { query?: unknown }).query === query,
        );
        q.answer(reply && reply.status === "ok" && Array.isArray(reply.results) ? (reply.results as never[]).map(candidateOf) : null);
      }
    }
    if (counted > 0) {
      try {
        await writeDayCount(HOME_DAY_META, Date.now(), (await readDayCount(HOME_DAY_META, Date.now())) + counted);
      } catch (err) {
        m3uLog.warn("Compteur des recherches de l'accueil non noté :", err);
      }
    }
    // Searches still queued after the gathering closed get no answer: end them.
    await Promise.race([Promise.all(runs), pause(HOME_GATHER_TIMEOUT_MS)]);
    const ix = currentLightIndexes(getDatabaseFileName());
    for (const [key, tmdbId] of found) {
      const [kind, id] = key.split(":");
      try {
        if (ix) applyTitleLink(ix, kind as LinkKind, Number(id), tmdbId);
      } catch (err) {
        m3uLog.warn("Lien TMDB non posé dans le catalogue affiché :", err);
      }
    }
  } catch (err) {
    m3uLog.warn("Recherche des cartes de l'accueil interrompue :", err);
  }
  return found;
}
