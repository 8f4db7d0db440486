// The player's properties as the overlay shows them: pause, time and
// duration (the rendered time throttled, the reference always current),
// volume, loading, seeking, buffering, end of file, tracks, speed and
// subtitle size; the binge countdown that starts the next episode; and the
// statistics sampled while their view is open.
import { useCallback, useEffect, useRef, useState } from "react";
import { createLogger, errorMessage, logAsyncFailure } from "../../lib/logger";
import { getBingeCountdown, getBingeMode } from "../../stores/Preferences";
import { mpvGetProperty, observeMpvProperties } from "../../player/mpvEngine";
import type { SeriesMetadata } from "../../playback/playable";

const log = createLogger("MpvObserver");

const PROPERTIES = [
  "pause",
  "time-pos",
  "duration",
  "volume",
  "mute",
  "seeking",
  "aid",
  "sid",
  "speed",
  "paused-for-cache",
  "sub-scale",
  "eof-reached",
  "track-list",
];
const RENDER_MS = 200;
const STATS_MS = 2000;

export interface GeekStats {
  width: number;
  height: number;
  videoCodec: string;
  audioCodec: string;
  fps: number;
  videoBitrate: number;
  audioBitrate: number;
  dropFrames: number;
  bufferSeconds: number;
  hwdec: string;
  pixelFormat: string;
  audioChannels: string;
}

export const EMPTY_STATS: GeekStats = {
  width: 0,
  height: 0,
  videoCodec: "",
  audioCodec: "",
  fps: 0,
  videoBitrate: 0,
  audioBitrate: 0,
  dropFrames: 0,
  bufferSeconds: 0,
  hwdec: "",
  pixelFormat: "",
  audioChannels: "",
};

const CHANNELS: Record<number, string> = { 1: "Mono", 2: "Stereo", 6: "5.1", 8: "7.1" };
export function channelText(count: unknown): string {
  const n = Number(count);
  if (CHANNELS[n]) return CHANNELS[n];
  return n > 0 ? `${n}ch` : "N/A";
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === "string" ? v : "");
const settle = <T>(p: Promise<T>) =>
  p.then(
    (v) => v as unknown,
    () => undefined,
  );

export function useMpvObserver(
  isConnected: boolean,
  seriesMetadata: SeriesMetadata | null | undefined,
  onNextEpisode: () => void,
  showGeekStats: boolean,
) {
  const [isPaused, setIsPaused] = useState(false);
  const [currentTime, setCurrentTimeState] = useState(0);
  const [duration, setDuration] = useState(0);
  const [volume, setVolumeState] = useState(100);
  const [isMuted, setIsMuted] = useState(false);
  const [isLoading, setIsLoading] = useState(true);
  const [isSeeking, setIsSeeking] = useState(false);
  const [isBuffering, setIsBuffering] = useState(false);
  const [isEndOfFile, setIsEndOfFile] = useState(false);
  const [currentAudioId, setCurrentAudioId] = useState<number | string>(1);
  const [currentSubId, setCurrentSubId] = useState<number | string>(0);
  const [playbackSpeed, setPlaybackSpeed] = useState(1);
  const [subtitleScale, setSubtitleScale] = useState(1);
  const [showBingePopup, setShowBingePopup] = useState(false);
  const [bingeCountdown, setBingeCountdown] = useState(0);
  const [trackListRevision, setTrackListRevision] = useState(0);
  const [geekStats, setGeekStats] = useState<GeekStats>(EMPTY_STATS);

  const currentTimeRef = useRef(0);
  const durationRef = useRef(0);
  const volumeRef = useRef(100);
  const seekTimeoutRef = useRef<ReturnType<typeof setTimeout> | null>(null);
  const timePosUpdatesRef = useRef(0);
  const bingeIntervalRef = useRef<ReturnType<typeof setInterval> | null>(null);
  const rendered = useRef({ value: 0, at: 0 });
  const lastReported = useRef<number | null>(null);
  const gotTimePos = useRef(false);
  const pausedRef = useRef(false);
  const binge = useRef({ triggered: false, active: false, remaining: 0 });
  const nextRef = useRef(onNextEpisode);
  nextRef.current = onNextEpisode;
  const metaRef = useRef(seriesMetadata);
  metaRef.current = seriesMetadata;

  const renderTime = useCallback((value: number) => {
    rendered.current = { value, at: Date.now() };
    setCurrentTimeState(value);
  }, []);

  const setCurrentTime = useCallback(
    (value: number) => {
      currentTimeRef.current = value;
      renderTime(value);
    },
    [renderTime],
  );

  const endSeeking = useCallback(() => {
    if (seekTimeoutRef.current !== null) clearTimeout(seekTimeoutRef.current);
    seekTimeoutRef.current = null;
    setIsSeeking(false);
  }, []);

  const stopBingeTimer = useCallback(() => {
    if (bingeIntervalRef.current !== null) clearInterval(bingeIntervalRef.current);
    bingeIntervalRef.current = null;
  }, []);

  const startBingeTimer = useCallback(() => {
    stopBingeTimer();
    bingeIntervalRef.current = setInterval(() => {
      if (pausedRef.current) return;
      binge.current.remaining -= 1;
      if (binge.current.remaining > 0) {
        setBingeCountdown(binge.current.remaining);
        return;
      }
      stopBingeTimer();
      binge.current.active = false;
      setShowBingePopup(false);
      nextRef.current();
    }, 1000);
  }, [stopBingeTimer]);

  const checkBinge = useCallback(
    (time: number) => {
      if (!getBingeMode() || !metaRef.current?.nextEpisode) return;
      const length = getBingeCountdown();
      const total = durationRef.current;
      if (!(total > 0) || time < total - length) return;
      if (binge.current.triggered || binge.current.active) return;
      binge.current = { triggered: true, active: true, remaining: length };
      setBingeCountdown(length);
      setShowBingePopup(true);
      startBingeTimer();
    },
    [startBingeTimer],
  );

  const handlers = useRef<Record<string, (data: unknown) => void>>({});
  handlers.current = {
    pause: (v) => {
      const paused = v === true;
      pausedRef.current = paused;
      setIsPaused(paused);
      if (paused) {
        renderTime(currentTimeRef.current);
        stopBingeTimer();
      } else if (binge.current.active) startBingeTimer();
    },
    "time-pos": (v) => {
      gotTimePos.current = true;
      const value = typeof v === "number" ? v : 0;
      currentTimeRef.current = value;
      const now = Date.now();
      if (value === 0 || Math.abs(value - rendered.current.value) >= 1 || now - rendered.current.at >= RENDER_MS) renderTime(value);
      if (value > 0) setIsLoading(false);
      const last = lastReported.current;
      if (value > 0 && last !== null && value - last > 0 && value - last < 2) {
        timePosUpdatesRef.current += 1;
        if (timePosUpdatesRef.current >= 2) {
          endSeeking();
          timePosUpdatesRef.current = 0;
        }
      }
      checkBinge(value);
      lastReported.current = value;
    },
    duration: (v) => {
      const d = typeof v === "number" ? v : 0;
      durationRef.current = d;
      setDuration(d);
    },
    volume: (v) => {
      const value = typeof v === "number" ? v : 100;
      volumeRef.current = value;
      setVolumeState(value);
    },
    mute: (v) => setIsMuted(v === true),
    seeking: (v) => {
      if (v === false) endSeeking();
    },
    "paused-for-cache": (v) => setIsBuffering(v === true),
    "eof-reached": (v) => setIsEndOfFile(v === true),
    aid: (v) => setCurrentAudioId(v === undefined || v === null || v === false ? 1 : (v as number)),
    sid: (v) => setCurrentSubId(v === undefined || v === null ? 0 : (v as number)),
    speed: (v) => setPlaybackSpeed(typeof v === "number" ? v : 1),
    "sub-scale": (v) => setSubtitleScale(typeof v === "number" ? v : 1),
    "track-list": () => setTrackListRevision((r) => r + 1),
  };

  useEffect(() => {
    if (!isConnected) return;
    let live = true;
    let unsubscribe: (() => void) | null = null;
    observeMpvProperties(PROPERTIES, (name, data) => {
      if (live) handlers.current[name]?.(data);
    })
      .then(async (off) => {
        if (!live) return off();
        unsubscribe = off;
        const [mute, vol, dur, pos] = await Promise.all(["mute", "volume", "duration", "time-pos"].map((p) => settle(mpvGetProperty(p))));
        if (!live) return;
        if (typeof pos === "number" && pos >= 0 && !gotTimePos.current) {
          setCurrentTime(pos);
          if (pos > 0) setIsLoading(false);
        }
        if (typeof dur === "number" && dur > 0 && !(durationRef.current > 0)) handlers.current.duration(dur);
        if (typeof mute === "boolean") setIsMuted(mute);
        if (typeof vol === "number") handlers.current.volume(vol);
      })
      .catch(logAsyncFailure("MpvObserver"));
    return () => {
      live = false;
      unsubscribe?.();
    };
  }, [isConnected, setCurrentTime]);

  useEffect(() => stopBingeTimer, [stopBingeTimer]);

  const syncFromMpv = useCallback(async () => {
    try {
      const [speed, aid, sid] = await Promise.all(["speed", "aid", "sid"].map((p) => settle(mpvGetProperty(p))));
      if (typeof speed === "number") setPlaybackSpeed(speed);
      if (typeof aid === "number") setCurrentAudioId(aid);
      if (typeof sid === "number") setCurrentSubId(sid);
    } catch (err) {
      log.warn("syncFromMpv failed:", errorMessage(err));
    }
  }, []);

  const handleBingePlayNow = useCallback(() => {
    stopBingeTimer();
    binge.current.active = false;
    setShowBingePopup(false);
    nextRef.current();
  }, [stopBingeTimer]);

  const handleBingeCancel = useCallback(() => {
    stopBingeTimer();
    binge.current.active = false;
    setShowBingePopup(false);
  }, [stopBingeTimer]);

  useEffect(() => {
    if (!isConnected || !showGeekStats) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const sample = async () => {
      try {
        const names = [
          "video-params",
          "video-codec",
          "audio-codec-name",
          "container-fps",
          "video-bitrate",
          "audio-bitrate",
          "frame-drop-count",
          "decoder-frame-drop-count",
          "demuxer-cache-state",
          "hwdec-current",
          "audio-params",
        ];
        const v = await Promise.all(names.map((n) => settle(mpvGetProperty(n))));
        if (!live) return;
        const params = (v[0] ?? {}) as Record<string, unknown>;
        const cache = (v[8] ?? {}) as Record<string, unknown>;
        const audio = (v[10] ?? {}) as Record<string, unknown>;
        setGeekStats({
          width: num(params.w),
          height: num(params.h),
          pixelFormat: text(params.pixelformat),
          videoCodec: text(v[1]),
          audioCodec: text(v[2]),
          fps: num(v[3]),
          videoBitrate: num(v[4]),
          audioBitrate: num(v[5]),
          dropFrames: num(v[6]) + num(v[7]),
          bufferSeconds: num(cache["cache-duration"]),
          hwdec: text(v[9]) || "sw",
          audioChannels: channelText(audio["channel-count"]),
        });
      } catch (err) {
        log.error("Failed to fetch geek stats:", errorMessage(err));
      }
      if (live) timer = setTimeout(() => void sample(), STATS_MS);
    };
    void sample();
    return () => {
      live = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [isConnected, showGeekStats]);

  return {
    isPaused,
    currentTime,
    duration,
    volume,
    isMuted,
    isLoading,
    isSeeking,
    isBuffering,
    isEndOfFile,
    currentAudioId,
    currentSubId,
    playbackSpeed,
    subtitleScale,
    showBingePopup,
    bingeCountdown,
    geekStats,
    trackListRevision,
    setIsSeeking,
    setCurrentTime,
    setVolumeState,
    setIsMuted,
    handleBingePlayNow,
    handleBingeCancel,
    syncFromMpv,
    seekTimeoutRef,
    timePosUpdatesRef,
    volumeRef,
    currentTimeRef,
    durationRef,
    bingeIntervalRef,
  };
}

export type MpvObserver = ReturnType<typeof useMpvObserver>;
