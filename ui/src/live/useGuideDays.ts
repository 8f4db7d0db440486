// The guide grid's programmes: the origin's day first, further days on
// demand, everything again after a guide download; results of an older
// generation (another category, a reload) are dropped.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { EPG_UPDATED_EVENT, getProgramsForDay } from "../guide/guideService";
import { createLogger } from "../lib/logger";
import { devLog } from "../stores/devLog";
import { dayStartOf, mergePrograms, totalMinutesOf, type ProgramMap } from "./guideDays";
import { guideIdsOf, type LiveChannel } from "./liveChannels";

const log = createLogger("GuideTv");
const isoDay = (s: number) => new Date(s * 1000).toISOString().slice(0, 10);

export interface GuideDays {
  programs: ProgramMap;
  originTs: number;
  totalMinutes: number;
  isLoading: boolean;
  error: string | null;
  loadedDays: ReadonlySet<number>;
  loadDay(dayStart: number): void;
}

export function useGuideDays(channels: readonly LiveChannel[], now: () => number = () => Date.now()): GuideDays {
  const [originTs] = useState(() => dayStartOf(Math.floor(now() / 1000)));
  const ids = useMemo(() => guideIdsOf(channels), [channels]);
  const [programs, setPrograms] = useState<ProgramMap>(new Map());
  const [loadedDays, setLoadedDays] = useState<ReadonlySet<number>>(new Set());
  const [isLoading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);
  const days = useRef(new Set<number>());

  const mark = (day: number, on: boolean) => {
    if (on) days.current.add(day);
    else days.current.delete(day);
    setLoadedDays(new Set(days.current));
  };

  const loadFirst = useCallback(
    (failure: string, warning: string) => {
      const gen = ++generation.current;
      days.current = new Set();
      setLoadedDays(new Set());
      setPrograms(new Map());
      setError(null);
      if (ids.length === 0) {
        setLoading(false);
        return;
      }
      setLoading(true);
      mark(originTs, true);
      getProgramsForDay(ids, originTs).then(
        (found) => {
          if (gen !== generation.current) return;
          devLog("epg", "[GuideTv] Day loaded", isoDay(originTs), found.size);
          setPrograms((p) => mergePrograms(p, found));
          setLoading(false);
        },
        (err) => {
          if (gen !== generation.current) return;
          mark(originTs, false);
          log.warn(warning, err);
          setError(err instanceof Error && err.message ? err.message : failure);
          setLoading(false);
        },
      );
    },
    [ids, originTs],
  );

  useEffect(() => {
    devLog("epg", "[GuideTv] Reset: category changed");
    loadFirst("Failed to load EPG data", "Day load failed:");
  }, [loadFirst]);

  useEffect(() => {
    const reload = () => {
      devLog("epg", "[GuideTv] EPG sync detected, reloading");
      loadFirst("Failed to reload EPG data after sync", "Reload after sync failed:");
    };
    window.addEventListener(EPG_UPDATED_EVENT, reload);
    return () => window.removeEventListener(EPG_UPDATED_EVENT, reload);
  }, [loadFirst]);

  const loadDay = useCallback(
    (day: number) => {
      if (days.current.has(day) || ids.length === 0) return;
      const gen = generation.current;
      mark(day, true);
      getProgramsForDay(ids, day).then(
        (found) => {
          if (gen !== generation.current) return;
          devLog("epg", "[GuideTv] Day loaded", isoDay(day), found.size);
          setPrograms((p) => mergePrograms(p, found));
        },
        (err) => {
          if (gen !== generation.current) return;
          devLog("epg", "[GuideTv] Failed to load day", err);
          mark(day, false);
        },
      );
    },
    [ids],
  );

  return { programs, originTs, totalMinutes: totalMinutesOf(originTs, loadedDays), isLoading, error, loadedDays, loadDay };
}
