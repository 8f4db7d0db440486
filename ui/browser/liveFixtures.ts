// Fixtures of the live-TV tests and benchmarks, all on loopback: a panel of
// live channels in categories (and a few films and a series for the search),
// a file server, PNG logos made here, and an XMLTV guide around a given time.
import { createServer, type Server } from "node:http";
import { deflateSync, gzipSync } from "node:zlib";

const NAMED = ["TF1 HD", "BBC One", "L'Équipe", "France 2 FHD"];

// ---- PNG fixtures ----
const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf: Buffer): number {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type: string, data: Buffer): Buffer {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
/** A 64 × 64 PNG: a coloured disc on a transparent ground. */
export function png([r, g, b]: [number, number, number]): Buffer {
  const size = 64;
  const rows: Buffer[] = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const inside = (x - 32) ** 2 + (y - 32) ** 2 < 30 ** 2;
      row.set(inside ? [r, g, b, 255] : [0, 0, 0, 0], 1 + x * 4);
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// ---- loopback servers ----
export class Files {
  readonly requests: string[] = [];
  private server: Server;
  /** While set, every answer waits for it (a download held open). */
  gate: Promise<void> | null = null;
  port = 0;
  constructor(private files: Map<string, { type: string; body: Buffer | string }>) {
    this.server = createServer((req, res) => {
      const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
      this.requests.push(path);
      const f = this.files.get(path);
      if (!f) return void res.writeHead(404).end("not found");
      void (this.gate ?? Promise.resolve()).then(() =>
        res.writeHead(200, { "content-type": f.type, "access-control-allow-origin": "*" }).end(f.body),
      );
    });
  }
  async start() {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", () => r()));
    this.port = (this.server.address() as { port: number }).port;
  }
  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }
  stop() {
    return new Promise<void>((r) => this.server.close(() => r()));
  }
}

export const channelName = (i: number) => NAMED[i] ?? `Channel ${i}`;
function panelBodies(live: number, categories: number, firstInOne: number): Record<string, string> {
  const films = [
    { name: "Parrain (1972)", tmdb: "238" },
    { name: "The Godfather: Parrain", tmdb: "238" },
    { name: "Parrot Island (2004)", tmdb: "" },
    ...Array.from({ length: 40 }, (_, i) => ({ name: `Film ${i} (${1980 + i})`, tmdb: String(5000 + i) })),
  ];
  return Object.fromEntries(
    Object.entries({
      get_live_categories: Array.from({ length: categories }, (_, i) => ({
        category_id: String(i + 1),
        category_name: `Bouquet ${i + 1}`,
        parent_id: 0,
      })),
      get_live_streams: Array.from({ length: live }, (_, i) => ({
        num: i + 1,
        name: channelName(i),
        stream_type: "live",
        stream_id: i + 1,
        stream_icon: "",
        epg_channel_id: `ch${i}.test`,
        category_id: i < firstInOne ? "1" : String((i % categories) + 1),
      })),
      get_vod_categories: [{ category_id: "100", category_name: "Films", parent_id: 0 }],
      get_vod_streams: films.map((f, i) => ({
        num: i + 1,
        name: f.name,
        stream_type: "movie",
        stream_id: 1000 + i,
        stream_icon: "",
        tmdb: f.tmdb,
        added: "1600000000",
        category_id: "100",
        container_extension: "mkv",
      })),
      get_series_categories: [{ category_id: "200", category_name: "Séries", parent_id: 0 }],
      get_series: [{ num: 1, name: "Parrallel Lives", series_id: 1, cover: "", tmdb: "", last_modified: "1600000000", category_id: "200" }],
    }).map(([k, v]) => [k, JSON.stringify(v)]),
  );
}

export class Panel {
  private server: Server;
  private bodies: Record<string, string>;
  port = 0;
  // The first `firstInOne` channels all go to the first category, the rest round the categories.
  constructor(live: number, categories: number, firstInOne = 40) {
    this.bodies = panelBodies(live, categories, firstInOne);
    this.server = createServer((req, res) => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      const action = url.searchParams.get("action");
      const ok = url.searchParams.get("username") === "viewer" && url.searchParams.get("password") === "pw";
      if (url.pathname === "/player_api.php" && ok && action && action in this.bodies)
        return void res.writeHead(200, { "content-type": "application/json" }).end(this.bodies[action]);
      const body = ok
        ? {
            user_info: { auth: 1, status: "Active", username: "viewer", allowed_output_formats: ["ts"] },
            server_info: { url: "127.0.0.1" },
          }
        : { user_info: { auth: 0 } };
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(body));
    });
  }
  async start() {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", () => r()));
    this.port = (this.server.address() as { port: number }).port;
  }
  get host() {
    return `http://127.0.0.1:${this.port}`;
  }
  stop() {
    return new Promise<void>((r) => this.server.close(() => r()));
  }
}

/** XMLTV time: "YYYYMMDDhhmmss +0000". */
const xmltvTime = (s: number) => new Date(s * 1000).toISOString().replace(/[-:T]/g, "").slice(0, 14) + " +0000";
export function guide(now: number, guided: number): Buffer {
  const start = Math.floor(now / 1800) * 1800 - 6 * 3600;
  const parts = ['<?xml version="1.0" encoding="UTF-8"?>', "<tv>"];
  for (let c = 0; c < guided; c++)
    parts.push(`<channel id="ch${c}.test"><display-name>${channelName(c).replace(/&/g, "&amp;")}</display-name></channel>`);
  for (let c = 0; c < guided; c++)
    for (let t = start, n = 0; t < start + 60 * 3600; t += 1800, n++)
      parts.push(
        `<programme start="${xmltvTime(t)}" stop="${xmltvTime(t + 1800)}" channel="ch${c}.test"><title>Show ${c}.${n}</title><desc>Episode ${n} of channel ${c}</desc></programme>`,
      );
  parts.push("</tv>");
  return gzipSync(parts.join("\n"));
}
