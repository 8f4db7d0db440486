// Browser-test support: the page's test build served on 127.0.0.1 (with a
// local stand-in for the error-reporting service), Debian's chromium driven
// by playwright-core, and a real zoq-harness process behind the page's bridge.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

const UI = resolve(__dirname, "..");
const DIST = join(UI, "dist-harness");
export const CHROMIUM = process.env.ZOQ_CHROMIUM ?? "/usr/bin/chromium";
export const HARNESS = process.env.ZOQ_HARNESS ?? resolve(UI, "../build/bin/zoq-harness");

/** The version the window's app plug-in answers: the back end's own constant. */
export const APP_VERSION = /kVersion = "([^"]+)"/.exec(readFileSync(resolve(UI, "../src/core/app.hpp"), "utf8"))![1];
/** The platform name the window's operating-system plug-in places in the page. */
export const SHELL_PLATFORM = "linux";

/** The local stand-in of the hosted account service, when its folder is there. */
export const HOSTED_DIR = process.env.ZOQ_HOSTED_DIR ?? resolve(__dirname, "../../tools/hosted");
export const hostedPresent = existsSync(join(HOSTED_DIR, "index.mjs"));

export interface Hosted {
  url: string;
  anonKey: string;
  tmdbUrl: string;
  stop(): Promise<void>;
}

/** Starts the hosted stand-in (its mails sent at once). */
export async function startHosted(): Promise<Hosted> {
  const module = (await import(pathToFileURL(join(HOSTED_DIR, "index.mjs")).href)) as {
    startHosted(o?: object): Promise<Hosted>;
  };
  return module.startHosted({ mailIntervalSeconds: 0 });
}

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

/** One report received by the error-reporting stand-in. */
export interface ReceivedReport {
  path: string;
  body: string;
}

export class PageServer {
  readonly reports: ReceivedReport[] = [];
  private server: Server;
  port = 0;

  constructor() {
    this.server = createServer((req, res) => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      if (req.method === "POST" && url.pathname.startsWith("/api/")) {
        let body = "";
        req.on("data", (c) => (body += c));
        req.on("end", () => {
          this.reports.push({ path: url.pathname + url.search, body });
          res.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*" }).end("{}");
        });
        return;
      }
      if (req.method === "OPTIONS") {
        res
          .writeHead(204, {
            "access-control-allow-origin": "*",
            "access-control-allow-headers": "*",
            "access-control-allow-methods": "POST",
          })
          .end();
        return;
      }
      const file = normalize(join(DIST, url.pathname === "/" ? "index.html" : url.pathname));
      if (!file.startsWith(DIST) || !existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
    });
  }

  async start(): Promise<void> {
    // The test build is an output (scripts/build.sh or `npm run build` makes it), never tracked.
    if (!existsSync(join(DIST, "index.html"))) throw new Error(`${DIST} is missing: run \`npm run build\` in ui/ first`);
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", () => r()));
    this.port = (this.server.address() as { port: number }).port;
  }

  get origin(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  get dsn(): string {
    return `http://0123456789abcdef0123456789abcdef@127.0.0.1:${this.port}/1`;
  }

  stop(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(() => r()));
  }
}

/** A plain file server on 127.0.0.1 for playlists: path -> body. */
export class FixtureFiles {
  readonly requests: string[] = [];
  private server: Server;
  port = 0;

  constructor(readonly files: Record<string, string>) {
    this.server = createServer((req, res) => {
      const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
      this.requests.push(path);
      if (!(path in this.files)) return void res.writeHead(404).end("not found");
      res.writeHead(200, { "content-type": "audio/x-mpegurl" }).end(this.files[path]);
    });
  }

  async start(): Promise<void> {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", () => r()));
    this.port = (this.server.address() as { port: number }).port;
  }

  url(path: string): string {
    return `http://127.0.0.1:${this.port}${path}`;
  }

  stop(): Promise<void> {
    return new Promise((r) => this.server.close(() => r()));
  }
}

type HarnessLine = { id?: number; ok?: unknown; err?: string; event?: string; payload?: unknown };

/** A zoq-harness process with its own data folders. */
export class HarnessProcess {
  private child: ChildProcessWithoutNullStreams;
  private nextId = 1;
  private pending = new Map<number, (line: HarnessLine) => void>();
  private eventSinks: Array<(event: string, payload: unknown) => void> = [];
  readonly dir: string;

  constructor(extraEnv: Record<string, string> = {}, dir?: string) {
    this.dir = dir ?? mkdtempSync(join(tmpdir(), "zoq-browser-"));
    const env = {
      ...process.env,
      ...extraEnv,
      XDG_DATA_HOME: join(this.dir, "data"),
      XDG_CACHE_HOME: join(this.dir, "cache"),
      XDG_CONFIG_HOME: join(this.dir, "config"),
    };
    this.child = spawn(HARNESS, [], { env });
    this.child.stderr.resume();
    createInterface({ input: this.child.stdout }).on("line", (text) => {
      const line = JSON.parse(text) as HarnessLine;
      if (line.event !== undefined) this.eventSinks.forEach((sink) => sink(line.event!, line.payload));
      else if (typeof line.id === "number") {
        this.pending.get(line.id)?.(line);
        this.pending.delete(line.id);
      }
    });
  }

  call(cmd: string, args: unknown): Promise<{ ok: unknown } | { err: string }> {
    const id = this.nextId++;
    return new Promise((resolveReply) => {
      this.pending.set(id, (line) => resolveReply("err" in line ? { err: String(line.err) } : { ok: line.ok ?? null }));
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  onEvent(sink: (event: string, payload: unknown) => void): void {
    this.eventSinks.push(sink);
  }

  async stop(keepFiles = false): Promise<void> {
    this.child.stdin.end();
    await new Promise((r) => this.child.once("exit", r));
    if (!keepFiles) rmSync(this.dir, { recursive: true, force: true });
  }
}

/**
 * The browser side of the test transport. The back end's commands go to the
 * harness; the window shell's own page-side commands (event subscriptions,
 * showing the window, the application version) and its operating-system
 * plug-in's page script are answered here, as the real window's shell does.
 */
export class BridgedPage {
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  /** Every command's call and its reply, in the order they crossed the bridge. */
  readonly timeline: Array<{ cmd: string; step: "call" | "reply" }> = [];
  /** Commands answered here in place of the harness: a test's stand-in for a part of the window it lacks (the video layer). */
  readonly answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  private listeners = new Map<number, { event: string; handler: number }>();
  private nextEventId = 1;

  private constructor(
    readonly page: Page,
    readonly harness: HarnessProcess,
  ) {}

  static async open(context: BrowserContext, harness: HarnessProcess): Promise<BridgedPage> {
    const page = await context.newPage();
    const bridged = new BridgedPage(page, harness);
    await page.addInitScript((platform) => {
      Object.defineProperty(window, "__ZOQ_OS__", { value: Object.freeze({ platform, family: "unix", os_type: platform }) });
    }, SHELL_PLATFORM);
    // Replies cross as JSON text, parsed in the page as the window's bridge does: the binding's own
    // serialisation of a large object (a catalogue reply of 20 MB) is tens of times slower than a string.
    await page.exposeBinding("__zoqHarnessInvoke", async (_source, request: string) => JSON.stringify(await bridged.invoke(request)));
    harness.onEvent((event, payload) => {
      const targets = [...bridged.listeners].filter(([, l]) => l.event === event).map(([id, l]) => [id, l.handler]);
      if (targets.length === 0) return;
      page
        .evaluate(
          (batch) => (window as unknown as { __ZOQ_IPC__: { deliver(b: unknown): void } }).__ZOQ_IPC__.deliver(batch),
          [[event, payload, targets]],
        )
        .catch(() => {});
    });
    return bridged;
  }

  /** Delivers an event of the window to the page's listeners of it, as the shell does. */
  async emit(event: string, payload: unknown): Promise<void> {
    const targets = [...this.listeners].filter(([, l]) => l.event === event).map(([id, l]) => [id, l.handler]);
    if (targets.length === 0) return;
    await this.page.evaluate(
      (batch) => (window as unknown as { __ZOQ_IPC__: { deliver(b: unknown): void } }).__ZOQ_IPC__.deliver(batch),
      [[event, payload, targets]],
    );
  }

  private async invoke(request: string): Promise<{ ok: unknown } | { err: string }> {
    const { cmd, args } = JSON.parse(request) as { cmd: string; args: Record<string, unknown> };
    this.calls.push({ cmd, args });
    this.timeline.push({ cmd, step: "call" });
    const reply = await this.answer(cmd, args);
    this.timeline.push({ cmd, step: "reply" });
    return reply;
  }

  private async answer(cmd: string, args: Record<string, unknown>): Promise<{ ok: unknown } | { err: string }> {
    if (cmd === "plugin:event|listen") {
      const id = this.nextEventId++;
      this.listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
      return { ok: id };
    }
    if (cmd === "plugin:event|unlisten") {
      this.listeners.delete(Number(args.eventId));
      return { ok: null };
    }
    if (cmd === "plugin:window|show") return { ok: null };
    const answer = this.answers.get(cmd);
    if (answer) return { ok: answer(args) ?? null };
    if (cmd === "plugin:app|version") return { ok: APP_VERSION };
    return this.harness.call(cmd, args);
  }
}

const PLAYER_STAND_IN: Record<string, (args: Record<string, unknown>) => unknown> = {
  zoq_mpv_init: () => "main",
  zoq_mpv_command: () => null,
  zoq_mpv_alive: () => true,
  zoq_mpv_tls_ready: () => true,
  zoq_mpv_set_margins: () => null,
  set_webview_transparent: () => "transparent",
  set_webview_opaque: () => "opaque",
  set_memory_low: () => "ok",
  set_memory_normal: () => "ok",
  trim_memory: () => "ok",
  trim_memory_in_player: () => "ok",
};

/** Answers the player commands in the page as a player that plays whatever it is given (zoq-harness has none). */
function standInPlayer(bridged: BridgedPage) {
  const target = bridged as unknown as { invoke(request: string): Promise<unknown> };
  const forward = target.invoke.bind(bridged);
  target.invoke = async (request: string) => {
    const { cmd, args } = JSON.parse(request) as { cmd: string; args: Record<string, unknown> };
    const answer = PLAYER_STAND_IN[cmd];
    if (!answer) return forward(request);
    bridged.calls.push({ cmd, args });
    return { ok: answer(args) };
  };
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });
}

/**
 * A private session bus with a gnome-keyring-daemon whose login keyring is
 * unlocked, so that the harness's vault commands reach a real Secret Service.
 */
export class KeyringSession {
  readonly root = mkdtempSync(join(tmpdir(), "zoq-keyring-"));
  private bus?: ReturnType<typeof spawn>;
  private keyring?: ReturnType<typeof spawn>;
  busAddress = "";

  async start(): Promise<void> {
    for (const d of ["home/.cache", "home/.local/share/keyrings", "run"]) mkdirSync(join(this.root, d), { recursive: true, mode: 0o700 });
    const conf = join(this.root, "bus.conf");
    writeFileSync(
      conf,
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${join(this.root, "run")}</listen><auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n`,
    );
    const bus = spawn("dbus-daemon", ["--nofork", "--print-address=1", `--config-file=${conf}`], { stdio: ["ignore", "pipe", "ignore"] });
    this.bus = bus;
    this.busAddress = await new Promise<string>((resolveAddress, reject) => {
      createInterface({ input: bus.stdout! }).once("line", (line) => resolveAddress(line.trim()));
      bus.once("error", reject);
    });
    const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env: { ...process.env, ...this.env(), XDG_DATA_HOME: join(this.root, "home/.local/share") },
      stdio: ["pipe", "ignore", "ignore"],
    });
    this.keyring = keyring;
    keyring.stdin!.end("zoq-test");
    for (let i = 0; i < 200; i++) {
      const owned = await new Promise<boolean>((r) => {
        const q = spawn(
          "dbus-send",
          [
            "--session",
            "--print-reply",
            "--dest=org.freedesktop.DBus",
            "/org/freedesktop/DBus",
            "org.freedesktop.DBus.NameHasOwner",
            "string:org.freedesktop.secrets",
          ],
          { env: { ...process.env, ...this.env() } },
        );
        let out = "";
        q.stdout.on("data", (c) => (out += c));
        q.on("exit", () => r(out.includes("true")));
      });
      if (owned) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("gnome-keyring-daemon did not come up");
  }

  env(): Record<string, string> {
    return { DBUS_SESSION_BUS_ADDRESS: this.busAddress, HOME: join(this.root, "home"), XDG_RUNTIME_DIR: join(this.root, "run") };
  }

  stop(): void {
    this.keyring?.kill();
    this.bus?.kill();
    rmSync(this.root, { recursive: true, force: true });
  }
}

/** What a fixture panel's lists hold. */
export interface PanelCatalog {
  movies: number;
  series: number;
  live: number;
  /** Categories per list; the last one of each list is named "—". */
  categories: number;
}

/** The generated lists of a catalogue: one in three films and one in two series carry a TMDB id, two films share one. */
export function panelLists(c: PanelCatalog): Record<string, unknown[]> {
  const cat = (i: number) => String((i % c.categories) + 1);
  const categories = (kind: string) =>
    Array.from({ length: c.categories }, (_, i) => ({
      category_id: String(i + 1),
      category_name: i === c.categories - 1 ? "—" : `${kind} ${i + 1}`,
      parent_id: 0,
    }));
  return {
    get_vod_streams: Array.from({ length: c.movies }, (_, i) => ({
      num: i + 1,
      name: `Film ${i} (${1960 + (i % 60)})`,
      stream_type: "movie",
      stream_id: i + 1,
      stream_icon: i % 10 === 9 ? "" : `http://img.test/movies/${i}.jpg`,
      tmdb: i % 3 === 0 ? String(i === 3 ? 10000 : 10000 + i) : "",
      added: String(1600000000 + i),
      category_id: cat(i),
      container_extension: i % 2 ? "mkv" : "mp4",
    })),
    get_series: Array.from({ length: c.series }, (_, i) => ({
      num: i + 1,
      name: `Série ${i}`,
      series_id: i + 1,
      cover: `http://img.test/series/${i}.jpg`,
      tmdb: i % 2 === 0 ? String(50000 + i) : "",
      last_modified: String(1600000000 + i),
      category_id: cat(i),
    })),
    get_live_streams: Array.from({ length: c.live }, (_, i) => ({
      num: i + 1,
      name: `Chaîne ${i}`,
      stream_type: "live",
      stream_id: i + 1,
      stream_icon: `http://logos.test/${i}.png`,
      epg_channel_id: i % 4 === 0 ? "" : `ch${i}.test`,
      category_id: cat(i),
    })),
    get_vod_categories: categories("Films"),
    get_series_categories: categories("Séries"),
    get_live_categories: categories("Chaînes"),
  };
}

/**
 * A small Xtream panel on 127.0.0.1: player_api.php answers one account and
 * its generated lists by action, anything else a page. A list can be held
 * back (`stall`) to keep an ingestion running.
 */
export class FixturePanel {
  readonly requests: string[] = [];
  private server: Server;
  private bodies: Record<string, string>;
  stalled = new Set<string>();
  port = 0;

  constructor(
    readonly username: string,
    readonly password: string,
    readonly catalog: PanelCatalog = { movies: 12, series: 6, live: 8, categories: 3 },
  ) {
    this.bodies = Object.fromEntries(Object.entries(panelLists(catalog)).map(([k, v]) => [k, JSON.stringify(v)]));
    this.server = createServer((req, res) => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      this.requests.push(url.pathname + url.search);
      if (url.pathname !== "/player_api.php") {
        res.writeHead(200, { "content-type": "text/html" }).end("<html><body>panel</body></html>");
        return;
      }
      const ok = url.searchParams.get("username") === this.username && url.searchParams.get("password") === this.password;
      const action = url.searchParams.get("action");
      if (ok && action !== null && this.stalled.has(action)) return; // never answered
      if (ok && action !== null && action in this.bodies) {
        res.writeHead(200, { "content-type": "application/json" }).end(this.bodies[action]);
        return;
      }
      const body = ok
        ? {
            user_info: { auth: 1, status: "Active", username: this.username, allowed_output_formats: ["m3u8", "ts"] },
            server_info: { url: "127.0.0.1" },
          }
        : { user_info: { auth: 0 } };
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(body));
    });
  }

  async start(): Promise<void> {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", () => r()));
    this.port = (this.server.address() as { port: number }).port;
  }

  get host(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  stop(): Promise<void> {
    return new Promise((r) => this.server.close(() => r()));
  }
}

/** The size of a button as the style sheet gives it: font size and padding. */
export function buttonSize(page: Page, selector: string) {
  return page.$eval(selector, (el) => {
    const s = getComputedStyle(el);
    return { font: s.fontSize, padding: s.padding };
  });
}
/** The md size at the 16px root font of a 1400px wide view. */
export const MD_SIZE = { font: "20px", padding: "10px 45px" };

/** Gives a running panel new lists, as a provider whose catalogue changed between two refreshes. */
export function changePanelCatalog(panel: FixturePanel, catalog: PanelCatalog): void {
  setPanelBodies(panel, Object.fromEntries(Object.entries(panelLists(catalog)).map(([k, v]) => [k, JSON.stringify(v)])));
}

/** Makes a panel answer these JSON texts by action in place of its generated lists. */
export function setPanelBodies(panel: FixturePanel, bodies: Record<string, string>): void {
  (panel as unknown as { bodies: Record<string, string> }).bodies = bodies;
}

/** The page's modules as the test build places them in the document (`window.__zoqModules`). */
export type Modules = Record<string, Record<string, (...args: unknown[]) => unknown>>;

// What the test build and the benchmarks place in the page's window, shared by every test and benchmark.
declare global {
  interface Window {
    __zoqModules: Modules;
    /** Long tasks seen by a benchmark's PerformanceObserver, as start time and duration in ms. */
    __longTasks: Array<{ start: number; duration: number }>;
  }
}

/** Runs a function of the page's modules in the page; the function is sent as its source text. */
export function inPage<T>(page: Page, fn: (m: Modules, arg: unknown) => Promise<T> | T, arg?: unknown): Promise<T> {
  return page.evaluate(
    ([source, a]) => {
      const f = new Function(`return (${source})`)() as (m: unknown, arg: unknown) => unknown;
      return f(window.__zoqModules, a);
    },
    [fn.toString(), arg] as const,
  ) as Promise<T>;
}

/**
 * Continues as a guest from the page's first screen and registers the Xtream
 * account in the source form; resolves once the main screen's sidebar is drawn.
 */
export async function signInAsGuest(
  page: Page,
  origin: string,
  account: { host: string; username: string; password: string },
  timeout: number,
): Promise<void> {
  await page.goto(origin + "/");
  await page.click("text=Continue without an account");
  await page.fill("#source-host", account.host);
  await page.fill("#source-username", account.username);
  await page.fill("#source-password", account.password);
  await page.click(".xtream-login__submit");
  await page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout });
}

/** A fixture server the rig starts after its own parts and stops before them. */
export interface RigServer {
  start(): Promise<void>;
  stop(): Promise<void>;
}

/** What a test file runs its pages against; each part is started only when asked for. */
export interface RigOptions {
  /** The hosted account service's stand-in, started first. */
  hosted?: boolean;
  /** The private session bus and unlocked keyring behind the harness's vault; on unless false. */
  keyring?: boolean;
  /** A fixture panel of this account: its generated lists, or these JSON texts by action. */
  panel?: { username: string; password: string; catalog?: PanelCatalog; bodies?: Record<string, string> };
  /** The file's other fixture servers, started in order after the panel. */
  servers?: RigServer[];
  /** One Chromium for the whole file. */
  browser?: boolean;
  /** Makes the folder the screenshots are saved in. */
  shots?: boolean;
  /** The start's time limit, for a slow part (the hosted stand-in). */
  timeout?: number;
}

/** How `Rig.open` opens a page; by default 1400x900 in English, on a new harness. */
export interface OpenOptions {
  viewport?: { width: number; height: number };
  /** The context's locale; null leaves the browser's own. */
  locale?: string | null;
  /** The harness behind the page; by default a new one with the keyring's environment. */
  harness?: HarnessProcess;
  /** More environment for the new harness. */
  harnessEnv?: Record<string, string>;
  /** A context to open the page in, in place of a new one (it is closed with the page). */
  context?: BrowserContext;
  /** Runs on the context before the page opens: init scripts, routes. */
  prepare?: (context: BrowserContext) => Promise<unknown>;
}

/** A page of the test build bridged to its harness. */
export interface OpenedPage {
  page: Page;
  bridged: BridgedPage;
  calls: BridgedPage["calls"];
  harness: HarnessProcess;
  context: BrowserContext;
  /** Closes the context, then stops the harness (its data folders kept with `keepFiles`). */
  close(keepFiles?: boolean): Promise<void>;
}

export interface Rig {
  readonly server: PageServer;
  readonly keyring: KeyringSession;
  readonly panel: FixturePanel;
  readonly hosted: Hosted;
  readonly browser: Browser;
  /** Opens a page (not yet navigated) in a new context of the rig's browser. */
  open(options?: OpenOptions): Promise<OpenedPage>;
}

/** Where the browser tests save their screenshots. */
export const SHOTS = resolve(UI, "../build/page-screenshots");

/**
 * The set-up of a browser test file or page benchmark: starts the parts it
 * asks for before the tests of the file (or of the describe block it is called
 * in) and stops them after them, last started first stopped. A part read
 * before the start, or not asked for, throws.
 */
export function startRig(options: RigOptions = {}): Rig {
  const parts: { server?: PageServer; keyring?: KeyringSession; panel?: FixturePanel; hosted?: Hosted; browser?: Browser } = {};
  const stops: Array<() => unknown> = [];
  const part = <K extends keyof typeof parts>(name: K): NonNullable<(typeof parts)[K]> => {
    const value = parts[name];
    if (value === undefined) throw new Error(`the rig has no ${name}: not asked for, or not started yet`);
    return value as NonNullable<(typeof parts)[K]>;
  };
  beforeAll(async () => {
    if (options.hosted) {
      const hosted = await startHosted();
      parts.hosted = hosted;
      stops.push(() => hosted.stop());
    }
    const server = new PageServer();
    await server.start();
    parts.server = server;
    stops.push(() => server.stop());
    if (options.keyring !== false) {
      const keyring = new KeyringSession();
      stops.push(() => keyring.stop());
      await keyring.start();
      parts.keyring = keyring;
    }
    if (options.panel) {
      const { username, password, catalog, bodies } = options.panel;
      const panel = new FixturePanel(username, password, catalog);
      if (bodies) setPanelBodies(panel, bodies);
      await panel.start();
      parts.panel = panel;
      stops.push(() => panel.stop());
    }
    for (const extra of options.servers ?? []) {
      await extra.start();
      stops.push(() => extra.stop());
    }
    if (options.browser) {
      const browser = await launchBrowser();
      parts.browser = browser;
      stops.push(() => browser.close());
    }
    if (options.shots) mkdirSync(SHOTS, { recursive: true });
  }, options.timeout);
  afterAll(async () => {
    while (stops.length > 0) await stops.pop()!();
  });
  return {
    get server() {
      return part("server");
    },
    get keyring() {
      return part("keyring");
    },
    get panel() {
      return part("panel");
    },
    get hosted() {
      return part("hosted");
    },
    get browser() {
      return part("browser");
    },
    async open(o: OpenOptions = {}): Promise<OpenedPage> {
      const harness = o.harness ?? new HarnessProcess({ ...parts.keyring?.env(), ...o.harnessEnv });
      const locale = o.locale === undefined ? "en-US" : (o.locale ?? undefined);
      const context = o.context ?? (await part("browser").newContext({ viewport: o.viewport ?? { width: 1400, height: 900 }, locale }));
      await o.prepare?.(context);
      const bridged = await BridgedPage.open(context, harness);
      return {
        page: bridged.page,
        bridged,
        calls: bridged.calls,
        harness,
        context,
        async close(keepFiles = false) {
          await context.close();
          await harness.stop(keepFiles);
        },
      };
    },
  };
}

/**
 * Opens a page of the rig at 1280x800 whose player commands a stand-in
 * answers, every address off 127.0.0.1 refused; `loads()` gives the stream
 * numbers of the addresses sent to "loadfile", in order.
 */
export async function openWithStandInPlayer(rig: Rig): Promise<OpenedPage & { loads(): Array<string | undefined> }> {
  const opened = await rig.open({
    viewport: { width: 1280, height: 800 },
    prepare: (context) => context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort()),
  });
  standInPlayer(opened.bridged);
  const loads = () =>
    opened.calls
      .filter((c) => c.cmd === "zoq_mpv_command" && JSON.stringify(c.args).includes("loadfile"))
      .map((c) => /\/(\d+)\.[A-Za-z][A-Za-z0-9]{0,7}(?=["?#])/.exec(JSON.stringify(c.args))?.[1]);
  return { ...opened, loads };
}
