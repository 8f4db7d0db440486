// Watchdogs of a running stream: buffering that never ends, a film or
// episode whose stream broke off in a stall long before its end, the end of a live
// stream (one silent reconnect first), and the count of retries reset after
// a minute of normal playback.
import { useEffect, useRef } from "react";
import { createLogger, errorMessage } from "../../lib/logger";
import { publishPlaybackError } from "../../player/PlaybackErrorBus";

const log = createLogger("LiveEndWatchdog");
const STALL_MS = 25_000;
const LIVE_END_WAIT_MS = 3000;
const RECONNECT_GRACE_MS = 10_000;
const RECOVERED_AFTER_S = 60;

const network = () => publishPlaybackError({ kind: "network", engine: "mpv" });

export function useStallWatchdog(buffering: boolean, paused: boolean, connected: boolean): void {
  useEffect(() => {
    if (!connected || !buffering || paused) return;
    const timer = setTimeout(network, STALL_MS);
    return () => clearTimeout(timer);
  }, [buffering, paused, connected]);
}

// A stream that stalls part-way, while the player's cache still held some
// seconds, shows its stall as buffering for less than the stall time: the
// player's own network time-out then ends it as a file end, holding the last
// frame. So an end of a film or episode reached while the stream was stalled
// (buffering, and no more than a moment of playback since), well before its
// duration, is the stream breaking off. A file that plays on to its end
// without stalling is not: its stated duration may simply be wrong.
const BROKEN_OFF_MARGIN_S = 10;
const PLAYED_SINCE_STALL_S = 2;

export function useBrokenStreamWatchdog(
  endOfFile: boolean,
  live: boolean,
  connected: boolean,
  buffering: boolean,
  currentTime: number,
  duration: number,
): void {
  // The position when the last buffering began, while playback has not moved on from it.
  const stalledAt = useRef<number | null>(null);
  const latest = useRef({ currentTime, duration });
  latest.current = { currentTime, duration };
  useEffect(() => {
    if (buffering) stalledAt.current = latest.current.currentTime;
  }, [buffering]);
  useEffect(() => {
    const from = stalledAt.current;
    if (!buffering && from !== null && currentTime - from > PLAYED_SINCE_STALL_S) stalledAt.current = null;
  }, [buffering, currentTime]);
  useEffect(() => {
    if (!connected || live || !endOfFile || stalledAt.current === null) return;
    const { currentTime: time, duration: total } = latest.current;
    if (total > 0 && time < total - BROKEN_OFF_MARGIN_S) network();
  }, [endOfFile, live, connected]);
}

export function useLiveEndReconnect(
  endOfFile: boolean,
  live: boolean,
  connected: boolean,
  retryCount: number,
  reconnect: (() => Promise<void>) | null,
): void {
  const latest = useRef({ retryCount, reconnect });
  latest.current = { retryCount, reconnect };
  useEffect(() => {
    if (!connected || !live || !endOfFile) return;
    let grace: ReturnType<typeof setTimeout> | null = null;
    const wait = setTimeout(() => {
      const { retryCount: count, reconnect: action } = latest.current;
      if (!action || count > 0) return network();
      grace = setTimeout(network, RECONNECT_GRACE_MS);
      action().catch((err) => log.warn("Reconnection failed:", errorMessage(err)));
    }, LIVE_END_WAIT_MS);
    return () => {
      clearTimeout(wait);
      if (grace !== null) clearTimeout(grace);
    };
  }, [endOfFile, live, connected]);
}

export function usePlaybackRecovery(currentTime: number, retryCount: number, errorShown: boolean, recovered: () => void): void {
  const sum = useRef(0);
  const last = useRef<number | null>(null);
  useEffect(() => {
    sum.current = 0;
    last.current = null;
  }, [retryCount, errorShown]);
  useEffect(() => {
    if (retryCount <= 0 || errorShown) return;
    const previous = last.current;
    last.current = currentTime;
    if (previous === null) return;
    const step = currentTime - previous;
    if (step > 0 && step <= 2) sum.current += step;
    if (sum.current >= RECOVERED_AFTER_S) {
      sum.current = 0;
      recovered();
    }
  }, [currentTime, retryCount, errorShown, recovered]);
}
