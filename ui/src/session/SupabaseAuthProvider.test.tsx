// @vitest-environment jsdom
import type { AuthChangeEvent, Session } from "@supabase/supabase-js";
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetPlatformCache } from "../platform/platform";
import { installFakeShell } from "../testing/fakeShell";
import { DELETION_KEY, setAccountCheck } from "../accounts/accountDeletion";
import { sendHeartbeat } from "../accounts/Heartbeat";
import { ACCOUNT_CHECK_INTERVAL_MS, SupabaseAuthProvider } from "./SupabaseAuthProvider";

// The hosted client as the provider and the heartbeat see it: session events
// are sent by the test, upserts are recorded and answered as the test says.
const hosted = vi.hoisted(() => ({
  configured: true,
  listener: null as null | ((event: string, session: unknown) => void),
  upserts: [] as Array<{ table: string; row: Record<string, unknown>; options: unknown }>,
  answer: (): Promise<{ error: { message: string } | null }> => Promise.resolve({ error: null }),
}));
vi.mock("../accounts/hostedClient", () => ({
  hostedConfigured: () => hosted.configured,
  recentRefusal: () => null,
  storageKey: () => "sb-test-auth-token",
  hostedClient: () => ({
    auth: {
      onAuthStateChange(fn: (event: string, session: unknown) => void) {
        hosted.listener = fn;
        return { data: { subscription: { unsubscribe: () => (hosted.listener = null) } } };
      },
    },
    from: (table: string) => ({
      upsert(row: Record<string, unknown>, options: unknown) {
        hosted.upserts.push({ table, row, options });
        return hosted.answer();
      },
    }),
  }),
}));

const ALICE = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const BOB = "9c8d7e6f-5a4b-4c3d-8e2f-1a0b9c8d7e6f";
const sessionOf = (id: string) => ({ access_token: "t", user: { id } }) as unknown as Session;

let visibility: DocumentVisibilityState = "visible";
let checks: string[] = [];
let shellCalls: ReturnType<typeof installFakeShell>;

beforeEach(() => {
  localStorage.clear();
  hosted.configured = true;
  hosted.upserts = [];
  hosted.answer = () => Promise.resolve({ error: null });
  checks = [];
  setAccountCheck(async (id) => (checks.push(id), true));
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  (globalThis as Record<string, unknown>).__ZOQ_OS__ = { platform: "linux" };
  resetPlatformCache();
  shellCalls = installFakeShell({ "plugin:app|version": () => "0.9.0", zoq_db_close: () => null });
});
afterEach(() => {
  cleanup();
  setAccountCheck(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
  delete (globalThis as Record<string, unknown>).__ZOQ_OS__;
  resetPlatformCache();
});

/** Sends one session change and lets the scheduled work and the heartbeat's reads run. */
async function send(event: AuthChangeEvent, userId: string | null) {
  await act(async () => {
    hosted.listener!(event, userId ? sessionOf(userId) : null);
    await vi.advanceTimersByTimeAsync(0);
  });
}

const heartbeatUsers = () => hosted.upserts.filter((u) => u.table === "app_heartbeat").map((u) => u.row.user_id);

describe("session changes", () => {
  it("sends the heartbeat once per user switch and schedules the account check after sign-ins, starts and switches", async () => {
    vi.useFakeTimers();
    render(<SupabaseAuthProvider>{null}</SupabaseAuthProvider>);
    const steps: Array<[AuthChangeEvent, string | null, string[], string[]]> = [
      // event, user, heartbeats so far, checks so far
      ["INITIAL_SESSION", ALICE, [ALICE], [ALICE]],
      ["TOKEN_REFRESHED", ALICE, [ALICE], [ALICE]],
      ["USER_UPDATED", ALICE, [ALICE], [ALICE]],
      ["SIGNED_IN", ALICE, [ALICE], [ALICE, ALICE]],
      ["SIGNED_OUT", null, [ALICE], [ALICE, ALICE]],
      ["SIGNED_IN", BOB, [ALICE, BOB], [ALICE, ALICE, BOB]],
      ["TOKEN_REFRESHED", ALICE, [ALICE, BOB, ALICE], [ALICE, ALICE, BOB, ALICE]],
    ];
    for (const [event, user, beats, checked] of steps) {
      await send(event, user);
      expect([event, heartbeatUsers()]).toEqual([event, beats]);
      expect([event, checks]).toEqual([event, checked]);
    }
  });

  it("starting without a session sends no heartbeat and checks nothing", async () => {
    vi.useFakeTimers();
    render(<SupabaseAuthProvider>{null}</SupabaseAuthProvider>);
    await send("INITIAL_SESSION", null);
    await vi.advanceTimersByTimeAsync(2 * ACCOUNT_CHECK_INTERVAL_MS);
    expect([hosted.upserts, checks, shellCalls.map((c) => c.cmd)]).toEqual([[], [], []]);
  });

  it("drops another account's interrupted deletion on every event but a sign-out, and keeps this user's", async () => {
    vi.useFakeTimers();
    render(<SupabaseAuthProvider>{null}</SupabaseAuthProvider>);
    const bobs = JSON.stringify({ uid: BOB, attempts: 0, confirmed: false });
    const alices = JSON.stringify({ uid: ALICE, attempts: 1, confirmed: true });
    localStorage.setItem(DELETION_KEY, alices);
    await send("INITIAL_SESSION", ALICE);
    expect(localStorage.getItem(DELETION_KEY)).toBe(alices);
    localStorage.setItem(DELETION_KEY, bobs);
    await send("SIGNED_OUT", null);
    expect(localStorage.getItem(DELETION_KEY)).toBe(bobs);
    await send("SIGNED_IN", ALICE);
    expect(localStorage.getItem(DELETION_KEY)).toBeNull();
    localStorage.setItem(DELETION_KEY, bobs);
    await send("TOKEN_REFRESHED", ALICE);
    expect(localStorage.getItem(DELETION_KEY)).toBeNull();
  });

  it("checks the account every 5 minutes while a user is signed in and the page is visible", async () => {
    vi.useFakeTimers();
    const view = render(<SupabaseAuthProvider>{null}</SupabaseAuthProvider>);
    await send("INITIAL_SESSION", ALICE);
    expect(checks).toEqual([ALICE]);
    // Each look falls a second away from a period's end, clear of its edge.
    await vi.advanceTimersByTimeAsync(ACCOUNT_CHECK_INTERVAL_MS - 1000);
    expect(checks).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(checks).toEqual([ALICE, ALICE]);
    // A token renewal halfway keeps the period.
    await vi.advanceTimersByTimeAsync(ACCOUNT_CHECK_INTERVAL_MS / 2);
    await send("TOKEN_REFRESHED", ALICE);
    await vi.advanceTimersByTimeAsync(ACCOUNT_CHECK_INTERVAL_MS / 2);
    expect(checks).toHaveLength(3);
    visibility = "hidden";
    await vi.advanceTimersByTimeAsync(2 * ACCOUNT_CHECK_INTERVAL_MS);
    expect(checks).toHaveLength(3);
    visibility = "visible";
    await vi.advanceTimersByTimeAsync(ACCOUNT_CHECK_INTERVAL_MS);
    expect(checks).toHaveLength(4);
    await send("SIGNED_OUT", null);
    await vi.advanceTimersByTimeAsync(2 * ACCOUNT_CHECK_INTERVAL_MS);
    expect(checks).toHaveLength(4);
    await send("SIGNED_IN", BOB);
    await vi.advanceTimersByTimeAsync(ACCOUNT_CHECK_INTERVAL_MS + 1000);
    expect(checks).toEqual([ALICE, ALICE, ALICE, ALICE, BOB, BOB]);
    view.unmount();
    await vi.advanceTimersByTimeAsync(2 * ACCOUNT_CHECK_INTERVAL_MS);
    expect(checks).toHaveLength(6);
  });
});

describe("the heartbeat", () => {
  it("upserts the version, the platform and the device time on the user id", async () => {
    vi.useFakeTimers({ now: Date.parse("2026-03-04T05:06:07.089Z") });
    await sendHeartbeat(ALICE);
    expect(hosted.upserts).toEqual([
      {
        table: "app_heartbeat",
        row: { user_id: ALICE, app_version: "0.9.0", platform: "linux", last_seen_at: "2026-03-04T05:06:07.089Z" },
        options: { onConflict: "user_id" },
      },
    ]);
  });

  it.each([
    ["an answered error", () => Promise.resolve({ error: { message: "permission denied" } }), "upsert failed:", "permission denied"],
    ["a rejected request", () => Promise.reject(new TypeError("Failed to fetch")), "upsert failed:", "Failed to fetch"],
  ])("warns on %s without failing the caller", async (_name, answer, text, detail) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    hosted.answer = answer;
    await expect(sendHeartbeat(ALICE)).resolves.toBeUndefined();
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith(`[Heartbeat] ${text}`, detail));
  });

  it("is skipped when the version cannot be read, and does nothing without a configured service", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    installFakeShell({});
    await sendHeartbeat(ALICE);
    expect(warn).toHaveBeenCalledWith("[Heartbeat] skipped:", "Command plugin:app|version not found");
    hosted.configured = false;
    const calls = installFakeShell({ "plugin:app|version": () => "0.9.0" });
    await sendHeartbeat(ALICE);
    expect([calls, hosted.upserts]).toEqual([[], []]);
  });
});
