// The account-deletion record kept in local storage, and the check that an
// account signed in on this device still exists. The record lets the next
// start finish the local cleanup when the app closed between the hosted
// deletion and the wipe of the device; it belongs to one user only.
import { createLogger } from "../lib/logger";
import { devLog } from "../stores/devLog";
import { isValidSpaceId } from "./LocalSpace";

const log = createLogger("Account");

export const DELETION_KEY = "zoq_account_deletion_pending";
/** "1" when the account was found deleted from another device; the sign-in page reads it once. */
export const DELETED_ELSEWHERE_KEY = "zoq_account_deleted_elsewhere";

export interface AccountDeletionRecord {
  uid: string | null;
  attempts: number;
  confirmed: boolean;
}

/** A hosted user id: five groups of hexadecimal digits, in any case. */
const isUserId = (value: unknown): value is string => typeof value === "string" && isValidSpaceId(value.toLowerCase());

/**
 * The record as stored, read leniently: none when absent or when storage
 * cannot be read; a text that is not a JSON object reads as a record of no
 * user, no attempt and no confirmation, so that the cleanup still runs.
 */
export function readAccountDeletion(): AccountDeletionRecord | null {
  let text: string | null;
  try {
    text = localStorage.getItem(DELETION_KEY);
  } catch {
    return null;
  }
  if (text === null) return null;
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = null;
  }
  const fields = typeof parsed === "object" && parsed !== null ? (parsed as Record<string, unknown>) : {};
  const { uid, attempts, confirmed } = fields;
  return {
    uid: isUserId(uid) ? uid : null,
    attempts: typeof attempts === "number" && attempts >= 0 ? attempts : 0,
    confirmed: confirmed === true,
  };
}

function writeAccountDeletion(record: AccountDeletionRecord): void {
  try {
    localStorage.setItem(DELETION_KEY, JSON.stringify(record));
  } catch {
    // The record only helps a later start; the deletion goes on without it.
  }
}

export function markAccountDeletionStarted(userId: string): void {
  writeAccountDeletion({ uid: isUserId(userId) ? userId : null, attempts: 0, confirmed: false });
}

/** Marks an existing record as deleted on the service; without a record, nothing. */
export function confirmAccountDeletion(): void {
  const record = readAccountDeletion();
  if (record) writeAccountDeletion({ ...record, confirmed: true });
}

export function clearAccountDeletion(): void {
  try {
    localStorage.removeItem(DELETION_KEY);
  } catch {
    // Nothing more to do: a record left behind is handled at the next start.
  }
}

/** Another account signed in: an interrupted deletion of a previous one is no longer resumed. */
export function dropForeignAccountDeletion(userId: string): void {
  const record = readAccountDeletion();
  if (!record || record.uid === userId) return;
  clearAccountDeletion();
  devLog("session", "Un autre compte s'est connecté : la suppression interrompue n'est plus reprise");
}

/** Answers false when the account was found deleted (and the device cleaned), true otherwise. */
export type AccountCheck = (userId: string) => Promise<boolean>;

const keepAccount: AccountCheck = async () => true;
let accountCheck: AccountCheck = keepAccount;

/** The deleted-elsewhere check installs itself here; null puts back the check that keeps every account. */
export function setAccountCheck(check: AccountCheck | null): void {
  accountCheck = check ?? keepAccount;
}

export function checkAccountStillExists(userId: string): Promise<boolean> {
  return Promise.resolve().then(() => accountCheck(userId));
}

/** Runs the check on the next turn of the event loop, after the session change that asked for it. */
export function scheduleAccountCheck(userId: string): void {
  setTimeout(() => {
    checkAccountStillExists(userId).catch((err: unknown) => log.warn("Vérification du compte impossible :", err));
  }, 0);
}
