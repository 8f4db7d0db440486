// The profile state of the application root: fetching (with the default
// profile), the choice, and the resumption of a saved IPTV session.
import { useCallback, useEffect, useRef, useState } from "react";
import { createLogger } from "../lib/logger";
import { loadProfiles, needsActivation, setActiveProfile, type Profile } from "./ProfileService";

const log = createLogger("App");

export interface UseProfilesInput {
  userId: string | null;
  isLoggedIn: boolean;
  hasSavedSession: boolean;
  isCheckingSavedSession: boolean;
  resumeSession(): Promise<void>;
  selectSessionProfile(id: string): Promise<void>;
  isGuest: boolean;
}

export function useProfiles(input: UseProfilesInput) {
  const { userId, isLoggedIn, hasSavedSession, isCheckingSavedSession, resumeSession, selectSessionProfile, isGuest } = input;
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [profilesLoading, setLoading] = useState(false);
  const [profilesError, setError] = useState<string | null>(null);
  const [selected, setProfileSelected] = useState(false);
  const [activeProfileId, setActiveProfileId] = useState<string | null>(null);
  const [initialized, setInitialized] = useState(false);
  const userRef = useRef(userId);
  userRef.current = userId;
  const guestResumed = useRef(false);
  // Between the end of a guest's saved-session check and the start of its
  // resume (the effect below), the root keeps its loading screen: the
  // provider screen would otherwise show, with the source already saved.
  const [guestResumeStarted, setGuestResumeStarted] = useState(false);

  const fetchProfiles = useCallback(async () => {
    const uid = userRef.current;
    if (!uid) return;
    setLoading(true);
    setError(null);
    try {
      const { profiles: list } = await loadProfiles(uid);
      if (userRef.current !== uid) return;
      setProfiles(list);
    } catch (err) {
      if (userRef.current !== uid) return;
      log.error("Failed to fetch profiles:", err);
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      if (userRef.current === uid) {
        setLoading(false);
        setInitialized(true);
      }
    }
  }, []);

  useEffect(() => {
    if (userId && !isLoggedIn) void fetchProfiles();
  }, [userId, isLoggedIn, fetchProfiles]);

  useEffect(() => {
    if (!isGuest) {
      guestResumed.current = false;
      setGuestResumeStarted(false);
      return;
    }
    if (guestResumed.current || isCheckingSavedSession || isLoggedIn) return;
    guestResumed.current = true;
    setGuestResumeStarted(true);
    if (hasSavedSession) resumeSession().catch((err) => log.warn("Reprise de session impossible :", err));
  }, [isGuest, isCheckingSavedSession, isLoggedIn, hasSavedSession, resumeSession]);

  const selectProfile = useCallback(
    async (id: string) => {
      const uid = userRef.current;
      if (!uid) return;
      if (needsActivation(profiles, id)) {
        setActiveProfile(uid, id).catch((err) => log.warn("setActiveProfile failed (non-blocking):", err));
      }
      await selectSessionProfile(id);
      setProfileSelected(true);
      setActiveProfileId(id);
      if (hasSavedSession) await resumeSession();
    },
    [profiles, selectSessionProfile, hasSavedSession, resumeSession],
  );

  const refreshProfiles = useCallback(async () => {
    const uid = userRef.current;
    if (!uid) return;
    try {
      setProfiles((await loadProfiles(uid)).profiles);
    } catch (err) {
      log.error("Failed to refresh profiles after rename:", err);
    }
  }, []);

  const resetProfiles = useCallback(() => {
    setProfileSelected(false);
    setProfiles([]);
    setError(null);
    setLoading(false);
    setInitialized(false);
  }, []);

  return {
    profiles,
    profilesLoading,
    profilesError,
    profilesInitialized: isGuest || initialized,
    profileSelected: isGuest ? !isCheckingSavedSession : selected,
    guestResumeDue: isGuest && !isCheckingSavedSession && hasSavedSession && !isLoggedIn && !guestResumeStarted,
    setProfileSelected,
    activeProfileId,
    activeProfile: profiles.find((p) => p.id === activeProfileId) ?? null,
    fetchProfiles,
    selectProfile,
    refreshProfiles,
    resetProfiles,
  };
}
