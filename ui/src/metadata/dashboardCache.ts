// The dashboard's suggestion rows and hero, kept at module level so that a
// remount shows them at once: metadata lists reduced to the titles the
// catalogue offers, with the catalogue and language they hold for. A new
// catalogue recomputes them quietly from the cached lists; an install keeps
// the identity of every row that did not change, so nothing redraws for a
// catalogue that changes nothing; a clear raises the generation, and an
// install computed before it is refused. The lists are read through the
// metadata client and its list cache (`readTmdbList`, `listIsCached`).
import { tmdbLanguage } from "../i18n";
import { createLogger } from "../lib/logger";
import { getPreference } from "../stores/Preferences";
import { catalogIconUrl } from "../catalogue/lightCatalogue";
import type { LightIndexes } from "../catalogue/lightIndexes";
import { tmdbService } from "./TMDB";
import { cacheList, cacheMovieDetails, getCachedDetails, getCachedList } from "./TmdbCacheSqlite";

const log = createLogger("TmdbMatching");
const dataLog = createLogger("Dashboard");

export const DASHBOARD_ROW_LIMIT = 20;
export const DASHBOARD_HERO_COUNT = 5;

/** An entry of a metadata list, as the rows read it. */
export interface TmdbListItem {
  id?: number;
  media_type?: string;
  title?: string;
  name?: string;
  poster_path?: string | null;
  backdrop_path?: string | null;
  overview?: string;
  vote_average?: number;
  release_date?: string;
  first_air_date?: string;
}

export interface TmdbLogo {
  file_path: string;
  iso_639_1: string | null;
  width: number;
  vote_average: number;
}

const imageUrl = (path: string | null | undefined, size: string): string => tmdbService.imageUrl(path, size) ?? "";

// The lists the rows are made of, by list key ("genre_<id>" for a genre).
const LISTS: Record<string, (key: string) => Promise<unknown>> = {
  trending: () => tmdbService.getTrending(),
  now_playing: () => tmdbService.getNowPlaying(),
  on_the_air: () => tmdbService.getOnTheAir(),
  top_rated: () => tmdbService.getTopRated(),
  popular: () => tmdbService.getPopular(),
  genre: (key) => tmdbService.getByGenre(Number(key.slice("genre_".length))),
};

/**
 * A list by key: the list cache first, then, when allowed, the metadata
 * service in the current metadata language, cached only if the language did
 * not change meanwhile; null when neither gives it.
 */
export async function readTmdbList(key: string, allowNetwork: boolean): Promise<TmdbListItem[] | null> {
  const cached = await getCachedList<TmdbListItem[]>(key);
  if (Array.isArray(cached)) return cached;
  const fetch = LISTS[key.startsWith("genre_") ? "genre" : key];
  if (!allowNetwork || !fetch) return null;
  const lang = tmdbLanguage();
  const answer = (await fetch(key)) as { results?: unknown } | null;
  const results = Array.isArray(answer?.results) ? (answer.results as TmdbListItem[]) : [];
  if (tmdbLanguage() === lang) await cacheList(key, results);
  return results;
}

export async function listIsCached(key: string): Promise<boolean> {
  return Array.isArray(await getCachedList(key));
}

export interface MatchedTitle {
  id: number;
  tmdbId: number;
  title: string;
  image: string;
  rating: number;
  overview: string;
  type: "movie" | "series";
}

export interface HeroSlide {
  id: number;
  tmdbId: number;
  title: string;
  overview: string;
  backdropUrl: string;
  rating: number;
  year: string;
  duration?: string;
  logoUrl?: string;
}

export type MatchMode = "mixed" | "movie" | "series";

export const BASE_LISTS = [
  { row: "trending", key: "trending", mode: "mixed", label: "trending" },
  { row: "nowPlaying", key: "now_playing", mode: "movie", label: "now playing" },
  { row: "onTheAir", key: "on_the_air", mode: "series", label: "on the air" },
  { row: "topRated", key: "top_rated", mode: "movie", label: "top rated" },
  { row: "popular", key: "popular", mode: "movie", label: "popular" },
] as const;

export type BaseRowId = (typeof BASE_LISTS)[number]["row"];
export type BaseRows = Record<BaseRowId, MatchedTitle[]> & { heroMovies: HeroSlide[] };

interface BaseKey {
  moviesId: number;
  seriesId: number;
  lang: string;
}
interface GenreKey {
  moviesId: number;
  genresKey: string;
  lang: string;
}

export interface DashboardCacheRecord extends BaseRows {
  hasData: boolean;
  genreCarousels: Map<number, MatchedTitle[]>;
  baseFor: BaseKey | null;
  genreFor: GenreKey | null;
}

const emptyRows = (): BaseRows => ({ heroMovies: [], trending: [], nowPlaying: [], onTheAir: [], topRated: [], popular: [] });

export const dashboardCache: DashboardCacheRecord = {
  ...emptyRows(),
  hasData: false,
  genreCarousels: new Map(),
  baseFor: null,
  genreFor: null,
};

let generation = 0;
let reloading = false;
const listeners = new Set<() => void>();

const tableIds = new WeakMap<object, number>();
let nextTableId = 1;

/** A small identity of one build of a catalogue table. */
export function catalogTableId(table: object): number {
  let id = tableIds.get(table);
  if (id === undefined) {
    id = nextTableId++;
    tableIds.set(table, id);
  }
  return id;
}

export const baseKeyFor = (ix: LightIndexes, lang: string): BaseKey => ({
  moviesId: catalogTableId(ix.movies),
  seriesId: catalogTableId(ix.series),
  lang,
});
export const genreKeyFor = (ix: LightIndexes, genresKey: string, lang: string): GenreKey => ({
  moviesId: catalogTableId(ix.movies),
  genresKey,
  lang,
});
export const sameBaseCatalog = (key: BaseKey | null, ix: LightIndexes): boolean =>
  key !== null && key.moviesId === catalogTableId(ix.movies) && key.seriesId === catalogTableId(ix.series);

export function currentGenresKey(): string {
  const raw = getPreference("enabled_genres");
  try {
    const list = raw ? (JSON.parse(raw) as unknown) : [28, 35];
    return JSON.stringify(Array.isArray(list) ? list : [28, 35]);
  } catch {
    return JSON.stringify([28, 35]);
  }
}

export function clearDashboardCache(): void {
  generation += 1;
  Object.assign(dashboardCache, emptyRows(), { hasData: false, genreCarousels: new Map(), baseFor: null, genreFor: null });
}

/** The metadata language changed: the cached rows name titles in the other language. */
export function resetDashboardCache(): void {
  reloading = true;
  clearDashboardCache();
}

export const markDashboardLoaded = (): void => void (reloading = false);
export const isDashboardReloading = (): boolean => reloading;
export const getDashboardCacheGeneration = (): number => generation;

export function subscribeDashboardCache(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const kindOf = (r: TmdbListItem, mode: MatchMode): "movie" | "series" | null => {
  if (mode === "movie") return "movie";
  if (mode === "series") return "series";
  if (r.media_type === "movie" || (r.media_type === undefined && (r.title ?? "") !== "")) return "movie";
  if (r.media_type === "tv") return "series";
  return null;
};

/** A metadata list reduced to the catalogue's titles, in list order, each once, at most `limit`. */
export function matchTmdbList(
  results: readonly TmdbListItem[],
  indexes: LightIndexes,
  mode: MatchMode,
  limit = DASHBOARD_ROW_LIMIT,
): MatchedTitle[] {
  const out: MatchedTitle[] = [];
  const kept = new Set<string>();
  for (const r of results) {
    if (out.length >= limit) break;
    if (!r.id) continue;
    const kind = kindOf(r, mode);
    if (!kind) continue;
    const key = `${kind}:${r.id}`;
    if (kept.has(key)) continue;
    const entry = kind === "movie" ? indexes.moviesByTmdb.get(r.id) : indexes.seriesByTmdb.get(r.id);
    if (!entry) continue;
    kept.add(key);
    out.push({
      id: entry.id,
      tmdbId: r.id,
      title: (kind === "movie" ? r.title : r.name) ?? entry.name,
      image: r.poster_path ? imageUrl(r.poster_path, "w342") : catalogIconUrl(entry, indexes.iconPrefixes),
      rating: r.vote_average ?? 0,
      overview: r.overview ?? "",
      type: kind,
    });
  }
  return out;
}

/** The logo of a film in the wanted language, else English, else one without language, else any (200 px wide at least). */
export function pickLogo(logos: readonly TmdbLogo[] | undefined, lang: "fr" | "en"): string {
  const wide = (logos ?? []).filter((l) => l.width >= 200).sort((a, b) => b.vote_average - a.vote_average || b.width - a.width);
  const chosen =
    wide.find((l) => l.iso_639_1 === lang) ??
    (lang !== "en" ? wide.find((l) => l.iso_639_1 === "en") : undefined) ??
    wide.find((l) => l.iso_639_1 === null) ??
    wide[0];
  return chosen ? imageUrl(chosen.file_path, "w500") : "";
}

type WithLogos = { images?: { logos?: TmdbLogo[] } } | null;

async function logoFor(tmdbId: number, allowNetwork: boolean): Promise<string> {
  const lang = tmdbLanguage();
  const short = lang === "fr-FR" ? "fr" : "en";
  try {
    const cached = await getCachedDetails<WithLogos>(tmdbId, "movie");
    if (cached?.images?.logos?.length) return pickLogo(cached.images.logos, short);
    if (!allowNetwork) return "";
    const details = (await tmdbService.getMovieDetails(tmdbId)) as WithLogos;
    if (tmdbLanguage() === lang) await cacheMovieDetails(tmdbId, details);
    return pickLogo(details?.images?.logos, short);
  } catch {
    return "";
  }
}

/** The hero's slides: the first catalogue films of the trending row whose list entry has a backdrop, with their logos. */
export async function buildHeroSlides(
  trending: readonly MatchedTitle[],
  indexes: LightIndexes | null,
  limit = DASHBOARD_HERO_COUNT,
  allowNetwork = true,
  previous: readonly HeroSlide[] = [],
): Promise<HeroSlide[]> {
  if (trending.length === 0 || !indexes) return [];
  let raw: TmdbListItem[] | null = null;
  try {
    raw = await readTmdbList("trending", allowNetwork);
  } catch {
    raw = null;
  }
  const byId = new Map((raw ?? []).map((r) => [r.id, r]));
  const slides: HeroSlide[] = [];
  for (const m of trending) {
    if (slides.length >= limit) break;
    if (m.type !== "movie" || !indexes.moviesByTmdb.has(m.tmdbId)) continue;
    const r = byId.get(m.tmdbId);
    if (!r?.backdrop_path) continue;
    slides.push({
      id: indexes.moviesByTmdb.get(m.tmdbId)!.id,
      tmdbId: m.tmdbId,
      title: r.title ?? r.name ?? m.title,
      overview: r.overview ?? m.overview ?? "",
      backdropUrl: imageUrl(r.backdrop_path, "original"),
      rating: r.vote_average ?? m.rating,
      year: (r.release_date ?? r.first_air_date ?? "").split("-")[0],
    });
  }
  const kept = new Map(previous.map((s) => [s.tmdbId, s.logoUrl]));
  await Promise.all(
    slides.map(async (s) => {
      const logo = kept.get(s.tmdbId) ?? (await logoFor(s.tmdbId, allowNetwork));
      if (logo) s.logoUrl = logo;
    }),
  );
  return slides;
}

/** Reads one list and matches it; a failure gives null (the caller decides what stands in). */
async function readMatched(key: string, mode: MatchMode, label: string, indexes: LightIndexes, allowNetwork: boolean) {
  try {
    const list = await readTmdbList(key, allowNetwork);
    return list ? matchTmdbList(list, indexes, mode) : null;
  } catch (err) {
    log.warn(`Failed to load TMDB ${label} matches`, err);
    return null;
  }
}

/** The current row kept for a missing list: its titles still in the catalogue, under their current ids. */
function keepRow(row: readonly MatchedTitle[], ix: LightIndexes): MatchedTitle[] {
  const out: MatchedTitle[] = [];
  for (const m of row) {
    const e = m.type === "movie" ? ix.moviesByTmdb.get(m.tmdbId) : ix.seriesByTmdb.get(m.tmdbId);
    if (e) out.push(e.id === m.id ? m : { ...m, id: e.id });
  }
  return out;
}

export interface BaseRematch {
  rows: BaseRows;
  key: BaseKey;
}
export interface GenreRematch {
  carousels: Map<number, MatchedTitle[]>;
  key: GenreKey;
}
export interface DashboardRematch {
  generation: number;
  base: BaseRematch | null;
  genres: GenreRematch | null;
}

/** The five rows and the hero computed again for a new catalogue, from the cached lists unless the network is allowed. */
export async function computeBaseRematch(indexes: LightIndexes, { allowNetwork = false } = {}): Promise<BaseRematch | null> {
  const lang = tmdbLanguage();
  if (!dashboardCache.hasData || dashboardCache.baseFor?.lang !== lang) return null;
  const rows = emptyRows();
  let trendingRead = false;
  await Promise.all(
    BASE_LISTS.map(async (l) => {
      let list: TmdbListItem[] | null = null;
      try {
        list = await readTmdbList(l.key, allowNetwork);
      } catch {
        list = null;
      }
      if (!list) dataLog.info(`Liste TMDB ${l.key} illisible, rangée actuelle gardée`);
      if (l.row === "trending") trendingRead = list !== null;
      rows[l.row] = list ? matchTmdbList(list, indexes, l.mode) : keepRow(dashboardCache[l.row], indexes);
    }),
  );
  rows.heroMovies = trendingRead
    ? await buildHeroSlides(rows.trending, indexes, DASHBOARD_HERO_COUNT, allowNetwork, dashboardCache.heroMovies)
    : dashboardCache.heroMovies.flatMap((s) => {
        const e = indexes.moviesByTmdb.get(s.tmdbId);
        return e ? [e.id === s.id ? s : { ...s, id: e.id }] : [];
      });
  return { rows, key: baseKeyFor(indexes, lang) };
}

export async function readGenreRows(
  indexes: LightIndexes,
  genres: readonly number[],
  allowNetwork: boolean,
): Promise<Map<number, MatchedTitle[]>> {
  const out = new Map<number, MatchedTitle[]>();
  const rows = await Promise.all(
    genres.map(async (g): Promise<[number, MatchedTitle[]]> => {
      if (!allowNetwork) {
        const row = await readMatched(`genre_${g}`, "movie", `genre ${g}`, indexes, false);
        return [g, row ?? keepRow(dashboardCache.genreCarousels.get(g) ?? [], indexes)];
      }
      try {
        const list = await readTmdbList(`genre_${g}`, true);
        return [g, list ? matchTmdbList(list, indexes, "movie") : []];
      } catch (err) {
        dataLog.warn(`Genre ${g} load failed:`, err);
        return [g, []];
      }
    }),
  );
  for (const [g, row] of rows) out.set(g, row);
  return out;
}

export async function computeGenreRematch(indexes: LightIndexes, { allowNetwork = false } = {}): Promise<GenreRematch | null> {
  const lang = tmdbLanguage();
  const genresKey = currentGenresKey();
  const key = dashboardCache.genreFor;
  if (!key || key.lang !== lang || key.genresKey !== genresKey || indexes.movies.size === 0) return null;
  const genres = JSON.parse(genresKey) as number[];
  return { carousels: await readGenreRows(indexes, genres, allowNetwork), key: genreKeyFor(indexes, genresKey, lang) };
}

export async function computeDashboardRematch(
  indexes: LightIndexes,
  options: { network?: boolean; allowNetwork?: boolean } = {},
): Promise<DashboardRematch> {
  const at = generation;
  const allowNetwork = options.allowNetwork ?? options.network ?? false;
  const [base, genres] = await Promise.all([computeBaseRematch(indexes, { allowNetwork }), computeGenreRematch(indexes, { allowNetwork })]);
  return { generation: at, base, genres };
}

const sameTitles = (a: readonly MatchedTitle[], b: readonly MatchedTitle[]) =>
  a.length === b.length &&
  a.every((x, i) => x.id === b[i].id && x.tmdbId === b[i].tmdbId && x.title === b[i].title && x.image === b[i].image);
const sameSlides = (a: readonly HeroSlide[], b: readonly HeroSlide[]) =>
  a.length === b.length && a.every((x, i) => x.backdropUrl === b[i].backdropUrl && x.logoUrl === b[i].logoUrl && x.id === b[i].id);

/** Installs computed rows, keeping every unchanged row's array; rows of an older generation are refused. */
export function installDashboardRematch(result: DashboardRematch): boolean {
  if (result.generation !== generation) {
    dataLog.info("[Dashboard] Recalcul ignoré : le cache a été vidé entre-temps");
    return false;
  }
  if (!result.base && !result.genres) return false;
  if (result.base) {
    const r = result.base.rows;
    for (const l of BASE_LISTS) if (!sameTitles(dashboardCache[l.row], r[l.row])) dashboardCache[l.row] = r[l.row];
    if (!sameSlides(dashboardCache.heroMovies, r.heroMovies)) dashboardCache.heroMovies = r.heroMovies;
    dashboardCache.hasData = true;
    dashboardCache.baseFor = result.base.key;
  }
  if (result.genres) {
    const old = dashboardCache.genreCarousels;
    let changed = old.size !== result.genres.carousels.size;
    const next = new Map<number, MatchedTitle[]>();
    for (const [g, row] of result.genres.carousels) {
      const prev = old.get(g);
      if (prev && sameTitles(prev, row)) next.set(g, prev);
      else {
        next.set(g, row);
        changed = true;
      }
    }
    if (changed) dashboardCache.genreCarousels = next;
    dashboardCache.genreFor = result.genres.key;
  }
  for (const l of [...listeners]) l();
  return true;
}

/** Stores a fresh load of the base rows (the page's own first load). */
export function storeBaseRows(rows: BaseRows, key: BaseKey | null): void {
  Object.assign(dashboardCache, rows, { hasData: true, baseFor: key });
  for (const l of [...listeners]) l();
}

export function storeGenreRows(carousels: Map<number, MatchedTitle[]>, key: GenreKey | null): void {
  dashboardCache.genreCarousels = carousels;
  dashboardCache.genreFor = key;
  for (const l of [...listeners]) l();
}
