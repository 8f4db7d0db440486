// The source section: the IPTV source of the session with its refresh and
// editor (SourceEditor.tsx), the subscription and catalogue figures, the
// category manager (CategoryManager.tsx), the automatic refresh, the metadata
// search by title and the guide block (GuideBlock.tsx).
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ZoqButton } from "../../components/ZoqButton";
import { interfaceLanguage } from "../../i18n";
import { createLogger } from "../../lib/logger";
import { getAutoRefreshState, setAutoRefreshEnabled, type AutoRefreshState } from "../../refresh/autoRefresh";
import { useSession } from "../../session/SessionProvider";
import { getPersonalTmdbKey, personalKeyNotSaved } from "../../metadata/TmdbKey";
import { isM3uSource } from "../../sources/sourceForm";
import { getTmdbTitleSearch, setPreference } from "../../stores/Preferences";
import { SettingRow, Switch } from "./SettingsControls";
import { hasTooLargeLists } from "./settingsData";
import { EXPIRATION_CLASS, expirationState, rateColour, rateSplit, relativeTime } from "./sourceFigures";
import { GuideBlock } from "./GuideBlock";
import { CategoryManager } from "./CategoryManager";
import { SourceEditor } from "./SourceEditor";

const log = createLogger("Settings");
const titleSearchLog = createLogger("TmdbTitleSearchOption");

export function SourcesSection() {
  const { t } = useTranslation("settings");
  const iptv = useSession();
  const creds = iptv.credentials;
  const m3u = isM3uSource(creds);
  const [editing, setEditing] = useState(false);
  const [tooLarge, setTooLarge] = useState(false);
  const [managerOpen, setManagerOpen] = useState(false);

  useEffect(() => {
    if (iptv.iptvStatus === "ok") return;
    hasTooLargeLists().then(setTooLarge, () => setTooLarge(false));
  }, [iptv.iptvStatus]);

  return (
    <div className="settings-section" data-section="sources">
      <div className="settings-section__header">
        <h2 className="settings-block__title">{t("sources_title")}</h2>
        {!editing && (
          <div className="settings-form__buttons">
            <ZoqButton size="sm" disabled={iptv.isLoading} onClick={() => void iptv.refreshSources()}>
              {t("refresh")}
            </ZoqButton>
            <ZoqButton size="sm" variant="secondary" onClick={() => setEditing(true)}>
              {t("edit")}
            </ZoqButton>
          </div>
        )}
      </div>
      {iptv.iptvStatus !== "ok" && (
        <div className={`iptv-status-alert iptv-status-alert--${iptv.iptvStatus}`}>
          <span aria-hidden="true">⚠️</span>
          <div>
            <strong>{t("iptv_status_warning")}</strong>
            <p>{t(tooLarge ? "iptv_too_large_desc" : "iptv_warning_desc")}</p>
          </div>
        </div>
      )}
      {iptv.isLoading && (
        <div className="settings-progress">
          <div className="settings-progress__bar" style={{ width: `${iptv.progress}%` }} />
          <span>{t("loading_refresh") + " " + iptv.progress + "%"}</span>
        </div>
      )}
      <SourceEditor creds={creds} m3u={m3u} editing={editing} setEditing={setEditing} updateCredentials={iptv.updateCredentials} />
      <Subscription m3u={m3u} />
      {iptv.lightIndexes && (
        <ZoqButton size="sm" variant="secondary" onClick={() => setManagerOpen(true)}>
          {t("manage_categories")}
        </ZoqButton>
      )}
      <div className="settings-card settings-card--placeholder">
        <strong>{"📂 " + t("m3u_manager")}</strong> <span className="settings-badge">{t("soon_badge")}</span>
        <p className="settings-row__desc">{t("m3u_manager_desc")}</p>
      </div>
      {!m3u && creds && <AutoRefreshBlock isLoading={iptv.isLoading} />}
      <TitleSearchBlock />
      <GuideBlock />
      {managerOpen && iptv.lightIndexes && <CategoryManager indexes={iptv.lightIndexes} onClose={() => setManagerOpen(false)} />}
    </div>
  );
}

function Subscription({ m3u }: { m3u: boolean }) {
  const { t } = useTranslation("settings");
  const { accountInfo, settingsContentCounts: counts } = useSession();
  const info = (accountInfo ?? {}) as Record<string, unknown>;
  const expDate = info.exp_date == null ? null : String(info.exp_date);
  const state = expirationState(expDate);
  const status = info.status == null ? null : String(info.status);
  const language = interfaceLanguage();
  const number = (n: number) => n.toLocaleString(language);
  const dateText =
    expDate && Number(expDate) > 0
      ? new Date(Number(expDate) * 1000).toLocaleDateString(language, { year: "numeric", month: "long", day: "numeric" })
      : null;
  return (
    <div className="settings-subscription">
      <h3 className="settings-block__subtitle">{t("account_title")}</h3>
      {!m3u && (
        <div className="settings-subscription__rows">
          <SettingRow label={t("expiration")}>
            <span className={`settings-row__value ${EXPIRATION_CLASS[state]}`}>
              <span className={`settings-dot ${state}`} aria-hidden="true" /> {dateText ?? t("not_available")}
            </span>
          </SettingRow>
          <SettingRow label={t("status")}>
            <span className={`settings-row__value ${status === "Active" ? "success" : "danger"}`}>{status ?? t("unknown")}</span>
          </SettingRow>
          {info.max_connections != null && (
            <SettingRow label={<span title={t("connections_desc")}>{t("connections")}</span>}>
              <span className={`settings-row__value${Number(info.active_cons ?? 0) >= Number(info.max_connections) ? " warning" : ""}`}>
                {t("connections_value", { active: String(info.active_cons ?? "0"), max: String(info.max_connections) })}
              </span>
            </SettingRow>
          )}
        </div>
      )}
      {counts && (
        <>
          <div className="settings-figures">
            <div className="settings-figure">
              <div className="settings-figure__value">{number(counts.live)}</div>
              <div className="settings-figure__label">{t("tv_channels")}</div>
            </div>
            <div className="settings-figure">
              <div className="settings-figure__value">{number(counts.uniqueMovies || counts.movies)}</div>
              <div className="settings-figure__label">{t("movies")}</div>
            </div>
            <div className="settings-figure">
              <div className="settings-figure__value">{number(counts.uniqueSeries || counts.series)}</div>
              <div className="settings-figure__label">{t("series")}</div>
            </div>
          </div>
          {(counts.tmdbMovieRate || counts.tmdbSeriesRate || counts.tmdbMovies || counts.tmdbSeries) > 0 && (
            <div className="settings-tmdb">
              <h4>{t("tmdb_integration")}</h4>
              <TmdbRate label={t("movies")} rate={counts.tmdbMovieRate} titleRate={counts.tmdbMovieTitleRate} linked={counts.tmdbMovies} />
              <TmdbRate
                label={t("series")}
                rate={counts.tmdbSeriesRate}
                titleRate={counts.tmdbSeriesTitleRate}
                linked={counts.tmdbSeries}
              />
            </div>
          )}
        </>
      )}
    </div>
  );
}

function TmdbRate({ label, rate, titleRate, linked }: { label: string; rate: number; titleRate: number; linked: number }) {
  const { t } = useTranslation("settings");
  const split = rateSplit(rate, titleRate);
  return (
    <div className="settings-tmdb__row">
      <span>{label}</span>{" "}
      <strong style={{ color: rateColour(rate) }}>{rate === 0 && linked > 0 ? t("tmdb_less_than_one") : `${rate}%`}</strong>
      {split && <span>{" (" + t("tmdb_split", split) + ")"}</span>}
    </div>
  );
}

function AutoRefreshBlock({ isLoading }: { isLoading: boolean }) {
  const { t } = useTranslation("settings");
  const [state, setState] = useState<AutoRefreshState | null>(null);
  const [readAt, setReadAt] = useState(0);
  useEffect(() => {
    if (isLoading) return;
    getAutoRefreshState().then(
      (s) => {
        setState(s);
        setReadAt(Date.now());
      },
      (err) => log.warn("auto refresh state unreadable:", err),
    );
  }, [isLoading]);
  if (!state) return null;
  return (
    <div className="settings-auto-refresh" data-block="auto-refresh">
      <h3 className="settings-block__subtitle">{"🔄 " + t("auto_refresh_title")}</h3>
      <SettingRow label={t("auto_refresh_label")} desc={t("auto_refresh_desc")}>
        <Switch
          label={t("auto_refresh_label")}
          checked={state.enabled}
          onChange={(v) => {
            setState({ ...state, enabled: v });
            void setAutoRefreshEnabled(v).catch((err) => log.warn("auto refresh toggle failed:", err));
          }}
        />
      </SettingRow>
      <p className="settings-row__desc">
        {state.lastUpdate === null
          ? t("auto_refresh_never")
          : t("auto_refresh_last", { when: relativeTime(readAt - state.lastUpdate, interfaceLanguage()) })}
      </p>
      {state.lastError && <p className="settings-warning-line">{t("auto_refresh_failed")}</p>}
      {state.manualAdvised && <p className="settings-warning-line">{t("auto_refresh_advice")}</p>}
    </div>
  );
}

function TitleSearchBlock() {
  const { t } = useTranslation("settings");
  const [on, setOn] = useState(getTmdbTitleSearch());
  const [keyNotSaved, setKeyNotSaved] = useState(personalKeyNotSaved());
  useEffect(() => {
    let live = true;
    void getPersonalTmdbKey().then(() => live && setKeyNotSaved(personalKeyNotSaved()));
    return () => {
      live = false;
    };
  }, []);
  const flip = async (v: boolean) => {
    setOn(v);
    await setPreference("tmdb_title_search", String(v));
    if (getTmdbTitleSearch() !== v) {
      titleSearchLog.warn("Réglage non enregistré :", v);
      setOn(!v);
    }
  };
  return (
    <div className="settings-title-search">
      <h3 className="settings-block__subtitle">{t("tmdb_title_search_title")}</h3>
      <SettingRow label={t("tmdb_title_search_label")} desc={t("tmdb_title_search_desc")}>
        <Switch label={t("tmdb_title_search_label")} checked={on} onChange={(v) => void flip(v)} />
      </SettingRow>
      {keyNotSaved && <p className="settings-warning-line">{t("tmdb_key_not_saved")}</p>}
    </div>
  );
}
