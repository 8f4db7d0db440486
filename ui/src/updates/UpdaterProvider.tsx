// Application updates: a silent check 5 s after start, the banner's download
// and installation through the shell's updater, and the restart.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { closeResource, downloadAndInstall, restartApp, type DownloadEvent } from "../backend/plugins";
import { checkForUpdate as fetchUpdate, type UpdateInfo } from "../backend/settings";
import { createLogger, errorMessage, logAsyncFailure } from "../lib/logger";
import { devLog } from "../stores/devLog";

export const AUTO_CHECK_DELAY_MS = 5000;

export type UpdateStatus = "idle" | "checking" | "available" | "downloading" | "ready" | "error";

export type { DownloadEvent, UpdateInfo };

export interface UpdaterValue {
  status: UpdateStatus;
  version: string | null;
  notes: string | null;
  progress: number;
  error: string | null;
  checkForUpdate(options?: { silent?: boolean }): Promise<void>;
  installUpdate(): Promise<void>;
  dismiss(): void;
  /** Restarts the program into the installed update. */
  restart(): void;
}

const log = createLogger("Updater");

const restart = () => void restartApp().catch(logAsyncFailure("Updater"));

/** The pending update kept by the shell, with its two operations. */
export class PendingUpdate {
  constructor(readonly info: UpdateInfo) {}

  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void> {
    return downloadAndInstall(this.info.rid, onEvent);
  }

  async close(): Promise<void> {
    // Not granted to the window: the shell keeps the object until exit.
    await closeResource(this.info.rid).catch(() => {});
  }
}

const UpdaterContext = createContext<UpdaterValue | null>(null);

export function UpdaterProvider({ children }: { children?: ReactNode }) {
  const [status, setStatus] = useState<UpdateStatus>("idle");
  const [version, setVersion] = useState<string | null>(null);
  const [notes, setNotes] = useState<string | null>(null);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const update = useRef<PendingUpdate | null>(null);
  const statusRef = useRef(status);
  statusRef.current = status;

  const checkForUpdate = useCallback(async (options: { silent?: boolean } = {}) => {
    if (running.current) return;
    running.current = true;
    setStatus("checking");
    setError(null);
    try {
      const reply = await fetchUpdate();
      if (reply) {
        update.current = new PendingUpdate(reply);
        setVersion(reply.version);
        setNotes(reply.body ?? null);
        setStatus("available");
        devLog("updater", `✅ Update available: v${reply.version}`);
      } else {
        setStatus("idle");
        devLog("updater", "App is up to date");
      }
    } catch (err) {
      log.error("Check failed:", err);
      if (options.silent) {
        setStatus("idle");
        devLog("updater", "Silent check failed, ignoring");
      } else {
        const kept = update.current;
        update.current = null;
        if (kept) kept.close().catch(() => {});
        setVersion(null);
        setError(errorMessage(err));
        setStatus("error");
      }
    } finally {
      running.current = false;
    }
  }, []);

  const installUpdate = useCallback(async () => {
    const pending = update.current;
    if (!pending) return;
    setStatus("downloading");
    setProgress(0);
    setError(null);
    let total = 0;
    let received = 0;
    let lastReported = 0;
    try {
      await pending.downloadAndInstall((e) => {
        if (e.event === "Started") {
          if (e.data.contentLength) {
            total = e.data.contentLength;
            devLog("updater", `Download started: ${Math.round(total / 1024)} KB`);
          }
        } else if (e.event === "Progress") {
          received += e.data.chunkLength;
          const percent = total > 0 ? (received / total) * 100 : 0;
          setProgress(Math.min(percent, 100));
          if (Math.floor(percent / 25) > Math.floor(lastReported / 25)) {
            devLog("updater", `Download: ${Math.round(percent)}%`);
            lastReported = percent;
          }
        } else if (e.event === "Finished") {
          devLog("updater", "Download complete");
          setProgress(100);
        }
      });
      setStatus("ready");
      devLog("updater", "✅ Ready to relaunch");
    } catch (err) {
      log.error("Install failed:", err);
      setError(errorMessage(err));
      setStatus("error");
    }
  }, []);

  const dismiss = useCallback(() => {
    if (statusRef.current === "downloading") return;
    setStatus("idle");
    setVersion(null);
    setNotes(null);
    setProgress(0);
    setError(null);
  }, []);

  useEffect(() => {
    const id = setTimeout(() => void checkForUpdate({ silent: true }), AUTO_CHECK_DELAY_MS);
    return () => clearTimeout(id);
  }, [checkForUpdate]);

  const value = useMemo(
    () => ({ status, version, notes, progress, error, checkForUpdate, installUpdate, dismiss, restart }),
    [status, version, notes, progress, error, checkForUpdate, installUpdate, dismiss],
  );
  return <UpdaterContext.Provider value={value}>{children}</UpdaterContext.Provider>;
}

export function useUpdater(): UpdaterValue {
  const value = useContext(UpdaterContext);
  if (!value) throw new Error("useUpdater must be used within <UpdaterProvider>");
  return value;
}
