// The update banner of every screen: the version on offer, the download's
// progress, the restart, and the failures with their retry.
import { useTranslation } from "react-i18next";
import { LineIcon } from "../components/LineIcon";
import { ZoqButton } from "../components/ZoqButton";
import type { UpdaterValue } from "../updates/UpdaterProvider";

const icon = (path: string, extra = "") => (
  <LineIcon className={"update-notification__svg-icon" + extra}>
    <circle cx="12" cy="12" r="10" />
    <path d={path} />
  </LineIcon>
);

export function UpdateNotice({ updater }: { updater: UpdaterValue }) {
  const { t } = useTranslation("common");
  const { status, version, progress, error } = updater;
  if (status === "idle" || status === "checking") return null;
  const later = (
    <button type="button" className="update-notification__dismiss" onClick={updater.dismiss}>
      {t("common:update_later")}
    </button>
  );
  const percent = Math.round(progress);
  let body;
  if (status === "available") {
    body = (
      <>
        {icon("M12 16V8m-4 4 4-4 4 4")}
        <div className="update-notification__text">
          <strong>{t("common:update_available")}</strong>
          <span className="update-notification__version">{t("common:update_version", { version })}</span>
        </div>
        <div className="update-notification__actions">
          <ZoqButton size="sm" color="blue" onClick={() => void updater.installUpdate()}>
            {t("common:update_download")}
          </ZoqButton>
          {later}
        </div>
      </>
    );
  } else if (status === "downloading") {
    body = (
      <div className="update-notification__text">
        <span>{t("common:update_downloading")}</span>
        <span>{t("common:update_progress", { percent })}</span>
        <div className="update-notification__progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <div className="update-notification__progress-fill" style={{ width: `${Math.min(progress, 100)}%` }} />
        </div>
      </div>
    );
  } else if (status === "ready") {
    body = (
      <>
        {icon("m8 12 3 3 5-6")}
        <div className="update-notification__text">{t("common:update_ready")}</div>
        <div className="update-notification__actions">
          <ZoqButton size="sm" color="blue" onClick={updater.restart}>
            {t("common:update_restart")}
          </ZoqButton>
        </div>
      </>
    );
  } else {
    body = (
      <>
        {icon("m15 9-6 6m0-6 6 6", " update-notification__svg-icon--error")}
        <div className="update-notification__text">
          <strong>{t("common:update_error")}</strong>
          {error && (
            <span className="update-notification__error-detail">
              {t(version ? "common:update_error_download" : "common:update_error_check")}
            </span>
          )}
          {error && version && <span className="update-notification__error-reason">{error}</span>}
        </div>
        <div className="update-notification__actions">
          {version && (
            <ZoqButton size="sm" color="blue" onClick={() => void updater.installUpdate()}>
              {t("common:update_android_retry")}
            </ZoqButton>
          )}
          {later}
        </div>
      </>
    );
  }
  return (
    <div className="update-notification" role="alert" aria-live="polite">
      <div className="update-notification__content">{body}</div>
    </div>
  );
}
