// Detection of a damaged account database: the integrity check through the
// back end, the damaged state with its listeners, and the notice that offers
// the device reset. Error texts are read as damage by backend/errors.ts.
import { useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { checkDatabase, type DatabaseCheck } from "../backend/storage";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { ZoqButton } from "../components/ZoqButton";
import { createLogger } from "../lib/logger";
import { getDatabaseFileName } from "./SQLite";

const log = createLogger("LocalDatabase");

export type CheckResult = DatabaseCheck;

let damagedName: string | null = null;
const listeners = new Set<() => void>();

function setDamaged(name: string | null): void {
  if (damagedName === name) return;
  damagedName = name;
  listeners.forEach((fn) => fn());
}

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
    if (damagedName !== file) log.error("Base locale abîmée : réinitialisation proposée");
    setDamaged(file);
  } else if ((reply === "ok" || reply === "missing") && damagedName === file) {
    setDamaged(null);
  }
  return reply;
}

export function isLocalDatabaseDamaged(): boolean {
  return damagedName !== null && damagedName === getDatabaseFileName();
}

function subscribe(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function useLocalDatabaseDamaged(): boolean {
  useSyncExternalStore(subscribe, () => damagedName);
  return isLocalDatabaseDamaged();
}

/** The device reset the notice runs; the full-reset module installs itself here. */
type DeviceReset = () => Promise<void>;
let deviceReset: DeviceReset | null = null;
export function setDeviceReset(fn: DeviceReset | null): void {
  deviceReset = fn;
}

export function LocalDbNotice({ className, focusRow }: { className?: string; focusRow?: string }) {
  const { t } = useTranslation("common");
  const damaged = useLocalDatabaseDamaged();
  const [confirming, setConfirming] = useState(false);
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState(false);
  if (!damaged) return null;

  const reset = async () => {
    setConfirming(false);
    setRunning(true);
    try {
      if (!deviceReset) throw new Error("full reset unavailable");
      await deviceReset();
    } catch (err) {
      log.error("Réinitialisation impossible :", err);
      setRunning(false);
      setFailed(true);
    }
  };

  return (
    <div role="alert" className={`login-error local-db-notice${className ? ` ${className}` : ""}`} data-focus-row={focusRow}>
      <p>
        {t("common:local_db_damaged_message")}
        {failed && <strong> {t("common:local_db_reset_failed")}</strong>}
      </p>
      <ZoqButton variant="secondary" size="sm" color="red" disabled={running} onClick={() => setConfirming(true)}>
        {t("common:local_db_reset_button")}
      </ZoqButton>
      <ConfirmDialog
        isOpen={confirming}
        danger
        title={t("common:local_db_reset_title")}
        message={t("common:local_db_reset_confirm")}
        confirmText={t("common:local_db_reset_button")}
        cancelText={t("common:provider_change_cancel")}
        onConfirm={() => void reset()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  );
}
