// The page's one road to the movie metadata service: `tmdbService` (the named
// operations), `tmdbRequest`, the shared `tmdbRateLimiter` (20 tokens, one
// more a second, rounds that wait for their slowest request, 429 retried
// after 1, 2 and 4 s), the access choice `resolveTmdbAccess` (the signed-in
// session's relay, then a personal key sent directly, then the guest relay),
// `currentTmdbMode`, `tmdbAvailability`, `hasTmdbAccount`, `isTmdbAvailable`,
// `splitTitleBatches` and `imageUrl`. It installs its season details as the
// player's episode lookup, so the next-episode offer shows the episode's
// still. Every request has a 15 s time-out over its whole reply, headers and
// body, and fails when it passes, so a stalled or trickling connection never
// holds a round for longer; a reply over 4 MiB is refused as it arrives, and
// a text over 10,000 characters in a reply is cut.
import { hostedClient, hostedConfigured } from "../accounts/hostedClient";
import { HOSTED_ANON_KEY, HOSTED_URL } from "../config/appConfig";
import { tmdbLanguage } from "../i18n";
import { createLogger } from "../lib/logger";
import { acquireGuestRelayToken, handleGuestRelayRefusal, isGuestRelayAvailable, isGuestRelayBlocked } from "./guestRelay";
import { buildDirectTmdbRequest, getPersonalTmdbKey, maskPersonalKey, type PersonalTmdbKey } from "./TmdbKey";
import { cacheSeasonDetails, getCachedDetails } from "./TmdbCacheSqlite";

const env = (import.meta as { env?: Record<string, string | undefined> }).env ?? {};
const settings = {
  apiBase: env.VITE_ZOQ_TMDB_API_URL?.trim() || "https://api.themoviedb.org/3",
  imageBase: env.VITE_ZOQ_TMDB_IMAGE_URL?.trim() || "https://image.tmdb.org/t/p",
  timeoutMs: 15_000,
};

/** The metadata service's addresses and the request time-out (the build's values unless set). */
export function configureTmdb(values: Partial<typeof settings>): void {
  Object.assign(settings, values);
}

const rawLog = createLogger("TMDB");
const mask = (v: unknown): unknown =>
  typeof v === "string"
    ? maskPersonalKey(v)
    : v instanceof Error
      ? Object.assign(new Error(maskPersonalKey(v.message)), { name: v.name, stack: v.stack && maskPersonalKey(v.stack) })
      : v;
/** The module's logger, with every personal key masked. */
export const tmdbLog = {
  info: (m: string, ...rest: unknown[]) => rawLog.info(maskPersonalKey(m), ...rest.map(mask)),
  warn: (m: string, ...rest: unknown[]) => rawLog.warn(maskPersonalKey(m), ...rest.map(mask)),
  error: (m: string, ...rest: unknown[]) => rawLog.error(maskPersonalKey(m), ...rest.map(mask)),
};

export const TMDB_UNAVAILABLE = "TMDB unavailable: no account and no personal TMDB key";
export class TmdbUnavailableError extends Error {
  constructor() {
    super(TMDB_UNAVAILABLE);
    this.name = "TmdbUnavailableError";
  }
}

export class TmdbHttpError extends Error {
  constructor(
    message: string,
    readonly status: number | undefined,
  ) {
    super(maskPersonalKey(message));
    this.name = "TmdbHttpError";
  }
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

interface Queued {
  task: () => Promise<unknown>;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export class RateLimiter {
  queue: Queued[] = [];
  processing = false;
  tokens: number;
  lastRefillTime = Date.now();
  requestCount = 0;
  /** Milliseconds spent waiting for tokens (the share a benchmark reports). */
  waitedMs = 0;

  constructor(
    readonly maxTokens: number,
    readonly refillRate: number,
  ) {
    this.tokens = maxTokens;
  }

  execute<T>(task: () => Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      this.queue.push({ task, resolve: resolve as (v: unknown) => void, reject });
      if (!this.processing) void this.process();
    });
  }

  private refill(): void {
    const now = Date.now();
    this.tokens = Math.min(this.maxTokens, this.tokens + (now - this.lastRefillTime) * this.refillRate);
    this.lastRefillTime = now;
  }

  private async process(): Promise<void> {
    this.processing = true;
    while (this.queue.length > 0) {
      await sleep(50);
      this.refill();
      if (this.tokens < 1) {
        const wait = Math.ceil((1 - this.tokens) / this.refillRate);
        this.waitedMs += wait;
        await sleep(wait);
        this.refill();
      }
      const round: Promise<unknown>[] = [];
      while (this.tokens >= 1 && this.queue.length > 0) {
        this.tokens -= 1;
        const { task, resolve, reject } = this.queue.shift()!;
        this.requestCount += 1;
        round.push(this.executeWithRetry(task).then(resolve, reject));
      }
      await Promise.all(round);
    }
    this.processing = false;
  }

  private async executeWithRetry<T>(task: () => Promise<T>, retries = 3, delay = 1000): Promise<T> {
    try {
      return await task();
    } catch (err) {
      if ((err as { status?: unknown }).status === 429 && retries > 0) {
        tmdbLog.warn(`⚠️ 429 Too Many Requests - Retry dans ${delay}ms (${retries} restants)`);
        await sleep(delay);
        return this.executeWithRetry(task, retries - 1, delay * 2);
      }
      throw err;
    }
  }

  getStats() {
    return {
      totalRequests: this.requestCount,
      queueLength: this.queue.length,
      availableTokens: this.tokens.toFixed(1),
      maxTokens: this.maxTokens,
    };
  }
}

export const tmdbRateLimiter = new RateLimiter(20, 1 / 1000);

export type TmdbAccess = { kind: "proxy"; token: string; guest: boolean } | { kind: "direct"; key: PersonalTmdbKey };
export type TmdbMode = "proxy" | "direct" | "guest";

async function accountToken(): Promise<string | null> {
  if (!hostedConfigured()) return null;
  try {
    const { data } = await hostedClient().auth.getSession();
    const session = data.session;
    return session?.access_token ?? null;
  } catch {
    return null;
  }
}

export async function resolveTmdbAccess(directOnly = false): Promise<TmdbAccess | null> {
  if (!directOnly) {
    const token = await accountToken();
    if (token) return { kind: "proxy", token, guest: false };
  }
  const key = await getPersonalTmdbKey();
  if (key) return { kind: "direct", key };
  if (directOnly) return null;
  const guestToken = await acquireGuestRelayToken();
  return guestToken ? { kind: "proxy", token: guestToken, guest: true } : null;
}

export async function currentTmdbMode(): Promise<TmdbMode | null> {
  if (await accountToken()) return "proxy";
  if (await getPersonalTmdbKey()) return "direct";
  return isGuestRelayAvailable() ? "guest" : null;
}
export async function tmdbAvailability(): Promise<"proxy" | "direct" | null> {
  const mode = await currentTmdbMode();
  return mode === "guest" ? "proxy" : mode;
}
export const hasTmdbAccount = async () => (await currentTmdbMode()) === "proxy";
export const isTmdbAvailable = async () => (await currentTmdbMode()) !== null;

type Query = Record<string, string | number | undefined>;

function buildProxyTmdbRequest(path: string, query: Query, repeated: Array<[string, string]>, token: string) {
  const url = new URL(`${HOSTED_URL}/functions/v1/tmdb-proxy${path}`);
  for (const [name, value] of Object.entries(query)) {
    if (value !== undefined && String(value) !== "") url.searchParams.append(name, String(value));
  }
  for (const [name, value] of repeated) url.searchParams.append(name, value);
  return {
    url: url.href,
    headers: { Authorization: `Bearer ${token}`, apikey: HOSTED_ANON_KEY, "Content-Type": "application/json" },
  };
}

/** The largest reply read; a details reply with all its appended lists stays far below it. */
export const MAX_REPLY_BYTES = 4 * 1024 * 1024;
/** The longest text kept from a reply; a longer one is cut and ends with "…". */
export const MAX_TEXT_CHARS = 10_000;

function cutText(text: string): string {
  if (text.length <= MAX_TEXT_CHARS) return text;
  const end = /[\uD800-\uDBFF]/.test(text[MAX_TEXT_CHARS - 1]) ? MAX_TEXT_CHARS - 1 : MAX_TEXT_CHARS;
  return text.slice(0, end) + "…";
}

/**
 * The reply's JSON, read through a reader that stops at `MAX_REPLY_BYTES`: a
 * larger reply (declared, or counted while it arrives) is refused and its
 * stream cancelled, so it never fills the page's memory.
 */
async function readJson(response: Response, kind: string): Promise<unknown> {
  const tooLarge = () => new TmdbHttpError(`TMDB error (${kind}): reply over ${MAX_REPLY_BYTES} bytes`, undefined);
  if (Number(response.headers.get("content-length")) > MAX_REPLY_BYTES) throw tooLarge();
  const reader = response.body?.getReader();
  if (!reader) throw new TmdbHttpError(`TMDB error (${kind}): unreadable answer`, undefined);
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > MAX_REPLY_BYTES) {
      void reader.cancel().catch(() => {});
      throw tooLarge();
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  try {
    return JSON.parse(new TextDecoder().decode(bytes), (_name, value: unknown) => (typeof value === "string" ? cutText(value) : value));
  } catch {
    throw new TmdbHttpError(`TMDB error (${kind}): unreadable answer`, undefined);
  }
}

/**
 * One GET whose time-out covers the whole reply: `handle` gets the response and
 * a reader of its JSON body, and the time-out aborts the request wherever it
 * is, waiting for headers or in the body. Whatever `handle` leaves unread is
 * dropped. A time-out or a network failure is a failure without status.
 */
async function exchange<T>(
  url: string,
  headers: Record<string, string>,
  kind: string,
  handle: (response: Response, json: () => Promise<unknown>) => Promise<T>,
): Promise<T> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), settings.timeoutMs);
  const failure = (err: unknown) =>
    abort.signal.aborted
      ? new TmdbHttpError(`TMDB timeout (${kind}): no answer within ${settings.timeoutMs} ms`, undefined)
      : err instanceof TmdbHttpError
        ? err
        : undefined;
  try {
    let response: Response;
    try {
      response = await fetch(url, { headers, signal: abort.signal });
    } catch (err) {
      throw (
        failure(err) ?? new TmdbHttpError(`TMDB request failed (${kind}): ${err instanceof Error ? err.message : String(err)}`, undefined)
      );
    }
    const json = () =>
      readJson(response, kind).catch((err: unknown) => {
        throw failure(err) ?? new TmdbHttpError(`TMDB error (${kind}): unreadable answer`, undefined);
      });
    return await handle(response, json);
  } finally {
    clearTimeout(timer);
    abort.abort();
  }
}

export async function tmdbRequest<T = unknown>(
  path: string,
  query: Query = {},
  directOnly = false,
  repeated: Array<[string, string]> = [],
): Promise<T> {
  const access = await resolveTmdbAccess(directOnly);
  if (!access || (repeated.length > 0 && access.kind !== "proxy")) throw new TmdbUnavailableError();
  const q: Query = { ...query, language: query.language ?? tmdbLanguage() };
  const request =
    access.kind === "direct"
      ? buildDirectTmdbRequest(settings.apiBase, path, q, access.key)
      : buildProxyTmdbRequest(path, q, repeated, access.token);
  return tmdbRateLimiter.execute(async () => {
    if (access.kind === "proxy" && access.guest && isGuestRelayBlocked()) throw new TmdbUnavailableError();
    return exchange(request.url, request.headers, access.kind, async (response, json) => {
      if (access.kind === "proxy" && access.guest && [401, 429, 503].includes(response.status)) {
        const body = await json().catch(() => null);
        await handleGuestRelayRefusal(response.status, body, access.token, response.headers.get("retry-after"));
        throw new TmdbUnavailableError();
      }
      if (response.status < 200 || response.status > 299) {
        throw new TmdbHttpError(`TMDB error (${access.kind}): ${response.status} ${response.statusText}`, response.status);
      }
      return (await json()) as T;
    });
  });
}

export interface BatchItem {
  kind: "movie" | "tv";
  query: string;
  year?: number;
}

const MAX_BATCH = 20;
const MAX_BATCH_COST = 6000;
export const BATCH_SIZE_ERROR = "[TMDB] title batch size out of range";

export function splitTitleBatches<T extends { query: string }>(items: readonly T[]): T[][] {
  const batches: T[][] = [];
  let current: T[] = [];
  let cost = 0;
  for (const item of items) {
    const c = encodeURIComponent(item.query).length + 16;
    if (current.length > 0 && (current.length >= MAX_BATCH || cost + c > MAX_BATCH_COST)) {
      batches.push(current);
      current = [];
      cost = 0;
    }
    current.push(item);
    cost += c;
  }
  if (current.length > 0) batches.push(current);
  return batches;
}

interface Page<T> {
  results?: T[];
}
const DETAIL_QUERY = { append_to_response: "credits,videos,recommendations,images", include_image_language: "fr,en,null" };

async function seasonIn(id: number, season: number, language: string) {
  return tmdbRequest<{ episodes?: Array<{ episode_number: number; overview?: string }> }>(`/tv/${id}/season/${season}`, {
    language,
  });
}

export const tmdbService = {
  searchMovie: (query: string, year?: number, options: { directOnly?: boolean } = {}) =>
    tmdbRequest<Page<unknown>>("/search/movie", { query, year }, options.directOnly === true),
  searchTv: (query: string, year?: number, options: { directOnly?: boolean } = {}) =>
    tmdbRequest<Page<unknown>>("/search/tv", { query, first_air_date_year: year }, options.directOnly === true),
  async searchTitlesBatch(items: readonly BatchItem[]): Promise<unknown[]> {
    if (items.length < 1 || items.length > MAX_BATCH) throw new Error(BATCH_SIZE_ERROR);
    const t = items.map((i): [string, string] => ["t", `${i.kind}:${i.year ?? ""}:${i.query}`]);
    const reply = await tmdbRequest<{ results?: unknown }>("/search/batch", {}, false, t);
    return Array.isArray(reply?.results) ? reply.results : [];
  },
  getMovieDetails: (id: number) => tmdbRequest(`/movie/${id}`, DETAIL_QUERY),
  async getMovieRecommendations(id: number): Promise<unknown[]> {
    const reply = await tmdbRequest<Page<unknown>>(`/movie/${id}/recommendations`);
    return Array.isArray(reply?.results) ? reply.results : [];
  },
  getTvDetails: (id: number) => tmdbRequest(`/tv/${id}`, DETAIL_QUERY),
  getSeasonDetails: (id: number, season: number, language?: string) => tmdbRequest(`/tv/${id}/season/${season}`, { language }),
  async getSeasonDetailsWithFallback(id: number, season: number): Promise<unknown> {
    const cached = await getCachedDetails(id, "season", season);
    if (cached) return cached;
    if (tmdbLanguage() === "en-US") {
      const en = await seasonIn(id, season, "en-US");
      await cacheSeasonDetails(id, season, en);
      return en;
    }
    let fr: Awaited<ReturnType<typeof seasonIn>>;
    try {
      fr = await seasonIn(id, season, "fr-FR");
    } catch (err) {
      tmdbLog.warn(`FR season ${season} failed, trying EN fallback:`, err);
      try {
        const en = await seasonIn(id, season, "en-US");
        await cacheSeasonDetails(id, season, en);
        return en;
      } catch (err2) {
        tmdbLog.warn(`Both FR and EN failed for season ${season}:`, err2);
        throw err2;
      }
    }
    const empty = (o: unknown) => typeof o !== "string" || o.trim() === "";
    if (fr.episodes?.some((e) => empty(e.overview))) {
      try {
        const en = await seasonIn(id, season, "en-US");
        if (fr.episodes.length && en.episodes?.length) {
          for (const e of fr.episodes) {
            const other = en.episodes.find((x) => x.episode_number === e.episode_number);
            if (empty(e.overview) && other && !empty(other.overview)) e.overview = other.overview;
          }
        }
      } catch (err) {
        tmdbLog.warn("Failed to fetch EN fallback for missing overviews:", err);
      }
    }
    await cacheSeasonDetails(id, season, fr);
    return fr;
  },
  getTrending: (window = "week") => tmdbRequest(`/trending/all/${window}`),
  getNowPlaying: () => tmdbRequest("/movie/now_playing"),
  getOnTheAir: () => tmdbRequest("/tv/on_the_air"),
  getPopular: () => tmdbRequest("/movie/popular"),
  getTopRated: (kind: "movie" | "tv" = "movie") => tmdbRequest(`/${kind}/top_rated`),
  getByGenre: (genreId: number, kind: "movie" | "tv" = "movie") =>
    tmdbRequest(`/discover/${kind}`, { with_genres: String(genreId), sort_by: "popularity.desc" }),
  imageUrl: (path: string | null | undefined, size = "w500"): string | null => (path ? `${settings.imageBase}/${size}${path}` : null),
};
