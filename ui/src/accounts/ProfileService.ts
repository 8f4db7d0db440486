// Viewing profiles of an account in the hosted table `user_profiles`, with a
// local copy in the account database for starts without the service.
import { getMeta, isDatabaseOf, setMeta } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { hostedClient } from "./hostedClient";

const log = createLogger("ProfileService");

export interface Profile {
  id: string;
  user_id: string;
  display_name: string;
  avatar_color: string;
  is_active: boolean;
  created_at: string;
  updated_at: string;
}

export const AVATAR_COLORS = ["#F4A8A8", "#A8D8F4", "#A8F4C8", "#F4D8A8", "#D8A8F4"];
export const PROFILE_NAME_MAX = 50;
const CACHE_KEY = "cached_profiles";

const fail = (operation: string, message: string) => new Error(`[ProfileService] ${operation} failed: ${message}`);
const table = () => hostedClient().from("user_profiles");

export async function getProfiles(userId: string): Promise<Profile[]> {
  const { data, error } = await table().select("*").eq("user_id", userId).order("created_at", { ascending: true });
  if (error) throw fail("getProfiles", error.message);
  return (data ?? []) as Profile[];
}

const byAge = (a: Profile, b: Profile) =>
  a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0;

async function createDefault(userId: string): Promise<Profile[]> {
  const existing = await getProfiles(userId);
  if (existing.length > 0) return existing;
  const now = new Date().toISOString();
  const { data, error } = await table()
    .insert({ user_id: userId, display_name: "Profile 1", avatar_color: AVATAR_COLORS[0], is_active: true, updated_at: now })
    .select()
    .single();
  if (error) {
    if (error.code === "23505") return getProfiles(userId);
    throw fail("ensureDefaultProfile", error.message);
  }
  const inserted = data as Profile;
  let all: Profile[];
  try {
    all = await getProfiles(userId);
  } catch (err) {
    log.warn(`default profile re-check skipped: ${(err as Error).message}`);
    return [inserted];
  }
  if (!all.some((p) => p.id === inserted.id)) all.push(inserted);
  all.sort(byAge);
  if (all[0].id === inserted.id) return [inserted];
  const { data: deleted, error: deleteError } = await table().delete().eq("id", inserted.id).eq("user_id", userId).select("id");
  if (deleteError) log.warn(`duplicate default profile not removed: ${deleteError.message}`);
  else if (!deleted || deleted.length === 0) log.warn("duplicate default profile not removed: nothing deleted");
  return [all[0]];
}

const defaultRuns = new Map<string, Promise<Profile[]>>();

export function ensureDefaultProfile(userId: string): Promise<Profile[]> {
  let run = defaultRuns.get(userId);
  if (!run) {
    run = createDefault(userId).finally(() => defaultRuns.delete(userId));
    defaultRuns.set(userId, run);
  }
  return run;
}

export async function updateProfileName(userId: string, profileId: string, name: string): Promise<void> {
  const { data, error } = await table()
    .update({ display_name: name, updated_at: new Date().toISOString() })
    .eq("id", profileId)
    .eq("user_id", userId)
    .select();
  if (error) throw fail("updateProfileName", error.message);
  if (!data || data.length === 0) throw fail("updateProfileName", "profile not found");
}

export async function setActiveProfile(userId: string, profileId: string): Promise<void> {
  const now = new Date().toISOString();
  const off = await table().update({ is_active: false, updated_at: now }).eq("user_id", userId);
  if (off.error) throw fail("setActiveProfile deactivate", off.error.message);
  const on = await table().update({ is_active: true, updated_at: now }).eq("id", profileId).eq("user_id", userId);
  if (on.error) throw fail("setActiveProfile activate", on.error.message);
}

export function needsActivation(profiles: Profile[], profileId: string): boolean {
  return profiles.some((p) => p.is_active !== (p.id === profileId));
}

async function readLocalCopy(userId: string): Promise<Profile[]> {
  try {
    const text = await getMeta(CACHE_KEY);
    const parsed: unknown = text ? JSON.parse(text) : [];
    if (!Array.isArray(parsed)) return [];
    return parsed.filter((p): p is Profile => !!p && p.user_id === userId && typeof p.id === "string");
  } catch {
    return [];
  }
}

export async function loadProfiles(userId: string): Promise<{ profiles: Profile[]; offline: boolean }> {
  try {
    const profiles = await ensureDefaultProfile(userId);
    if (isDatabaseOf(userId)) {
      await setMeta(CACHE_KEY, JSON.stringify(profiles)).catch((err) => log.warn("profiles cache not saved:", err));
    }
    return { profiles, offline: false };
  } catch (err) {
    const copy = await readLocalCopy(userId);
    if (copy.length === 0) throw err;
    log.warn(`Supabase unavailable, using local profiles: ${(err as Error).message}`);
    return { profiles: copy, offline: true };
  }
}
