// One process-wide flag: true while an item plays or a launch is in
// progress. Background work (cloud resynchronisation, catalogue refresh)
// reads it and waits for playback to end.
import { createLogger, errorMessage } from "../lib/logger";

const log = createLogger("PlaybackActivity");
let active = false;
const listeners = new Set<(active: boolean) => void>();

export function isPlaybackActive(): boolean {
  return active;
}

export function setPlaybackActive(value: boolean): void {
  if (value === active) return;
  active = value;
  for (const listener of [...listeners]) {
    try {
      listener(value);
    } catch (err) {
      log.warn("listener failed:", errorMessage(err));
    }
  }
}

export function onPlaybackActivityChange(listener: (active: boolean) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
