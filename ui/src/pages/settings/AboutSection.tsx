// The about section: version, update check, changelog, licences, the bug
// report form and the legal pages.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import logo from "../../assets/logo.svg";
import { buttonRoleProps, ZoqButton } from "../../components/ZoqButton";
import { SITE_URL } from "../../config/appConfig";
import { BUNDLED_COMPONENTS } from "../../config/licences";
import { interfaceLanguage } from "../../i18n";
import { createLogger } from "../../lib/logger";
import { isErrorReportingOn, sendUserFeedback } from "../../lib/reporting/errorReporting";
import { applicationVersion } from "../../platform/appSettings";
import { openExternalLink } from "../../platform/externalLink";
import { useUpdater } from "../../updates/UpdaterProvider";

const log = createLogger("AboutSection");
const REPORT_MAX = 2000;

const LEGAL: Record<"terms" | "privacy" | "notices", { fr: string; en: string }> = {
  terms: { fr: "conditions.html", en: "terms.html" },
  privacy: { fr: "confidentialite.html", en: "privacy.html" },
  notices: { fr: "mentions-legales.html", en: "legal.html" },
};

export const sitePage = (page: string) => `${SITE_URL.replace(/\/+$/, "")}/${page.replace(/^\//, "")}`;

export function AboutSection() {
  const { t } = useTranslation("settings");
  const updater = useUpdater();
  const [version, setVersion] = useState("...");
  const [manualCheck, setManualCheck] = useState(false);
  const [upToDate, setUpToDate] = useState(false);
  const [licensesOpen, setLicensesOpen] = useState(false);
  const [reportOpen, setReportOpen] = useState(false);
  const [report, setReport] = useState("");
  const [sent, setSent] = useState(false);
  const [sending, setSending] = useState(false);
  const [sendFailed, setSendFailed] = useState(false);
  const sentTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    applicationVersion().then(setVersion, (err) => log.error("Version illisible :", err));
  }, []);

  useEffect(() => {
    if (!manualCheck) return;
    if (updater.status === "idle") {
      setManualCheck(false);
      setUpToDate(true);
      const timer = setTimeout(() => setUpToDate(false), 5000);
      return () => clearTimeout(timer);
    }
    if (updater.status === "available" || updater.status === "error" || updater.status === "ready") setManualCheck(false);
  }, [manualCheck, updater.status]);

  useEffect(() => () => clearTimeout(sentTimer.current), []);

  const busy = updater.status === "checking" || updater.status === "downloading";
  const check = async () => {
    if (busy || updater.status === "ready") return;
    setUpToDate(false);
    setManualCheck(true);
    await updater.checkForUpdate();
  };

  // "Sent" is said only once the report has left; a report that could not be
  // sent stays in the form, with an error line, to be sent again.
  const send = async () => {
    const text = report;
    if (!text.trim() || sending) return;
    setSending(true);
    setSendFailed(false);
    const v = await applicationVersion().catch(() => version);
    const delivered = await sendUserFeedback(`[v${v}] ${text}`, "Testeur").catch(() => false);
    setSending(false);
    if (!delivered) {
      log.warn("Signalement non envoyé");
      setSendFailed(true);
      return;
    }
    setReport("");
    setReportOpen(false);
    setSent(true);
    clearTimeout(sentTimer.current);
    sentTimer.current = setTimeout(() => setSent(false), 4000);
  };

  const legal = (page: keyof typeof LEGAL) => void openExternalLink(sitePage(LEGAL[page][interfaceLanguage()]));

  return (
    <div className="settings-section" data-section="about">
      <h2 className="settings-block__title">{t("about_title")}</h2>
      <div className="settings-about">
        <img src={logo} alt="Zoq Player" className="settings-about__logo" />
        <div className="settings-about__version">{"Version " + version}</div>
        <p>{t("about_desc")}</p>
        <div className="settings-about__tmdb">
          <span className="settings-about__tmdb-logo" role="img" aria-label="TMDB">
            TMDB
          </span>
          <span>{t("tmdb_attribution")}</span>
        </div>
      </div>
      <div className="settings-about__actions">
        <ZoqButton size="sm" disabled={busy} onClick={() => void check()}>
          {updater.status === "checking" ? t("update_checking") : t("update_check_button")}
        </ZoqButton>
        <ZoqButton variant="secondary" size="sm" onClick={() => void openExternalLink(sitePage("/changelog.html"))}>
          <span aria-hidden="true">📄 </span>Changelog
        </ZoqButton>
        <ZoqButton variant="secondary" size="sm" onClick={() => setLicensesOpen(true)}>
          {t("licenses_title")}
        </ZoqButton>
      </div>
      {upToDate && (
        <p className="settings-success-line">
          <span aria-hidden="true">✓ </span>
          {t("common:update_up_to_date")}
        </p>
      )}
      {updater.status === "available" && (
        <p className="settings-info-line">{t("common:update_available") + " — v" + (updater.version ?? "")}</p>
      )}
      {isErrorReportingOn() && (
        <>
          <hr className="settings-rule" />
          <h3 className="settings-block__subtitle">{t("report_bug_title")}</h3>
          <p className="settings-row__desc">{t("report_bug_desc")}</p>
          {!reportOpen && (
            <ZoqButton variant="secondary" size="sm" onClick={() => setReportOpen(true)}>
              {t("report_bug_button")}
            </ZoqButton>
          )}
          {reportOpen && (
            <div className="settings-report">
              <textarea
                autoFocus
                rows={4}
                maxLength={REPORT_MAX}
                placeholder={t("report_bug_placeholder")}
                value={report}
                onChange={(e) => setReport(e.target.value.slice(0, REPORT_MAX))}
              />
              <div className="settings-report__counter">{report.length + "/" + REPORT_MAX}</div>
              {sendFailed && <p className="settings-error-line">{t("unexpected_error")}</p>}
              <div className="settings-form__buttons">
                <ZoqButton size="sm" color="red" disabled={!report.trim() || sending} onClick={() => void send()}>
                  {sending ? "…" : t("report_bug_send")}
                </ZoqButton>
                <ZoqButton
                  size="sm"
                  variant="secondary"
                  onClick={() => {
                    setReport("");
                    setSendFailed(false);
                    setReportOpen(false);
                  }}>
                  {t("cancel")}
                </ZoqButton>
              </div>
            </div>
          )}
          {sent && <p className="settings-success-line">{"✓ " + t("report_bug_sent")}</p>}
        </>
      )}
      <hr className="settings-rule" />
      <h3 className="settings-block__subtitle">{t("legal_title")}</h3>
      <div className="settings-legal">
        {(["terms", "privacy", "notices"] as const).map((page, i) => (
          <span key={page}>
            {i > 0 && <span aria-hidden="true"> · </span>}
            <span className="settings-link" onClick={() => legal(page)} {...buttonRoleProps(() => legal(page))}>
              {t(`legal_${page}`)}
            </span>
          </span>
        ))}
      </div>
      {licensesOpen && <LicensesDialog onClose={() => setLicensesOpen(false)} />}
    </div>
  );
}

function LicensesDialog({ onClose }: { onClose(): void }) {
  const { t } = useTranslation("settings");
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="confirm-modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="settings-panel" role="dialog" aria-modal="true">
        <div className="settings-panel__header">
          <h3>{t("licenses_title")}</h3>
          <button type="button" className="settings-panel__close" aria-label={t("licenses_close")} onClick={onClose}>
            ✕
          </button>
        </div>
        <p>{t("licenses_intro_desktop")}</p>
        <table className="settings-licenses">
          <tbody>
            {BUNDLED_COMPONENTS.map((l) => (
              <tr key={l.name}>
                <td>{l.name}</td>
                <td>{l.version}</td>
                <td>{l.licence}</td>
                <td>
                  <span
                    className="settings-link"
                    onClick={() => void openExternalLink(l.source)}
                    {...buttonRoleProps(() => void openExternalLink(l.source))}>
                    {t("licenses_source")}
                  </span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
