// The position of a film or episode saved every 30 s while it plays.
import { useEffect, useRef } from "react";
import { createLogger, errorMessage } from "../../lib/logger";
import { updateProgress } from "../../playback/PlaybackProgress";

const log = createLogger("usePeriodicSave");
const EVERY_MS = 30_000;

export function usePeriodicSave(
  contentId: string | number | null | undefined,
  isConnected: boolean,
  duration: number,
  currentTime: number,
): void {
  const time = useRef(currentTime);
  time.current = currentTime;
  const running = contentId !== null && contentId !== undefined && contentId !== "" && isConnected && duration > 0;
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => {
      if (time.current > 10 && duration > 0)
        updateProgress(Number(contentId), time.current, duration).catch((err) => log.warn("Periodic save failed:", errorMessage(err)));
    }, EVERY_MS);
    return () => clearInterval(timer);
  }, [running, contentId, duration]);
}
