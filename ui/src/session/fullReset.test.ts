// @vitest-environment jsdom
// The full reset: what local storage keeps for an account, a guest and an
// account deletion; a failing cloud purge that erases nothing and resumes the
// sync; the later failures that are skipped on the way to the restart.
import { beforeEach, describe, expect, it, vi } from "vitest";

const steps: string[] = [];
let purgeFails: string[] = [];
let syncUser: string | null = "u1";
let guest = false;
let fullResetFails = false;

vi.mock("../backend/reset", () => ({
  deleteDatabaseFiles: async (name: string | null) => {
    steps.push(`full_reset ${name}`);
    if (fullResetFails) throw new Error("busy");
  },
  clearPosterCache: async () => void steps.push("poster_cache_clear"),
}));
vi.mock("../database/SQLite", () => ({
  getDatabaseFileName: () => "zoqplayer_u1.db",
  resetDatabaseName: () => void steps.push("resetDatabaseName"),
  closeDatabaseConnection: async () => void steps.push("close"),
}));
vi.mock("../platform/appSettings", () => ({ restartApplication: async () => void steps.push("restart") }));
vi.mock("../sync/cloudSync", () => ({
  getSyncUser: () => syncUser,
  purgeCloudData: async () => (steps.push("purge"), purgeFails),
  startResyncScheduler: (id: string) => void steps.push(`resync ${id}`),
  stopResyncScheduler: async () => void steps.push("stopResync"),
}));
vi.mock("../vault/StorageService", () => ({ clearCredentials: async () => void steps.push("vault") }));
vi.mock("../accounts/LocalSpace", () => ({ forgetPersonalKey: () => void steps.push("forgetKey"), isGuestSpace: () => guest }));
vi.mock("../guide/guideService", () => ({
  discardGuideSync: () => void steps.push("discard guide"),
  waitForGuideSync: async () => void steps.push("wait guide"),
}));
vi.mock("../refresh/autoRefresh", () => ({ stopCatalogueWork: async () => void steps.push("stop refresh") }));

const { CloudPurgeError, performFullReset } = await import("./fullReset");

const SESSION = "sb-hosted-auth-token";
function fill(): void {
  localStorage.clear();
  for (const [k, v] of Object.entries({
    [SESSION]: "{session}",
    "sb-hosted-auth-token-guest-relay": "{relay}",
    zoq_guest_space_id: "g-space",
    zoq_account_deletion_pending: '{"uid":null}',
    zoq_account_deleted_elsewhere: "1",
    zoq_language: "fr",
  }))
    localStorage.setItem(k, v);
}
const keys = () => Object.keys({ ...localStorage }).sort();

beforeEach(() => {
  steps.length = 0;
  purgeFails = [];
  syncUser = "u1";
  guest = false;
  fullResetFails = false;
  fill();
});

describe("full reset", () => {
  it.each([
    ["an account", { guest: false, options: {} }, [SESSION, "zoq_guest_space_id"]],
    ["a guest", { guest: true, options: {} }, [SESSION]],
    ["an account deletion", { guest: false, options: { deleteAccount: true } }, ["zoq_account_deleted_elsewhere", "zoq_guest_space_id"]],
  ])("keeps for %s exactly the keys it must", async (_, { guest: isGuest, options }, kept) => {
    guest = isGuest;
    await performFullReset(options);
    expect(keys()).toEqual([...kept].sort());
    expect(steps.at(-1)).toBe("restart");
  });

  it("keeps the deletion record when the database files could not be deleted, and still clears the posters and restarts", async () => {
    fullResetFails = true;
    await performFullReset({ deleteAccount: true });
    expect(localStorage.getItem("zoq_account_deletion_pending")).not.toBeNull();
    expect(steps.slice(-3)).toEqual(["full_reset zoqplayer_u1.db", "poster_cache_clear", "restart"]);
  });

  it("runs its steps in order, the background work stopped before the database closes", async () => {
    await performFullReset({ purgeCloud: true });
    expect(steps).toEqual([
      "stopResync",
      "purge",
      "vault",
      "discard guide",
      "stop refresh",
      "wait guide",
      "resetDatabaseName",
      "forgetKey",
      "close",
      "full_reset zoqplayer_u1.db",
      "poster_cache_clear",
      "restart",
    ]);
  });

  it.each([
    ["a table fails", "u1", ["user_watchlist"], "failed", ["user_watchlist"], ["stopResync", "purge", "resync u1"]],
    ["no user is signed in", null, [], "no-session", [], ["stopResync"]],
  ])("erases nothing when %s during the cloud purge", async (_, user, fails, reason, tables, expected) => {
    syncUser = user;
    purgeFails = fails;
    const error = await performFullReset({ purgeCloud: true }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CloudPurgeError);
    expect(error).toMatchObject({ reason, failedTables: tables, name: "CloudPurgeError" });
    expect(steps).toEqual(expected);
    expect(keys()).toHaveLength(6);
  });
});
