// @vitest-environment jsdom
// Account deletion from the settings, its start-up recovery and the check
// that notices an account deleted from another device, against a stand-in
// of the hosted client.
import { beforeEach, describe, expect, it, vi } from "vitest";

const selected: string[] = [];
const resets: Array<{ deleteAccount: boolean; record: string | null }> = [];
let signIn: () => { error: unknown };
let deleteAnswer: () => { error: unknown };
let getUser: () => { error: unknown };
let getUserCalls = 0;

vi.mock("../database/SQLite", () => ({ setDatabaseName: (id: string) => void selected.push(`db ${id}`) }));
vi.mock("../vault/StorageService", () => ({ setKeyringUser: (id: string) => void selected.push(`vault ${id}`) }));
vi.mock("../accounts/hostedClient", () => ({
  hostedClient: () => ({
    auth: {
      getSession: async () => ({ data: { session: { access_token: "t0", user: { id: UID } } } }),
      signInWithPassword: async () => signIn(),
      admin: { signOut: async () => ({ error: null }) },
      getUser: async () => (getUserCalls++, getUser()),
    },
    functions: { invoke: async () => deleteAnswer() },
  }),
}));

const UID = "0a1b2c3d-0000-4000-8000-00000000abcd";
const m = await import("./accountActions");
const { DELETION_KEY, DELETED_ELSEWHERE_KEY, readAccountDeletion } = await import("../accounts/accountDeletion");

const wrongPassword = { name: "AuthApiError", code: "invalid_credentials", status: 400, message: "Invalid login credentials" };

beforeEach(() => {
  localStorage.clear();
  selected.length = 0;
  resets.length = 0;
  getUserCalls = 0;
  signIn = () => ({ error: null });
  deleteAnswer = () => ({ error: null });
  getUser = () => ({ error: null });
  m.resetAccountCheckState();
  m.setDeletionReset(async (options) => void resets.push({ ...options, record: localStorage.getItem(DELETION_KEY) }));
});

describe("account deletion from the settings", () => {
  it.each([
    ["no password", "", () => ({ error: null }), () => ({ error: null }), "settings:account_current_password_required", null, 0],
    [
      "a wrong password",
      "pw",
      () => ({ error: wrongPassword }),
      () => ({ error: null }),
      "settings:account_current_password_wrong",
      null,
      0,
    ],
    [
      "no answer from the service",
      "pw",
      () => ({ error: null }),
      () => ({ error: { name: "FunctionsFetchError" } }),
      "settings:account_delete_unconfirmed",
      { uid: UID, attempts: 0, confirmed: false },
      0,
    ],
    [
      "a refusal",
      "pw",
      () => ({ error: null }),
      () => ({ error: { name: "FunctionsHttpError" } }),
      "settings:account_delete_error",
      null,
      0,
    ],
    ["a deletion", "pw", () => ({ error: null }), () => ({ error: null }), null, { uid: UID, attempts: 0, confirmed: true }, 1],
  ])(
    "after %s answers its text and leaves the record as it must",
    async (_, password, answerSignIn, answerDelete, text, record, resetCount) => {
      signIn = answerSignIn;
      deleteAnswer = answerDelete;
      expect(await m.deleteAccountFromSettings({ id: UID, email: "a@b.test" }, password)).toBe(text);
      expect(readAccountDeletion()).toEqual(record);
      expect(resets).toHaveLength(resetCount);
    },
  );
});

describe("start-up recovery of an interrupted deletion", () => {
  it.each([
    ["no record", null, false, [], null],
    ["a record after three runs", { uid: UID, attempts: 3, confirmed: true }, false, [], null],
    [
      "a confirmed record",
      { uid: UID, attempts: 1, confirmed: true },
      true,
      [`db ${UID}`, `vault ${UID}`],
      { uid: UID, attempts: 2, confirmed: true },
    ],
    ["an unreadable record", "x", true, [], null],
  ])("with %s", async (_, stored, ran, space, recordDuringReset) => {
    if (stored !== null) localStorage.setItem(DELETION_KEY, typeof stored === "string" ? stored : JSON.stringify(stored));
    expect(await m.resumeInterruptedAccountDeletion()).toBe(ran);
    expect(selected).toEqual(space);
    expect(resets).toEqual(ran ? [{ deleteAccount: true, record: recordDuringReset && JSON.stringify(recordDuringReset) }] : []);
    if (!ran) expect(localStorage.getItem(DELETION_KEY)).toBeNull();
  });
});

describe("account deleted on another device", () => {
  it("cleans this device once the service no longer knows the user, and leaves the one-time notice", async () => {
    getUser = () => ({ error: { code: "user_not_found" } });
    expect(await m.checkAccountDeletedElsewhere(UID)).toBe(false);
    expect(localStorage.getItem(DELETED_ELSEWHERE_KEY)).toBe("1");
    expect(selected).toEqual([`db ${UID}`, `vault ${UID}`]);
    expect(resets).toHaveLength(1);
  });

  it("asks the service once per minute for the same user, and again at once after a failed check", async () => {
    expect(await m.checkAccountDeletedElsewhere(UID)).toBe(true);
    expect(await m.checkAccountDeletedElsewhere(UID)).toBe(true);
    expect(getUserCalls).toBe(1);
    m.resetAccountCheckState();
    getUser = () => ({ error: { code: "unexpected_failure" } });
    expect(await m.checkAccountDeletedElsewhere(UID)).toBe(true);
    expect(await m.checkAccountDeletedElsewhere(UID)).toBe(true);
    expect(getUserCalls).toBe(3);
    expect(resets).toHaveLength(0);
  });
});
