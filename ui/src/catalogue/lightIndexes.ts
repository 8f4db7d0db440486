// The in-memory catalogue of the active source: one map per kind in the
// catalogue's order, the categories by key, the two TMDB maps, and the shared
// icon prefixes. Two builders give the same indexes: one from the back end's
// column reply (the usual path), one from plain table rows (when the column
// reply is unavailable). Both are single linear passes: a catalogue holds
// hundreds of thousands of entries. The column builder hands the TMDB maps out
// unfilled (`TmdbMap`): the session fills them once the main interface shows
// (`fillTmdbMapsLater`), and any use before then fills them first.
import type { LightCatalog, LightSeriesColumns } from "../backend/catalog";
import { i18n } from "../i18n";
import { devLog } from "../stores/devLog";
import { categoryKey } from "./lightCatalogue";

export interface SeriesEntry {
  id: number;
  name: string;
  iconPrefixId: number;
  iconSuffix: string;
  /** 0 for none; the title links may set it later (entries are shared, never copied). */
  tmdbId: number;
  categoryId: string;
  added: number;
}

/** A film: a series entry's fields and its container extension. */
export interface MovieEntry extends SeriesEntry {
  containerExt: string;
}

export interface LiveEntry {
  id: number;
  name: string;
  iconPrefixId: number;
  iconSuffix: string;
  categoryId: string;
  epgChannelId?: string;
  matchedEpgId?: string;
  matchMethod?: string;
}

export interface CategoryEntry {
  id: string;
  name: string;
  type: string;
}

export interface LightIndexes {
  movies: Map<number, MovieEntry>;
  series: Map<number, SeriesEntry>;
  live: Map<number, LiveEntry>;
  categories: Map<string, CategoryEntry>;
  moviesByTmdb: Map<number, MovieEntry>;
  seriesByTmdb: Map<number, SeriesEntry>;
  iconPrefixes: string[];
}

const text = (v: unknown): string => (v === null || v === undefined ? "" : String(v));
const num = (v: unknown): number => {
  const n = typeof v === "number" ? v : Number(v);
  return Number.isFinite(n) ? n : 0;
};
const optional = (v: unknown): string | undefined => (v === null || v === undefined || v === "" ? undefined : String(v));

function categoryName(name: unknown): string {
  const n = text(name);
  return n.trim() === "" || n.trim() === "—" ? i18n.t("common:unnamed_category") : n;
}

function liveEntry(
  id: number,
  name: unknown,
  iconPrefixId: number,
  iconSuffix: string,
  categoryId: unknown,
  epg: unknown,
  matched: unknown,
  method: unknown,
): LiveEntry {
  const entry: LiveEntry = { id, name: text(name), iconPrefixId, iconSuffix, categoryId: text(categoryId) };
  const e = optional(epg);
  const m = optional(matched);
  const mm = optional(method);
  if (e !== undefined) entry.epgChannelId = e;
  if (m !== undefined) entry.matchedEpgId = m;
  if (mm !== undefined) entry.matchMethod = mm;
  return entry;
}

function byTmdb<E extends { tmdbId: number }>(entries: Map<number, E>): Map<number, E> {
  const out = new Map<number, E>();
  for (const entry of entries.values()) if (entry.tmdbId > 0) out.set(entry.tmdbId, entry);
  return out;
}

/** What a TMDB map still has to take in: the reply's id and TMDB columns from position `at`, and the entries by id. */
interface TmdbSource<E> {
  ids: ArrayLike<unknown>;
  tmdbIds: ArrayLike<unknown>;
  rows: Map<number, E>;
  /** Films skip the id 0, as their map does; series keep it. */
  skipZeroId: boolean;
  at: number;
}

/**
 * A TMDB map handed out before it is filled: walking 270,000 entries into it
 * costs the start a few hundred milliseconds, and nothing the main interface
 * draws first reads it (the home rows matched by TMDB id read it once their
 * lists are in). It takes the TMDB ids of the reply's columns (those the entries had when
 * they were built, whatever title links set since) in the catalogue's order,
 * so it ends exactly as `byTmdb` of the same entries would. Every use of it
 * (a read, a write, its size, a walk) first completes the fill, so no reader
 * ever sees a part of it.
 */
export class TmdbMap<E> extends Map<number, E> {
  private source: TmdbSource<E> | null;

  constructor(source: TmdbSource<E>) {
    super();
    this.source = source;
  }

  /** Fills until `deadline` (on `performance.now()`); true once the map is whole. */
  fillUntil(deadline: number): boolean {
    const s = this.source;
    if (s === null) return true;
    const { ids, tmdbIds, rows, skipZeroId } = s;
    let i = s.at;
    while (i < ids.length) {
      const end = Math.min(ids.length, i + 4096);
      for (; i < end; i++) {
        const tmdbId = num(tmdbIds[i]);
        if (!(tmdbId > 0)) continue;
        const id = num(ids[i]);
        if (skipZeroId && id === 0) continue;
        super.set(tmdbId, rows.get(id)!);
      }
      if (i < ids.length && performance.now() >= deadline) {
        s.at = i;
        return false;
      }
    }
    this.source = null;
    return true;
  }

  /** Whether the map, once whole, has no entry: told without filling it (the first entry with a TMDB id ends the look). */
  isEmpty(): boolean {
    const s = this.source;
    if (s === null || super.size > 0) return super.size === 0;
    for (let i = s.at; i < s.ids.length; i++) if (num(s.tmdbIds[i]) > 0 && !(s.skipZeroId && num(s.ids[i]) === 0)) return false;
    return true;
  }

  private whole(): void {
    if (this.source !== null) this.fillUntil(Infinity);
  }

  override get(key: number): E | undefined {
    this.whole();
    return super.get(key);
  }
  override has(key: number): boolean {
    this.whole();
    return super.has(key);
  }
  override set(key: number, value: E): this {
    this.whole();
    return super.set(key, value);
  }
  override delete(key: number): boolean {
    this.whole();
    return super.delete(key);
  }
  override clear(): void {
    this.source = null;
    super.clear();
  }
  override forEach(fn: (value: E, key: number, map: Map<number, E>) => void, thisArg?: unknown): void {
    this.whole();
    super.forEach(fn, thisArg);
  }
  override entries(): MapIterator<[number, E]> {
    this.whole();
    return super.entries();
  }
  override keys(): MapIterator<number> {
    this.whole();
    return super.keys();
  }
  override values(): MapIterator<E> {
    this.whole();
    return super.values();
  }
  override [Symbol.iterator](): MapIterator<[number, E]> {
    return this.entries();
  }
}

// `size` is an accessor of Map.prototype, which a class body cannot override over the declared property.
Object.defineProperty(TmdbMap.prototype, "size", {
  configurable: true,
  get(this: TmdbMap<unknown>) {
    this.fillUntil(Infinity);
    return Reflect.get(Map.prototype, "size", this) as number;
  },
});

/** Whether a TMDB map has any entry, without filling one that is not whole yet. */
export function hasTmdbEntries(map: ReadonlyMap<number, unknown>): boolean {
  return map instanceof TmdbMap ? !map.isEmpty() : map.size > 0;
}

/** Each fill step's budget: well under the 50 ms that makes a long task. */
const FILL_SLICE_MS = 8;

/**
 * Fills the TMDB maps of `indexes` after the next frame, a slice of at most
 * about `FILL_SLICE_MS` per task, so that the main interface draws first and
 * stays responsive meanwhile; maps already whole (or plain) are left alone.
 * Gives the function that stops it (the indexes were replaced): a map left
 * part-filled completes at its first use.
 */
export function fillTmdbMapsLater(indexes: LightIndexes): () => void {
  const maps = [indexes.moviesByTmdb, indexes.seriesByTmdb].filter((m): m is TmdbMap<never> => m instanceof TmdbMap);
  let stopped = maps.length === 0;
  const step = () => {
    if (stopped) return;
    const deadline = performance.now() + FILL_SLICE_MS;
    while (maps.length > 0 && maps[0].fillUntil(deadline)) maps.shift();
    if (maps.length > 0) setTimeout(step, 0);
  };
  if (!stopped) {
    // After the frame the change drew: the first task past its paint.
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(step, 0));
    else setTimeout(step, 0);
  }
  return () => {
    stopped = true;
  };
}

function addCategory(categories: Map<string, CategoryEntry>, id: unknown, name: unknown, type: unknown): void {
  const entry = { id: text(id), name: categoryName(name), type: text(type) };
  categories.set(categoryKey(entry.type, entry.id), entry);
}

/** A series entry from position `i` of the column reply. */
function seriesEntryAt(c: LightSeriesColumns, i: number, id: number): SeriesEntry {
  return {
    id,
    name: text(c.name[i]),
    iconPrefixId: c.iconPrefixId[i] ?? -1,
    iconSuffix: text(c.iconSuffix[i]),
    tmdbId: num(c.tmdbId[i]),
    categoryId: text(c.categoryId[i]),
    added: num(c.added[i]),
  };
}

function indexesOf(
  movies: Map<number, MovieEntry>,
  series: Map<number, SeriesEntry>,
  live: Map<number, LiveEntry>,
  categories: Map<string, CategoryEntry>,
  iconPrefixes: string[],
  tmdbMaps?: { movies: Map<number, MovieEntry>; series: Map<number, SeriesEntry> },
): LightIndexes {
  const moviesByTmdb = tmdbMaps?.movies ?? byTmdb(movies);
  const seriesByTmdb = tmdbMaps?.series ?? byTmdb(series);
  return { movies, series, live, categories, moviesByTmdb, seriesByTmdb, iconPrefixes };
}

/**
 * The TMDB map of entries built from a column set, left to fill later; built at
 * once when an id repeats (the map keeps such an id at its first place but its
 * last entry, which the columns' order alone does not give).
 */
function tmdbMapOf<E extends { tmdbId: number }>(
  rows: Map<number, E>,
  columns: { id: ArrayLike<unknown>; tmdbId: ArrayLike<unknown> },
  indexed: number,
  skipZeroId: boolean,
): Map<number, E> {
  if (rows.size !== indexed) return byTmdb(rows);
  return new TmdbMap<E>({ ids: columns.id, tmdbIds: columns.tmdbId, rows, skipZeroId, at: 0 });
}

export function buildLightIndexesFromCatalog(catalog: LightCatalog): LightIndexes {
  const started = performance.now();
  const movies = new Map<number, MovieEntry>();
  const m = catalog.movies;
  let indexedMovies = 0;
  for (let i = 0; i < m.id.length; i++) {
    const id = num(m.id[i]);
    if (id === 0) continue;
    indexedMovies++;
    // One literal, not a series entry spread into a second object: 240,000 films made one allocation each.
    movies.set(id, {
      id,
      name: text(m.name[i]),
      iconPrefixId: m.iconPrefixId[i] ?? -1,
      iconSuffix: text(m.iconSuffix[i]),
      tmdbId: num(m.tmdbId[i]),
      categoryId: text(m.categoryId[i]),
      added: num(m.added[i]),
      containerExt: text(m.containerExtension[i]),
    });
  }
  const series = new Map<number, SeriesEntry>();
  const s = catalog.series;
  for (let i = 0; i < s.id.length; i++) {
    const id = num(s.id[i]);
    series.set(id, seriesEntryAt(s, i, id));
  }
  const live = new Map<number, LiveEntry>();
  const l = catalog.live;
  for (let i = 0; i < l.id.length; i++) {
    const id = num(l.id[i]);
    if (id === 0) continue;
    live.set(
      id,
      liveEntry(
        id,
        l.name[i],
        l.iconPrefixId[i] ?? -1,
        text(l.iconSuffix[i]),
        l.categoryId[i],
        l.epgChannelId[i],
        l.matchedEpgId[i],
        l.matchMethod[i],
      ),
    );
  }
  const categories = new Map<string, CategoryEntry>();
  for (const [id, name, type] of catalog.categories) addCategory(categories, id, name, type);
  const tmdbMaps = { movies: tmdbMapOf(movies, m, indexedMovies, true), series: tmdbMapOf(series, s, s.id.length, false) };
  const indexes = indexesOf(movies, series, live, categories, [...catalog.iconPrefixes], tmdbMaps);
  devLog("perf", `buildLightIndexesFromCatalog: ${(performance.now() - started).toFixed(1)}ms`);
  return indexes;
}

export interface IconParts {
  iconPrefixId: number;
  iconSuffix: string;
}

/** The shared prefixes of a list of icon addresses, most used first, and each address's parts. */
export function buildPrefixRegistry(icons: ReadonlyArray<string | null | undefined>): { prefixes: string[]; parts: IconParts[] } {
  const counts = new Map<string, number>();
  const split: Array<[string, string]> = icons.map((icon) => {
    const t = text(icon);
    const slash = t.lastIndexOf("/");
    const pair: [string, string] = slash < 0 ? ["", t] : [t.slice(0, slash + 1), t.slice(slash + 1)];
    if (pair[0] !== "") counts.set(pair[0], (counts.get(pair[0]) ?? 0) + 1);
    return pair;
  });
  // Map keeps first-met order and the sort is stable: equal counts keep it.
  const prefixes = [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([prefix]) => prefix);
  const ids = new Map(prefixes.map((p, i) => [p, i]));
  const parts = split.map(([prefix, suffix], i): IconParts => {
    if (text(icons[i]) === "") return { iconPrefixId: -1, iconSuffix: "" };
    const id = ids.get(prefix);
    return id === undefined ? { iconPrefixId: -1, iconSuffix: text(icons[i]) } : { iconPrefixId: id, iconSuffix: suffix };
  });
  return { prefixes, parts };
}

export type Row = Record<string, unknown>;

export function buildLightIndexesFromSQLite(movieRows: Row[], seriesRows: Row[], liveRows: Row[], categoryRows: Row[]): LightIndexes {
  const started = performance.now();
  const registry = buildPrefixRegistry([...movieRows, ...seriesRows, ...liveRows].map((r) => r.icon as string | null));
  devLog("perf", `buildPrefixRegistry (SQLite): ${(performance.now() - started).toFixed(1)}ms`);
  const { parts } = registry;
  let at = 0;
  const movies = new Map<number, MovieEntry>();
  for (const r of movieRows) {
    const icon = parts[at++];
    const id = num(r.id);
    if (id === 0) continue;
    movies.set(id, {
      id,
      name: text(r.name),
      ...icon,
      tmdbId: num(r.tmdb_id),
      categoryId: text(r.category_id),
      added: num(r.added),
      containerExt: text(r.container_extension),
    });
  }
  const series = new Map<number, SeriesEntry>();
  for (const r of seriesRows) {
    const icon = parts[at++];
    const id = num(r.id);
    series.set(id, { id, name: text(r.name), ...icon, tmdbId: num(r.tmdb_id), categoryId: text(r.category_id), added: num(r.added) });
  }
  const live = new Map<number, LiveEntry>();
  for (const r of liveRows) {
    const icon = parts[at++];
    const id = num(r.id);
    if (id === 0) continue;
    live.set(
      id,
      liveEntry(id, r.name, icon.iconPrefixId, icon.iconSuffix, r.category_id, r.epg_channel_id, r.matched_epg_id, r.match_method),
    );
  }
  const categories = new Map<string, CategoryEntry>();
  for (const r of categoryRows) addCategory(categories, r.id, r.name, r.type);
  const indexes = indexesOf(movies, series, live, categories, registry.prefixes);
  devLog("perf", `buildLightIndexesFromSQLite: ${(performance.now() - started).toFixed(1)}ms`);
  return indexes;
}

/** Every film ("movie") or else series entry carrying a TMDB id, in catalogue order; none for 0. */
export function getEntriesByTmdbId(indexes: LightIndexes, tmdbId: number, kind: "movie"): MovieEntry[];
export function getEntriesByTmdbId(indexes: LightIndexes, tmdbId: number, kind: "series"): SeriesEntry[];
export function getEntriesByTmdbId(indexes: LightIndexes, tmdbId: number, kind: "movie" | "series"): Array<MovieEntry | SeriesEntry> {
  if (!(tmdbId > 0)) return [];
  // A scan, not the TMDB maps: those keep one entry per id, and title links may set ids on entries later.
  const out: Array<MovieEntry | SeriesEntry> = [];
  for (const entry of (kind === "movie" ? indexes.movies : indexes.series).values()) if (entry.tmdbId === tmdbId) out.push(entry);
  return out;
}

/**
 * Distinct titles of a catalogue map from `unique` distinct TMDB titles,
 * `linked` entries with a TMDB id and `total` entries: the unlinked entries
 * count one title each; 0 (unknown) when fewer than half are linked.
 */
export function estimateUniqueTitles(unique: number, linked: number, total: number): number {
  return total > 0 && 2 * linked >= total ? unique + Math.max(0, total - linked) : 0;
}
