// Stream addresses: an Xtream item's address built from the account, or a
// playlist item's own address read from the catalogue tables. Addresses
// hold the account's credentials: they never reach a log line unredacted.
import { getDatabase } from "../database/SQLite";
import { createLogger, errorMessage } from "../lib/logger";
import {
  isLiveItem,
  normalizeExtension,
  type EpisodeRecord,
  type PlayableItem,
  type PlayOptions,
  type PlayerSeries,
  type StreamTarget,
} from "../playback/playable";

const log = createLogger("M3uCatalog");

/** The part of the Xtream client that makes addresses. */
export interface StreamAddressSource {
  getStreamUrl(kind: string, id: number | string, extension?: string): string;
  preferredLiveExtension(): string | undefined;
}

const present = (v: unknown) => v !== undefined && v !== null && v !== "";

export function buildXtreamStreamTarget(item: PlayableItem, client: StreamAddressSource): StreamTarget | null {
  const ext = normalizeExtension(item.container_extension);
  if (isLiveItem(item) && present(item.stream_id)) {
    const liveExt = ext ?? client.preferredLiveExtension();
    return { url: client.getStreamUrl("live", item.stream_id!, liveExt), container: liveExt ?? "ts", live: true };
  }
  if (ext) {
    if (present(item.stream_id)) return { url: client.getStreamUrl("movie", item.stream_id!, ext), container: ext, live: false };
    if (present(item.id)) return { url: client.getStreamUrl("series", item.id!, ext), container: ext, live: false };
    return null;
  }
  if (present(item.stream_id)) return { url: client.getStreamUrl("movie", item.stream_id!), container: "mp4", live: false };
  if (present(item.id)) return { url: client.getStreamUrl("series", item.id!, "ts"), container: "ts", live: false };
  return null;
}

const SCHEMES = new Set(["http:", "https:", "rtmp:", "rtmps:", "rtsp:", "rtsps:"]);

/** A playlist entry's address when it is one the player may open. */
export function acceptedPlaylistUrl(entry: unknown): string | null {
  if (!entry || typeof entry !== "object") return null;
  const { source, url } = entry as { source?: unknown; url?: unknown };
  if (source !== "m3u" || typeof url !== "string" || url.length < 1 || url.length > 8192) return null;
  try {
    const parsed = new URL(url);
    return SCHEMES.has(parsed.protocol) && parsed.hostname !== "" ? url : null;
  } catch {
    return null;
  }
}

function parse(text: unknown): unknown {
  if (typeof text !== "string") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const isPositiveWhole = (v: unknown) => typeof v === "number" && Number.isSafeInteger(v) && v > 0;

async function readData(table: "live" | "movies" | "series", id: number): Promise<unknown> {
  const db = await getDatabase();
  const rows = await db.select<{ data: unknown }>(`SELECT data FROM ${table} WHERE id = ?`, [id]);
  return parse(rows[0]?.data);
}

// Addresses of the episodes the series reader produced, by episode record.
const episodeAddresses = new WeakMap<object, string>();

export async function readM3uSeriesEpisodes(seriesId: number | string): Promise<Record<string, EpisodeRecord[]> | null> {
  const id = Number(seriesId);
  if (!isPositiveWhole(id)) return null;
  let data: unknown;
  try {
    data = await readData("series", id);
  } catch (err) {
    log.warn("Catalogue unreadable:", errorMessage(err));
    return null;
  }
  const record = data as { source?: unknown; episodes?: unknown } | null;
  if (!record || record.source !== "m3u" || !Array.isArray(record.episodes)) return null;
  const seasons: Record<string, EpisodeRecord[]> = {};
  let count = 0;
  for (const raw of record.episodes as Array<Record<string, unknown>>) {
    if (!raw || typeof raw !== "object") continue;
    const url = acceptedPlaylistUrl(raw.data);
    if (!url || !isPositiveWhole(raw.id)) continue;
    const season = Number.isInteger(raw.season) && (raw.season as number) >= 0 ? (raw.season as number) : 1;
    const num = Number.isInteger(raw.episode_num) && (raw.episode_num as number) >= 0 ? (raw.episode_num as number) : 0;
    const episode: EpisodeRecord = {
      id: String(raw.id),
      episode_num: num,
      title: typeof raw.title === "string" ? raw.title : "",
      container_extension: normalizeExtension(raw.container_extension) ?? "",
      info: { season },
    };
    episodeAddresses.set(episode, url);
    (seasons[String(season)] ??= []).push(episode);
    count += 1;
  }
  return count > 0 ? seasons : null;
}

function containerOf(item: PlayableItem, url: string): string {
  const own = normalizeExtension(item.container_extension);
  if (own) return own;
  let path = "";
  try {
    path = new URL(url).pathname;
  } catch {
    path = "";
  }
  const m = /\.([A-Za-z0-9]{1,8})$/.exec(path);
  if (m) return m[1].toLowerCase();
  return isLiveItem(item) ? "ts" : "mp4";
}

export interface PlaylistContext {
  seasons?: Record<string, EpisodeRecord[]>;
  seriesId?: number | string;
}

export async function findM3uStream(item: PlayableItem, context: PlaylistContext = {}): Promise<StreamTarget | null> {
  const live = isLiveItem(item);
  const target = (url: string | null | undefined): StreamTarget | null => (url ? { url, container: containerOf(item, url), live } : null);
  const known = episodeAddresses.get(item);
  if (known) return target(known);
  try {
    const sid = Number(item.stream_id);
    const hasStreamId = present(item.stream_id) && isPositiveWhole(sid);
    if (!hasStreamId && present(item.id)) {
      const wanted = String(item.id);
      const inContext = Object.values(context.seasons ?? {})
        .flat()
        .find((e) => String(e.id) === wanted);
      if (inContext && episodeAddresses.has(inContext)) return target(episodeAddresses.get(inContext));
      if (context.seriesId === undefined || context.seriesId === null) return null;
      const episodes = await readM3uSeriesEpisodes(context.seriesId);
      const found = Object.values(episodes ?? {})
        .flat()
        .find((e) => String(e.id) === wanted);
      return found ? target(episodeAddresses.get(found)) : null;
    }
    if (!hasStreamId) return null;
    return target(acceptedPlaylistUrl(await readData(live ? "live" : "movies", sid)));
  } catch (err) {
    log.warn("Catalogue unreadable:", errorMessage(err));
    return null;
  }
}

/** The playlist context of a play: the series' episodes and its id. */
export function playlistContext(series: PlayerSeries | null | undefined, options: PlayOptions = {}): PlaylistContext {
  return { seasons: series?.episodes, seriesId: options.seriesId ?? series?.series_id };
}
