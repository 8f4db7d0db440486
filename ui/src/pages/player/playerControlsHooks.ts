// The overlay's behaviour apart from its drawing: hiding after 3 s without
// movement (and the lock), the retry countdown of the error screen, the
// actions on the player (pause, seeks, volume, fullscreen, aspect, close),
// touch taps on the picture and touch or pen scrubbing of the progress bar.
import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
} from "react";
import { isWindowFullscreen, setWindowFullscreen, windowInnerSize } from "../../platform/window";
import { createLogger, errorMessage } from "../../lib/logger";
import { mpvCommand, mpvGetProperty, mpvSetProperty, mpvStop } from "../../player/mpvEngine";
import { isRetryableKind, type PlaybackError } from "../../player/PlaybackErrorBus";
import type { MpvObserver } from "./useMpvObserver";

const log = createLogger("PlayerControls");
const volumeLog = createLogger("Volume");

export const RETRY_DELAYS_S = [30, 60, 120, 180];
export const MAX_RETRIES = RETRY_DELAYS_S.length;
const CLOSE_SAVE_LIMIT_MS = 2000;
const FULLSCREEN_EXIT_LIMIT_MS = 500;
const SEEK_TIMEOUT_MS = 10_000;
const DOUBLE_TAP_MS = 300;
const DOUBLE_TAP_PX = 60;
const TAP_DELAY_MS = 250;

/** The overlay's own controls: presses on them are not presses on the picture. */
export const INTERACTIVE =
  "button, input, .player-menu, .player-top-bar, .player-bottom-bar, .player-lock, .playback-error, .binge-popup, .geek-stats, .channel-switcher, .episode-switcher-overlay, .episode-switcher-backdrop";
/** What a touch may land on to show the controls again (a touch elsewhere is a tap on the picture). */
const TOUCH_SHOWS_CONTROLS = "button, input, .player-menu, .player-top-bar, .player-bottom-bar, .player-lock, .channel-switcher";

const within = <T>(promise: Promise<T>, ms: number) =>
  Promise.race([promise.then(() => undefined), new Promise<void>((resolve) => setTimeout(resolve, ms))]);

export function usePlaybackRetryCountdown(error: PlaybackError | null, retryCount: number, retry: () => Promise<void>) {
  const [secondsLeft, setSecondsLeft] = useState<number | null>(null);
  const [cancelled, setCancelled] = useState(false);
  const retryRef = useRef(retry);
  retryRef.current = retry;
  const retryable = error !== null && isRetryableKind(error.kind);
  const exhausted = retryable && retryCount >= MAX_RETRIES;

  // A new error is a new kind or status (the provider keeps the record of a repeated one).
  const errorKey = error ? `${error.kind}:${error.httpStatus ?? ""}` : null;
  useEffect(() => setCancelled(false), [errorKey, retryCount]);

  useEffect(() => {
    if (!retryable || exhausted || cancelled) {
      setSecondsLeft(null);
      return;
    }
    let left = RETRY_DELAYS_S[retryCount];
    setSecondsLeft(left);
    const timer = setInterval(() => {
      left -= 1;
      if (left > 0) return setSecondsLeft(left);
      clearInterval(timer);
      setSecondsLeft(null);
      void retryRef.current();
    }, 1000);
    return () => clearInterval(timer);
  }, [errorKey, retryCount, retryable, exhausted, cancelled]);

  const retryNow = useCallback(() => {
    setSecondsLeft(null);
    setCancelled(true);
    void retryRef.current();
  }, []);
  const cancel = useCallback(() => setCancelled(true), []);
  return { secondsLeft, attempt: retryCount + 1, maxAttempts: MAX_RETRIES, exhausted, cancelled, retryNow, cancel };
}

export function useControlsAutoHide(menusOpen: boolean, delay = 3000) {
  const [isVisible, setVisibleState] = useState(true);
  // Mirrors the shown state, so that a toggle reads it without a side effect in a state update.
  const visibleRef = useRef(true);
  const setIsVisible = useCallback((shown: boolean) => {
    visibleRef.current = shown;
    setVisibleState(shown);
  }, []);
  const [isLocked, setIsLocked] = useState(false);
  const [isLockVisible, setIsLockVisible] = useState(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lockTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const menusRef = useRef(menusOpen);
  menusRef.current = menusOpen;
  const lockedRef = useRef(false);

  const cursor = (shown: boolean) => {
    document.body.style.cursor = shown ? "" : "none";
  };
  const clear = (timer: { current: ReturnType<typeof setTimeout> | null }) => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const showLockButton = useCallback(() => {
    setIsLockVisible(true);
    cursor(true);
    clear(lockTimer);
    lockTimer.current = setTimeout(() => {
      setIsLockVisible(false);
      cursor(false);
    }, delay);
  }, [delay]);

  const resetHideTimer = useCallback(() => {
    if (lockedRef.current) return showLockButton();
    setIsVisible(true);
    cursor(true);
    clear(hideTimer);
    hideTimer.current = setTimeout(() => {
      if (menusRef.current) return;
      setIsVisible(false);
      cursor(false);
    }, delay);
  }, [delay, setIsVisible, showLockButton]);

  const toggleVisibility = useCallback(() => {
    if (lockedRef.current) return showLockButton();
    if (!visibleRef.current) return resetHideTimer();
    clear(hideTimer);
    cursor(false);
    setIsVisible(false);
  }, [resetHideTimer, setIsVisible, showLockButton]);

  const handleLock = useCallback(() => {
    lockedRef.current = true;
    setIsLocked(true);
    setIsVisible(false);
    clear(hideTimer);
    showLockButton();
    cursor(false);
  }, [setIsVisible, showLockButton]);

  const handleUnlock = useCallback(() => {
    lockedRef.current = false;
    setIsLocked(false);
    setIsLockVisible(false);
    clear(lockTimer);
    resetHideTimer();
  }, [resetHideTimer]);

  useEffect(() => {
    const move = (e: PointerEvent) => {
      if (e.pointerType !== "touch") resetHideTimer();
    };
    const touch = (e: PointerEvent) => {
      if (e.pointerType === "touch" && (e.target as Element | null)?.closest?.(TOUCH_SHOWS_CONTROLS)) resetHideTimer();
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerdown", touch);
    window.addEventListener("mousemove", resetHideTimer);
    resetHideTimer();
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerdown", touch);
      window.removeEventListener("mousemove", resetHideTimer);
      clear(hideTimer);
      clear(lockTimer);
      document.body.style.cursor = "";
    };
  }, [resetHideTimer]);

  return { isVisible, isLocked, isLockVisible, resetHideTimer, toggleVisibility, handleLock, handleUnlock };
}

export type AspectMode = "fit" | "fill" | "stretch";

async function stretchRatio(): Promise<string> {
  const { width, height } = await windowInnerSize();
  return String(width / height);
}

export function usePlayerActions(
  observer: MpvObserver,
  savePlaybackPosition: () => Promise<void>,
  onClose: () => void,
  progressBar: { current: HTMLElement | null },
) {
  const [isFullscreen, setIsFullscreen] = useState(false);
  const [aspectMode, setAspectMode] = useState<AspectMode>("fit");
  const { setIsSeeking, setCurrentTime, seekTimeoutRef, timePosUpdatesRef, currentTimeRef, durationRef, volumeRef } = observer;
  const pausedRef = useRef(observer.isPaused);
  pausedRef.current = observer.isPaused;
  const mutedRef = useRef(observer.isMuted);
  mutedRef.current = observer.isMuted;

  const togglePlayPause = useCallback(async () => {
    try {
      await mpvSetProperty("pause", !pausedRef.current);
    } catch (err) {
      log.error("Failed to toggle pause:", errorMessage(err));
    }
  }, []);

  const seekTo = useCallback(
    async (target: number) => {
      if (seekTimeoutRef.current !== null) clearTimeout(seekTimeoutRef.current);
      setCurrentTime(target);
      setIsSeeking(true);
      try {
        await mpvCommand("seek", [String(target), "absolute"]);
        timePosUpdatesRef.current = 0;
        seekTimeoutRef.current = setTimeout(() => setIsSeeking(false), SEEK_TIMEOUT_MS);
      } catch (err) {
        log.error("Seek failed", errorMessage(err));
        setIsSeeking(false);
      }
    },
    [seekTimeoutRef, setCurrentTime, setIsSeeking, timePosUpdatesRef],
  );

  const handleSeek = useCallback(
    (e: ReactMouseEvent<HTMLElement> | { clientX: number }) => {
      const bar = progressBar.current;
      const total = durationRef.current;
      if (!bar || !(total > 0)) return;
      const rect = bar.getBoundingClientRect();
      const share = rect.width > 0 ? Math.min(1, Math.max(0, (e.clientX - rect.left) / rect.width)) : 0;
      void seekTo(share * total);
    },
    [durationRef, progressBar, seekTo],
  );

  const skip = useCallback(
    async (seconds: number) => {
      const target = Math.min(Math.max(0, currentTimeRef.current + seconds), durationRef.current || Infinity);
      setCurrentTime(target);
      setIsSeeking(true);
      timePosUpdatesRef.current = 0;
      try {
        await mpvCommand("seek", [String(seconds), "relative"]);
      } catch (err) {
        log.error("Skip failed:", errorMessage(err));
        setIsSeeking(false);
      }
    },
    [currentTimeRef, durationRef, setCurrentTime, setIsSeeking, timePosUpdatesRef],
  );

  const setVolume = useCallback(
    async (value: number) => {
      const volume = Math.min(100, Math.max(0, Math.round(value)));
      volumeRef.current = volume;
      observer.setVolumeState(volume);
      try {
        await mpvSetProperty("volume", volume);
      } catch (err) {
        volumeLog.error("Failed to set volume:", errorMessage(err));
      }
      if (volume > 0) {
        observer.setIsMuted(false);
        mpvSetProperty("mute", false).catch((err) => volumeLog.error("Failed to unmute:", errorMessage(err)));
      }
    },
    [observer, volumeRef],
  );

  const toggleMute = useCallback(async () => {
    try {
      const current = await mpvGetProperty<unknown>("mute").catch(() => mutedRef.current);
      const next = !(current === true);
      await mpvSetProperty("mute", next);
      observer.setIsMuted(next);
    } catch (err) {
      volumeLog.error("Failed to toggle mute:", errorMessage(err));
    }
  }, [observer]);

  const toggleFullscreen = useCallback(async () => {
    try {
      const now = await isWindowFullscreen();
      await setWindowFullscreen(!now);
      setIsFullscreen(!now);
    } catch (err) {
      log.error("Fullscreen error:", errorMessage(err));
    }
  }, []);

  const toggleAspect = useCallback(async () => {
    const next: AspectMode = aspectMode === "fit" ? "fill" : aspectMode === "fill" ? "stretch" : "fit";
    try {
      if (next === "fit") {
        await mpvSetProperty("panscan", 0);
        await mpvSetProperty("video-aspect-override", "-1");
      } else if (next === "fill") {
        await mpvSetProperty("video-aspect-override", "-1");
        await mpvSetProperty("panscan", 1);
      } else {
        await mpvSetProperty("video-aspect-override", await stretchRatio());
        await mpvSetProperty("panscan", 0);
      }
      setAspectMode(next);
    } catch (err) {
      log.error("Aspect toggle error:", errorMessage(err));
    }
  }, [aspectMode]);

  useEffect(() => {
    if (aspectMode !== "stretch") return;
    const resize = () =>
      void stretchRatio()
        .then((r) => mpvSetProperty("video-aspect-override", r))
        .catch(() => {});
    window.addEventListener("resize", resize);
    return () => window.removeEventListener("resize", resize);
  }, [aspectMode]);

  // From the first step of a close, the end of the file that the stop causes
  // is no fault of the stream: the watchdogs and the error screen stand down
  // (`isClosing`), or a retry could start the film again behind a page left
  // transparent over a stopped player.
  const closing = useRef(false);
  const [isClosing, setIsClosing] = useState(false);
  const handleClose = useCallback(async () => {
    if (closing.current) return;
    closing.current = true;
    setIsClosing(true);
    try {
      const saving = savePlaybackPosition().catch((err) => log.warn("Failed to save position:", errorMessage(err)));
      await mpvSetProperty("panscan", 0).catch(() => {});
      await mpvSetProperty("video-aspect-override", "-1").catch(() => {});
      await mpvStop().catch((err) => log.warn("Failed to stop MPV:", errorMessage(err)));
      await mpvSetProperty("mute", false).catch(() => {});
      await within(
        (async () => {
          if (await isWindowFullscreen()) await setWindowFullscreen(false);
        })().catch((err) => log.warn("Could not exit fullscreen:", errorMessage(err))),
        FULLSCREEN_EXIT_LIMIT_MS,
      );
      await within(saving, CLOSE_SAVE_LIMIT_MS);
    } finally {
      onClose();
      // The overlay normally unmounts now; if something else starts playing
      // instead, its close button works again.
      closing.current = false;
      setIsClosing(false);
    }
  }, [onClose, savePlaybackPosition]);

  return {
    togglePlayPause,
    handleSeek,
    setVolume,
    toggleMute,
    toggleFullscreen,
    toggleAspect,
    skip,
    handleClose,
    isClosing,
    isFullscreen,
    aspectMode,
  };
}

export type TapZone = "left" | "middle" | "right";

/** Which third of the overlay a double tap landed on. */
export function tapZone(x: number, left: number, width: number): TapZone {
  const share = width > 0 ? (x - left) / width : 0.5;
  return share < 1 / 3 ? "left" : share > 2 / 3 ? "right" : "middle";
}

/**
 * Touch taps on the picture: a second tap within 300 ms and 60 px of the
 * first is a double tap (on the zone of the second); a single tap runs after
 * 250 ms unless a second one came first. While locked every tap is a single
 * one at once (it only shows the lock button).
 */
export function useTouchTaps(locked: boolean, onSingle: () => void, onDouble: (zone: TapZone) => void) {
  // The last tap that may still become the first of a double, with its pending single.
  const last = useRef<{ x: number; y: number; at: number; timer: ReturnType<typeof setTimeout> } | null>(null);
  const pending = useRef(new Set<ReturnType<typeof setTimeout>>());
  const handlers = useRef({ onSingle, onDouble, locked });
  handlers.current = { onSingle, onDouble, locked };
  useEffect(() => {
    const timers = pending.current;
    return () => timers.forEach(clearTimeout);
  }, []);
  return useCallback((point: { clientX: number; clientY: number }, area: { left: number; width: number }) => {
    const now = Date.now();
    const before = last.current;
    last.current = null;
    if (handlers.current.locked) return handlers.current.onSingle();
    if (before && now - before.at <= DOUBLE_TAP_MS && Math.hypot(point.clientX - before.x, point.clientY - before.y) <= DOUBLE_TAP_PX) {
      clearTimeout(before.timer);
      pending.current.delete(before.timer);
      return handlers.current.onDouble(tapZone(point.clientX, area.left, area.width));
    }
    const timer = setTimeout(() => {
      pending.current.delete(timer);
      handlers.current.onSingle();
    }, TAP_DELAY_MS);
    pending.current.add(timer);
    last.current = { x: point.clientX, y: point.clientY, at: now, timer };
  }, []);
}

/**
 * A touch or pen press on the progress bar scrubs: the pointer is captured,
 * the bar follows it, and the release seeks there. Mouse presses are left to
 * the click, which seeks at once; a click that follows a touch or pen release
 * is ignored, since the release already sought.
 */
export function useProgressScrub(
  progressBar: { current: HTMLElement | null },
  durationRef: { current: number },
  handleSeek: (point: { clientX: number }) => void,
  keepVisible: () => void,
) {
  const [scrubPercent, setScrubPercent] = useState<number | null>(null);
  const pointer = useRef<number | null>(null);
  const pressType = useRef("mouse");
  const percentAt = (clientX: number) => {
    const rect = progressBar.current?.getBoundingClientRect();
    if (!rect || !(rect.width > 0)) return 0;
    return Math.min(100, Math.max(0, ((clientX - rect.left) / rect.width) * 100));
  };
  const onPointerDown = (e: ReactPointerEvent<HTMLElement>) => {
    pressType.current = e.pointerType;
    if (e.pointerType === "mouse" || !(durationRef.current > 0)) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    pointer.current = e.pointerId;
    setScrubPercent(percentAt(e.clientX));
    keepVisible();
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLElement>) => {
    if (pointer.current !== e.pointerId) return;
    setScrubPercent(percentAt(e.clientX));
    keepVisible();
  };
  const onPointerUp = (e: ReactPointerEvent<HTMLElement>) => {
    if (pointer.current !== e.pointerId) return;
    pointer.current = null;
    setScrubPercent(null);
    handleSeek({ clientX: e.clientX });
  };
  const onPointerCancel = (e: ReactPointerEvent<HTMLElement>) => {
    if (pointer.current !== e.pointerId) return;
    pointer.current = null;
    setScrubPercent(null);
  };
  const onClick = (e: ReactMouseEvent<HTMLElement>) => {
    if (pressType.current === "mouse") handleSeek(e);
  };
  return { scrubPercent, barHandlers: { onPointerDown, onPointerMove, onPointerUp, onPointerCancel, onClick } };
}
