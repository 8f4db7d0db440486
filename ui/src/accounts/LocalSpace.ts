// The open local space (an account or the guest space): one id naming the
// database, the vault entry and the sync user. Also the guest space id and
// the guest-mode flag kept in local storage.
import { resetDatabaseName, setDatabaseName } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { cloud } from "../stores/cloudWrites";
import { resetKeyringUser, setKeyringUser } from "../vault/StorageService";

const log = createLogger("LocalSpace");

export interface Space {
  kind: "account" | "guest";
  id: string;
}

const GUEST_ID_KEY = "zoq_guest_space_id";
const GUEST_MODE_KEY = "zoq_guest_mode";
const UUID = /^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$/;

export const isValidSpaceId = (id: string): boolean => UUID.test(id);

let openSpaceRecord: Space | null = null;

/** Forgets the personal metadata key of the space; the metadata client installs it. */
let forgetPersonalTmdbKey: () => void = () => {};
export function setPersonalKeyForgetter(fn: () => void): void {
  forgetPersonalTmdbKey = fn;
}

export function accountSpace(userId: string): Space {
  return { kind: "account", id: userId };
}

export function newSpaceId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID().toLowerCase();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function guestSpace(): Space {
  const stored = readStorage(GUEST_ID_KEY);
  if (stored !== null && isValidSpaceId(stored)) return { kind: "guest", id: stored };
  const id = newSpaceId();
  try {
    localStorage.setItem(GUEST_ID_KEY, id);
  } catch (err) {
    log.warn("guest space id not saved:", err);
  }
  return { kind: "guest", id };
}

export function openSpace(space: Space): void {
  if (space.kind === "guest" && !isValidSpaceId(space.id)) throw new Error("[LocalSpace] invalid guest space id");
  openSpaceRecord = { ...space };
  setDatabaseName(space.id);
  setKeyringUser(space.id);
  cloud().setSyncUser(space.kind === "account" ? space.id : null);
}

export function closeSpace(): void {
  openSpaceRecord = null;
  resetDatabaseName();
  forgetPersonalTmdbKey();
  resetKeyringUser();
  cloud().setSyncUser(null);
}

export function currentSpace(): Space | null {
  return openSpaceRecord ? { ...openSpaceRecord } : null;
}

export function isGuestSpace(): boolean {
  return openSpaceRecord?.kind === "guest";
}

export function isGuestModeStored(): boolean {
  return readStorage(GUEST_MODE_KEY) === "1";
}

export function setGuestModeStored(on: boolean): void {
  try {
    if (on) localStorage.setItem(GUEST_MODE_KEY, "1");
    else localStorage.removeItem(GUEST_MODE_KEY);
  } catch (err) {
    log.warn("guest mode not saved:", err);
  }
}

/** Forgets the open space's personal metadata key (the full reset). */
export function forgetPersonalKey(): void {
  forgetPersonalTmdbKey();
}
