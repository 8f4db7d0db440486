// The page's one owner of playback: a catalogue item becomes a stream
// address, the engine loads it (resuming a film or episode where it was
// left), the start is recorded, the retry rules run, and the page turns
// transparent over the video while something plays. Every play, switch and
// stop supersedes the older ones still running: each await is followed by a
// check that the request is still the newest.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { setWebviewOpaque, setWebviewTransparent } from "../backend/player";
import { XtreamApiService } from "../catalogue/XtreamApiService";
import { createLogger, errorMessage } from "../lib/logger";
import { redactForLog } from "../lib/redact";
import { devLog } from "../stores/devLog";
import { getCredentials, type ProviderCredentials } from "../vault/StorageService";
import { enterPlayerMode, exitPlayerMode, purgeInPlayerMode } from "../playback/MemoryPurge";
import { mpvBeginLiveReset, mpvPlay, mpvStop, mpvSwitchChannel, onMpvConnectionChange } from "./mpvEngine";
import { setPlaybackActive } from "../playback/PlaybackActivity";
import { subscribePlaybackErrors, type PlaybackError, type PlaybackErrorKind } from "./PlaybackErrorBus";
import { getProgressByStreamId, startPlayback } from "../playback/PlaybackProgress";
import {
  findAdjacentEpisode,
  findEpisodeSeason,
  isLiveItem,
  isOnDemand,
  itemId,
  itemLabel,
  normalizeExtension,
  type EpisodeRecord,
  type PlayableItem,
  type PlayerSeries,
  type PlayOptions,
  type StreamTarget,
} from "../playback/playable";
import { buildXtreamStreamTarget, findM3uStream, playlistContext, type StreamAddressSource } from "./streamTargets";
import { isResumable } from "./trackRules";

const log = createLogger("PlayerContext");
const TRANSITION_MS = 300;
const PURGE_DELAY_MS = 500;
const RETRY_SPACING_MS = 15_000;

type Request =
  | { type: "play"; item: PlayableItem; series: PlayerSeries | null; startPosition?: number; options: PlayOptions }
  | { type: "switch"; item: PlayableItem };

export interface PlayerValue {
  currentlyPlaying: PlayableItem | null;
  mpvConnected: boolean;
  isTransitioningToPlayer: boolean;
  currentSeries: PlayerSeries | null;
  playbackError: PlaybackError | null;
  retryAttempt: number;
  play(item: PlayableItem, series?: PlayerSeries | null, startPosition?: number, options?: PlayOptions): Promise<void>;
  stop(): Promise<void>;
  switchChannel(channel: PlayableItem): Promise<void>;
  playNextEpisode(): Promise<void>;
  playPreviousEpisode(): Promise<void>;
  setCurrentSeries(series: PlayerSeries | null): void;
  retryPlayback(): Promise<void>;
  dismissPlaybackError(): void;
  confirmPlaybackRecovered(): void;
  cancelFailedLaunch(): void;
}

const PlayerContext = createContext<PlayerValue | null>(null);

// The mounted provider's value, for callers outside the React tree (the
// browser-test build starts plays through it).
let mounted: PlayerValue | null = null;

export function currentPlayer(): PlayerValue | null {
  return mounted;
}

export function usePlayer(): PlayerValue {
  const value = useContext(PlayerContext);
  if (!value) throw new Error("usePlayer must be used within a PlayerProvider");
  return value;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const launchError = (kind: PlaybackErrorKind): PlaybackError => ({ kind, engine: "mpv" });

/** Where a title resumes: a given position, else its saved one when worth it. */
export async function resolveResumePosition(item: PlayableItem, startPosition?: number): Promise<number | undefined> {
  if (startPosition !== undefined && startPosition > 0) return startPosition;
  const id = itemId(item);
  if (isLiveItem(item) || !isOnDemand(item) || !(id > 0)) return undefined;
  try {
    const saved = await getProgressByStreamId(id);
    if (!saved) return undefined;
    return isResumable(saved.timeSeconds, saved.progressPercent, saved.durationSeconds) ? saved.timeSeconds : undefined;
  } catch (err) {
    log.warn("resume position lookup failed:", errorMessage(err));
    return undefined;
  }
}

function recordPlaybackStart(item: PlayableItem, series: PlayerSeries | null, options: PlayOptions): void {
  const id = itemId(item);
  if (isLiveItem(item) || !isOnDemand(item) || !(id > 0)) return;
  const isMovie = item.stream_id !== undefined && item.stream_id !== null && item.stream_id !== "";
  const title = options.tmdbTitle || ("name" in item ? item.name : item.title) || "Unknown";
  const seriesTmdb = typeof series?.tmdb === "number" ? series.tmdb : undefined;
  const seriesId = options.seriesId ?? series?.series_id;
  startPlayback({
    streamId: id,
    contentType: isMovie ? "movie" : "episode",
    title,
    titleFromTmdb: Boolean(options.tmdbTitle),
    tmdbId: options.tmdbId ?? seriesTmdb,
    posterUrl: options.posterUrl ?? series?.cover,
    containerExtension: normalizeExtension(item.container_extension),
    seriesId: seriesId === undefined || seriesId === null ? undefined : Number(seriesId),
    seasonNumber: isMovie ? undefined : (findEpisodeSeason(series?.episodes, item.id) ?? undefined),
    episodeNumber: item.episode_num === undefined ? undefined : Number(item.episode_num),
  }).catch((err) => log.warn("startPlayback failed:", errorMessage(err)));
}

export interface PlayerProviderProps {
  children: ReactNode;
  /** The address maker of an Xtream account (the catalogue's client by default). */
  streamSource?: (creds: ProviderCredentials) => StreamAddressSource;
}

const defaultSource = (creds: ProviderCredentials): StreamAddressSource => new XtreamApiService(creds);

export function PlayerProvider({ children, streamSource = defaultSource }: PlayerProviderProps) {
  const [currentlyPlaying, setCurrentlyPlaying] = useState<PlayableItem | null>(null);
  const [mpvConnected, setMpvConnected] = useState(false);
  const [isTransitioningToPlayer, setTransitioning] = useState(false);
  const [currentSeries, setCurrentSeriesState] = useState<PlayerSeries | null>(null);
  const [playbackError, setPlaybackError] = useState<PlaybackError | null>(null);
  const [retryAttempt, setRetryAttempt] = useState(0);
  const generation = useRef(0);
  const request = useRef<Request | null>(null);
  const retrying = useRef(false);
  const lastRetryAt = useRef(0);
  const purgeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const seriesRef = useRef<PlayerSeries | null>(null);
  const playingRef = useRef<PlayableItem | null>(null);
  const sourceRef = useRef(streamSource);
  sourceRef.current = streamSource;

  const setCurrentSeries = useCallback((series: PlayerSeries | null) => {
    seriesRef.current = series;
    setCurrentSeriesState(series);
  }, []);

  const cancelPendingPurge = useCallback(() => {
    if (purgeTimer.current !== null) clearTimeout(purgeTimer.current);
    purgeTimer.current = null;
  }, []);

  const schedulePurge = useCallback(() => {
    cancelPendingPurge();
    purgeTimer.current = setTimeout(() => {
      purgeTimer.current = null;
      void purgeInPlayerMode();
    }, PURGE_DELAY_MS);
  }, [cancelPendingPurge]);

  useEffect(() => onMpvConnectionChange((state) => setMpvConnected(state === "connected")), []);
  useEffect(() => cancelPendingPurge, [cancelPendingPurge]);

  useEffect(
    () =>
      subscribePlaybackErrors((error) => {
        if (!request.current) return;
        devLog("player", `⚠ Playback error: ${error.kind}${error.httpStatus !== undefined ? ` (HTTP ${error.httpStatus})` : ""}`);
        setPlaybackError((shown) => (shown && shown.kind === error.kind && shown.httpStatus === error.httpStatus ? shown : error));
      }),
    [],
  );

  // The page is transparent over the video while something plays.
  useEffect(() => {
    const root = document.documentElement;
    if (currentlyPlaying) {
      root.classList.add("player-active");
      document.body.classList.add("player-active");
      setWebviewTransparent().catch((err) => log.warn("set_webview_transparent failed:", errorMessage(err)));
    } else {
      root.classList.remove("player-active");
      document.body.classList.remove("player-active");
      setWebviewOpaque().catch((err) => log.warn("set_webview_opaque failed:", errorMessage(err)));
    }
  }, [currentlyPlaying]);

  useEffect(() => {
    setPlaybackActive(currentlyPlaying !== null || isTransitioningToPlayer);
  }, [currentlyPlaying, isTransitioningToPlayer]);

  const resolveTarget = useCallback(
    async (
      item: PlayableItem,
      series: PlayerSeries | null,
      options: PlayOptions,
    ): Promise<{ target: StreamTarget | null; playlist: boolean; creds: boolean }> => {
      const fromList = await findM3uStream(item, playlistContext(series, options));
      if (fromList) return { target: fromList, playlist: true, creds: true };
      const creds = await getCredentials();
      if (!creds) return { target: null, playlist: false, creds: false };
      return { target: buildXtreamStreamTarget(item, sourceRef.current(creds)), playlist: false, creds: true };
    },
    [],
  );

  const play = useCallback(
    async (item: PlayableItem, series: PlayerSeries | null = null, startPosition?: number, options: PlayOptions = {}) => {
      const gen = ++generation.current;
      const current = () => gen === generation.current;
      request.current = { type: "play", item, series, startPosition, options };
      cancelPendingPurge();
      setPlaybackError(null);
      if (!retrying.current) setRetryAttempt(0);
      if (series) setCurrentSeries(series);
      devLog("player", `▶ Play: ${itemLabel(item)}`);
      setTransitioning(true);
      await wait(TRANSITION_MS);
      if (!current()) return;
      const fail = (kind: PlaybackErrorKind, message: string) => {
        log.error(message);
        lastRetryAt.current = 0;
        setPlaybackError(launchError(kind));
        setTransitioning(false);
      };
      const { target, playlist, creds } = await resolveTarget(item, series ?? seriesRef.current, options);
      if (!current()) return;
      if (!creds) return fail("missing_credentials", "No credentials");
      if (!target) return fail("invalid_stream", "Could not build stream URL");
      const position = target.live ? undefined : await resolveResumePosition(item, startPosition);
      if (!current()) return;
      recordPlaybackStart(item, series ?? seriesRef.current, options);
      try {
        await mpvPlay(target.url, position, { live: target.live });
        if (current()) {
          playingRef.current = item;
          setCurrentlyPlaying(item);
          void enterPlayerMode();
          schedulePurge();
          devLog("player", "Lecture démarrée", { url: playlist ? "liste M3U" : redactForLog(target.url), container: target.container });
        }
      } catch (err) {
        log.error("mpvPlay failed:", errorMessage(err));
        if (current()) setPlaybackError(launchError("unknown"));
      }
      if (current()) setTransitioning(false);
    },
    [cancelPendingPurge, resolveTarget, schedulePurge, setCurrentSeries],
  );

  const stop = useCallback(async () => {
    devLog("player", "⏹ Stop");
    const gen = ++generation.current;
    request.current = null;
    cancelPendingPurge();
    setPlaybackError(null);
    setRetryAttempt(0);
    setTransitioning(true);
    await wait(TRANSITION_MS);
    if (gen !== generation.current) return;
    void exitPlayerMode();
    try {
      await mpvStop();
    } catch (err) {
      log.error("mpvStop failed:", errorMessage(err));
    }
    if (gen !== generation.current) return;
    playingRef.current = null;
    setCurrentlyPlaying(null);
    setCurrentSeries(null);
    setTransitioning(false);
  }, [cancelPendingPurge, setCurrentSeries]);

  const switchChannel = useCallback(
    async (channel: PlayableItem) => {
      const gen = ++generation.current;
      const current = () => gen === generation.current;
      request.current = { type: "switch", item: channel };
      cancelPendingPurge();
      setPlaybackError(null);
      if (!retrying.current) setRetryAttempt(0);
      // The live reset goes out beside the address read; the load waits for
      // both. A reset that finds no load after it (no address, a newer
      // request) leaves the old channel at normal speed and automatic tracks.
      const reset = isLiveItem(channel) ? mpvBeginLiveReset() : undefined;
      const { target, creds } = await resolveTarget(channel, null, {});
      if (!current()) return;
      setTransitioning(false);
      if (!creds) {
        log.error("switchChannel: No credentials");
        lastRetryAt.current = 0;
        return setPlaybackError(launchError("missing_credentials"));
      }
      if (!target) {
        log.error("switchChannel: Could not build URL");
        lastRetryAt.current = 0;
        return setPlaybackError(launchError("invalid_stream"));
      }
      try {
        await mpvSwitchChannel(target.url, { live: target.live, reset });
      } catch (err) {
        log.error("mpvSwitchChannel failed:", errorMessage(err));
        if (current()) setPlaybackError(launchError("unknown"));
        return;
      }
      if (!current()) return;
      playingRef.current = channel;
      setCurrentlyPlaying(channel);
      void purgeInPlayerMode();
      devLog("player", `📺 Switch → ${itemLabel(channel)}`);
    },
    [cancelPendingPurge, resolveTarget],
  );

  const retryPlayback = useCallback(async () => {
    const req = request.current;
    if (!req || retrying.current) return;
    const now = Date.now();
    if (lastRetryAt.current !== 0 && now - lastRetryAt.current < RETRY_SPACING_MS) return;
    lastRetryAt.current = now;
    setRetryAttempt((n) => n + 1);
    retrying.current = true;
    devLog("player", `🔁 Retry ${req.type}`);
    try {
      if (req.type === "switch") await switchChannel(req.item);
      else await play(req.item, req.series, undefined, req.options);
    } catch (err) {
      log.error("retry failed:", errorMessage(err));
      if (request.current?.item === req.item) {
        setPlaybackError(launchError("unknown"));
        setTransitioning(false);
      }
    } finally {
      retrying.current = false;
    }
  }, [play, switchChannel]);

  const adjacent = useCallback(
    async (direction: "next" | "prev") => {
      const series = seriesRef.current;
      const item = playingRef.current ?? (request.current?.item as PlayableItem | undefined) ?? null;
      if (!series?.episodes || !item) return;
      const season = findEpisodeSeason(series.episodes, item.id);
      if (season === null) return;
      const episode = (series.episodes[String(season)] ?? []).find((e: EpisodeRecord) => String(e.id) === String(item.id));
      if (!episode) return;
      const found = findAdjacentEpisode(series.episodes, season, Number(episode.episode_num), direction);
      if (!found) return;
      await play(found.episode, series, undefined, {
        tmdbId: typeof series.tmdb === "number" ? series.tmdb : undefined,
        tmdbTitle: series.tmdbTitle,
        posterUrl: series.cover,
      });
    },
    [play],
  );
  const playNextEpisode = useCallback(() => adjacent("next"), [adjacent]);
  const playPreviousEpisode = useCallback(() => adjacent("prev"), [adjacent]);

  const dismissPlaybackError = useCallback(() => setPlaybackError(null), []);
  const confirmPlaybackRecovered = useCallback(() => {
    setRetryAttempt(0);
    devLog("player", "✅ Lecture rétablie, compteur de relances remis à zéro");
  }, []);
  const cancelFailedLaunch = useCallback(() => {
    generation.current += 1;
    request.current = null;
    setPlaybackError(null);
    setRetryAttempt(0);
    mpvStop().catch((err) => log.warn("mpvStop after failed launch failed:", errorMessage(err)));
  }, []);

  const value = useMemo<PlayerValue>(
    () => ({
      currentlyPlaying,
      mpvConnected,
      isTransitioningToPlayer,
      currentSeries,
      playbackError,
      retryAttempt,
      play,
      stop,
      switchChannel,
      playNextEpisode,
      playPreviousEpisode,
      setCurrentSeries,
      retryPlayback,
      dismissPlaybackError,
      confirmPlaybackRecovered,
      cancelFailedLaunch,
    }),
    [
      currentlyPlaying,
      mpvConnected,
      isTransitioningToPlayer,
      currentSeries,
      playbackError,
      retryAttempt,
      play,
      stop,
      switchChannel,
      playNextEpisode,
      playPreviousEpisode,
      setCurrentSeries,
      retryPlayback,
      dismissPlaybackError,
      confirmPlaybackRecovered,
      cancelFailedLaunch,
    ],
  );
  useEffect(() => {
    mounted = value;
    return () => {
      if (mounted === value) mounted = null;
    };
  }, [value]);
  return <PlayerContext.Provider value={value}>{children}</PlayerContext.Provider>;
}
