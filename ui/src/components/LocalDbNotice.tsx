// The notice of a damaged account database with the device reset it offers:
// a confirmation, then the reset; a failed reset says so and can be retried.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { createLogger } from "../lib/logger";
import { ConfirmDialog } from "./ConfirmDialog";
import { ZoqButton } from "./ZoqButton";

const log = createLogger("LocalDatabase");

export interface LocalDbNoticeProps {
  /** Whether the open space's database is damaged; nothing shows otherwise. */
  damaged: boolean;
  /** The device reset; its failure is shown. */
  onReset(): Promise<void>;
  className?: string;
  focusRow?: string;
}

export function LocalDbNotice({ damaged, onReset, className, focusRow }: LocalDbNoticeProps) {
  const { t } = useTranslation("common");
  const [confirming, setConfirming] = useState(false);
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState(false);
  if (!damaged) return null;

  const reset = async () => {
    setConfirming(false);
    setRunning(true);
    try {
      await onReset();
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
