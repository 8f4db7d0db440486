// Stored title links: catalogue rows without a metadata id matched to one by
// their name, kept in `m3u_tmdb_links` (found or not) and applied to the
// in-memory light catalogue. Offers `storeTitleLinks` (never replaces a
// found link by a not-found one for the same name), `readTitleLinks`,
// `applyTitleLink`, `applyStoredTitleLinks` (after every build of the light
// indexes: same names at once, renamed rows when `isSameTitle` holds, rows
// of vanished links by their stored name), `removeTitleLinks`,
// `countTitleLinks`, `rememberLightIndexes`/`currentLightIndexes`,
// `providerTmdbCount` and `wasRenamedSinceLink`. The catalogue tables are
// never changed. With the preference `tmdb_title_search` off no link applies,
// and turning it off takes the applied ones back.
import type { LightIndexes, MovieEntry, SeriesEntry } from "../catalogue/lightIndexes";
import { getDatabase, getDatabaseFileName } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { getTmdbTitleSearch, preferencesStore } from "../stores/Preferences";
import { isSameTitle, parseCatalogTitle } from "./titleParsing";

const log = createLogger("TitleTmdbLinks");

export type LinkKind = "movie" | "series";
export interface TitleLink {
  kind: LinkKind;
  id: number;
  name: string;
  tmdbId: number;
  checkedAt: number;
}

const UPSERT_ROWS = 150;
const READ_IDS = 400;
const WATCHLIST_UPDATED = "watchlistUpdated";

type Entry = MovieEntry | SeriesEntry;
const rowsOf = (ix: LightIndexes, kind: LinkKind): Map<number, Entry> => (kind === "movie" ? ix.movies : ix.series);
const byTmdbOf = (ix: LightIndexes, kind: LinkKind): Map<number, Entry> => (kind === "movie" ? ix.moviesByTmdb : ix.seriesByTmdb);

/** Upserts links; a stored positive id stays unless the new one is positive or the row's name changed. */
export async function storeTitleLinks(links: readonly TitleLink[]): Promise<void> {
  if (links.length === 0) return;
  const db = await getDatabase();
  for (let i = 0; i < links.length; i += UPSERT_ROWS) {
    const chunk = links.slice(i, i + UPSERT_ROWS);
    await db.execute(
      `INSERT INTO m3u_tmdb_links (kind, id, name, tmdb_id, checked_at) VALUES ${chunk.map(() => "(?, ?, ?, ?, ?)").join(", ")}
       ON CONFLICT (kind, id) DO UPDATE SET name = excluded.name, tmdb_id = excluded.tmdb_id, checked_at = excluded.checked_at
       WHERE excluded.tmdb_id > 0 OR m3u_tmdb_links.tmdb_id <= 0 OR m3u_tmdb_links.name <> excluded.name`,
      chunk.flatMap((l) => [l.kind, l.id, l.name, l.tmdbId, l.checkedAt]),
    );
  }
}

interface LinkRow {
  kind: LinkKind;
  id: number;
  name: string;
  tmdb_id: number;
  checked_at: number;
}
const linkOf = (r: LinkRow): TitleLink => ({ kind: r.kind, id: r.id, name: r.name, tmdbId: r.tmdb_id, checkedAt: r.checked_at });

/** The stored links of a kind, all of them or those of the given row ids. */
export async function readTitleLinks(kind: LinkKind, ids?: readonly number[]): Promise<TitleLink[]> {
  const db = await getDatabase();
  const sql = "SELECT kind, id, name, tmdb_id, checked_at FROM m3u_tmdb_links WHERE kind = ?";
  if (!ids) return (await db.select<LinkRow>(sql, [kind])).map(linkOf);
  const out: TitleLink[] = [];
  for (let i = 0; i < ids.length; i += READ_IDS) {
    const chunk = ids.slice(i, i + READ_IDS);
    const rows = await db.select<LinkRow>(`${sql} AND id IN (${chunk.map(() => "?").join(", ")})`, [kind, ...chunk]);
    out.push(...rows.map(linkOf));
  }
  return out;
}

// What the links changed in each light map, for undo and counts.
interface Applied {
  originals: Map<number, number>;
  addedByTmdb: Set<number>;
}
const applied = new WeakMap<Map<number, Entry>, Applied>();
const renamed = new WeakSet<Entry>();
const appliedOf = (rows: Map<number, Entry>): Applied => {
  let a = applied.get(rows);
  if (!a) applied.set(rows, (a = { originals: new Map(), addedByTmdb: new Set() }));
  return a;
};

let watchlistEventScheduled = false;
function scheduleWatchlistUpdated(): void {
  if (watchlistEventScheduled || typeof window === "undefined") return;
  watchlistEventScheduled = true;
  queueMicrotask(() => {
    watchlistEventScheduled = false;
    window.dispatchEvent(new Event(WATCHLIST_UPDATED));
  });
}

const hasOwnId = (e: Entry) => typeof e.tmdbId === "number" && e.tmdbId > 0;

export function applyTitleLink(indexes: LightIndexes, kind: LinkKind, id: number, tmdbId: number): boolean {
  if (!(tmdbId > 0) || !getTmdbTitleSearch()) return false;
  const rows = rowsOf(indexes, kind);
  const entry = rows.get(id);
  if (!entry || hasOwnId(entry)) return false;
  const a = appliedOf(rows);
  if (!a.originals.has(id)) a.originals.set(id, entry.tmdbId);
  entry.tmdbId = tmdbId;
  const byTmdb = byTmdbOf(indexes, kind);
  if (!byTmdb.has(tmdbId)) {
    byTmdb.set(tmdbId, entry);
    a.addedByTmdb.add(tmdbId);
  }
  scheduleWatchlistUpdated();
  return true;
}

/** Rows of vanished links get them back when one row bears the stored name (no episode names, a year needed). */
function relinkGoneTitles(indexes: LightIndexes, kind: LinkKind, links: readonly TitleLink[], linkedIds: Set<number>): TitleLink[] {
  const rows = rowsOf(indexes, kind);
  const gone = links.filter((l) => l.tmdbId > 0 && !rows.has(l.id));
  if (gone.length === 0) return [];
  const idsByName = new Map<string, Set<number>>();
  for (const l of gone) idsByName.set(l.name, (idsByName.get(l.name) ?? new Set()).add(l.tmdbId));
  const bearers = new Map<string, Entry[]>();
  for (const e of rows.values()) if (idsByName.has(e.name)) bearers.set(e.name, [...(bearers.get(e.name) ?? []), e]);
  const episodic = /\bS\d{1,3}(?:E\d+)?\b|\b(?:saison|season|staffel|temporada)\s*\d/i;
  const moved: TitleLink[] = [];
  for (const [name, ids] of idsByName) {
    const holders = bearers.get(name) ?? [];
    if (ids.size !== 1 || holders.length !== 1 || episodic.test(name) || parseCatalogTitle(name)?.year === undefined) continue;
    const row = holders[0];
    if (hasOwnId(row) || linkedIds.has(row.id)) continue;
    const tmdbId = [...ids][0];
    if (applyTitleLink(indexes, kind, row.id, tmdbId)) moved.push({ kind, id: row.id, name, tmdbId, checkedAt: Date.now() });
  }
  return moved;
}

export async function applyStoredTitleLinks(indexes: LightIndexes): Promise<number> {
  if (!getTmdbTitleSearch() || (indexes.movies.size === 0 && indexes.series.size === 0)) return 0;
  try {
    let count = 0;
    for (const kind of ["movie", "series"] as const) {
      const rows = rowsOf(indexes, kind);
      const links = await readTitleLinks(kind);
      const linkedIds = new Set(links.map((l) => l.id));
      for (const link of links) {
        if (link.tmdbId <= 0) continue;
        const row = rows.get(link.id);
        if (!row || hasOwnId(row)) continue;
        if (row.name === link.name || isSameTitle(link.name, row.name)) {
          if (applyTitleLink(indexes, kind, link.id, link.tmdbId)) count += 1;
        } else renamed.add(row);
      }
      const moved = relinkGoneTitles(indexes, kind, links, linkedIds);
      await storeTitleLinks(moved);
      count += moved.length;
    }
    return count;
  } catch (err) {
    log.warn("Liens TMDB par le titre non relus :", err);
    return 0;
  }
}

/** Takes every title link back out of the indexes; gives how many. */
export function removeTitleLinks(indexes: LightIndexes): number {
  let removed = 0;
  for (const kind of ["movie", "series"] as const) {
    const rows = rowsOf(indexes, kind);
    const a = applied.get(rows);
    if (!a) continue;
    const byTmdb = byTmdbOf(indexes, kind);
    for (const [id, original] of a.originals) {
      const entry = rows.get(id);
      if (!entry) continue;
      if (byTmdb.get(entry.tmdbId) === entry && a.addedByTmdb.has(entry.tmdbId)) byTmdb.delete(entry.tmdbId);
      entry.tmdbId = original;
      removed += 1;
    }
    applied.delete(rows);
  }
  if (removed > 0) scheduleWatchlistUpdated();
  return removed;
}

export function countTitleLinks(indexes: LightIndexes): { movies: number; series: number } {
  return { movies: applied.get(indexes.movies)?.originals.size ?? 0, series: applied.get(indexes.series)?.originals.size ?? 0 };
}

const byTmdbOwners = new WeakMap<Map<number, Entry>, Map<number, Entry>>();

/** Entries of a byTmdb map that came from the provider, not from title links. */
export function providerTmdbCount(byTmdb: Map<number, Entry>): number {
  const rows = byTmdbOwners.get(byTmdb);
  return byTmdb.size - ((rows && applied.get(rows)?.addedByTmdb.size) ?? 0);
}

/** Whether a row was renamed by the provider since its link was made (My List reads it). */
export function wasRenamedSinceLink(entry: Entry): boolean {
  return renamed.has(entry);
}

// The indexes shown for the current account database. Held strongly: the
// background linking and the preference switch reach them between renders,
// and the next load or a null replaces them.
let registered: { file: string | null; indexes: LightIndexes } | null = null;
let listening = false;

export function rememberLightIndexes(indexes: LightIndexes | null): void {
  registered = indexes ? { file: getDatabaseFileName(), indexes } : null;
  if (indexes) {
    byTmdbOwners.set(indexes.moviesByTmdb, indexes.movies);
    byTmdbOwners.set(indexes.seriesByTmdb, indexes.series);
  }
  if (!listening) {
    listening = true;
    let last = getTmdbTitleSearch();
    preferencesStore.subscribe(() => {
      const now = getTmdbTitleSearch();
      if (now === last) return;
      last = now;
      const ix = currentLightIndexes(getDatabaseFileName());
      if (!ix) return;
      if (now) void applyStoredTitleLinks(ix);
      else removeTitleLinks(ix);
    });
  }
}

export function currentLightIndexes(file: string | null): LightIndexes | null {
  return registered && registered.file === file ? registered.indexes : null;
}

// The names the catalogue load already calls.
export const applyTitleLinks = applyStoredTitleLinks;
export const rememberCurrentIndexes = rememberLightIndexes;
export const currentIndexes = (): LightIndexes | null => currentLightIndexes(getDatabaseFileName());

export async function linkM3uTitlesInBackground(isStillCurrent: () => boolean): Promise<void> {
  const { linkTitlesInBackground } = await import("./titleLookup");
  // Started before the new catalogue is built: each link goes to whatever indexes are shown when it is found.
  await linkTitlesInBackground(null, isStillCurrent);
}

export async function countTitleLinked(): Promise<{ movies: number; series: number }> {
  const ix = currentIndexes();
  return ix ? countTitleLinks(ix) : { movies: 0, series: 0 };
}
