import { afterEach, describe, expect, it, vi } from "vitest";
import { resetShowWindow, showMainWindow, windowShown } from "./showWindow";

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__ZOQ_IPC__;
  resetShowWindow();
  vi.restoreAllMocks();
});

describe("showMainWindow", () => {
  it("shows once, and retries a refused show until it succeeds", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.useFakeTimers();
    const calls: unknown[] = [];
    let refusals = 2;
    (globalThis as Record<string, unknown>).__ZOQ_IPC__ = {
      invoke: async (cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        if (refusals-- > 0) throw "not now";
        return null;
      },
    };
    showMainWindow();
    showMainWindow();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toEqual(Array(3).fill(["plugin:window|show", { label: "main" }]));
    expect(windowShown()).toBe(true);
    showMainWindow();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(3);
    vi.useRealTimers();
  });
});
