// How a stream's tracks are chosen: a saved track found again by language
// and title, the interface language's aliases for a first start, and when a
// saved position is worth resuming.
import type { TrackRef } from "../stores/ContentPrefs";

export interface MpvTrack {
  id: number;
  type: "audio" | "sub" | "video" | string;
  lang?: string;
  title?: string;
  selected?: boolean;
  [key: string]: unknown;
}

const ALIASES: Record<string, readonly string[]> = {
  fr: ["fr", "fre", "fra", "fr-fr", "french", "francais", "vf", "vff", "vfq", "vfi", "truefrench"],
  en: ["en", "eng", "en-us", "en-gb", "english", "anglais", "vo"],
};

export function normalizeTrackText(text: unknown): string {
  return String(text ?? "")
    .toLowerCase()
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/[^a-z-]/g, " ")
    .trim();
}

export function trackMatchesLanguage(track: MpvTrack, language: string): boolean {
  const aliases = ALIASES[language];
  if (!aliases) return false;
  if (aliases.includes(normalizeTrackText(track.lang))) return true;
  return normalizeTrackText(track.title)
    .split(/[\s-]+/)
    .some((word) => word !== "" && aliases.includes(word));
}

/** The track with the same language and title, else the same language, else the same title. */
export function findTrackByRef(tracks: MpvTrack[], ref: TrackRef): MpvTrack | undefined {
  const lang = (t: MpvTrack) => (t.lang ?? "") === (ref.lang ?? "");
  const title = (t: MpvTrack) => (t.title ?? "") === (ref.title ?? "");
  return tracks.find((t) => lang(t) && title(t)) ?? tracks.find(lang) ?? tracks.find(title);
}

export function trackRef(track: MpvTrack | undefined): TrackRef | null {
  return track ? { lang: track.lang ?? "", title: track.title ?? "" } : null;
}

/** The interface language's pick: an audio track, else a subtitle track. */
export function languageDefault(audio: MpvTrack[], subs: MpvTrack[], language: string): { aid?: number; sid?: number } {
  const a = audio.find((t) => trackMatchesLanguage(t, language));
  if (a) return { aid: a.id };
  const s = subs.find((t) => trackMatchesLanguage(t, language));
  return s ? { sid: s.id } : {};
}

/** Whether a saved position is a place to start from again. */
export function isResumable(time: number, share: number, duration?: number): boolean {
  if (!(time > 10) || share >= 95) return false;
  return !(duration !== undefined && duration > 0 && time >= duration - 30);
}
