// The page's side of the embedded player: one mpv process started once with
// a fixed configuration, every command and property through the back end's
// allow-listed player commands, a liveness poll, a restart when the process
// died, and loads, switches and stops sequenced by a generation so that a
// newer request always wins. A failed load becomes a classified playback
// error by asking the back end which HTTP status the stream answers.
import {
  listenMpvEvents,
  mpvAlive,
  mpvInit,
  mpvRawCommand,
  mpvRawSetMargins,
  mpvTlsReady,
  probeStreamStatus,
  type MpvEventPayload,
  type MpvInitArgs,
  type MpvMargins,
} from "../backend/player";
import { getAppSetting, setAppSetting } from "../backend/settings";
import { createLogger, errorMessage } from "../lib/logger";
import { describeStreamAddress } from "../lib/streamAddress";
import { classifyHttpStatus, publishPlaybackError } from "./PlaybackErrorBus";

const log = createLogger("MPV");

export type MpvConnectionState = "disconnected" | "connecting" | "connected" | "error";
export type { MpvEventPayload };

const USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
const COMMON_ARGS = [
  "--keep-open=yes",
  "--force-window",
  `--user-agent=${USER_AGENT}`,
  "--network-timeout=30",
  "--stream-lavf-o=multiple_requests=0",
  "--cache=yes",
  "--demuxer-max-bytes=50MiB",
  "--demuxer-max-back-bytes=25MiB",
  "--ytdl=no",
];
export const OBSERVED_PROPERTIES = [
  "pause",
  "time-pos",
  "duration",
  "filename",
  "seeking",
  "paused-for-cache",
  "eof-reached",
  "core-idle",
  "volume",
  "mute",
  "aid",
  "sid",
  "speed",
  "sub-scale",
  "track-list",
];
const IPC_TIMEOUT_MS = 3000;
const POLL_MS = 2000;
const UNPAUSE_MS = 500;
const HW_KEY = "hardware_acceleration";

let connected = false;
let connecting: Promise<void> | null = null;
let connectionState: MpvConnectionState = "disconnected";
const stateListeners = new Set<(state: MpvConnectionState) => void>();
let loadedUrl: string | null = null;
let loaded = false;
let generation = 0;
let startOptionSet = false;
let unpauseTimer: ReturnType<typeof setTimeout> | null = null;
let pollTimer: ReturnType<typeof setInterval> | null = null;
let pollInFlight = false;
let watchInstalled = false;

function setState(state: MpvConnectionState): void {
  connectionState = state;
  for (const listener of [...stateListeners]) listener(state);
}

export function onMpvConnectionChange(listener: (state: MpvConnectionState) => void): () => void {
  stateListeners.add(listener);
  listener(connectionState);
  return () => {
    stateListeners.delete(listener);
  };
}

export function engineGeneration(): number {
  return generation;
}

/** A player that is gone, as opposed to a command that merely timed out. */
export function isMpvGoneError(err: unknown): boolean {
  const text = errorMessage(err).toLowerCase();
  return (text.includes("ipc communication error") || text.includes("mpv process failed")) && !text.includes("timeout");
}

export async function getHardwareAcceleration(): Promise<boolean> {
  return (await getAppSetting(HW_KEY)) !== "false";
}

export async function setHardwareAcceleration(on: boolean): Promise<void> {
  await setAppSetting(HW_KEY, on ? "true" : "false");
}

export async function buildMpvInitArgs(): Promise<MpvInitArgs> {
  const hw = await getHardwareAcceleration();
  const video = hw ? ["--vo=gpu-next", "--hwdec=auto-safe"] : ["--vo=gpu-next,gpu", "--hwdec=no"];
  return { args: [...video, ...COMMON_ARGS], observedProperties: [...OBSERVED_PROPERTIES], ipcTimeoutMs: IPC_TIMEOUT_MS };
}

function cancelUnpause(): void {
  if (unpauseTimer !== null) clearTimeout(unpauseTimer);
  unpauseTimer = null;
}

// ---- command wrappers ----

export function mpvCommand(name: string, args: unknown[] = []): Promise<unknown> {
  if (name === "cycle" && args[0] === "pause") cancelUnpause();
  return mpvRawCommand(name, args);
}

export async function mpvSetProperty(name: string, value: unknown): Promise<void> {
  if (name === "pause") cancelUnpause();
  await mpvRawCommand("set_property", [name, value]);
}

export function mpvGetProperty<T = unknown>(name: string): Promise<T> {
  return mpvRawCommand("get_property", [name]) as Promise<T>;
}

export function listenMpv(handler: (payload: MpvEventPayload) => void): Promise<() => void> {
  return listenMpvEvents(handler);
}

export function observeMpvProperties(names: readonly string[], handler: (name: string, data: unknown) => void): Promise<() => void> {
  const wanted = new Set(names);
  return listenMpvEvents((p) => {
    if (p.event === "property-change" && typeof p.name === "string" && wanted.has(p.name)) handler(p.name, p.data);
  });
}

export const mpvIsAlive = mpvAlive;
export const mpvSetMargins = (margins: MpvMargins): Promise<void> => mpvRawSetMargins(margins);

// ---- connection ----

export function ensureMpvConnected(): Promise<void> {
  if (connected) return Promise.resolve();
  if (connecting) return connecting;
  const start = (async () => {
    setState("connecting");
    try {
      await mpvInit(await buildMpvInitArgs());
      connected = true;
      void installLoadErrorWatch();
      startPoll();
      setState("connected");
    } catch (err) {
      connecting = null;
      setState("error");
      log.error("Init failed:", errorMessage(err));
      throw err;
    }
    connecting = null;
  })();
  connecting = start;
  return start;
}

function markMpvGone(reason: string): void {
  log.warn("mpv.exe ne répond plus, relance du lecteur :", reason);
  stopPoll();
  connected = false;
  connecting = null;
  startOptionSet = true;
  loaded = false;
  setState("disconnected");
}

function startPoll(): void {
  stopPoll();
  const timer = setInterval(() => void pollOnce(timer), POLL_MS);
  pollTimer = timer;
}

function stopPoll(): void {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

async function pollOnce(timer: ReturnType<typeof setInterval>): Promise<void> {
  if (pollInFlight) return;
  pollInFlight = true;
  const gen = generation;
  try {
    const alive = await mpvAlive();
    if (alive === false && connected && pollTimer === timer && gen === generation) {
      const wasLoaded = loaded;
      markMpvGone("processus mpv.exe terminé");
      loadedUrl = null;
      if (wasLoaded) publishPlaybackError({ kind: "engine_stopped", engine: "mpv" });
    }
  } catch (err) {
    log.warn("Engine check failed:", errorMessage(err));
  } finally {
    pollInFlight = false;
  }
}

async function installLoadErrorWatch(): Promise<void> {
  if (watchInstalled) return;
  watchInstalled = true;
  try {
    await listenMpvEvents((p) => {
      if (p.event === "end-file" && p.reason === "error" && loadedUrl !== null) void classifyLoadError(loadedUrl);
    });
  } catch (err) {
    watchInstalled = false;
    log.warn("Load error watch failed:", errorMessage(err));
  }
}

async function classifyLoadError(url: string): Promise<void> {
  const https = /^https:/i.test(url);
  if (https) {
    let ready = true;
    try {
      ready = (await mpvTlsReady()) !== false;
    } catch {
      // The check itself failing says nothing about the bundle.
    }
    if (!ready) {
      if (loadedUrl === url) publishPlaybackError({ kind: "tls_unavailable", engine: "mpv" });
      return;
    }
  }
  let status: number | undefined;
  try {
    const reply = await probeStreamStatus(url);
    if (typeof reply === "number") status = reply;
  } catch {
    status = undefined;
  }
  if (loadedUrl !== url) return;
  if (https && status !== undefined && status < 400)
    log.warn(`HTTPS stream reachable (${status}) but not opened by mpv: certificate rejected? ${describeStreamAddress(url)}`);
  publishPlaybackError({ kind: classifyHttpStatus(status), httpStatus: status, engine: "mpv" });
}

// ---- loads ----

async function applyStartPosition(position?: number): Promise<void> {
  try {
    if (position !== undefined && position > 0) {
      await mpvSetProperty("start", String(position));
      startOptionSet = true;
    } else if (startOptionSet) {
      await mpvSetProperty("start", "none");
      startOptionSet = false;
    }
  } catch (err) {
    log.warn("Could not set start position:", errorMessage(err));
  }
}

async function liveReset(): Promise<void> {
  const resets = [
    ["speed", 1],
    ["aid", "auto"],
    ["sid", "auto"],
  ] as const;
  await Promise.all(
    resets.map(([name, value]) =>
      mpvSetProperty(name, value).catch((err: unknown) => log.warn(`Could not reset ${name}:`, errorMessage(err))),
    ),
  );
}

/**
 * Sends the live reset ahead of a channel switch while the caller still reads
 * the channel's address; the switch's load waits for it instead of sending
 * its own (LoadOptions.reset). Nothing while no player is connected: the load
 * then resets once it has one. Never rejects (each failure is a warning).
 */
export function mpvBeginLiveReset(): Promise<void> | undefined {
  return connected ? liveReset() : undefined;
}

/** Loads the address; false when a newer request took over. */
async function load(
  url: string,
  gen: number,
  position: number | undefined,
  live: boolean,
  label: string,
  sentReset?: Promise<void>,
): Promise<boolean> {
  for (let attempt = 0; ; attempt += 1) {
    // The property changes before a load do not depend on one another: they
    // are sent side by side, and the "loadfile" waits for all of them. mpv
    // may run requests of one client in any order, so the "loadfile" never
    // goes out before their replies. A reset sent ahead belongs to the player
    // of the first attempt; a restarted player gets one of its own.
    const reset = live ? ((attempt === 0 ? sentReset : undefined) ?? liveReset()) : undefined;
    await Promise.all([reset, applyStartPosition(position)]);
    if (gen !== generation) return false;
    log.info(`${label} ${describeStreamAddress(url)}`);
    loadedUrl = url;
    loaded = true;
    try {
      await mpvRawCommand("loadfile", [url, "replace"]);
    } catch (err) {
      if (attempt > 0 || !isMpvGoneError(err)) throw err;
      markMpvGone(errorMessage(err));
      await ensureMpvConnected();
      if (gen !== generation) return false;
      continue;
    }
    return gen === generation;
  }
}

function scheduleUnpause(suffix: string): void {
  cancelUnpause();
  unpauseTimer = setTimeout(() => {
    unpauseTimer = null;
    mpvRawCommand("set_property", ["pause", false]).catch((err) => log.warn(`Could not force unpause${suffix}:`, errorMessage(err)));
  }, UNPAUSE_MS);
}

export interface LoadOptions {
  live?: boolean;
  /** A switch's live reset already sent (mpvBeginLiveReset). */
  reset?: Promise<void>;
}

export async function mpvPlay(url: string, startPosition?: number, options: LoadOptions = {}): Promise<void> {
  const gen = ++generation;
  cancelUnpause();
  await ensureMpvConnected();
  if (gen !== generation) return;
  try {
    await mpvRawCommand("stop", []);
  } catch (err) {
    if (isMpvGoneError(err)) {
      markMpvGone(errorMessage(err));
      await ensureMpvConnected();
      if (gen !== generation) return;
    }
  }
  if (await load(url, gen, startPosition, options.live === true, "loadfile →")) scheduleUnpause("");
}

export async function mpvSwitchChannel(url: string, options: LoadOptions = {}): Promise<void> {
  const gen = ++generation;
  cancelUnpause();
  await ensureMpvConnected();
  if (gen !== generation) return;
  if (await load(url, gen, undefined, options.live !== false, "switchChannel →", options.reset)) scheduleUnpause(" after switch");
}

export async function mpvStop(): Promise<void> {
  generation += 1;
  cancelUnpause();
  loadedUrl = null;
  if (!loaded) return;
  loaded = false;
  try {
    await mpvRawCommand("stop", []);
  } catch (err) {
    if (isMpvGoneError(err)) markMpvGone(errorMessage(err));
    else throw err;
  }
}
