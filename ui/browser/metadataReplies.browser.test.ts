// Hostile replies of the metadata service in Chromium against the real back
// end: a reply that never ends, and a reply of 400 MB, from a loopback
// metadata server of this file, answered to requests made with a personal key;
// and a personal key that the vault refuses, as the settings page shows it.
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type ServerResponse, type Server } from "node:http";
import { describe, expect, it } from "vitest";
import { join } from "node:path";
import { inPage, SHOTS, signInAsGuest, startRig, type RigServer } from "./support";

const SPACE = "5f607182-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const KEY = "0123456789abcdef0123456789abcdef";
const MIB = 1024 * 1024;
const FLOOD_BYTES = 400 * MIB;

type Behaviour = "answer" | "trickle" | "flood" | "flood-declared";

/**
 * The metadata service's `/3/movie/<id>`: a small film by default; "trickle"
 * sends the headers and "{", then one space every 500 ms for as long as the
 * client listens; "flood" a valid film object whose overview makes it 400 MB,
 * without a length ("flood") or with it ("flood-declared").
 */
class MetadataServer implements RigServer {
  readonly requests: number[] = [];
  /** Films whose connection the client closed before the reply ended. */
  readonly closedEarly: number[] = [];
  /** Bytes written per film. */
  readonly sent = new Map<number, number>();
  readonly behaviour = new Map<number, Behaviour>();
  private server: Server;
  port = 0;

  constructor() {
    this.server = createServer((req, res) => {
      const match = /^\/3\/movie\/(\d+)$/.exec(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
      if (!match) return void res.writeHead(404, { "access-control-allow-origin": "*" }).end("{}");
      const id = Number(match[1]);
      this.requests.push(id);
      const head = { "content-type": "application/json", "access-control-allow-origin": "*" };
      const kind = this.behaviour.get(id) ?? "answer";
      if (kind === "answer") return void res.writeHead(200, head).end(JSON.stringify({ id, title: `Film ${id}` }));
      let ended = false;
      res.on("close", () => {
        if (!ended) this.closedEarly.push(id);
      });
      const finish = () => {
        ended = true;
        res.end();
      };
      if (kind === "trickle") {
        res.writeHead(200, head);
        res.write("{");
        const timer = setInterval(() => res.write(" "), 500);
        res.on("close", () => clearInterval(timer));
        return;
      }
      const start = `{"id":${id},"title":"Film ${id}","overview":"`;
      const overview = FLOOD_BYTES - start.length - 2;
      res.writeHead(200, kind === "flood-declared" ? { ...head, "content-length": String(FLOOD_BYTES) } : head);
      void this.pour(id, res, start, overview).then((whole) => whole && (res.write('"}'), finish()));
    });
  }

  /** Writes the start and `count` bytes of "a" as fast as the client reads; false when it went away. */
  private async pour(id: number, res: ServerResponse, start: string, count: number): Promise<boolean> {
    const chunk = Buffer.alloc(MIB, "a");
    res.write(start);
    let left = count;
    while (left > 0) {
      if (res.destroyed) return false;
      const piece = left >= MIB ? chunk : chunk.subarray(0, left);
      left -= piece.length;
      this.sent.set(id, (this.sent.get(id) ?? 0) + piece.length);
      if (!res.write(piece))
        await new Promise<void>((resolve) => {
          const done = () => (res.off("drain", done), res.off("close", done), resolve());
          res.on("drain", done).on("close", done);
        });
    }
    return !res.destroyed;
  }

  forget(): void {
    this.requests.length = 0;
    this.closedEarly.length = 0;
    this.sent.clear();
    this.behaviour.clear();
  }

  async start(): Promise<void> {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", () => r()));
    this.port = (this.server.address() as { port: number }).port;
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/3`;
  }

  stop(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(() => r()));
  }
}

const metadata = new MetadataServer();
const rig = startRig({ browser: true, servers: [metadata] });

/** A page whose metadata client goes to this file's server, in an account space holding the personal key. */
async function openPage() {
  metadata.forget();
  const opened = await rig.open({
    prepare: (context) => context.addInitScript((tmdb) => Object.assign(globalThis, { __ZOQ_TEST_TMDB_URL__: tmdb }), metadata.url),
  });
  await opened.page.goto(rig.server.origin + "/");
  await inPage(
    opened.page,
    async (m, arg) => {
      const { space, key } = arg as { space: string; key: string };
      m.LocalSpace.openSpace({ kind: "account", id: space });
      const db = (await m.SQLite.getDatabase()) as { execute(q: string, v?: unknown[]): Promise<unknown> };
      await db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('tmdb_personal_key', ?)", [key]);
    },
    { space: SPACE, key: KEY },
  );
  return opened;
}

// The processes of this test run, from /proc: pid -> parent pid and command line.
function processTree(): Map<number, { parent: number; cmdline: string }> {
  const tree = new Map<number, { parent: number; cmdline: string }>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      tree.set(Number(name), { parent, cmdline: readFileSync(`/proc/${name}/cmdline`, "utf8").replace(/\0/g, " ") });
    } catch {
      // gone meanwhile
    }
  }
  return tree;
}

/** The renderer processes of this run's Chromium. */
function renderers(): number[] {
  const tree = processTree();
  const ours = (pid: number): boolean => {
    for (let p = pid; p > 1; p = tree.get(p)?.parent ?? 0) if (p === process.pid) return true;
    return false;
  };
  return [...tree].filter(([pid, p]) => p.cmdline.includes("--type=renderer") && ours(pid)).map(([pid]) => pid);
}

const statusKiB = (pid: number, field: "VmRSS" | "VmHWM") =>
  Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? NaN);

/**
 * Runs `work` and gives the largest rise of a renderer's peak resident memory
 * over its level before, in MiB (each peak is reset first: "5" to clear_refs).
 */
async function peakRise(work: () => Promise<unknown>): Promise<{ rise: number; before: number }> {
  const before = new Map<number, number>();
  for (const pid of renderers()) {
    writeFileSync(`/proc/${pid}/clear_refs`, "5");
    before.set(pid, statusKiB(pid, "VmRSS"));
  }
  await work();
  let rise = 0;
  let level = 0;
  for (const [pid, rss] of before) {
    let peak: number;
    try {
      peak = statusKiB(pid, "VmHWM");
    } catch {
      peak = Infinity; // a renderer that died under the reply
    }
    if (peak - rss > rise) [rise, level] = [peak - rss, rss];
  }
  return { rise: rise / 1024, before: level / 1024 };
}

describe("metadata replies", () => {
  it("ends a reply that never ends at the time-out, and the requests queued behind it go on", async () => {
    const p = await openPage();
    metadata.behaviour.set(2, "trickle");
    const out = await inPage(p.page, async (m) => {
      const TMDB = m.TMDB as unknown as {
        configureTmdb(v: object): void;
        tmdbService: { getMovieDetails(id: number): Promise<{ id: number }> };
      };
      TMDB.configureTmdb({ timeoutMs: 3000 });
      const began = Date.now();
      const settle = (id: number) =>
        TMDB.tmdbService.getMovieDetails(id).then(
          (film) => ({ film: film.id, ms: Date.now() - began }),
          (err: { message: string; status?: number }) => ({ error: err.message, status: err.status ?? null, ms: Date.now() - began }),
        );
      // Only catches a hang: far beyond the time-out.
      const bound = new Promise((r) => setTimeout(() => r("still loading"), 45_000));
      const [first, stalled] = [settle(1), settle(2)];
      const answered = await Promise.race([first, bound]);
      const later = [settle(3), settle(4)];
      return { answered, rest: await Promise.all([stalled, ...later].map((r) => Promise.race([r, bound]))) };
    });
    console.info("reply that never ends:", JSON.stringify(out), "requests seen:", metadata.requests);
    expect(out.answered).toMatchObject({ film: 1 });
    expect(out.rest).toEqual([
      { error: "TMDB timeout (direct): no answer within 3000 ms", status: null, ms: expect.any(Number) },
      { film: 3, ms: expect.any(Number) },
      { film: 4, ms: expect.any(Number) },
    ]);
    expect([...metadata.requests].sort()).toEqual([1, 2, 3, 4]);
    // The request was aborted, not left open: the server sees the close a moment after the page gave up.
    await expect.poll(() => [...metadata.closedEarly], { timeout: 30_000 }).toEqual([2]);
    await p.close();
  }, 120_000);

  it.each([
    ["without a length", "flood"],
    ["with its length", "flood-declared"],
  ] as const)(
    "refuses a 400 MB reply %s within 128 MiB of the page's memory, and the next request goes on",
    async (_name, kind) => {
      const p = await openPage();
      metadata.behaviour.set(5, kind);
      const run = () =>
        inPage(p.page, async (m) => {
          const TMDB = m.TMDB as unknown as { tmdbService: { getMovieDetails(id: number): Promise<{ id: number }> } };
          const began = Date.now();
          const flood = await TMDB.tmdbService.getMovieDetails(5).then(
            () => ({ error: null, status: null, ms: Date.now() - began }),
            (err: { message: string; status?: number }) => ({ error: err.message, status: err.status ?? null, ms: Date.now() - began }),
          );
          const next = await TMDB.tmdbService.getMovieDetails(1);
          return { flood, next: next.id };
        });
      let out: Awaited<ReturnType<typeof run>> | undefined;
      const memory = await peakRise(async () => {
        out = await run();
      });
      console.info(`400 MB reply ${kind}:`, JSON.stringify(out), "memory:", JSON.stringify(memory), "bytes sent:", metadata.sent.get(5));
      expect(out!.flood).toMatchObject({ error: "TMDB error (direct): reply over 4194304 bytes", status: null });
      expect(out!.next).toBe(1);
      expect(metadata.requests).toEqual([5, 1]); // refused once, never retried
      await expect.poll(() => [...metadata.closedEarly], { timeout: 30_000 }).toEqual([5]);
      // The page keeps at most 4 MiB of the reply; what the renderer's own
      // buffers hold ahead of its reader swings with the load (11-65 MiB
      // measured). A page that kept the reply would rise by 400.
      expect(memory.rise).toBeLessThan(128);
      await p.close();
    },
    240_000,
  );
});

describe("a personal key the vault refuses", () => {
  const guest = startRig({ panel: { username: "viewer", password: "pw-key" }, browser: true, shots: true });

  it("leaves the account database, and the settings say it was not saved", async () => {
    const p = await guest.open({ viewport: { width: 1366, height: 768 } });
    await signInAsGuest(p.page, guest.server.origin, { host: guest.panel.host, username: "viewer", password: "pw-key" }, 30_000);
    // The Secret Service goes away: every later vault write fails.
    guest.keyring.stop();
    const stored = await inPage(
      p.page,
      async (m, key) => {
        const db = (await m.SQLite.getDatabase()) as { execute(q: string, v?: unknown[]): Promise<unknown> };
        await db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('tmdb_personal_key', ?)", [key]);
        m.TmdbKey.forgetPersonalTmdbKey(); // the main screen read the space's key (none) already
        return m.SQLite.getDatabaseFileName();
      },
      KEY,
    );
    await p.page.locator(".sidebar-nav .nav-item").nth(4).click();
    const warning = p.page.locator("[data-section=sources] .settings-title-search .settings-warning-line");
    await warning.waitFor({ timeout: 60_000 });
    expect(await warning.textContent()).toBe(
      "Your personal TMDB key could not be saved: this computer's password store refused it. It is used until you close the app or leave this space, and is not kept after that.",
    );
    await warning.scrollIntoViewIfNeeded();
    await p.page.screenshot({ path: join(SHOTS, "settings-tmdb-key-not-saved-en.png") });
    const reply = await p.harness.call("zoq_db_select", {
      db: `sqlite:${stored}`,
      query: "SELECT key FROM meta WHERE key LIKE 'tmdb%'",
      values: [],
    });
    expect(reply).toEqual({ ok: [] });
    await p.close();
  }, 180_000);
});
