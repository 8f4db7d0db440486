// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setDevLogSink } from "../stores/devLog";
import {
  DELETION_KEY,
  clearAccountDeletion,
  confirmAccountDeletion,
  dropForeignAccountDeletion,
  markAccountDeletionStarted,
  readAccountDeletion,
  scheduleAccountCheck,
  setAccountCheck,
} from "./accountDeletion";

const ALICE = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const BOB = "9c8d7e6f-5a4b-4c3d-8e2f-1a0b9c8d7e6f";
const none = { uid: null, attempts: 0, confirmed: false };

const devLines: Array<[string, string]> = [];
beforeEach(() => {
  localStorage.clear();
  devLines.length = 0;
  setDevLogSink((category, message) => devLines.push([category, message]));
});
afterEach(() => {
  setDevLogSink(null);
  setAccountCheck(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("the account-deletion record", () => {
  it.each([
    ["a text that is not JSON", "x", none],
    ["JSON null", "null", none],
    ["a JSON array", "[1, 2]", none],
    ["a JSON text", '"pending"', none],
    ["an empty object", "{}", none],
    ["a full record", JSON.stringify({ uid: ALICE, attempts: 2, confirmed: true }), { uid: ALICE, attempts: 2, confirmed: true }],
    [
      "an upper-case user id",
      JSON.stringify({ uid: ALICE.toUpperCase(), attempts: 1, confirmed: false }),
      { uid: ALICE.toUpperCase(), attempts: 1, confirmed: false },
    ],
    ["a user id off the pattern", JSON.stringify({ uid: `${ALICE}0`, attempts: 1 }), { ...none, attempts: 1 }],
    ["a user id that is a number", JSON.stringify({ uid: 42 }), none],
    ["negative attempts", JSON.stringify({ uid: ALICE, attempts: -1 }), { ...none, uid: ALICE }],
    ["attempts as a text", JSON.stringify({ uid: ALICE, attempts: "2" }), { ...none, uid: ALICE }],
    ["confirmed as a text", JSON.stringify({ uid: ALICE, confirmed: "true" }), { ...none, uid: ALICE }],
    ["confirmed as 1", JSON.stringify({ uid: ALICE, confirmed: 1 }), { ...none, uid: ALICE }],
  ])("reads %s leniently", (_name, stored, expected) => {
    localStorage.setItem(DELETION_KEY, stored);
    expect(readAccountDeletion()).toEqual(expected);
  });

  it("has no record when nothing is stored or storage cannot be read", () => {
    expect(readAccountDeletion()).toBeNull();
    localStorage.setItem(DELETION_KEY, JSON.stringify({ uid: ALICE, attempts: 0, confirmed: true }));
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("storage disabled");
    });
    expect(readAccountDeletion()).toBeNull();
  });

  it("is started for a user, confirmed, cleared; a confirmation without a record writes nothing", () => {
    confirmAccountDeletion();
    expect(localStorage.getItem(DELETION_KEY)).toBeNull();
    markAccountDeletionStarted(ALICE);
    expect(readAccountDeletion()).toEqual({ uid: ALICE, attempts: 0, confirmed: false });
    localStorage.setItem(DELETION_KEY, JSON.stringify({ uid: ALICE, attempts: 2, confirmed: false }));
    confirmAccountDeletion();
    expect(readAccountDeletion()).toEqual({ uid: ALICE, attempts: 2, confirmed: true });
    clearAccountDeletion();
    expect(localStorage.getItem(DELETION_KEY)).toBeNull();
    markAccountDeletionStarted("not-a-user-id");
    expect(readAccountDeletion()).toEqual(none);
  });

  it("ignores write failures", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    vi.spyOn(Storage.prototype, "removeItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(() => markAccountDeletionStarted(ALICE)).not.toThrow();
    expect(() => clearAccountDeletion()).not.toThrow();
  });
});

describe("another account signing in", () => {
  const dropped = ["session", "Un autre compte s'est connecté : la suppression interrompue n'est plus reprise"];

  it.each([
    ["a record of another user", JSON.stringify({ uid: BOB, attempts: 0, confirmed: false }), true],
    ["a confirmed record of another user", JSON.stringify({ uid: BOB, attempts: 1, confirmed: true }), true],
    ["an unreadable record", "x", true],
    ["a record of this user", JSON.stringify({ uid: ALICE, attempts: 0, confirmed: true }), false],
  ])("%s is dropped: %s", (_name, stored, drops) => {
    localStorage.setItem(DELETION_KEY, stored);
    dropForeignAccountDeletion(ALICE);
    expect(localStorage.getItem(DELETION_KEY)).toBe(drops ? null : stored);
    expect(devLines).toEqual(drops ? [dropped] : []);
  });

  it("logs nothing without a record", () => {
    dropForeignAccountDeletion(ALICE);
    expect(devLines).toEqual([]);
  });
});

describe("the scheduled account check", () => {
  it("runs the installed check on the next turn, not during the call", async () => {
    vi.useFakeTimers();
    const check = vi.fn(async () => true);
    setAccountCheck(check);
    scheduleAccountCheck(ALICE);
    expect(check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(0);
    expect(check).toHaveBeenCalledWith(ALICE);
  });

  it("keeps every account without an installed check, and logs a check that fails", async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    scheduleAccountCheck(ALICE);
    await vi.advanceTimersByTimeAsync(0);
    expect(warn).not.toHaveBeenCalled();
    setAccountCheck(() => {
      throw new Error("no session");
    });
    scheduleAccountCheck(ALICE);
    await vi.advanceTimersByTimeAsync(0);
    expect(warn).toHaveBeenCalledWith("[Account] Vérification du compte impossible :", expect.anything());
  });
});
