// The few metadata reads the dashboard and the detail pages make: the lists
// (trending, recent, top rated, popular, a genre), film and series details
// and seasons, each through the hosted relay with the signed-in session's
// token, in the current metadata language, with lists kept a day in the
// account database's list cache and details in its details cache. Without a
// session there is no access: callers show the provider's data alone.
import { hostedClient, hostedConfigured } from "../accounts/hostedClient";
import { HOSTED_ANON_KEY, HOSTED_URL } from "../config/appConfig";
import { getDatabase } from "../database/SQLite";
import { tmdbLanguage } from "../i18n";
import { createLogger } from "../lib/logger";

const log = createLogger("TMDB");
const LIST_TTL_S = 86400;
const DETAILS_TTL_S = 7 * 86400;
const IMAGE_BASE = "https://image.tmdb.org/t/p";

export class TmdbUnavailableError extends Error {
  constructor() {
    super("TMDB unavailable: no account and no personal TMDB key");
    this.name = "TmdbUnavailableError";
  }
}

export interface TmdbListItem {
  id?: number;
  media_type?: string;
  title?: string;
  name?: string;
  original_title?: string;
  poster_path?: string | null;
  backdrop_path?: string | null;
  overview?: string;
  vote_average?: number;
  release_date?: string;
  first_air_date?: string;
}

export type TmdbDetails = Record<string, unknown> & {
  id?: number;
  title?: string;
  name?: string;
  overview?: string;
  poster_path?: string | null;
  backdrop_path?: string | null;
  images?: { backdrops?: Array<{ file_path: string; iso_639_1: string | null }>; logos?: TmdbLogo[] };
};

export interface TmdbLogo {
  file_path: string;
  iso_639_1: string | null;
  width: number;
  vote_average: number;
}

export function imageUrl(path: string | null | undefined, size = "w500"): string {
  return path ? `${IMAGE_BASE}/${size}${path}` : "";
}

async function accessToken(): Promise<string | null> {
  if (!hostedConfigured()) return null;
  try {
    const { data } = await hostedClient().auth.getSession();
    return data.session?.access_token ?? null;
  } catch {
    return null;
  }
}

/** Whether a metadata request can be made now (a signed-in session). */
export async function tmdbAvailability(): Promise<"proxy" | null> {
  return (await accessToken()) ? "proxy" : null;
}

const PATH = /^(\/[a-z0-9_]+)+$/;

async function tmdbRequest<T>(path: string, query: Record<string, string> = {}): Promise<T> {
  if (!PATH.test(path)) throw new Error("[TMDB] invalid endpoint");
  const token = await accessToken();
  if (!token) throw new TmdbUnavailableError();
  const params = new URLSearchParams({ language: tmdbLanguage() });
  for (const [k, v] of Object.entries(query)) if (v !== "") params.set(k, v);
  const answer = await fetch(`${HOSTED_URL}/functions/v1/tmdb-proxy${path}?${params}`, {
    headers: { Authorization: `Bearer ${token}`, apikey: HOSTED_ANON_KEY, "Content-Type": "application/json" },
  });
  if (!answer.ok) throw Object.assign(new Error(`TMDB error (proxy): ${answer.status} ${answer.statusText}`), { status: answer.status });
  return (await answer.json()) as T;
}

const LISTS: Record<string, (key: string) => [string, Record<string, string>]> = {
  trending: () => ["/trending/all/week", {}],
  now_playing: () => ["/movie/now_playing", {}],
  on_the_air: () => ["/tv/on_the_air", {}],
  top_rated: () => ["/movie/top_rated", {}],
  popular: () => ["/movie/popular", {}],
  genre: (key) => ["/discover/movie", { with_genres: key.slice("genre_".length), sort_by: "popularity.desc" }],
};

async function readCachedList(cacheKey: string): Promise<TmdbListItem[] | null> {
  const db = await getDatabase();
  const rows = await db.select<{ data: string; cached_at: number; ttl_seconds: number }>(
    "SELECT data, cached_at, ttl_seconds FROM cache_lists WHERE cache_key = ?",
    [cacheKey],
  );
  const row = rows[0];
  if (!row || Number(row.cached_at) + Number(row.ttl_seconds) < Date.now() / 1000) return null;
  return JSON.parse(row.data) as TmdbListItem[];
}

/**
 * A list by key ("trending", "now_playing", "on_the_air", "top_rated",
 * "popular", "genre_<id>"): the list cache first, then, when allowed, the
 * network; null when neither gives it.
 */
export async function readTmdbList(key: string, allowNetwork: boolean): Promise<TmdbListItem[] | null> {
  const lang = tmdbLanguage();
  const cacheKey = `tmdb_list:${key}:${lang}`;
  try {
    const cached = await readCachedList(cacheKey);
    if (cached) return cached;
  } catch (err) {
    log.warn("Cache de listes illisible :", err);
  }
  if (!allowNetwork) return null;
  const build = LISTS[key.startsWith("genre_") ? "genre" : key];
  if (!build) return null;
  const [path, query] = build(key);
  const answer = await tmdbRequest<{ results?: TmdbListItem[] }>(path, query);
  const results = Array.isArray(answer.results) ? answer.results : [];
  if (tmdbLanguage() === lang) {
    const db = await getDatabase();
    await db.execute("INSERT OR REPLACE INTO cache_lists (cache_key, data, cached_at, ttl_seconds) VALUES (?, ?, ?, ?)", [
      cacheKey,
      JSON.stringify(results),
      Math.floor(Date.now() / 1000),
      LIST_TTL_S,
    ]);
  }
  return results;
}

export async function listIsCached(key: string): Promise<boolean> {
  try {
    return (await readCachedList(`tmdb_list:${key}:${tmdbLanguage()}`)) !== null;
  } catch {
    return false;
  }
}

type CacheKind = "movie" | "series";

export async function getCachedDetails(tmdbId: number, kind: CacheKind): Promise<TmdbDetails | null> {
  const db = await getDatabase();
  const rows = await db.select<{ full_data: string; cached_at: number; ttl_seconds: number }>(
    "SELECT full_data, cached_at, ttl_seconds FROM tmdb_details_cache WHERE tmdb_id = ? AND type = ? AND season_number = 0",
    [tmdbId, kind],
  );
  const row = rows[0];
  if (!row || Number(row.cached_at) + Number(row.ttl_seconds) < Date.now() / 1000) return null;
  const data = JSON.parse(row.full_data) as TmdbDetails & { __lang?: string };
  return data.__lang === tmdbLanguage() ? data : null;
}

export async function cacheDetails(tmdbId: number, kind: CacheKind, details: TmdbDetails): Promise<void> {
  const db = await getDatabase();
  await db.execute(
    "INSERT OR REPLACE INTO tmdb_details_cache (tmdb_id, type, season_number, display_name, poster_path, backdrop_path, overview, vote_average, full_data, cached_at, ttl_seconds) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?)",
    [
      tmdbId,
      kind,
      String(details.title ?? details.name ?? ""),
      details.poster_path ?? null,
      details.backdrop_path ?? null,
      String(details.overview ?? ""),
      Number(details.vote_average ?? 0),
      JSON.stringify({ ...details, __lang: tmdbLanguage() }),
      Math.floor(Date.now() / 1000),
      DETAILS_TTL_S,
    ],
  );
}

const APPEND = { append_to_response: "credits,videos,images,recommendations", include_image_language: "fr,en,null" };

export function getMovieDetails(tmdbId: number): Promise<TmdbDetails> {
  return tmdbRequest<TmdbDetails>(`/movie/${tmdbId}`, APPEND);
}

export function getTvDetails(tmdbId: number): Promise<TmdbDetails> {
  return tmdbRequest<TmdbDetails>(`/tv/${tmdbId}`, { append_to_response: "credits,videos,images", include_image_language: "fr,en,null" });
}

export interface TmdbEpisode {
  episode_number: number;
  name?: string;
  overview?: string;
  still_path?: string | null;
  runtime?: number;
}

/**
 * A season in the metadata language; a French season without any episode
 * overview is asked again in English, whose texts are then shown.
 */
export async function getSeasonDetailsWithFallback(tmdbId: number, season: number): Promise<{ episodes: TmdbEpisode[] }> {
  const first = await tmdbRequest<{ episodes?: TmdbEpisode[] }>(`/tv/${tmdbId}/season/${season}`);
  const episodes = Array.isArray(first.episodes) ? first.episodes : [];
  if (tmdbLanguage() !== "fr-FR" || episodes.some((e) => (e.overview ?? "").trim() !== "")) return { episodes };
  const english = await tmdbRequest<{ episodes?: TmdbEpisode[] }>(`/tv/${tmdbId}/season/${season}`, { language: "en-US" });
  return { episodes: Array.isArray(english.episodes) ? english.episodes : episodes };
}
