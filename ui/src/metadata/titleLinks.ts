// Stored title links: catalogue rows without a metadata id matched to one by
// their name, kept in `m3u_tmdb_links` (found or not) and applied to the
// in-memory light catalogue. Offers `storeTitleLinks` (never replaces a
// found link by a not-found one for the same name), `readTitleLinks`,
// `applyTitleLink`, `applyStoredTitleLinks` (after every build of the light
// indexes: same names at once, renamed rows when `isSameTitle` holds, rows
// of vanished links by their stored name), `removeTitleLinks`,
// `countTitleLinks`, `rememberLightIndexes`/`currentLightIndexes`,
// `providerTmdbCount` and `wasRenamedSinceLink`; and the title posters: a
// linked row without an image of its own shows the metadata poster
// (`noteTitlePoster`, kept in `title_tmdb_posters`), announced to the views
// by a generation counter (`titlePosterGeneration`, `subscribeTitlePosters`,
// `categoryPosterChanges`, `hasTitlePoster`). The catalogue tables are never
// changed. With the preference `tmdb_title_search` off no link applies,
// and turning it off takes the applied ones back.
import { computeDashboardRematch, installDashboardRematch } from "./dashboardCache";
import type { LightIndexes, MovieEntry, SeriesEntry } from "../catalogue/lightIndexes";
import { getDatabase, getDatabaseFileName } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { getTmdbTitleSearch, preferencesStore } from "../stores/Preferences";
import { tmdbService } from "./TMDB";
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
  if (applyTitlePoster(indexes, kind, entry) && registered?.indexes === indexes) schedulePosterStep();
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
    // Both kinds' links are asked for beside the posters (each read is a round trip the start waits
    // for), then applied kind by kind as before: a failed read stops there.
    const kinds = ["movie", "series"] as const;
    const reads = kinds.map((kind) => readTitleLinks(kind));
    for (const read of reads) read.catch(() => {});
    await loadTitlePosters();
    let count = 0;
    for (const [k, kind] of kinds.entries()) {
      const rows = rowsOf(indexes, kind);
      const links = await reads[k];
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

/** Takes every title link and title poster back out of the indexes; gives how many links. */
export function removeTitleLinks(indexes: LightIndexes): number {
  let removed = 0;
  let restoredIcons = false;
  for (const kind of ["movie", "series"] as const) {
    const rows = rowsOf(indexes, kind);
    const icons = iconOriginals.get(rows);
    for (const [id, original] of icons ?? []) {
      const entry = rows.get(id);
      if (!entry) continue;
      entry.iconPrefixId = original.prefixId;
      entry.iconSuffix = original.suffix;
      postered.delete(entry);
      bumpCategory(entry.categoryId);
      restoredIcons = true;
    }
    iconOriginals.delete(rows);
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
  if (restoredIcons) schedulePosterStep();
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

// Title posters: remembered by kind and metadata id for the page's life.
const POSTER_PATH = /^\/[A-Za-z0-9_-]{1,64}\.(?:jpg|jpeg|png|webp)$/;
const POSTER_STEP_MS = 1500;
const POSTER_SIZE = "w342";
const posters = new Map<string, string>();
const posterKey = (kind: LinkKind, tmdbId: number) => `${kind}:${tmdbId}`;
const iconOriginals = new WeakMap<Map<number, Entry>, Map<number, { prefixId: number; suffix: string }>>();
const postered = new WeakSet<Entry>();
const categoryChanges = new Map<string, number>();
const posterListeners = new Set<() => void>();
let posterGeneration = 0;
let posterTimer: ReturnType<typeof setTimeout> | null = null;

const bumpCategory = (categoryId: string) => categoryChanges.set(categoryId, (categoryChanges.get(categoryId) ?? 0) + 1);

/** One generation step 1500 ms after the first change of a burst; the listeners are called once. */
function schedulePosterStep(): void {
  if (posterTimer !== null) return;
  posterTimer = setTimeout(() => {
    posterTimer = null;
    posterGeneration += 1;
    for (const listener of [...posterListeners]) listener();
  }, POSTER_STEP_MS);
}

export const titlePosterGeneration = (): number => posterGeneration;
export function subscribeTitlePosters(listener: () => void): () => void {
  posterListeners.add(listener);
  return () => posterListeners.delete(listener);
}
export const categoryPosterChanges = (categoryId: string): number => categoryChanges.get(categoryId) ?? 0;
export const hasTitlePoster = (row: Entry): boolean => postered.has(row);

/** Gives the row its title's poster when it has no image of its own; gives whether the row changed. */
function applyTitlePoster(indexes: LightIndexes, kind: LinkKind, entry: Entry): boolean {
  if (!(entry.tmdbId > 0)) return false;
  const path = posters.get(posterKey(kind, entry.tmdbId));
  if (!path) return false;
  const ownImage = entry.iconPrefixId >= 0 && entry.iconSuffix !== "" && !postered.has(entry);
  if (ownImage) return false;
  const base = tmdbService.imageUrl("/", POSTER_SIZE)!.slice(0, -1);
  let prefixId = indexes.iconPrefixes.indexOf(base);
  if (prefixId < 0) prefixId = indexes.iconPrefixes.push(base) - 1;
  if (entry.iconPrefixId === prefixId && entry.iconSuffix === path) return false;
  const rows = rowsOf(indexes, kind);
  let originals = iconOriginals.get(rows);
  if (!originals) iconOriginals.set(rows, (originals = new Map()));
  if (!originals.has(entry.id)) originals.set(entry.id, { prefixId: entry.iconPrefixId, suffix: entry.iconSuffix });
  entry.iconPrefixId = prefixId;
  entry.iconSuffix = path;
  postered.add(entry);
  bumpCategory(entry.categoryId);
  return true;
}

/** Remembers a title's poster, stores it, and shows it on the rows linked by title to that id. */
export async function noteTitlePoster(kind: LinkKind, tmdbId: number, posterPath: string | null | undefined): Promise<void> {
  if (!Number.isSafeInteger(tmdbId) || tmdbId <= 0 || typeof posterPath !== "string" || !POSTER_PATH.test(posterPath)) return;
  posters.set(posterKey(kind, tmdbId), posterPath);
  const ix = registered?.indexes;
  if (ix) {
    const rows = rowsOf(ix, kind);
    let changed = false;
    for (const id of applied.get(rows)?.originals.keys() ?? []) {
      const entry = rows.get(id);
      if (entry && entry.tmdbId === tmdbId && applyTitlePoster(ix, kind, entry)) changed = true;
    }
    if (changed) schedulePosterStep();
  }
  try {
    const db = await getDatabase();
    await db.execute("INSERT OR REPLACE INTO title_tmdb_posters (kind, tmdb_id, poster_path) VALUES (?, ?, ?)", [kind, tmdbId, posterPath]);
  } catch (err) {
    log.warn("Affiche TMDB non notée :", err);
  }
}

/** The posters of cached details for linked ids, then the noted ones. */
async function loadTitlePosters(): Promise<void> {
  try {
    const db = await getDatabase();
    // Both reads at once: each is a round trip to the back end.
    const [cached, noted] = await Promise.all([
      db.select<{ kind: LinkKind; tmdb_id: number; poster_path: string }>(
        `SELECT c.type AS kind, c.tmdb_id, c.poster_path FROM tmdb_details_cache c
       WHERE c.type IN ('movie', 'series') AND c.season_number = 0 AND c.poster_path IS NOT NULL AND c.poster_path <> ''
         AND EXISTS (SELECT 1 FROM m3u_tmdb_links l WHERE l.kind = c.type AND l.tmdb_id = c.tmdb_id AND l.tmdb_id > 0)`,
      ),
      db.select<{ kind: LinkKind; tmdb_id: number; poster_path: string }>("SELECT kind, tmdb_id, poster_path FROM title_tmdb_posters"),
    ]);
    for (const r of [...cached, ...noted])
      if (r.tmdb_id > 0 && POSTER_PATH.test(r.poster_path)) posters.set(posterKey(r.kind, r.tmdb_id), r.poster_path);
  } catch (err) {
    log.warn("Affiches TMDB non relues :", err);
  }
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
      if (ix) void switchTitleLinks(ix, now);
    });
  }
}

/** The preference turned on or off: the links applied or taken back, and the home rows matched again. */
async function switchTitleLinks(ix: LightIndexes, on: boolean): Promise<void> {
  const changed = on ? await applyStoredTitleLinks(ix) : removeTitleLinks(ix);
  if (changed <= 0) return;
  try {
    installDashboardRematch(await computeDashboardRematch(ix, { network: false }));
  } catch (err) {
    log.warn("Accueil non recalculé après le réglage des fiches par le titre :", err);
  }
}

export function currentLightIndexes(file: string | null): LightIndexes | null {
  return registered && registered.file === file ? registered.indexes : null;
}

// The names the catalogue load already calls.
export const applyTitleLinks = applyStoredTitleLinks;
export const rememberCurrentIndexes = rememberLightIndexes;
export const currentIndexes = (): LightIndexes | null => currentLightIndexes(getDatabaseFileName());

export async function countTitleLinked(): Promise<{ movies: number; series: number }> {
  const ix = currentIndexes();
  return ix ? countTitleLinks(ix) : { movies: 0, series: 0 };
}
