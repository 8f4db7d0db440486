// @vitest-environment jsdom
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, initTexts } from "../i18n";
import { setDevLogSink } from "../stores/devLog";
import { AUTO_CHECK_DELAY_MS, UpdaterProvider, useUpdater, type DownloadEvent } from "./UpdaterProvider";

type Handler = (cmd: string, args: Record<string, unknown>) => unknown;
let handler: Handler;
const handlers = new Map<number, (e: { event: string; id: number; payload: unknown }) => void>();
const devLines: string[] = [];

function send(channelArg: unknown, events: DownloadEvent[]) {
  const id = Number(String(channelArg).split(":")[1]);
  events.forEach((message, index) => handlers.get(id)!({ event: "channel", id: 0, payload: { index, message } }));
}

beforeAll(async () => {
  localStorage.setItem("zoq_language", "en");
  await initTexts();
  await i18n.loadNamespaces(["common"]);
  let next = 1;
  (globalThis as Record<string, unknown>).__ZOQ_IPC__ = {
    invoke: async (cmd: string, args: Record<string, unknown>) => handler(cmd, JSON.parse(JSON.stringify(args))),
    addHandler: (fn: never) => (handlers.set(next, fn), next++),
    removeHandler: (id: number) => handlers.delete(id),
  };
  setDevLogSink((category, message) => category === "updater" && devLines.push(message));
});
beforeEach(() => {
  devLines.length = 0;
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const update = { rid: 7, currentVersion: "0.9.0", version: "1.0.0", body: "notes" };

function mount() {
  return renderHook(() => useUpdater(), { wrapper: UpdaterProvider }).result;
}

describe("UpdaterProvider", () => {
  it("checks silently 5 s after mounting; a failure leaves no trace", async () => {
    vi.useFakeTimers();
    const calls: string[] = [];
    handler = (cmd) => {
      calls.push(cmd);
      throw "network down";
    };
    const r = mount();
    await act(async () => void vi.advanceTimersByTime(AUTO_CHECK_DELAY_MS - 1));
    expect(calls).toEqual([]);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(calls).toEqual(["zoq_update_check"]);
    expect(r.current.status).toBe("idle");
    expect(r.current.error).toBeNull();
  });

  it("a manual check failure is an error without a version", async () => {
    handler = () => {
      throw "unreachable";
    };
    const r = mount();
    await act(() => r.current.checkForUpdate());
    expect(r.current).toMatchObject({ status: "error", error: "unreachable", version: null });
  });

  it("downloads with quarter progress lines, then is ready; a failed install keeps the update for a retry", async () => {
    let installs = 0;
    handler = (cmd, args) => {
      if (cmd === "zoq_update_check") return update;
      if (cmd === "plugin:updater|download_and_install") {
        installs += 1;
        expect(args.rid).toBe(7);
        if (installs === 1) throw "Installing updates is not supported on this platform";
        send(args.onEvent, [
          { event: "Started", data: { contentLength: 100 * 1024 } },
          ...Array.from({ length: 100 }, () => ({ event: "Progress" as const, data: { chunkLength: 1024 } })),
          { event: "Finished" },
        ]);
        return null;
      }
      throw `unexpected ${cmd}`;
    };
    const r = mount();
    await act(() => r.current.checkForUpdate());
    expect(r.current).toMatchObject({ status: "available", version: "1.0.0", notes: "notes" });
    await act(() => r.current.installUpdate());
    expect(r.current).toMatchObject({ status: "error", version: "1.0.0", error: "Installing updates is not supported on this platform" });
    await act(() => r.current.installUpdate());
    expect(r.current).toMatchObject({ status: "ready", progress: 100 });
    expect(devLines.filter((l) => l.startsWith("Download: "))).toEqual([
      "Download: 25%",
      "Download: 50%",
      "Download: 75%",
      "Download: 100%",
    ]);
  });

  it("a download without a content length stays at 0 until it finishes", async () => {
    const seen: number[] = [];
    handler = (cmd, args) => {
      if (cmd === "zoq_update_check") return update;
      send(args.onEvent, [
        { event: "Started", data: {} },
        { event: "Progress", data: { chunkLength: 10 } },
      ]);
      return null;
    };
    const r = mount();
    await act(() => r.current.checkForUpdate());
    await act(() => r.current.installUpdate());
    seen.push(r.current.progress);
    expect(seen).toEqual([0]);
    expect(r.current.status).toBe("ready");
  });
});
