// The account session of the page: which hosted user is signed in, guest
// mode, and which local space is open. Session changes of the hosted client
// open and close spaces, send the heartbeat when a user becomes the signed-in
// user and schedule the check that the account still exists; a session that
// ends without a requested sign-out is reported and shown as expired.
import type { AuthChangeEvent, Session, User } from "@supabase/supabase-js";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { clearDashboardCache } from "../metadata/dashboardCache";
import { closeDatabaseConnection } from "../database/SQLite";
import { discardGuideSync } from "../guide/guideService";
import { createLogger, errorMessage } from "../lib/logger";
import { captureWarning } from "../lib/reporting/errorReporting";
import { clearDetailCache } from "../metadata/DetailFetcher";
import { stopCatalogueWork } from "../refresh/autoRefresh";
import { resetLiveTvBookmarks } from "../stores/LiveTvBookmarks";
import { resetPreferences } from "../stores/Preferences";
import { stopResync } from "../sync/cloudSync";
import { dropForeignAccountDeletion, scheduleAccountCheck } from "../accounts/accountDeletion";
import { authErrorKey } from "../accounts/authErrors";
import { sendHeartbeat } from "../accounts/Heartbeat";
import { hostedClient, hostedConfigured, recentRefusal, storageKey } from "../accounts/hostedClient";
import {
  accountSpace,
  closeSpace,
  currentSpace,
  guestSpace,
  openSpace,
  setGuestModeStored,
  isGuestModeStored,
} from "../accounts/LocalSpace";

const authLog = createLogger("auth");
const signOutLog = createLogger("Auth");

export interface AuthResult {
  error: string | null;
  errorKey: string | null;
}

export interface SupabaseAuthValue {
  user: User | null;
  session: Session | null;
  loading: boolean;
  isDbReady: boolean;
  sessionExpired: boolean;
  isGuest: boolean;
  spaceKey: number;
  enterGuestMode(): void;
  leaveGuestMode(): Promise<void>;
  signIn(email: string, password: string): Promise<AuthResult>;
  signUp(email: string, password: string): Promise<AuthResult>;
  signOut(): Promise<void>;
}

/** While a user is signed in, the account is checked this often (only while the page is visible). */
export const ACCOUNT_CHECK_INTERVAL_MS = 5 * 60_000;

const Context = createContext<SupabaseAuthValue | null>(null);

export function useSupabaseAuth(): SupabaseAuthValue {
  const value = useContext(Context);
  if (!value) throw new Error("useSupabaseAuth must be used within a SupabaseAuthProvider");
  return value;
}

let signOutRequested = false;
let sessionLost = false;

function lostSessionDetail(): { detail: string; tags: Record<string, string> } {
  const r = recentRefusal();
  if (!r) {
    return {
      detail: "aucun refus de renouvellement noté (session illisible ou effacée)",
      tags: { auth_refresh_status: "aucun", auth_refresh_code: "aucun", auth_refresh_definitive: "aucun", auth_session_age_h: "aucun" },
    };
  }
  const age = r.sessionAgeHours === undefined ? "un temps inconnu" : `${r.sessionAgeHours} h`;
  return {
    detail: `renouvellement refusé (HTTP ${r.status}, ${r.code ?? "sans code"}, session renouvelée il y a ${age})`,
    tags: {
      auth_refresh_status: String(r.status),
      auth_refresh_code: r.code ?? "aucun",
      auth_refresh_definitive: String(r.definitive),
      auth_session_age_h: r.sessionAgeHours === undefined ? "inconnu" : String(r.sessionAgeHours),
    },
  };
}

/**
 * Everything the closing space leaves behind: the stores, the dashboard and detail caches, the catalogue swap and
 * refresh, the resync (not for a guest, who has none), the guide download, then the database and the space
 * itself. The steps start together; leaving the guest space waits for the background work and the database.
 */
async function resetLocalState(options: { withResync: boolean; awaitStops: boolean }): Promise<void> {
  resetPreferences();
  resetLiveTvBookmarks();
  clearDashboardCache();
  clearDetailCache();
  const steps: Array<Promise<unknown>> = [stopCatalogueWork().catch((err) => authLog.warn("arrêt de l'actualisation en échec :", err))];
  if (options.withResync) steps.push(stopResync().catch((err) => authLog.warn("arrêt de la synchro en échec :", err)));
  discardGuideSync();
  const closing = closeDatabaseConnection();
  closeSpace();
  if (options.awaitStops) await Promise.all([...steps, closing]);
  else void closing;
}

function result(error: unknown): AuthResult {
  if (!error) return { error: null, errorKey: null };
  const message =
    typeof error === "object" && error !== null && "message" in error ? String((error as { message: unknown }).message) : String(error);
  return { error: message, errorKey: authErrorKey(error) };
}

export function SupabaseAuthProvider({ children }: { children: ReactNode }) {
  const [session, setSession] = useState<Session | null>(null);
  const [loading, setLoading] = useState(true);
  const [isDbReady, setDbReady] = useState(false);
  const [sessionExpired, setSessionExpired] = useState(false);
  const [isGuest, setGuest] = useState(false);
  const [spaceKey, setSpaceKey] = useState(0);
  const guestRef = useRef(false);
  const userIdRef = useRef<string | null>(null);

  const onChange = useCallback((event: AuthChangeEvent, next: Session | null) => {
    const user = next?.user ?? null;
    if (event === "SIGNED_OUT") {
      sessionLost = !signOutRequested;
      signOutRequested = false;
      if (sessionLost) {
        const { detail, tags } = lostSessionDetail();
        authLog.warn(`Session perdue sans déconnexion demandée : ${detail}`);
        captureWarning("Session Supabase perdue sans déconnexion demandée", tags);
      }
    } else if (event === "SIGNED_IN") {
      sessionLost = false;
    }
    setSession(next);
    setLoading(false);
    setSessionExpired(!next && sessionLost && !guestRef.current);

    if (event === "INITIAL_SESSION") {
      if (user) setGuestModeStored(false);
      else if (isGuestModeStored() && !guestRef.current) {
        openSpace(guestSpace());
        guestRef.current = true;
        setGuest(true);
        setDbReady(true);
      }
    }
    const switched = event !== "SIGNED_OUT" && user !== null && user.id !== userIdRef.current;
    if (switched) {
      if (guestRef.current) {
        guestRef.current = false;
        setGuestModeStored(false);
        void resetLocalState({ withResync: true, awaitStops: false });
        setGuest(false);
        setSpaceKey((k) => k + 1);
      } else if (currentSpace()) {
        void resetLocalState({ withResync: true, awaitStops: false });
      }
      userIdRef.current = user.id;
      openSpace(accountSpace(user.id));
      setDbReady(true);
      void sendHeartbeat(user.id);
    }
    if (event !== "SIGNED_OUT" && user) dropForeignAccountDeletion(user.id);
    if (user && (switched || event === "SIGNED_IN" || event === "INITIAL_SESSION")) scheduleAccountCheck(user.id);
    if (event === "SIGNED_OUT" && !guestRef.current) {
      userIdRef.current = null;
      void resetLocalState({ withResync: true, awaitStops: false });
      setDbReady(false);
    }
  }, []);

  useEffect(() => {
    if (!hostedConfigured()) {
      // Without a configured service only guest mode is available.
      onChange("INITIAL_SESSION", null);
      return;
    }
    const { data } = hostedClient().auth.onAuthStateChange((event, next) => onChange(event, next));
    return () => data.subscription.unsubscribe();
  }, [onChange]);

  // The deleted-elsewhere check, every few minutes while a user is signed in
  // and someone can see the page.
  const signedInId = session?.user?.id ?? null;
  useEffect(() => {
    if (!signedInId) return;
    const timer = setInterval(() => {
      if (document.visibilityState === "visible") scheduleAccountCheck(signedInId);
    }, ACCOUNT_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [signedInId]);

  const enterGuestMode = useCallback(() => {
    if (session || guestRef.current) return;
    guestRef.current = true;
    userIdRef.current = null;
    setSessionExpired(false);
    openSpace(guestSpace());
    setGuestModeStored(true);
    setGuest(true);
    setDbReady(true);
  }, [session]);

  const leaveGuestMode = useCallback(async () => {
    if (!guestRef.current) return;
    guestRef.current = false;
    setGuestModeStored(false);
    await resetLocalState({ withResync: false, awaitStops: true });
    setGuest(false);
    setDbReady(false);
  }, []);

  const signIn = useCallback(async (email: string, password: string) => {
    try {
      const { error } = await hostedClient().auth.signInWithPassword({ email, password });
      return result(error);
    } catch (err) {
      return result(err);
    }
  }, []);

  const signUp = useCallback(async (email: string, password: string) => {
    try {
      const { error } = await hostedClient().auth.signUp({ email, password });
      return result(error);
    } catch (err) {
      return result(err);
    }
  }, []);

  const signOut = useCallback(async () => {
    signOutRequested = true;
    try {
      const client = hostedClient();
      let failure: unknown = null;
      try {
        const { error } = await client.auth.signOut({ scope: "local" });
        failure = error;
      } catch (err) {
        failure = err;
      }
      if (failure) {
        signOutLog.warn("Déconnexion non confirmée par le serveur, session effacée de l'appareil :", errorMessage(failure));
        try {
          await client.auth.stopAutoRefresh();
          localStorage.removeItem(storageKey());
          await client.auth.startAutoRefresh();
        } catch (err) {
          signOutLog.error("Session non effacée de l'appareil :", err);
        }
      }
    } finally {
      signOutRequested = false;
    }
  }, []);

  const value = useMemo<SupabaseAuthValue>(
    () => ({
      user: session?.user ?? null,
      session,
      loading,
      isDbReady,
      sessionExpired,
      isGuest,
      spaceKey,
      enterGuestMode,
      leaveGuestMode,
      signIn,
      signUp,
      signOut,
    }),
    [session, loading, isDbReady, sessionExpired, isGuest, spaceKey, enterGuestMode, leaveGuestMode, signIn, signUp, signOut],
  );
  return <Context.Provider value={value}>{children}</Context.Provider>;
}
