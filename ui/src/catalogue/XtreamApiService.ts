// The page's client of an Xtream panel's player_api.php, always through the
// back end's raw provider fetch: the account check before a catalogue load,
// a series' episodes and a film's details on demand, stream addresses for
// the player. The provider error markers it concludes with are read by
// backend/errors.ts.
import {
  AUTH_FAILED,
  PROVIDER_HTML_RESPONSE,
  PROVIDER_SERVER_ERROR,
  inactiveAccountError,
  isProviderHtmlResponseError,
} from "../backend/errors";
import { fetchProviderText } from "../backend/xtream";
import { getDatabase } from "../database/SQLite";
import { createLogger, errorMessage } from "../lib/logger";
import { redactForLog } from "../lib/redact";
import { getDnsProvider } from "../stores/Preferences";
import type { ProviderCredentials } from "../vault/StorageService";

const log = createLogger("XtreamApi");
const cacheLog = createLogger("XtreamSeriesCache");

export function liveExtensionFor(formats: unknown): "m3u8" | undefined {
  if (!Array.isArray(formats)) return undefined;
  const list = formats.filter((f): f is string => typeof f === "string").map((f) => f.trim().toLowerCase());
  return !list.includes("ts") && list.includes("m3u8") ? "m3u8" : undefined;
}

export function parseTmdbId(value: unknown): number {
  if (value === null || value === undefined || value === "") return 0;
  if (typeof value === "number") return Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
  if (typeof value === "string") {
    const t = value.trim().toLowerCase();
    if (t === "0" || t === "null" || t === "undefined") return 0;
    const m = /^\d+/.exec(t);
    const n = m ? parseInt(m[0], 10) : 0;
    return n > 0 ? n : 0;
  }
  return 0;
}

const SCAN_LIMIT = 65_536;
const JSON_START = /[[{]\s*["{[\]}]/;
const MARKUP_TAG = /<\s*(!doctype|html|head|body|script|style)\b/i;

/** The JSON inside an answer that begins with markup (a PHP warning before the body), or undefined. */
export function extractJsonFromHtml(text: string): unknown {
  const head = text.slice(0, SCAN_LIMIT);
  const match = JSON_START.exec(head);
  if (!match) return undefined;
  if (MARKUP_TAG.test(text.slice(0, match.index))) return undefined;
  try {
    return JSON.parse(text.slice(match.index));
  } catch {
    return undefined;
  }
}

const preferredLiveExtensions = new Map<string, "m3u8" | undefined>();

const pathEncode = (s: string) => s.replace(/[%/?#\s]/g, (c) => encodeURIComponent(c));

type Episode = Record<string, unknown> & { id: string; episode_num: number };
export type SeriesInfo = Record<string, unknown> & { episodes?: Record<string, Episode[]>; seasons?: unknown[] };

function seasonKeyOf(list: unknown[], index: number): string {
  const first = list[0] as Record<string, unknown> | undefined;
  for (const candidate of [first?.season, (first?.info as Record<string, unknown> | undefined)?.season]) {
    if (candidate === "" || candidate === null || candidate === undefined) continue;
    const n = Number(candidate);
    if (Number.isInteger(n) && n >= 0) return String(n);
  }
  return String(index + 1);
}

const asList = (v: unknown): unknown[] => (Array.isArray(v) ? v : v && typeof v === "object" ? Object.values(v) : []);

export function normalizeSeriesInfo(answer: Record<string, unknown>): SeriesInfo {
  const out: SeriesInfo = { ...answer };
  if ("seasons" in answer) {
    out.seasons = Array.isArray(answer.seasons)
      ? answer.seasons
      : answer.seasons && typeof answer.seasons === "object"
        ? Object.values(answer.seasons)
        : [];
  }
  if ("episodes" in answer) {
    const raw = answer.episodes;
    const groups: Array<[string, unknown]> = Array.isArray(raw)
      ? raw.map((season, i) => [seasonKeyOf(asList(season), i), season])
      : raw && typeof raw === "object"
        ? Object.entries(raw)
        : [];
    const episodes: Record<string, Episode[]> = {};
    for (const [key, season] of groups) {
      const kept = asList(season)
        .filter((e): e is Record<string, unknown> => {
          if (!e || typeof e !== "object" || Array.isArray(e)) return false;
          const id = (e as Record<string, unknown>).id;
          return id !== undefined && id !== null && id !== "";
        })
        .map((e) => {
          const num = Number(e.episode_num);
          return { ...e, id: String(e.id), episode_num: Number.isFinite(num) ? num : 0 };
        });
      if (kept.length === 0) continue;
      episodes[key] = [...(episodes[key] ?? []), ...kept];
    }
    out.episodes = episodes;
  }
  return out;
}

const SERIES_TTL_SECONDS = 86_400;

/** The series information of the cache while its entry is valid, else null (an unreadable cache reads as none). */
export async function cachedSeriesInfo(seriesId: number | string): Promise<SeriesInfo | null> {
  const id = Number(seriesId);
  try {
    const db = await getDatabase();
    const rows = await db.select<{ data: string; cached_at: number; ttl_seconds: number }>(
      "SELECT data, cached_at, ttl_seconds FROM xtream_series_cache WHERE series_id = ?",
      [id],
    );
    const row = rows[0];
    if (!row || Number(row.cached_at) + Number(row.ttl_seconds) <= Date.now() / 1000) return null;
    try {
      return normalizeSeriesInfo(JSON.parse(row.data));
    } catch {
      cacheLog.error(`Failed to parse cache for series ${id}`);
      return null;
    }
  } catch {
    return null;
  }
}

export class XtreamApiService {
  readonly host: string;
  readonly username: string;
  readonly password: string;

  constructor(creds: ProviderCredentials) {
    this.host = creds.host.endsWith("/") ? creds.host.slice(0, -1) : creds.host;
    this.username = creds.username;
    this.password = creds.password;
  }

  getBaseUrl(): string {
    return `${this.host}/player_api.php?username=${encodeURIComponent(this.username)}&password=${encodeURIComponent(this.password)}`;
  }

  accountKey(): string {
    return `${this.host}\n${this.username}`;
  }

  preferredLiveExtension(): "m3u8" | undefined {
    return preferredLiveExtensions.get(this.accountKey());
  }

  maskForLog(text: string): string {
    let out = redactForLog(text);
    for (const secret of [this.password, this.username]) {
      if (!secret) continue;
      for (const form of new Set([secret, encodeURIComponent(secret), pathEncode(secret)])) out = out.split(form).join("***");
    }
    return out;
  }

  private fetchText(url: string): Promise<string> {
    return fetchProviderText(url, getDnsProvider());
  }

  parseJson(text: string | null | undefined): unknown {
    if (text === null || text === undefined || text.trim() === "") return null;
    try {
      return JSON.parse(text);
    } catch {
      if (text.trimStart().startsWith("<")) {
        const extracted = extractJsonFromHtml(text);
        if (extracted !== undefined) return extracted;
      }
      log.warn("Invalid JSON response:", this.maskForLog(text.slice(0, 2000)).slice(0, 100));
      return null;
    }
  }

  async safeFetch(url: string): Promise<unknown> {
    return this.parseJson(await this.fetchText(url));
  }

  async serverAnswersWithoutCredentials(): Promise<boolean> {
    try {
      await this.fetchText(`${this.host}/`);
      return true;
    } catch {
      return false;
    }
  }

  async authenticate(): Promise<Record<string, unknown>> {
    let answer: unknown;
    try {
      const text = await this.fetchText(this.getBaseUrl());
      if (text.trimStart().startsWith("<")) {
        const extracted = extractJsonFromHtml(text);
        if (extracted === undefined) {
          log.warn("Page web reçue au lieu des informations du compte (maintenance du fournisseur ?)");
          throw new Error(PROVIDER_HTML_RESPONSE);
        }
        answer = extracted;
      } else {
        answer = this.parseJson(text);
      }
    } catch (err) {
      if (isProviderHtmlResponseError(err)) throw err;
      const message = errorMessage(err);
      if (message.startsWith(PROVIDER_SERVER_ERROR) && !message.includes("HTTP 429")) {
        if (await this.serverAnswersWithoutCredentials()) throw new Error(AUTH_FAILED);
      }
      throw err instanceof Error ? err : new Error(message);
    }
    const info = (answer as { user_info?: Record<string, unknown> } | null)?.user_info;
    if (!info || typeof info !== "object" || info.auth === 0 || info.auth === "0") throw new Error(AUTH_FAILED);
    preferredLiveExtensions.set(this.accountKey(), liveExtensionFor(info.allowed_output_formats));
    const status = typeof info.status === "string" ? info.status.trim().toLowerCase() : "";
    if (status === "expired" || status === "banned" || status === "disabled") {
      log.warn(`Abonnement refusé par le fournisseur (état : ${status})`);
      throw inactiveAccountError(info);
    }
    return answer as Record<string, unknown>;
  }

  async getSeriesInfo(seriesId: number | string): Promise<unknown> {
    const id = Number(seriesId);
    const cached = await cachedSeriesInfo(id);
    if (cached) return cached;
    const answer = await this.safeFetch(`${this.getBaseUrl()}&action=get_series_info&series_id=${id}`);
    if (!answer || typeof answer !== "object" || Array.isArray(answer)) return answer ?? null;
    const info = normalizeSeriesInfo(answer as Record<string, unknown>);
    if (Object.values(info.episodes ?? {}).some((list) => list.length > 0)) {
      try {
        const db = await getDatabase();
        await db.execute("INSERT OR REPLACE INTO xtream_series_cache (series_id, data, cached_at, ttl_seconds) VALUES (?, ?, ?, ?)", [
          id,
          JSON.stringify(info),
          Math.floor(Date.now() / 1000),
          SERIES_TTL_SECONDS,
        ]);
      } catch (err) {
        cacheLog.error(`Failed to cache series ${id}:`, err);
      }
    }
    return info;
  }

  getVodInfo(vodId: number | string): Promise<unknown> {
    return this.safeFetch(`${this.getBaseUrl()}&action=get_vod_info&vod_id=${vodId}`);
  }

  getStreamUrl(kind: string, id: number | string, extension?: string): string {
    const m = extension ? /^\.?([A-Za-z0-9]{1,8})$/.exec(extension) : null;
    const ext = m ? m[1] : kind === "live" ? "ts" : "mp4";
    return `${this.host}/${kind}/${pathEncode(this.username)}/${pathEncode(this.password)}/${id}.${ext}`;
  }
}
