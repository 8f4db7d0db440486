// The in-memory catalogue of the active source: one map per kind in the
// catalogue's order, the categories by key, the two TMDB maps, and the shared
// icon prefixes. Two builders give the same indexes: one from the back end's
// column reply (the usual path), one from plain table rows (when the column
// reply is unavailable). Both are single linear passes: a catalogue holds
// hundreds of thousands of entries.
import type { LightCatalog } from "../backend/catalog";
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

function addCategory(categories: Map<string, CategoryEntry>, id: unknown, name: unknown, type: unknown): void {
  const entry = { id: text(id), name: categoryName(name), type: text(type) };
  categories.set(categoryKey(entry.type, entry.id), entry);
}

function indexesOf(
  movies: Map<number, MovieEntry>,
  series: Map<number, SeriesEntry>,
  live: Map<number, LiveEntry>,
  categories: Map<string, CategoryEntry>,
  iconPrefixes: string[],
): LightIndexes {
  return { movies, series, live, categories, moviesByTmdb: byTmdb(movies), seriesByTmdb: byTmdb(series), iconPrefixes };
}

// The column reply's build. Each list's entries are made from its id column
// with every other field at its default (a missing value's reading), and each
// other column then sets its field, position by position: the columns may be
// taken as they arrive (`take`, with the reply read so far while its parts
// are on their way), each from where it stopped, and `finish` takes what is
// left once the whole reply is in. A column is taken only up to the entries
// made, so the order the columns come in does not matter.

type Fill<E> = (entry: E, value: unknown) => void;
type Columns = Record<string, unknown>;

const SERIES_FILLS: ReadonlyArray<readonly [string, Fill<SeriesEntry>]> = [
  ["name", (e, v) => (e.name = text(v))],
  ["iconPrefixId", (e, v) => (e.iconPrefixId = (v as number | null | undefined) ?? -1)],
  ["iconSuffix", (e, v) => (e.iconSuffix = text(v))],
  ["tmdbId", (e, v) => (e.tmdbId = num(v))],
  ["categoryId", (e, v) => (e.categoryId = text(v))],
  ["added", (e, v) => (e.added = num(v))],
];
const MOVIE_FILLS: ReadonlyArray<readonly [string, Fill<MovieEntry>]> = [
  ...SERIES_FILLS,
  ["containerExtension", (e, v) => (e.containerExt = text(v))],
];
const LIVE_FILLS: ReadonlyArray<readonly [string, Fill<LiveEntry>]> = [
  ["name", (e, v) => (e.name = text(v))],
  ["iconPrefixId", (e, v) => (e.iconPrefixId = (v as number | null | undefined) ?? -1)],
  ["iconSuffix", (e, v) => (e.iconSuffix = text(v))],
  ["categoryId", (e, v) => (e.categoryId = text(v))],
  ["epgChannelId", (e, v) => setOptional(e, "epgChannelId", v)],
  ["matchedEpgId", (e, v) => setOptional(e, "matchedEpgId", v)],
  ["matchMethod", (e, v) => setOptional(e, "matchMethod", v)],
];

function setOptional(entry: LiveEntry, key: "epgChannelId" | "matchedEpgId" | "matchMethod", value: unknown): void {
  const v = optional(value);
  if (v !== undefined) entry[key] = v;
}

const asArray = (v: unknown): readonly unknown[] | null => (Array.isArray(v) ? v : null);

/**
 * One list of the reply: its map, its entries by position (null for a
 * skipped id) and how far each column went; for films and series also the
 * TMDB map, filled in position order as the TMDB ids come (the last entry of
 * an id wins, as a walk of the map gives it). Only a repeated entry id, whose
 * later entry takes the earlier one's place in the map, needs that walk.
 */
class ListBuild<E extends { id: number; tmdbId?: number }> {
  readonly map = new Map<number, E>();
  private readonly entries: Array<E | null> = [];
  private readonly taken: number[];
  private readonly tmdbColumn: number;
  private readonly tmdbMap = new Map<number, E>();
  private tmdbTaken = 0;
  private repeatedId = false;

  constructor(
    private readonly make: (id: number) => E,
    private readonly fills: ReadonlyArray<readonly [string, Fill<E>]>,
    private readonly keepZero: boolean,
  ) {
    this.taken = fills.map(() => 0);
    this.tmdbColumn = fills.findIndex(([column]) => column === "tmdbId");
  }

  /** The TMDB map of the entries (films and series). */
  byTmdb(): Map<number, E> {
    this.takeTmdb();
    if (!this.repeatedId) return this.tmdbMap;
    const out = new Map<number, E>();
    for (const entry of this.map.values()) if (entry.tmdbId! > 0) out.set(entry.tmdbId!, entry);
    return out;
  }

  private takeTmdb(): void {
    if (this.tmdbColumn < 0) return;
    const { entries, tmdbMap } = this;
    const to = this.taken[this.tmdbColumn];
    for (let i = this.tmdbTaken; i < to; i++) {
      const entry = entries[i];
      if (entry !== null && entry.tmdbId! > 0) tmdbMap.set(entry.tmdbId!, entry);
    }
    this.tmdbTaken = to;
  }

  take(columns: Columns | undefined): void {
    if (!columns) return;
    const ids = asArray(columns.id);
    if (ids) this.makeEntries(ids);
    const entries = this.entries;
    for (let c = 0; c < this.fills.length; c++) {
      const values = asArray(columns[this.fills[c][0]]);
      if (!values) continue;
      const fill = this.fills[c][1];
      const to = Math.min(values.length, entries.length);
      for (let i = this.taken[c]; i < to; i++) {
        const entry = entries[i];
        if (entry !== null) fill(entry, values[i]);
      }
      if (to > this.taken[c]) this.taken[c] = to;
    }
    this.takeTmdb();
  }

  private makeEntries(ids: readonly unknown[]): void {
    const { entries, map, make, keepZero } = this;
    for (let i = entries.length; i < ids.length; i++) {
      const id = num(ids[i]);
      if (id === 0 && !keepZero) {
        entries.push(null);
        continue;
      }
      const entry = make(id);
      entries.push(entry);
      if (map.has(id)) this.repeatedId = true;
      map.set(id, entry);
    }
  }
}

const seriesEntry = (id: number): SeriesEntry => ({ id, name: "", iconPrefixId: -1, iconSuffix: "", tmdbId: 0, categoryId: "", added: 0 });
const movieEntry = (id: number): MovieEntry => ({
  id,
  name: "",
  iconPrefixId: -1,
  iconSuffix: "",
  tmdbId: 0,
  categoryId: "",
  added: 0,
  containerExt: "",
});
const liveEntryOf = (id: number): LiveEntry => ({ id, name: "", iconPrefixId: -1, iconSuffix: "", categoryId: "" });

const record = (v: unknown): Columns | undefined => (v !== null && typeof v === "object" ? (v as Columns) : undefined);

/** The indexes of a column reply, built as its parts arrive (`take`) and completed from the whole reply (`finish`). */
export class LightIndexesBuild {
  private readonly movies = new ListBuild<MovieEntry>(movieEntry, MOVIE_FILLS, false);
  private readonly series = new ListBuild<SeriesEntry>(seriesEntry, SERIES_FILLS, true);
  private readonly live = new ListBuild<LiveEntry>(liveEntryOf, LIVE_FILLS, false);
  private spent = 0;

  /** Takes the columns of the reply read so far, each from where it stopped. */
  readonly take = (soFar: unknown): void => {
    const started = performance.now();
    const reply = record(soFar);
    if (reply) {
      this.movies.take(record(reply.movies));
      this.series.take(record(reply.series));
      this.live.take(record(reply.live));
    }
    this.spent += performance.now() - started;
  };

  finish(catalog: LightCatalog): LightIndexes {
    const started = performance.now();
    this.take(catalog);
    const categories = new Map<string, CategoryEntry>();
    for (const [id, name, type] of catalog.categories) addCategory(categories, id, name, type);
    const indexes: LightIndexes = {
      movies: this.movies.map,
      series: this.series.map,
      live: this.live.map,
      categories,
      moviesByTmdb: this.movies.byTmdb(),
      seriesByTmdb: this.series.byTmdb(),
      iconPrefixes: [...catalog.iconPrefixes],
    };
    const ms = this.spent + performance.now() - started;
    devLog("perf", `buildLightIndexesFromCatalog: ${ms.toFixed(1)}ms`);
    return indexes;
  }
}

export function buildLightIndexesFromCatalog(catalog: LightCatalog): LightIndexes {
  return new LightIndexesBuild().finish(catalog);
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
