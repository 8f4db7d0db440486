// What the account section asks of the hosted service, and the two paths by
// which a deleted account leaves this device: the current-password check,
// the e-mail and password changes, the deletion from the settings, the
// start-up recovery of an interrupted deletion, and the check that notices an
// account deleted from another device.
import { createLogger } from "../lib/logger";
import { devLog } from "../stores/devLog";
import { setDatabaseName } from "../database/SQLite";
import { setKeyringUser } from "../vault/StorageService";
import {
  clearAccountDeletion,
  confirmAccountDeletion,
  markAccountDeletionStarted,
  readAccountDeletion,
  DELETION_KEY,
  DELETED_ELSEWHERE_KEY,
  setAccountCheck,
} from "../accounts/accountDeletion";
import { authErrorKey, isInvalidCredentialsError } from "../accounts/authErrors";
import { hostedClient } from "../accounts/hostedClient";

const log = createLogger("Account");

const MAX_RECOVERY_RUNS = 3;
const CHECK_THROTTLE_MS = 60_000;

type Reset = (options: { deleteAccount: boolean }) => Promise<void>;
const fullResetForDeletion: Reset = async (options) => (await import("./fullReset")).performFullReset(options);
let runReset: Reset = fullResetForDeletion;
/** Test hook: the reset a deletion ends with (null puts back the full reset). */
export function setDeletionReset(reset: Reset | null): void {
  runReset = reset ?? fullResetForDeletion;
}

/** Signs in again with the password: false for wrong credentials, true (ending the previous session) on success; other errors throw. */
export async function verifyCurrentPassword(email: string | null | undefined, password: string): Promise<boolean> {
  const client = hostedClient();
  const before = (await client.auth.getSession()).data.session?.access_token ?? null;
  const { error } = await client.auth.signInWithPassword({ email: email ?? "", password });
  if (error) {
    if (isInvalidCredentialsError(error)) return false;
    throw error;
  }
  if (before) {
    void client.auth.admin.signOut(before, "local").then(
      ({ error: closeError }) => closeError && log.warn("previous session not closed:", closeError.name, closeError.status),
      (err: { name?: string; status?: number }) => log.warn("previous session not closed:", err?.name, err?.status),
    );
  }
  return true;
}

/** The service's user update; answers the `auth` text key of a refusal, or null. */
export async function updateAccount(change: { email: string } | { password: string; currentPassword: string }): Promise<string | null> {
  try {
    const attrs = "email" in change ? { email: change.email } : { password: change.password, current_password: change.currentPassword };
    const { error } = await hostedClient().auth.updateUser(attrs);
    return error ? authErrorKey(error) : null;
  } catch (err) {
    return authErrorKey(err);
  }
}

/** The deletion from the settings: answers the `settings` text key of a failure; on success the device resets and restarts. */
export async function deleteAccountFromSettings(user: { id: string; email?: string | null }, password: string): Promise<string | null> {
  if (!password) return "settings:account_current_password_required";
  try {
    if (!(await verifyCurrentPassword(user.email, password))) return "settings:account_current_password_wrong";
  } catch (err) {
    return authErrorKey(err);
  }
  try {
    markAccountDeletionStarted(user.id);
    const { error } = await hostedClient().functions.invoke("delete-account", { method: "POST" });
    if (error) {
      const noAnswer = (error as { name?: string }).name === "FunctionsFetchError";
      if (!noAnswer) clearAccountDeletion();
      return noAnswer ? "settings:account_delete_unconfirmed" : "settings:account_delete_error";
    }
    confirmAccountDeletion();
    await runReset({ deleteAccount: true });
    return null;
  } catch (err) {
    log.warn("Suppression du compte en échec :", err);
    clearAccountDeletion();
    return "settings:account_delete_error";
  }
}

/** The start-up recovery: finishes the local cleanup of an interrupted deletion; answers whether a cleanup ran. */
export async function resumeInterruptedAccountDeletion(): Promise<boolean> {
  const record = readAccountDeletion();
  if (!record) return false;
  if (record.attempts >= MAX_RECOVERY_RUNS) {
    log.warn(`Nettoyage d'un compte supprimé abandonné après ${MAX_RECOVERY_RUNS} essais`);
    clearAccountDeletion();
    return false;
  }
  log.warn("Suppression du compte interrompue : fin du nettoyage local");
  if (record.confirmed && record.uid) {
    try {
      localStorage.setItem(DELETION_KEY, JSON.stringify({ ...record, attempts: record.attempts + 1 }));
    } catch {
      // The count only bounds the retries; the cleanup goes on.
    }
    setDatabaseName(record.uid);
    setKeyringUser(record.uid);
  } else {
    clearAccountDeletion();
  }
  await runReset({ deleteAccount: true });
  return true;
}

let running = false;
let again: string | null = null;
let lastCheck: { userId: string; at: number } | null = null;

/** False when the account was found deleted on the service (the device is then cleaned and restarts). */
export async function checkAccountDeletedElsewhere(userId: string): Promise<boolean> {
  if (running) {
    again = userId;
    return true;
  }
  if (readAccountDeletion()) return true;
  const now = Date.now();
  if (lastCheck && lastCheck.userId === userId && now - lastCheck.at < CHECK_THROTTLE_MS) return true;
  lastCheck = { userId, at: now };
  running = true;
  try {
    const client = hostedClient();
    const session = (await client.auth.getSession()).data.session;
    if (!session || session.user.id !== userId) return true;
    const { error } = await client.auth.getUser(session.access_token);
    if (!error) return true;
    if ((error as { code?: string }).code !== "user_not_found") {
      lastCheck = null;
      return true;
    }
    if (readAccountDeletion()) return true;
    log.warn("Compte supprimé depuis un autre appareil : nettoyage de cet appareil");
    try {
      localStorage.setItem(DELETED_ELSEWHERE_KEY, "1");
    } catch {
      // The notice is a courtesy; the cleanup goes on.
    }
    markAccountDeletionStarted(userId);
    confirmAccountDeletion();
    again = null;
    devLog("session", "Compte supprimé ailleurs : nettoyage");
    running = false;
    await resumeInterruptedAccountDeletion();
    return false;
  } catch (err) {
    lastCheck = null;
    log.warn("Vérification du compte impossible :", err);
    return true;
  } finally {
    running = false;
    const next = again;
    again = null;
    if (next) void checkAccountDeletedElsewhere(next);
  }
}

/** Forgets the throttle of the check (tests, and a new start). */
export function resetAccountCheckState(): void {
  running = false;
  again = null;
  lastCheck = null;
}

setAccountCheck(checkAccountDeletedElsewhere);
