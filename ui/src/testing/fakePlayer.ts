// Unit-test stand-in of the shell's bridge object with a player simulator
// behind it: the player commands, the stream probe, the memory and
// background commands and the event subscription, each call recorded; the
// test scripts failures and liveness and emits mpv events. With a database
// file, the storage commands run on a real SQLite file through the sqlite3
// program.
import { runSqlite } from "./sqliteFile";

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;
type Delivered = { event: string; id: number; payload: unknown };

export interface FakePlayer {
  calls: Array<{ cmd: string; args: Args }>;
  /** The mpv commands sent, as "name arg arg". */
  mpv(): string[];
  /** Emits one mpv event of the window "main". */
  emit(payload: Record<string, unknown>): void;
  /** Emits any other window event of the back end (e.g. "epg-progress"). */
  emitEvent(event: string, payload: unknown): void;
  /** Replies of zoq_mpv_alive, in turn (the last one stays). */
  alive: unknown[];
  tlsReady: boolean;
  hardwareAcceleration: string;
  /** The status probe_stream_status answers for an address (undefined: it fails). */
  probe: (url: string) => number | undefined;
  /** Errors thrown by the next mpv commands of that name, in turn. */
  failNext(name: string, ...errors: string[]): void;
  /** Makes zoq_mpv_init fail with this text until cleared. */
  initFailure: string | null;
  /** Extra command handlers (or replacements). */
  handlers: Record<string, Handler>;
  /** The values get_property answers. */
  properties: Record<string, unknown>;
}

function sqlLiteral(v: unknown): string {
  if (v === null || v === undefined) return "NULL";
  if (typeof v === "number") return Number.isFinite(v) ? String(v) : "NULL";
  if (typeof v === "boolean") return v ? "1" : "0";
  return `'${String(v).replace(/'/g, "''")}'`;
}

/** Binds "?" parameters as literals, outside quoted text. */
function bind(query: string, values: unknown[]): string {
  let out = "";
  let i = 0;
  let quote: string | null = null;
  for (const ch of query) {
    if (quote) {
      if (ch === quote) quote = null;
      out += ch;
    } else if (ch === "'" || ch === '"') {
      quote = ch;
      out += ch;
    } else if (ch === "?") out += sqlLiteral(values[i++]);
    else out += ch;
  }
  return out;
}

export function installFakePlayer(options: { databaseFile?: string } = {}): FakePlayer {
  const handlers = new Map<number, (e: Delivered) => void>();
  const subscriptions = new Map<number, { event: string; handler: number }>();
  let nextHandler = 1;
  let nextEvent = 1;
  const failures = new Map<string, string[]>();
  const fake: FakePlayer = {
    calls: [],
    mpv: () =>
      fake.calls
        .filter((c) => c.cmd === "zoq_mpv_command")
        .map((c) => [c.args.name, ...(c.args.args as unknown[]).map((a) => String(a))].join(" ")),
    emit(payload) {
      for (const [id, sub] of subscriptions)
        if (sub.event === "mpv-event-main") handlers.get(sub.handler)?.({ event: sub.event, id, payload });
    },
    emitEvent(event, payload) {
      for (const [id, sub] of subscriptions) if (sub.event === event) handlers.get(sub.handler)?.({ event, id, payload });
    },
    alive: [true],
    tlsReady: true,
    hardwareAcceleration: "true",
    probe: () => undefined,
    failNext(name, ...errors) {
      failures.set(name, [...(failures.get(name) ?? []), ...errors]);
    },
    initFailure: null,
    handlers: {},
    properties: {},
  };
  const aliveReply = () => (fake.alive.length > 1 ? fake.alive.shift() : fake.alive[0]);
  const builtIn: Record<string, Handler> = {
    "plugin:event|listen": (a) => {
      const id = nextEvent++;
      subscriptions.set(id, { event: String(a.event), handler: Number(a.handler) });
      return id;
    },
    "plugin:event|unlisten": (a) => {
      subscriptions.delete(Number(a.eventId));
      return null;
    },
    get_app_setting: () => fake.hardwareAcceleration,
    set_app_setting: () => null,
    zoq_mpv_init: () => {
      if (fake.initFailure) throw fake.initFailure;
      return "main";
    },
    zoq_mpv_command: (a) => {
      const name = String(a.name);
      const args = a.args as unknown[];
      const key = name === "set_property" || name === "get_property" ? `${name} ${String(args[0])}` : name;
      const queued = failures.get(key) ?? failures.get(name);
      if (queued && queued.length > 0) throw queued.shift();
      if (name === "get_property") return fake.properties[String(args[0])] ?? null;
      return null;
    },
    zoq_mpv_alive: () => aliveReply(),
    zoq_mpv_tls_ready: () => fake.tlsReady,
    zoq_mpv_set_margins: () => null,
    probe_stream_status: (a) => {
      const status = fake.probe(String(a.url));
      if (status === undefined) throw "Probe failed: connection refused";
      return status;
    },
    set_webview_transparent: () => "transparent",
    set_webview_opaque: () => "opaque",
    trim_memory: () => "ok",
    set_memory_low: () => "ok",
    set_memory_normal: () => "ok",
    trim_memory_in_player: () => "ok",
    "plugin:window|is_fullscreen": () => false,
    "plugin:window|set_fullscreen": () => null,
    "plugin:window|inner_size": () => ({ width: 1280, height: 800 }),
  };
  const file = options.databaseFile;
  if (file) {
    builtIn.zoq_db_load = (a) => String(a.db);
    builtIn.zoq_db_close = () => null;
    builtIn.zoq_db_execute = (a) => {
      const out = runSqlite(file, bind(String(a.query), (a.values as unknown[]) ?? []), "SELECT changes() AS c, last_insert_rowid() AS r;");
      const rows = out.trim() ? (JSON.parse(out.trim().replace(/\]\s*\[/g, ",")) as Array<{ c?: number; r?: number }>) : [];
      const last = rows[rows.length - 1] ?? {};
      return [last.c ?? 0, last.r ?? 0];
    };
    builtIn.zoq_db_select = (a) => {
      const out = runSqlite(file, bind(String(a.query), (a.values as unknown[]) ?? []));
      return out.trim() ? JSON.parse(out) : [];
    };
  }
  (globalThis as Record<string, unknown>).__ZOQ_IPC__ = {
    async invoke(cmd: string, args: Args) {
      fake.calls.push({ cmd, args });
      const handler = fake.handlers[cmd] ?? builtIn[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      return handler(args);
    },
    addHandler(fn: (e: Delivered) => void) {
      const id = nextHandler++;
      handlers.set(id, fn);
      return id;
    },
    removeHandler(id: number) {
      handlers.delete(id);
    },
  };
  return fake;
}
