// @vitest-environment jsdom
// The guest card of the account section: while the metadata relay is paused
// (the day's calls used up, or a long pause the relay asked for) it says until
// when, as a weekday and time in the interface language; otherwise it says
// nothing about it.
import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../session/SupabaseAuthProvider", async (original) => ({
  ...(await original<typeof import("../../session/SupabaseAuthProvider")>()),
  useSupabaseAuth: () => ({ isGuest: true, user: null }),
}));

let guest: typeof import("../../metadata/guestRelay");

beforeEach(async () => {
  vi.resetModules();
  localStorage.clear();
  const space = await import("../../accounts/LocalSpace");
  space.closeSpace();
  space.openSpace({ kind: "guest", id: "1b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5" });
  guest = await import("../../metadata/guestRelay");
  const { initTexts, i18n } = await import("../../i18n");
  await initTexts();
  await i18n.loadNamespaces(["settings"]);
});

afterEach(() => {
  cleanup();
  localStorage.clear();
});

async function pausedLine(language: "en" | "fr"): Promise<string | null> {
  const { i18n } = await import("../../i18n");
  await i18n.changeLanguage(language);
  const { AccountSection } = await import("./AccountSection");
  render(<AccountSection profileName={null} profileId={null} onProfileRenamed={() => {}} onFullReset={() => {}} onLeaveGuest={() => {}} />);
  return document.querySelector(".settings-guest__paused")?.textContent ?? null;
}

const today = () => new Date().toISOString().slice(0, 10);
const weekdayAndTime = (ms: number, language: string) =>
  new Intl.DateTimeFormat(language, { weekday: "long", hour: "2-digit", minute: "2-digit" }).format(ms);

describe("guest card", () => {
  it("says nothing of the relay while it answers", async () => {
    localStorage.setItem(guest.DAY_KEY, JSON.stringify({ day: today(), n: 12 }));
    expect(await pausedLine("en")).toBeNull();
  });

  it("gives the next UTC midnight once the day's calls are used up", async () => {
    localStorage.setItem(guest.DAY_KEY, JSON.stringify({ day: today(), n: guest.PER_DAY }));
    const midnight = guest.guestRelayPausedUntil()!;
    expect(midnight % 86_400_000).toBe(0);
    const line = await pausedLine("en");
    expect(line).toBe(
      `TMDB details paused until ${weekdayAndTime(midnight, "en")}: today's limit is reached. Meanwhile, Zoq shows your provider's images and summaries.`,
    );
  });

  it("gives the end of a long pause, in French for a French interface", async () => {
    const until = Date.now() + 2 * 86_400_000;
    localStorage.setItem(guest.PAUSE_KEY, JSON.stringify({ until, long: true }));
    const line = await pausedLine("fr");
    expect(line).toContain(`Fiches TMDB en pause jusqu'à ${weekdayAndTime(until, "fr")}`);
  });
});
