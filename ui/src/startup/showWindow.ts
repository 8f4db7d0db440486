// The window "main" is created hidden; the page shows it once its first
// stable screen is drawn (or when the start-up fallback fires). A refused
// show is retried until one succeeds: the window must not stay hidden.
import { showWindow } from "../backend/plugins";
import { logAsyncFailure } from "../lib/logger";

export const SHOW_FALLBACK_MS = 5000;
export const SHOW_RETRY_MS = 1000;
/** A hidden view may get no animation frames; this bounds the wait for them. */
const FRAME_WAIT_LIMIT_MS = 100;

let shown = false;
let attempt: Promise<void> | undefined;
const logFailure = logAsyncFailure("Window");

function inShell(): boolean {
  return typeof (globalThis as { __ZOQ_IPC__?: unknown }).__ZOQ_IPC__ !== "undefined";
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, FRAME_WAIT_LIMIT_MS);
    if (typeof requestAnimationFrame !== "function") return;
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

async function show(): Promise<void> {
  await nextFrame();
  await nextFrame();
  if (!inShell()) {
    shown = true;
    return;
  }
  for (;;) {
    try {
      await showWindow("main");
      shown = true;
      return;
    } catch (err) {
      logFailure(err);
      await new Promise((r) => setTimeout(r, SHOW_RETRY_MS));
    }
  }
}

/** Shows the window; later calls do nothing (one attempt chain at a time). */
export function showMainWindow(): void {
  if (shown || attempt) return;
  attempt = show().finally(() => {
    attempt = undefined;
  });
}

export function windowShown(): boolean {
  return shown;
}

/** Test hook: forget that the window was shown. */
export function resetShowWindow(): void {
  shown = false;
  attempt = undefined;
}
