// The settings page: a sidebar of six sections and one section at a time,
// with the per-kind reset dialog, the full-reset dialog and the two toasts
// below the main area. The page keeps only view state; the controls write
// the preferences and call the services.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useSupabaseAuth } from "../../session/SupabaseAuthProvider";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { ZoqButton } from "../../components/ZoqButton";
import { createLogger } from "../../lib/logger";
import { showAppNotice } from "../../lib/notices";
import { useSession } from "../../session/SessionProvider";
import { AboutSection } from "./AboutSection";
import { AccountSection } from "./AccountSection";
import { DashboardSection } from "./DashboardSection";
import { DataSection } from "./DataSection";
import { GeneralSection } from "./GeneralSection";
import { clearTmdbCacheKind, getTmdbCacheStats, type TmdbCacheStats } from "../../metadata/TmdbCacheSqlite";
import { clearProgressByType } from "../../playback/PlaybackProgress";
import { SourcesSection } from "./SourcesSection";
import "./settings.css";

const dataLog = createLogger("SettingsData");

export const SECTIONS = [
  { id: "sources", icon: "📡" },
  { id: "general", icon: "⚙️" },
  { id: "dashboard", icon: "🏠" },
  { id: "data", icon: "💾" },
  { id: "account", icon: "👤" },
  { id: "about", icon: "ℹ️" },
] as const;
export type SectionId = (typeof SECTIONS)[number]["id"];

/** What the root gives the page: the active profile, its rename, and the way out of guest mode. */
export interface SettingsPageProps {
  /** The active profile's name and id (none for a guest, or before the profiles are read). */
  profileName: string | null;
  profileId: string | null;
  /** The root reads its profiles again after a rename. */
  onProfileRenamed(): void;
  /** Ends guest mode and opens the sign-in page in this mode. */
  onLeaveGuest(mode: "register" | "login"): void;
}

export default function SettingsPage({ profileName, profileId, onProfileRenamed, onLeaveGuest }: SettingsPageProps) {
  const { t } = useTranslation("settings");
  const iptv = useSession();
  const auth = useSupabaseAuth();
  const [section, setSection] = useState<SectionId>("sources");
  const [stats, setStats] = useState<TmdbCacheStats | null>(null);
  const [resetKind, setResetKind] = useState<"movie" | "series" | null>(null);
  const [fullResetOpen, setFullResetOpen] = useState(false);
  const [purgeCloud, setPurgeCloud] = useState(false);
  const [errorToast, setErrorToast] = useState<string | null>(null);
  const [successToast, setSuccessToast] = useState<string | null>(null);
  const successTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const main = useRef<HTMLDivElement>(null);

  const countStats = useCallback(() => {
    getTmdbCacheStats().then(setStats, (err) => dataLog.error("Comptes du cache illisibles :", err));
  }, []);
  useEffect(countStats, [countStats]);
  useEffect(() => () => clearTimeout(successTimer.current), []);

  const choose = (id: SectionId) => {
    setSection(id);
    main.current?.scrollTo({ top: 0 });
  };

  const toast = (text: string) => {
    setSuccessToast(text);
    clearTimeout(successTimer.current);
    successTimer.current = setTimeout(() => setSuccessToast(null), 3000);
  };

  const openFullReset = () => {
    setPurgeCloud(false);
    setFullResetOpen(true);
  };

  const runFullReset = async () => {
    const purge = !auth.isGuest && purgeCloud;
    setFullResetOpen(false);
    setErrorToast(null);
    const { performFullReset, CloudPurgeError } = await import("../../session/fullReset");
    try {
      await performFullReset({ purgeCloud: purge });
    } catch (err) {
      if (err instanceof CloudPurgeError) {
        setErrorToast(t(err.reason === "no-session" ? "reset_cloud_purge_no_session" : "reset_cloud_purge_failed"));
      } else {
        dataLog.error("Réinitialisation complète en échec :", err);
      }
    }
  };

  return (
    <div className="settings-page" data-page="settings">
      <nav className="settings-sidebar">
        <h1 className="settings-sidebar__header">{t("sidebar_header")}</h1>
        {SECTIONS.map((s) => (
          <button
            key={s.id}
            type="button"
            className={"settings-nav-item" + (section === s.id ? " active" : "")}
            data-section-item={s.id}
            onClick={() => choose(s.id)}>
            <span className="settings-nav-item__icon" aria-hidden="true">
              {s.icon}
            </span>
            <span>{t(`sidebar_${s.id}`)}</span>
            {s.id === "sources" && iptv.iptvStatus !== "ok" && (
              <span className={`settings-nav-item__badge settings-nav-item__badge--${iptv.iptvStatus}`} />
            )}
          </button>
        ))}
      </nav>
      <div className="settings-main" ref={main}>
        <div className="settings-main__content" key={section}>
          {section === "sources" && <SourcesSection />}
          {section === "general" && <GeneralSection />}
          {section === "dashboard" && <DashboardSection />}
          {section === "data" && <DataSection stats={stats} onReset={setResetKind} onFullReset={openFullReset} />}
          {section === "account" && (
            <AccountSection
              profileName={profileName}
              profileId={profileId}
              onProfileRenamed={onProfileRenamed}
              onFullReset={openFullReset}
              onLeaveGuest={onLeaveGuest}
            />
          )}
          {section === "about" && <AboutSection />}
        </div>
      </div>
      {resetKind && (
        <ResetDialog
          kind={resetKind}
          onCancel={() => setResetKind(null)}
          onDone={(count) => {
            setResetKind(null);
            countStats();
            toast(t(resetKind === "movie" ? "reset_movies_success" : "reset_series_success", { count }));
          }}
        />
      )}
      <ConfirmDialog
        isOpen={fullResetOpen}
        title={t("btn_clear_cache")}
        message={<span className="settings-multiline">{t(auth.isGuest ? "guest_confirm_reset" : "confirm_clear_cache")}</span>}
        checkbox={
          auth.isGuest
            ? undefined
            : { checked: purgeCloud, onChange: setPurgeCloud, label: t("purge_cloud_data"), hint: t("purge_cloud_data_hint") }
        }
        onConfirm={() => void runFullReset()}
        onCancel={() => {
          setPurgeCloud(false);
          setFullResetOpen(false);
        }}
      />
      {errorToast && (
        <div className="settings-toast settings-toast--error" role="alert">
          <span>{errorToast}</span>
          <button type="button" aria-label={t("close")} onClick={() => setErrorToast(null)}>
            ✕
          </button>
        </div>
      )}
      {successToast && (
        <div className="settings-toast settings-toast--success" role="status">
          {successToast}
        </div>
      )}
    </div>
  );
}

function ResetDialog({ kind, onCancel, onDone }: { kind: "movie" | "series"; onCancel(): void; onDone(count: number): void }) {
  const { t } = useTranslation("settings");
  const [positions, setPositions] = useState(false);
  const [cache, setCache] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onCancel();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onCancel]);

  const confirm = async () => {
    setBusy(true);
    let count = 0;
    try {
      if (positions) {
        try {
          count = await clearProgressByType(kind === "movie" ? "movie" : "episode");
        } catch (err) {
          dataLog.error("Positions non effacées :", err);
          showAppNotice("common:progress_reset_failed", { ms: 4000 });
          return;
        }
      }
      if (cache) await clearTmdbCacheKind(kind === "movie" ? "movies" : "series").catch((err) => dataLog.error("Cache non vidé :", err));
      onDone(count);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="confirm-modal-backdrop" onClick={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="confirm-modal settings-reset-dialog" role="dialog" aria-modal="true">
        <div className="confirm-modal-header">
          <span className="confirm-modal-icon" aria-hidden="true">
            🗑️
          </span>
          <h3 className="confirm-modal-title">{t(kind === "movie" ? "reset_movies" : "reset_series")}</h3>
        </div>
        <p>{t("reset_select_options")}</p>
        <label className="confirm-modal-checkbox confirm-modal-checkbox--with-hint">
          <input type="checkbox" checked={positions} onChange={(e) => setPositions(e.target.checked)} />
          <span>
            {t("reset_opt_positions")}
            <small>{t("reset_opt_positions_desc")}</small>
          </span>
        </label>
        <label className="confirm-modal-checkbox confirm-modal-checkbox--with-hint">
          <input type="checkbox" checked={cache} onChange={(e) => setCache(e.target.checked)} />
          <span>
            {t("reset_opt_cache")}
            <small>{t("reset_opt_cache_desc")}</small>
          </span>
        </label>
        <p className="settings-warning-line">{"⚠️ " + t("confirm_irreversible")}</p>
        <div className="confirm-modal-actions">
          <ZoqButton variant="primary" size="sm" color="blue-light" onClick={onCancel}>
            {t("modal_cancel")}
          </ZoqButton>
          <ZoqButton variant="primary" size="sm" color="red" disabled={(!positions && !cache) || busy} onClick={() => void confirm()}>
            {t("btn_reset")}
          </ZoqButton>
        </div>
      </div>
    </div>
  );
}
