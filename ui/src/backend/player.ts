// The back end's player (src/player) and the web view's memory level and
// background (src/settings): the embedded player's start, its allow-listed
// commands, liveness and certificate state, the stream probe, and the
// commands that make the page transparent over the video.
import { invoke, listen, type UnlistenFn } from "../bridge";

/** The embedded player's start configuration. */
export interface MpvInitArgs {
  args: string[];
  observedProperties: string[];
  ipcTimeoutMs: number;
}

/** One mpv event of the window "main" as the back end relays it. */
export interface MpvEventPayload {
  event: string;
  name?: string;
  data?: unknown;
  reason?: string;
  [key: string]: unknown;
}

export interface MpvMargins {
  left?: number | null;
  right?: number | null;
  top?: number | null;
  bottom?: number | null;
}

/** Starts (or replaces a dead) player in the window; answers the window's label. */
export function mpvInit(config: MpvInitArgs): Promise<string> {
  return invoke<string>("zoq_mpv_init", { ...config });
}

/** One allow-listed mpv command; answers the reply's data. */
export function mpvRawCommand(name: string, args: unknown[]): Promise<unknown> {
  return invoke("zoq_mpv_command", { name, args });
}

export async function mpvRawSetMargins(margins: MpvMargins): Promise<void> {
  await invoke("zoq_mpv_set_margins", {
    left: margins.left ?? null,
    right: margins.right ?? null,
    top: margins.top ?? null,
    bottom: margins.bottom ?? null,
  });
}

/** Whether the player process is up; a busy back end answers true. */
export function mpvAlive(): Promise<unknown> {
  return invoke("zoq_mpv_alive");
}

/** Whether the player has a certificate bundle for HTTPS streams. */
export function mpvTlsReady(): Promise<unknown> {
  return invoke("zoq_mpv_tls_ready");
}

/** The HTTP status a stream address answers with. */
export function probeStreamStatus(url: string): Promise<number> {
  return invoke<number>("probe_stream_status", { url });
}

/** Every mpv event of the window "main", in order. */
export function listenMpvEvents(handler: (payload: MpvEventPayload) => void): Promise<UnlistenFn> {
  return listen<MpvEventPayload>("mpv-event-main", (e) => handler(e.payload));
}

export async function setWebviewTransparent(): Promise<void> {
  await invoke("set_webview_transparent");
}

export async function setWebviewOpaque(): Promise<void> {
  await invoke("set_webview_opaque");
}

export async function trimMemory(): Promise<void> {
  await invoke("trim_memory");
}

export async function setMemoryLow(): Promise<void> {
  await invoke("set_memory_low");
}

export async function setMemoryNormal(): Promise<void> {
  await invoke("set_memory_normal");
}

export async function trimMemoryInPlayer(): Promise<void> {
  await invoke("trim_memory_in_player");
}
