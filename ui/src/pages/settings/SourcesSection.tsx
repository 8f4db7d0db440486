// The source section: the IPTV source of the session with its refresh and
// editor, the subscription and catalogue figures, the category manager, the
// automatic refresh, the metadata search by title and the guide block.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { LocalPlaylistButton } from "../../components/LocalPlaylistButton";
import { ZoqButton } from "../../components/ZoqButton";
import type { LightIndexes } from "../../catalogue/lightIndexes";
import { interfaceLanguage } from "../../i18n";
import { createLogger } from "../../lib/logger";
import { getAutoRefreshState, setAutoRefreshEnabled, type AutoRefreshState } from "../../refresh/autoRefresh";
import {
  abortGuideSync,
  cancelGuideAbort,
  clearGuideData,
  isGuideSyncRunning,
  listenGuideProgress,
  startGuideSync,
  waitForGuideSync,
  type GuideProgress,
} from "../../guide/guideService";
import { useSession } from "../../session/SessionProvider";
import { credentialsUpdateErrorKey } from "../../session/sessionErrors";
import { normalizeProviderHost, splitXtreamAddress } from "../../sources/providerAddress";
import { getPersonalTmdbKey, personalKeyNotSaved } from "../../metadata/TmdbKey";
import { localPlaylistImporter } from "../../sources/localPlaylist";
import { isLocalListUrl, isM3uSource, localListName, parseM3uLink } from "../../sources/sourceForm";
import { devLog } from "../../stores/devLog";
import { getHiddenCategoryIds, setAllHidden } from "../../stores/HiddenCategories";
import { getEpgEnabled, getTmdbTitleSearch, setEpgEnabled, setPreference } from "../../stores/Preferences";
import type { ProviderCredentials } from "../../vault/StorageService";
import { SettingRow, Switch } from "./SettingsControls";
import { guideCounts, hasTooLargeLists, itemsPerCategory, type CategoryKind } from "./settingsData";
import { EXPIRATION_CLASS, expirationState, rateColour, rateSplit, relativeTime, shortCount } from "./sourceFigures";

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
      {!m3u && creds && <AutoRefreshBlock isLoading={iptv.isLoading} />}
      <TitleSearchBlock />
      <GuideBlock />
      {managerOpen && iptv.lightIndexes && <CategoryManager indexes={iptv.lightIndexes} onClose={() => setManagerOpen(false)} />}
    </div>
  );
}

function SourceEditor({
  creds,
  m3u,
  editing,
  setEditing,
  updateCredentials,
}: {
  creds: ProviderCredentials | null;
  m3u: boolean;
  editing: boolean;
  setEditing(v: boolean): void;
  updateCredentials(c: ProviderCredentials): Promise<void>;
}) {
  const { t } = useTranslation("settings");
  const [tab, setTab] = useState<"xtream" | "m3u">(m3u ? "m3u" : "xtream");
  const [host, setHost] = useState(creds?.host ?? "");
  const [username, setUsername] = useState(creds?.username ?? "");
  const [password, setPassword] = useState(creds?.password ?? "");
  const [link, setLink] = useState(creds?.m3u?.url ?? "");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const refill = useCallback(() => {
    setTab(m3u ? "m3u" : "xtream");
    setHost(m3u ? "" : (creds?.host ?? ""));
    setUsername(creds?.username ?? "");
    setPassword(creds?.password ?? "");
    setLink(creds?.m3u?.url ?? "");
  }, [creds, m3u]);
  useEffect(refill, [refill]);

  if (!editing) {
    if (m3u) {
      const url = creds?.m3u?.url ?? "";
      const value = isLocalListUrl(url) ? t("m3u_local_file", { name: localListName(url) }) : (creds?.host ?? "").replace(/^m3u:/, "");
      return (
        <div className="settings-source">
          <SettingRow label={t("m3u_list")}>
            <span className="settings-row__value">{value}</span>
          </SettingRow>
        </div>
      );
    }
    return (
      <div className="settings-source">
        <SettingRow label={t("host")}>
          <span className="settings-row__value">{creds?.host ?? ""}</span>
        </SettingRow>
        <SettingRow label={t("username")}>
          <span className="settings-row__value">{creds?.username ?? ""}</span>
        </SettingRow>
        <SettingRow label={t("password")}>
          <span className="settings-row__value">••••••••</span>
        </SettingRow>
      </div>
    );
  }

  const save = async (imported?: ProviderCredentials) => {
    setError(null);
    let next: ProviderCredentials;
    if (imported) {
      next = imported;
    } else if (tab === "m3u") {
      const parsed = parseM3uLink(link);
      if ("error" in parsed) {
        setError(
          parsed.error === "missing_info"
            ? t("error_missing_fields") + " (username/password)"
            : parsed.error === "too_long"
              ? t("auth:error_m3u_too_long")
              : t("error_invalid_m3u"),
        );
        return;
      }
      next = parsed.creds;
    } else {
      const split = splitXtreamAddress(host);
      const user = username || split.username;
      const pass = password || split.password;
      if (!split.host.trim() || !user.trim() || !pass.trim()) {
        setError(t("error_missing_fields"));
        return;
      }
      next = { host: normalizeProviderHost(split.host), username: user, password: pass };
    }
    setSaving(true);
    try {
      await updateCredentials(next);
      setEditing(false);
    } catch (err) {
      setError(t(credentialsUpdateErrorKey(err)));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="settings-source settings-form">
      <div className="settings-tabs" role="tablist">
        <button
          type="button"
          role="tab"
          aria-selected={tab === "xtream"}
          className={tab === "xtream" ? "active" : ""}
          onClick={() => setTab("xtream")}>
          Xtream Codes
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={tab === "m3u"}
          className={tab === "m3u" ? "active" : ""}
          onClick={() => setTab("m3u")}>
          {t("tab_m3u")}
        </button>
      </div>
      {tab === "xtream" ? (
        <>
          <input
            aria-label={t("host")}
            placeholder="http://example.com:8080"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            value={host}
            onChange={(e) => setHost(e.target.value)}
          />
          <input aria-label={t("username")} placeholder={t("username")} value={username} onChange={(e) => setUsername(e.target.value)} />
          <input
            aria-label={t("password")}
            placeholder={t("password")}
            type="password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </>
      ) : (
        <>
          <textarea aria-label={t("m3u_link")} placeholder="http://..." rows={3} value={link} onChange={(e) => setLink(e.target.value)} />
          <p className="settings-row__desc">{t("m3u_hint")}</p>
          <LocalPlaylistButton importer={localPlaylistImporter} disabled={saving} onError={setError} onImported={save} />
        </>
      )}
      {error && <p className="settings-error-line">{error}</p>}
      <div className="settings-form__buttons">
        <ZoqButton size="sm" disabled={saving} onClick={() => void save()}>
          {saving ? t("saving") : t("save")}
        </ZoqButton>
        <ZoqButton
          size="sm"
          variant="secondary"
          onClick={() => {
            refill();
            setError(null);
            setEditing(false);
          }}>
          {t("cancel")}
        </ZoqButton>
      </div>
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

const PHASE_KEYS: Record<string, string> = {
  download: "epg_syncing_download",
  parse: "epg_syncing_parse",
  insert: "epg_syncing_insert",
  mapping: "epg_syncing_mapping",
};

export function GuideBlock() {
  const { t } = useTranslation("settings");
  const [enabled, setEnabled] = useState(getEpgEnabled());
  const [syncing, setSyncing] = useState(isGuideSyncRunning());
  const [phase, setPhase] = useState<GuideProgress>({ phase: "download", progress: 0, count: 0 });
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [counts, setCounts] = useState<{ programmes: number; matched: number } | null>(null);
  const [confirmOff, setConfirmOff] = useState(false);

  const recount = useCallback(async () => {
    try {
      const c = await guideCounts();
      setCounts(c.programmes > 0 ? c : null);
    } catch (err) {
      log.warn("Comptes du guide illisibles :", err);
    }
  }, []);
  useEffect(() => {
    if (enabled) void recount();
  }, [enabled, recount]);

  const onProgress = useCallback(
    (p: GuideProgress) => {
      if (p.phase === "done") {
        setSyncing(false);
        setPhase({ phase: "download", progress: 0, count: 0 });
        void recount();
      } else {
        setSyncing(true);
        setPhase(p);
      }
    },
    [recount],
  );

  // A download this block did not start (an automatic one) may end without a
  // "done" step when it fails: its end, not its steps, ends the syncing state.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const followRunningSync = useCallback(() => {
    setSyncing(true);
    void waitForGuideSync().then(() => {
      if (!mounted.current) return;
      setSyncing(false);
      void recount();
    });
  }, [recount]);
  useEffect(() => {
    if (isGuideSyncRunning()) followRunningSync();
  }, [followRunningSync]);

  // While the guide is on, every download reports here, the automatic ones
  // included, so the line follows a sync that was running before the page opened.
  useEffect(() => {
    if (!enabled) return;
    let stop: (() => void) | null = null;
    let gone = false;
    listenGuideProgress(onProgress).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      (err) => log.warn("Progression du guide inaudible :", err),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [enabled, onProgress]);

  const turnOn = async () => {
    if (deleting) return;
    setEnabled(true);
    setError(null);
    await setEpgEnabled(true);
    if (isGuideSyncRunning()) {
      cancelGuideAbort();
      followRunningSync();
      return;
    }
    for (let attempt = 1; attempt <= 2; attempt++) {
      setSyncing(true);
      setPhase({ phase: "download", progress: 0, count: 0 });
      devLog("epg", `Synchronisation du guide (essai ${attempt})`);
      try {
        // The block's own listener shows the progress; a callback here would report each step twice.
        await startGuideSync();
        // The "done" step normally ends the syncing state; a download whose
        // steps were not heard (the listener still subscribing) ends it here.
        setSyncing(false);
        await recount();
        return;
      } catch (err) {
        devLog("epg", "Synchronisation du guide en échec", err);
      }
    }
    setError(t("epg_sync_error"));
    setEnabled(false);
    await setEpgEnabled(false);
    setSyncing(false);
  };

  const turnOff = async () => {
    setConfirmOff(false);
    if (syncing) {
      abortGuideSync();
      setSyncing(false);
    }
    setDeleting(true);
    try {
      await clearGuideData();
    } catch (err) {
      log.warn("Guide non effacé :", err);
    }
    await setEpgEnabled(false);
    setEnabled(false);
    setDeleting(false);
    setCounts(null);
    setError(null);
  };

  const status = deleting
    ? t("epg_purging")
    : syncing
      ? PHASE_KEYS[phase.phase]
        ? t(PHASE_KEYS[phase.phase], { progress: phase.progress, count: phase.progress })
        : t("epg_syncing")
      : error
        ? "⚠ " + error
        : counts
          ? "✓ " +
            t("epg_sync_done", { total: shortCount(counts.programmes) }) +
            (counts.matched > 0 ? " • " + t("epg_matched_channels", { count: counts.matched }) : "")
          : t("epg_never_synced");

  return (
    <div className="settings-guide" data-block="guide">
      <h3 className="settings-block__subtitle">{"📡 " + t("epg_title")}</h3>
      <SettingRow label={t("epg_toggle_label")} desc={t("epg_toggle_desc")}>
        <Switch label={t("epg_toggle_label")} checked={enabled} onChange={(v) => (v ? void turnOn() : setConfirmOff(true))} />
      </SettingRow>
      <p className="settings-guide__status">{status}</p>
      <ConfirmDialog
        isOpen={confirmOff}
        title={t("epg_disable_title")}
        message={t("epg_disable_message")}
        confirmText={t("epg_disable_confirm")}
        onConfirm={() => void turnOff()}
        onCancel={() => setConfirmOff(false)}
      />
    </div>
  );
}

const KINDS: ReadonlyArray<{ kind: CategoryKind; label: string; icon: string }> = [
  { kind: "movie", label: "tab_movies", icon: "🎬" },
  { kind: "series", label: "tab_series", icon: "📺" },
  { kind: "live", label: "tab_live", icon: "🖥️" },
];

function CategoryManager({ indexes, onClose }: { indexes: LightIndexes; onClose(): void }) {
  const { t } = useTranslation("settings");
  const [hidden, setHidden] = useState<Set<string>>(
    () => new Set(KINDS.flatMap(({ kind }) => [...getHiddenCategoryIds(kind)].map((id) => `${id}::${kind}`))),
  );
  const [kind, setKind] = useState<CategoryKind>("movie");
  const [query, setQuery] = useState("");
  const [saving, setSaving] = useState(false);
  const items = useMemo(() => itemsPerCategory(indexes), [indexes]);
  const all = useMemo(() => [...indexes.categories.values()], [indexes]);
  const ofKind = all.filter((c) => c.type === kind);
  const shown = ofKind.filter((c) => c.name.toLowerCase().includes(query.toLowerCase()));
  const keyOf = (id: string) => `${id}::${kind}`;
  const hiddenOfKind = (k: CategoryKind) => all.filter((c) => c.type === k && hidden.has(`${c.id}::${k}`)).length;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const batch = (fn: (isHidden: boolean) => boolean) =>
    setHidden((prev) => {
      const next = new Set(prev);
      for (const c of ofKind) {
        if (fn(prev.has(keyOf(c.id)))) next.add(keyOf(c.id));
        else next.delete(keyOf(c.id));
      }
      return next;
    });

  const validate = async () => {
    setSaving(true);
    try {
      for (const { kind: k } of KINDS) {
        const ids = [...hidden].filter((key) => key.endsWith(`::${k}`)).map((key) => key.slice(0, -`::${k}`.length));
        await setAllHidden(k, ids);
      }
      onClose();
    } catch (err) {
      devLog("data", "[CategoryManager] Validate failed:", err);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="confirm-modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="settings-panel settings-categories" role="dialog" aria-modal="true">
        <div className="settings-panel__header">
          <h3>{t("category_manager_title")}</h3>
          <button type="button" className="settings-panel__close" aria-label={t("close")} onClick={onClose}>
            ✕
          </button>
        </div>
        <div className="settings-tabs" role="tablist">
          {KINDS.map((k) => {
            const h = hiddenOfKind(k.kind);
            return (
              <button key={k.kind} type="button" role="tab" className={kind === k.kind ? "active" : ""} onClick={() => setKind(k.kind)}>
                <span aria-hidden="true">{k.icon} </span>
                {t(k.label)}
                {h > 0 && <span className="settings-badge">{`${h}/${all.filter((c) => c.type === k.kind).length}`}</span>}
              </button>
            );
          })}
        </div>
        <div className="settings-categories__search">
          <input autoFocus placeholder={t("search_categories")} value={query} onChange={(e) => setQuery(e.target.value)} />
          {query && (
            <button type="button" aria-label="✕" onClick={() => setQuery("")}>
              ✕
            </button>
          )}
        </div>
        <div className="settings-form__buttons">
          <ZoqButton size="xs" variant="secondary" onClick={() => batch(() => true)}>
            {t("batch_hide_all")}
          </ZoqButton>
          <ZoqButton size="xs" variant="secondary" onClick={() => batch(() => false)}>
            {t("batch_show_all")}
          </ZoqButton>
          <ZoqButton size="xs" variant="secondary" onClick={() => batch((h) => !h)}>
            {t("batch_invert")}
          </ZoqButton>
        </div>
        <ul className="settings-categories__list">
          {shown.length === 0 && <li>{t("no_categories")}</li>}
          {shown.map((c) => {
            const isHidden = hidden.has(keyOf(c.id));
            return (
              <li key={c.id} className={isHidden ? "hidden-category" : ""}>
                <label>
                  <input
                    type="checkbox"
                    checked={!isHidden}
                    onChange={() =>
                      setHidden((prev) => {
                        const next = new Set(prev);
                        if (isHidden) next.delete(keyOf(c.id));
                        else next.add(keyOf(c.id));
                        return next;
                      })
                    }
                  />
                  {c.name} ({items.get(keyOf(c.id)) ?? 0})
                </label>
              </li>
            );
          })}
        </ul>
        <div className="settings-panel__footer">
          <span>{t("categories_hidden_count", { hidden: hiddenOfKind(kind), total: ofKind.length })}</span>
          <ZoqButton size="sm" disabled={saving} onClick={() => void validate()}>
            {saving ? "..." : t("btn_validate")}
          </ZoqButton>
        </div>
      </div>
    </div>
  );
}
