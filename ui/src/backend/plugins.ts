// The shell's plug-ins the page calls (src/shell): the window, the app's
// version, the opener, the process, the updater and its resources.
import { invoke } from "../bridge";
import { Channel } from "../channel";

export async function showWindow(label: string): Promise<void> {
  await invoke("plugin:window|show", { label });
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

/** Opens an address with the system's handler (within the opener's allowed schemes). */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

export async function restartApp(): Promise<void> {
  await invoke("plugin:process|restart");
}

/** The messages of an update's download, in order. */
export type DownloadEvent =
  { event: "Started"; data: { contentLength?: number } } | { event: "Progress"; data: { chunkLength: number } } | { event: "Finished" };

/** Downloads and installs the pending update `rid`, reporting through a channel. */
export async function downloadAndInstall(rid: number, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const channel = new Channel<DownloadEvent>(onEvent);
  try {
    await invoke("plugin:updater|download_and_install", { onEvent: channel, rid });
  } finally {
    channel.close();
  }
}

/**
 * Asks the shell to release a resource it keeps for the page. The window is
 * not granted this command: the shell refuses and keeps the object until exit.
 */
export async function closeResource(rid: number): Promise<void> {
  await invoke("plugin:resources|close", { rid });
}

export function isWindowFullscreen(label = "main"): Promise<boolean> {
  return invoke<boolean>("plugin:window|is_fullscreen", { label });
}

export async function setWindowFullscreen(value: boolean, label = "main"): Promise<void> {
  await invoke("plugin:window|set_fullscreen", { label, value });
}

/** The window's inner size in device pixels. */
export function windowInnerSize(label = "main"): Promise<{ width: number; height: number }> {
  return invoke<{ width: number; height: number }>("plugin:window|inner_size", { label });
}
