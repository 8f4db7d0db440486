import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { observeServerTime, resetServerClock, serverClockOffset } from "./serverClock";

describe("server clock", () => {
  beforeEach(() => resetServerClock());
  afterEach(() => vi.restoreAllMocks());

  it("takes a first shift, follows small moves a quarter at a time, ignores jumps unless a token says so", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const device = 1_700_000_000_000;
    expect(observeServerTime(device + 70_000, device, false)).toBe(true);
    expect(serverClockOffset()).toBe(70_000);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("Horloge de l'appareil décalée de 1 min"));
    observeServerTime(device + 30_000, device, false);
    expect(serverClockOffset()).toBe(60_000);
    expect(observeServerTime(device + 180_000, device, false)).toBe(false);
    expect(serverClockOffset()).toBe(60_000);
    expect(observeServerTime(device + 180_000, device, true)).toBe(true);
    expect(serverClockOffset()).toBe(180_000);
    expect(observeServerTime(device + 366 * 86_400_000, device, true)).toBe(false);
    expect(observeServerTime(NaN, device, true)).toBe(false);
  });
});
