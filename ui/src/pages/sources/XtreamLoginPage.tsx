// The source form: an Xtream account, an M3U link or a playlist file from the device.
import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import logoUrl from "../../assets/logo.svg";
import { useSupabaseAuth } from "../../session/SupabaseAuthProvider";
import { LanguageToggle } from "../../components/LanguageToggle";
import { LocalDbNotice } from "../../components/LocalDbNotice";
import { LocalPlaylistButton } from "../../components/LocalPlaylistButton";
import { PasswordField } from "../../components/PasswordField";
import { ZoqButton } from "../../components/ZoqButton";
import { resetDevice, useLocalDatabaseDamaged } from "../../stores/databaseDamage";
import { rememberTypedHost } from "../../sources/providerAddress";
import { localPlaylistImporter } from "../../sources/localPlaylist";
import { parseSourceForm } from "../../sources/sourceForm";
import type { ProviderCredentials } from "../../vault/StorageService";

export interface XtreamLoginPageProps {
  onLogin(creds: ProviderCredentials): unknown;
  isLoading: boolean;
  progress: number;
  onBackToProfiles?: () => void;
  /** Stops the running catalogue load; the form keeps what was typed. */
  onCancel?: () => void;
  guest?: boolean;
}

export function XtreamLoginPage({ onLogin, isLoading, progress, onBackToProfiles, onCancel, guest = false }: XtreamLoginPageProps) {
  const { t } = useTranslation(["auth", "common"]);
  const { signOut } = useSupabaseAuth();
  const dbDamaged = useLocalDatabaseDamaged();
  const [tab, setTab] = useState<"xtream" | "m3u">("xtream");
  const [host, setHost] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [link, setLink] = useState("");
  const [error, setError] = useState<string | null>(null);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    const parsed = parseSourceForm(tab === "xtream" ? { type: "xtream", host, username, password } : { type: "m3u", link });
    if ("errorKey" in parsed) {
      setError(t(`auth:${parsed.errorKey}`));
      return;
    }
    rememberTypedHost(parsed.typedHost);
    void onLogin(parsed.creds);
  };

  return (
    <div className="xtream-login">
      <LanguageToggle />
      <form className="xtream-login__box" onSubmit={submit}>
        {error && <div className="login-error">{error}</div>}
        <LocalDbNotice damaged={dbDamaged} onReset={resetDevice} />
        <img className="xtream-login__logo" src={logoUrl} alt="Zoq Player" />
        <div className="xtream-login__tabs">
          {(["xtream", "m3u"] as const).map((k) => (
            <button
              key={k}
              type="button"
              className={`xtream-login__tab${tab === k ? " active" : ""}`}
              disabled={isLoading}
              onClick={() => setTab(k)}>
              {t(k === "xtream" ? "auth:tab_xtream" : "auth:tab_m3u")}
            </button>
          ))}
        </div>
        {tab === "xtream" ? (
          <>
            <label htmlFor="source-host">{t("auth:label_host")}</label>
            <input
              id="source-host"
              type="text"
              value={host}
              disabled={isLoading}
              placeholder="http://example.com:8080"
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              onChange={(e) => setHost(e.target.value)}
            />
            <label htmlFor="source-username">{t("auth:label_username")}</label>
            <input
              id="source-username"
              type="text"
              value={username}
              disabled={isLoading}
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              onChange={(e) => setUsername(e.target.value)}
            />
            <label htmlFor="source-password">{t("auth:label_password")}</label>
            <PasswordField id="source-password" value={password} onChange={setPassword} disabled={isLoading} />
          </>
        ) : (
          <>
            <label htmlFor="source-m3u">{t("auth:label_m3u_link")}</label>
            <textarea
              id="source-m3u"
              rows={3}
              value={link}
              disabled={isLoading}
              placeholder={t("auth:placeholder_m3u")}
              onChange={(e) => setLink(e.target.value)}
            />
            <p className="xtream-login__note">{t("auth:note_m3u")}</p>
            <LocalPlaylistButton
              importer={localPlaylistImporter}
              disabled={isLoading}
              onError={setError}
              onImported={async (creds) => {
                rememberTypedHost("");
                await onLogin(creds);
              }}
            />
          </>
        )}
        <ZoqButton type="submit" className="xtream-login__submit" disabled={isLoading}>
          {isLoading ? t("common:loading") : t("auth:btn_login")}
        </ZoqButton>
        {isLoading && (
          <div className="xtream-login__progress">
            <div className="xtream-login__progress-bar">
              <div className="xtream-login__progress-fill" style={{ width: `${progress}%` }} />
            </div>
            <p>{t("auth:sync_progress", { progress })}</p>
            <p>{t("common:please_wait")}</p>
            {onCancel && (
              <ZoqButton type="button" variant="secondary" className="xtream-login__cancel" onClick={onCancel}>
                {t("common:cancel")}
              </ZoqButton>
            )}
          </div>
        )}
        {onBackToProfiles && (
          <button type="button" className="xtream-login__back" disabled={isLoading} onClick={onBackToProfiles}>
            {"← "}
            {t(guest ? "auth:btn_back_to_welcome" : "auth:btn_back_to_profiles")}
          </button>
        )}
        {!guest && (
          <button type="button" className="link-button xtream-login__signout" disabled={isLoading} onClick={() => void signOut()}>
            {t("auth:btn_supabase_logout")}
          </button>
        )}
      </form>
    </div>
  );
}
