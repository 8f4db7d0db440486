// The editor of the session's IPTV source: the Xtream address and login, or
// the M3U address or device list, checked before a change of provider.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { LocalPlaylistButton } from "../../components/LocalPlaylistButton";
import { ZoqButton } from "../../components/ZoqButton";
import { credentialsUpdateErrorKey } from "../../session/sessionErrors";
import { normalizeProviderHost, splitXtreamAddress } from "../../sources/providerAddress";
import { localPlaylistImporter } from "../../sources/localPlaylist";
import { isLocalListUrl, localListName, parseM3uLink } from "../../sources/sourceForm";
import type { ProviderCredentials } from "../../vault/StorageService";
import { SettingRow } from "./SettingsControls";

export function SourceEditor({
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
