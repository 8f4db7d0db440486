// The IPTV session of the open space, as far as registering a source goes:
// the saved-session question at start, the account check of a new source
// (Xtream accounts through the panel), the credentials kept in the vault, and
// logging out. The catalogue load and the provider-change handling join it
// with the catalogue work; until then a registered source opens the main
// shell with no catalogue.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useSupabaseAuth } from "../accounts/SupabaseAuthProvider";
import {
  isCorruptionError,
  isCredentialsRejectedError,
  isProviderAccountInactiveError,
  isProviderCertificateError,
  isProviderHtmlResponseError,
  isProviderUnavailableError,
} from "../backend/errors";
import { XtreamApiService } from "../catalogue/XtreamApiService";
import { checkLocalDatabase } from "../database/LocalDatabase";
import { setMeta } from "../database/SQLite";
import type { Tab } from "../navigation/NavigationProvider";
import { createLogger } from "../lib/logger";
import { isM3uSource } from "../sources/sourceForm";
import { getCredentialsAtStartup, hasData, saveCredentials, type ProviderCredentials } from "../vault/StorageService";

const log = createLogger("Session");

export interface SessionValue {
  isLoggedIn: boolean;
  isLoading: boolean;
  isLoadingSavedData: boolean;
  progress: number;
  hasSavedSession: boolean;
  isCheckingSavedSession: boolean;
  lightIndexes: null;
  iptvStatus: "ok" | "warning" | "error";
  homeTab: Tab | null;
  sourceChanged: boolean;
  pendingProviderChange: null;
  sessionError: string | null;
  login(creds: ProviderCredentials): Promise<boolean>;
  resumeSession(): Promise<void>;
  logout(): Promise<void>;
  selectProfile(id: string): Promise<void>;
  confirmProviderChange(accept: boolean): void;
  clearSessionError(): void;
}

const Context = createContext<SessionValue | null>(null);

export function useSession(): SessionValue {
  const value = useContext(Context);
  if (!value) throw new Error("useSession must be used within a SessionProvider");
  return value;
}

/** The text key of a failed account check. */
function loginErrorKey(err: unknown): string {
  if (isProviderHtmlResponseError(err)) return "auth:error_provider_html";
  if (isProviderAccountInactiveError(err)) return "auth:error_provider_account_inactive";
  if (isProviderCertificateError(err)) return "auth:error_provider_certificate";
  if (isProviderUnavailableError(err)) return "auth:error_provider_unavailable";
  if (isCredentialsRejectedError(err)) return "auth:error_login_failed";
  return "auth:error_login_failed";
}

export function SessionProvider({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const { isDbReady, spaceKey } = useSupabaseAuth();
  const [isLoggedIn, setLoggedIn] = useState(false);
  const [isLoading, setLoading] = useState(false);
  const [hasSavedSession, setHasSaved] = useState(false);
  const [isChecking, setChecking] = useState(true);
  const [sessionError, setSessionError] = useState<string | null>(null);
  const generation = useRef(0);

  useEffect(() => {
    const gen = ++generation.current;
    setLoggedIn(false);
    setHasSaved(false);
    if (!isDbReady) {
      setChecking(true);
      return;
    }
    setChecking(true);
    (async () => {
      let saved = false;
      try {
        const creds = await getCredentialsAtStartup();
        saved = creds !== null && (await hasData());
      } catch (err) {
        log.warn("Session enregistrée illisible :", err);
      }
      if (gen !== generation.current) return;
      setHasSaved(saved);
      setChecking(false);
    })();
  }, [isDbReady, spaceKey]);

  const login = useCallback(
    async (creds: ProviderCredentials) => {
      const gen = generation.current;
      setLoading(true);
      setSessionError(null);
      try {
        if (!isM3uSource(creds)) await new XtreamApiService(creds).authenticate();
        if (gen !== generation.current) return false;
        await saveCredentials(creds);
        await setMeta("lastProvider", creds.host);
        if (gen !== generation.current) return false;
        setLoggedIn(true);
        return true;
      } catch (err) {
        if (gen !== generation.current) return false;
        log.warn("Connexion à la source impossible :", err);
        let key = loginErrorKey(err);
        if (isCorruptionError(err) && (await checkLocalDatabase()) === "corrupt") key = "common:local_db_damaged_error";
        setSessionError(t(key));
        return false;
      } finally {
        if (gen === generation.current) setLoading(false);
      }
    },
    [t],
  );

  const resumeSession = useCallback(async () => {
    if (hasSavedSession) setLoggedIn(true);
  }, [hasSavedSession]);

  const logout = useCallback(async () => {
    generation.current += 1;
    setLoggedIn(false);
    setLoading(false);
  }, []);

  const selectProfile = useCallback(async (id: string) => {
    await setMeta("active_profile_id", id).catch((err) => log.warn("Profil non enregistré :", err));
  }, []);

  const value = useMemo<SessionValue>(
    () => ({
      isLoggedIn,
      isLoading,
      isLoadingSavedData: false,
      progress: 0,
      hasSavedSession,
      isCheckingSavedSession: isChecking,
      lightIndexes: null,
      iptvStatus: "ok",
      homeTab: null,
      sourceChanged: false,
      pendingProviderChange: null,
      sessionError,
      login,
      resumeSession,
      logout,
      selectProfile,
      confirmProviderChange: () => {},
      clearSessionError: () => setSessionError(null),
    }),
    [isLoggedIn, isLoading, hasSavedSession, isChecking, sessionError, login, resumeSession, logout, selectProfile],
  );
  return <Context.Provider value={value}>{children}</Context.Provider>;
}
