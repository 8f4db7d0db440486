// Per-title player choices applied and recorded while the overlay is open:
// saved speed and tracks (the title's own over its series'), the interface
// language's tracks when nothing was chosen, a seek back to the saved
// position when the start position did not take, the subtitle size, and the
// final save of the position at the end of a viewing.
import { useCallback, useEffect, useRef, useState } from "react";
import { interfaceLanguage } from "../../i18n";
import { createLogger, errorMessage } from "../../lib/logger";
import { getSubtitleScale, setPreference } from "../../stores/Preferences";
import {
  getSavedSpeed,
  getSavedTracks,
  savePreferredAudio,
  savePreferredSub,
  saveSpeed,
  type SavedTracks,
} from "../../stores/ContentPrefs";
import { engineGeneration, mpvCommand, mpvGetProperty, mpvSetProperty } from "../../player/mpvEngine";
import { finalizePlayback, getProgressByStreamId } from "../../playback/PlaybackProgress";
import { findTrackByRef, languageDefault, trackRef, type MpvTrack } from "../../player/trackRules";
import type { SeriesMetadata } from "../../playback/playable";

const log = createLogger("usePlayerPreferences");

export interface PreferencesInput {
  isConnected: boolean;
  contentId: string | number | null | undefined;
  tmdbId?: number;
  duration: number;
  currentTimeRef: { current: number };
  durationRef: { current: number };
  seriesMetadata?: SeriesMetadata | null;
  syncFromMpv: () => Promise<void>;
  setIsSeeking: (v: boolean) => void;
  trackListRevision: number;
}

function merged(series: SavedTracks | null, own: SavedTracks | null): SavedTracks | null {
  if (!series && !own) return null;
  return { ...(series ?? {}), ...(own ?? {}) };
}

export function usePlayerPreferences(input: PreferencesInput) {
  const { isConnected, contentId, duration, seriesMetadata, syncFromMpv, setIsSeeking, trackListRevision } = input;
  const [audioTracks, setAudioTracks] = useState<MpvTrack[]>([]);
  const [subTracks, setSubTracks] = useState<MpvTrack[]>([]);
  const [subtitleScale, setSubtitleScale] = useState(() => getSubtitleScale());
  const lastSignature = useRef<string | null>(null);
  const resumedFor = useRef<string | null>(null);
  const id = contentId === null || contentId === undefined || contentId === "" ? null : String(contentId);
  const seriesKey =
    seriesMetadata?.seriesId !== undefined && seriesMetadata?.seriesId !== null ? `series-${seriesMetadata.seriesId}` : null;
  const latest = useRef({ id, seriesKey, syncFromMpv, audioTracks, subTracks, input });
  latest.current = { id, seriesKey, syncFromMpv, audioTracks, subTracks, input };

  const applyTracks = useCallback(async () => {
    const gen = engineGeneration();
    const { id: cid, seriesKey: skey, syncFromMpv: sync } = latest.current;
    try {
      const list = await mpvGetProperty<unknown>("track-list");
      if (gen !== engineGeneration() || !Array.isArray(list)) return;
      const tracks = list as MpvTrack[];
      const audio = tracks.filter((t) => t.type === "audio");
      const subs = tracks.filter((t) => t.type === "sub");
      if (audio.length === 0) return;
      setAudioTracks(audio);
      setSubTracks(subs);
      const signature = `${gen}#${cid ?? ""}#${skey ?? ""}#${tracks.map((t) => `${t.type}:${t.id}:${t.lang ?? ""}:${t.title ?? ""}`).join("|")}`;
      if (signature === lastSignature.current) return void (await sync());
      lastSignature.current = signature;

      let speedApplied = false;
      if (cid) {
        const speed = await getSavedSpeed(cid);
        if (gen !== engineGeneration()) return;
        if (speed !== null && speed !== 1) {
          await mpvSetProperty("speed", speed);
          speedApplied = true;
        }
      }
      const saved = cid ? merged(skey ? await getSavedTracks(skey) : null, await getSavedTracks(cid)) : null;
      if (gen !== engineGeneration()) return;
      if (saved) {
        if (saved.preferredAudio) await mpvSetProperty("aid", (findTrackByRef(audio, saved.preferredAudio) ?? audio[0]).id);
        else if (typeof saved.aid === "number" && saved.aid > 0) await mpvSetProperty("aid", saved.aid);
        if (saved.subDisabled === true) await mpvSetProperty("sid", 0);
        else if (saved.preferredSub) await mpvSetProperty("sid", findTrackByRef(subs, saved.preferredSub)?.id ?? 0);
        else if (typeof saved.sid === "number") await mpvSetProperty("sid", saved.sid);
      } else {
        const pick = languageDefault(audio, subs, interfaceLanguage().slice(0, 2) || "fr");
        const selected = audio.find((t) => t.selected)?.id;
        if (pick.aid !== undefined && pick.aid !== selected) await mpvSetProperty("aid", pick.aid);
        else if (pick.sid !== undefined) await mpvSetProperty("sid", pick.sid);
      }
      if (gen !== engineGeneration()) return;
      if (!speedApplied) await mpvSetProperty("speed", 1);
      await sync();
    } catch (err) {
      log.error("Failed to fetch tracks:", errorMessage(err));
    }
  }, []);

  // After connecting, at each new track list and at each content change.
  useEffect(() => {
    if (!isConnected) return;
    const timer = setTimeout(() => void applyTracks(), 300);
    return () => clearTimeout(timer);
  }, [isConnected, trackListRevision, id, applyTracks]);

  // Once the duration is known: at once and again 5 s later.
  const hasDuration = duration > 0;
  useEffect(() => {
    if (!isConnected || !hasDuration) return;
    void applyTracks();
    const timer = setTimeout(() => void applyTracks(), 5000);
    return () => clearTimeout(timer);
  }, [isConnected, hasDuration, id, applyTracks]);

  // Resume seek, once per title.
  useEffect(() => {
    if (!isConnected || !hasDuration || !id || resumedFor.current === id) return;
    resumedFor.current = id;
    void (async () => {
      let saved;
      try {
        saved = await getProgressByStreamId(Number(id));
      } catch (err) {
        log.error("Failed to get progress from SQLite:", errorMessage(err));
        return;
      }
      if (!saved || saved.timeSeconds <= 10 || saved.progressPercent >= 95) return;
      if (saved.timeSeconds >= latest.current.input.durationRef.current - 30) return;
      const now = await mpvGetProperty<unknown>("time-pos").catch(() => null);
      if (typeof now === "number" && Math.abs(now - saved.timeSeconds) <= 15) return;
      setIsSeeking(true);
      try {
        await mpvCommand("seek", [String(saved.timeSeconds), "absolute"]);
      } catch (err) {
        log.error("Failed to restore position:", errorMessage(err));
        setIsSeeking(false);
      }
    })();
  }, [isConnected, hasDuration, id, setIsSeeking]);

  // The subtitle size, a global preference.
  useEffect(() => {
    if (!isConnected) return;
    const timer = setTimeout(() => {
      mpvSetProperty("sub-scale", getSubtitleScale()).catch((err) => log.error("Failed to set subtitle scale:", errorMessage(err)));
    }, 500);
    return () => clearTimeout(timer);
  }, [isConnected]);

  const changeSpeed = useCallback(async (speed: number) => {
    const cid = latest.current.id;
    if (cid) void saveSpeed(cid, speed);
    try {
      await mpvSetProperty("speed", speed);
    } catch (err) {
      log.error("Speed change failed:", errorMessage(err));
    }
  }, []);

  const changeSubtitleScale = useCallback(async (scale: number) => {
    setSubtitleScale(scale);
    void setPreference("subtitle_scale", String(scale)).catch(() => {});
    try {
      await mpvSetProperty("sub-scale", scale);
    } catch (err) {
      log.error("Subtitle scale change failed:", errorMessage(err));
    }
  }, []);

  const targets = () => [latest.current.id, latest.current.seriesKey].filter((x): x is string => x !== null);

  const selectAudioTrack = useCallback(async (trackId: number) => {
    try {
      await mpvSetProperty("aid", trackId);
    } catch (err) {
      log.error("Audio track change failed:", errorMessage(err));
      return;
    }
    if (!latest.current.id) return;
    const ref = trackRef(latest.current.audioTracks.find((t) => t.id === trackId));
    for (const target of targets()) await savePreferredAudio(target, ref);
  }, []);

  const selectSubTrack = useCallback(async (trackId: number) => {
    try {
      await mpvSetProperty("sid", trackId);
    } catch (err) {
      log.error("Subtitle track change failed:", errorMessage(err));
      return;
    }
    if (!latest.current.id) return;
    const ref = trackId === 0 ? null : trackRef(latest.current.subTracks.find((t) => t.id === trackId));
    for (const target of targets()) await savePreferredSub(target, ref, trackId === 0);
  }, []);

  const savePlaybackPosition = useCallback(async () => {
    const { id: cid, input: current } = latest.current;
    const time = current.currentTimeRef.current;
    const total = current.durationRef.current;
    if (!cid || !(total > 0) || time < 10) return;
    try {
      await finalizePlayback({
        streamId: Number(cid),
        timeSeconds: time,
        durationSeconds: total,
        nextEpisode: current.seriesMetadata?.nextEpisode ?? null,
      });
    } catch (err) {
      log.error("Failed to finalize:", errorMessage(err));
    }
  }, []);

  return {
    audioTracks,
    subTracks,
    subtitleScale,
    changeSpeed,
    changeSubtitleScale,
    selectAudioTrack,
    selectSubTrack,
    savePlaybackPosition,
  };
}
