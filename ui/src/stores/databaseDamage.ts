// Detection of a damaged account database: the integrity check through the
// back end, the damaged state (a store), and the device reset that the
// damage notice (components/LocalDbNotice.tsx) offers. Error texts are read
// as damage by backend/errors.ts.
import { checkDatabase, type DatabaseCheck } from "../backend/storage";
import { createLogger } from "../lib/logger";
import { createStore, useStore } from "./store";
import { getDatabaseFileName } from "../database/SQLite";

const log = createLogger("LocalDatabase");

export type CheckResult = DatabaseCheck;

/** The file found damaged, if any. */
const damaged = createStore<string | null>(null);

export async function checkLocalDatabase(): Promise<CheckResult> {
  const file = getDatabaseFileName();
  if (file === null) return "unreadable";
  let reply: CheckResult;
  try {
    reply = await checkDatabase(`sqlite:${file}`);
  } catch (err) {
    log.warn("Contrôle de la base impossible :", err);
    return "unreadable";
  }
  if (reply === "corrupt") {
    if (damaged.getState() !== file) log.error("Base locale abîmée : réinitialisation proposée");
    damaged.setState(file);
  } else if ((reply === "ok" || reply === "missing") && damaged.getState() === file) {
    damaged.setState(null);
  }
  return reply;
}

export function isLocalDatabaseDamaged(): boolean {
  const name = damaged.getState();
  return name !== null && name === getDatabaseFileName();
}

export function useLocalDatabaseDamaged(): boolean {
  useStore(damaged);
  return isLocalDatabaseDamaged();
}

/** The device reset the notice runs; the full-reset module installs itself here. */
type DeviceReset = () => Promise<void>;
let deviceReset: DeviceReset | null = null;
export function setDeviceReset(fn: DeviceReset | null): void {
  deviceReset = fn;
}

/** Runs the installed device reset; fails when none is installed. */
export async function resetDevice(): Promise<void> {
  if (!deviceReset) throw new Error("full reset unavailable");
  await deviceReset();
}
