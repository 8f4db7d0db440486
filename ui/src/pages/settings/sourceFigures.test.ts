import { describe, expect, it } from "vitest";
import { expirationState, rateSplit, relativeTime, shortCount } from "./sourceFigures";

describe("source section figures", () => {
  it.each([
    [1_234_567, "1.2M"],
    [1_000_000, "1M"],
    [12_345, "12K"],
    [10_000, "10K"],
    [9_999, "10K"],
    [1_500, "1.5K"],
    [2_000, "2K"],
    [1_000, "1K"],
    [999, "999"],
    [0, "0"],
  ])("writes %d as %s", (n, text) => {
    expect(shortCount(n)).toBe(text);
  });

  it("states the subscription by the days left, rounded up", () => {
    const now = Date.UTC(2026, 0, 1);
    const at = (days: number) => String((now + days * 86_400_000) / 1000);
    expect(expirationState(at(31), now)).toBe("active");
    expect(expirationState(at(30), now)).toBe("expiring");
    expect(expirationState(at(-1), now)).toBe("expired");
    expect(expirationState(at(-0.5), now)).toBe("expiring");
    expect(expirationState(undefined, now)).toBe("active");
  });

  it("splits a rate into provider and title parts with the title part capped", () => {
    expect(rateSplit(40, 55)).toEqual({ provider: 0, title: 40 });
    expect(rateSplit(60, 20)).toEqual({ provider: 40, title: 20 });
    expect(rateSplit(60, 0)).toBeNull();
  });

  it("words the last refresh in the interface language", () => {
    expect(relativeTime(10_000, "en")).toBe("now");
    expect(relativeTime(5 * 60_000, "en")).toBe("5 minutes ago");
    expect(relativeTime(47 * 3_600_000, "en")).toBe("47 hours ago");
    expect(relativeTime(72 * 3_600_000, "en")).toBe("3 days ago");
    expect(relativeTime(2 * 3_600_000, "fr")).toBe("il y a 2 heures");
  });
});
