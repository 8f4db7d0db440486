// Test build only (vite.harness.config.ts): the shell's bridge object backed
// by a binding that the browser test exposes and forwards to zoq-harness.
// The product build has no such module.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import * as errors from "../backend/errors";
import { ErrorBoundary } from "../components/ErrorBoundary";
import * as SQLite from "../database/SQLite";
import * as LocalDatabase from "../stores/databaseDamage";
import * as StorageService from "../vault/StorageService";
import * as LocalSpace from "../accounts/LocalSpace";
import * as Preferences from "../stores/Preferences";
import * as LiveTvBookmarks from "../stores/LiveTvBookmarks";
import * as HiddenCategories from "../stores/HiddenCategories";
import * as hosted from "../accounts/hostedClient";
import * as ProfileService from "../accounts/ProfileService";
import * as Catalog from "../refresh/Catalog";
import * as titleLinks from "../metadata/titleLinks";
import * as titleLookup from "../metadata/titleLookup";
import * as titleRelink from "../watchlist/titleRelink";
import * as TmdbKey from "../metadata/TmdbKey";
import * as TMDB from "../metadata/TMDB";
import * as TmdbCacheSqlite from "../metadata/TmdbCacheSqlite";
import * as Watchlist from "../watchlist/Watchlist";
import * as lightIndexes from "../catalogue/lightIndexes";
import * as searchIndex from "../search/searchIndex";
import * as guideService from "../guide/guideService";
import * as dashboardRows from "../pages/dashboard/dashboardRows";
import * as dashboardCache from "../metadata/dashboardCache";
import * as liveSelection from "../live/liveSelection";
import * as cloudSync from "../sync/cloudSync";
import * as cloudWriters from "../sync/cloudWriters";
import * as PlaybackActivity from "../playback/PlaybackActivity";
import { currentPlayer } from "../player/PlayerProvider";
import type { PlayableItem } from "../playback/playable";
import { UpdateNotice } from "../startup/UpdateNotice";
import { UpdaterProvider, useUpdater } from "../updates/UpdaterProvider";

type Reply = { ok: unknown } | { err: string };
type BackendEvent = { event: string; id: number; payload: unknown };

declare global {
  interface Window {
    /** Resolves to the reply as JSON text. */
    __zoqHarnessInvoke?: (request: string) => Promise<string>;
    __zoqTest?: { renderFault(): void; mountUpdateNotice(): void; play(record: PlayableItem): Promise<void>; stop(): Promise<void> };
  }
}

const handlers = new Map<number, (e: BackendEvent) => void>();
let nextHandler = 1;

function deliver(batch: Array<[string, unknown, Array<[number, number]>]>): void {
  for (const [event, payload, targets] of batch) {
    for (const [id, handlerId] of targets) handlers.get(handlerId)?.({ event, id, payload });
  }
}

Object.defineProperty(window, "__ZOQ_IPC__", {
  value: Object.freeze({
    async invoke(cmd: string, args: unknown) {
      const reply = JSON.parse(await window.__zoqHarnessInvoke!(JSON.stringify({ cmd, args: args ?? {} }))) as Reply;
      if ("err" in reply) throw reply.err;
      return reply.ok;
    },
    addHandler(fn: (e: BackendEvent) => void) {
      const id = nextHandler++;
      handlers.set(id, fn);
      return id;
    },
    removeHandler(id: number) {
      handlers.delete(id);
    },
    deliver,
  }),
});

function Fault(): never {
  throw new Error("render fault at http://tester:s3cret@panel.example:8080/live/tester/s3cret/1.ts");
}

// The banner as the application root draws it on its screens, over its own
// provider (whose automatic check runs 5 s after mounting).
function UpdateBanner() {
  return createElement(UpdateNotice, { updater: useUpdater() });
}

function mount(id: string, element: ReturnType<typeof createElement>): void {
  const host = document.createElement("div");
  host.id = id;
  document.body.appendChild(host);
  createRoot(host).render(element);
}

window.__zoqTest = {
  /** Plays a catalogue record of the registered source through the page's player provider. */
  async play(record) {
    const player = currentPlayer();
    if (!player) throw new Error("no player provider is mounted");
    await player.play(record);
  },
  /** Stops what the page's player provider plays. */
  async stop() {
    await currentPlayer()?.stop();
  },
  mountUpdateNotice() {
    mount("test-update", createElement(UpdaterProvider, null, createElement(UpdateBanner)));
  },
  renderFault() {
    mount("test-fault", createElement(ErrorBoundary, { context: "Dashboard" }, createElement(Fault)));
  },
};

// The page's own modules, for browser tests that drive them against the real
// back end (the same instances the page uses: the build shares them).
Object.assign(window, {
  __zoqModules: {
    errors,
    SQLite,
    LocalDatabase,
    StorageService,
    LocalSpace,
    Preferences,
    LiveTvBookmarks,
    HiddenCategories,
    hosted,
    ProfileService,
    Catalog,
    titleLinks,
    searchIndex,
    TmdbKey,
    TMDB,
    TmdbCacheSqlite,
    Watchlist,
    lightIndexes,
    guideService,
    dashboardRows,
    dashboardCache,
    liveSelection,
    cloudSync,
    cloudWriters,
    PlaybackActivity,
    titleLookup,
    titleRelink,
  },
});
