// A stand-in for the update service on 127.0.0.1 over HTTPS: a test CA and a
// server certificate made with the openssl command, and an update manifest
// signed at test time in the minisign format with an Ed25519 key of the test,
// announcing the next version's installer.
import { execFileSync } from "node:child_process";
import { generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const b64 = (bytes: Buffer | string) => Buffer.from(bytes).toString("base64");

/** The product's version with its patch number raised by one. */
function nextVersion(): string {
  const pkg = JSON.parse(readFileSync(resolve(__dirname, "../package.json"), "utf8")) as { version: string };
  const [major, minor, patch] = pkg.version.split(".").map((n) => parseInt(n, 10));
  return `${major}.${minor}.${patch + 1}`;
}

class MinisignKey {
  private readonly keyId = randomBytes(8);
  private readonly secret: KeyObject;
  private readonly publicRaw: Buffer;

  constructor() {
    const { publicKey, privateKey } = generateKeyPairSync("ed25519");
    this.secret = privateKey;
    this.publicRaw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  }

  /** The updater's public key setting: Base64 of the two-line public key file. */
  get pubkeyConfig(): string {
    const line = b64(Buffer.concat([Buffer.from("Ed"), this.keyId, this.publicRaw]));
    return b64(`untrusted comment: minisign public key ${Buffer.from(this.keyId).reverse().toString("hex").toUpperCase()}\n${line}\n`);
  }

  /** Base64 of the signature file of an installer named `fileName`. */
  signature(fileName: string): string {
    const comment = `timestamp:1700000000\tfile:${fileName}`;
    const fileSig = sign(null, Buffer.from("installer bytes"), this.secret);
    const global = sign(null, Buffer.concat([fileSig, Buffer.from(comment)]), this.secret);
    const file =
      "untrusted comment: signature from minisign secret key\n" +
      `${b64(Buffer.concat([Buffer.from("Ed"), this.keyId, fileSig]))}\n` +
      `trusted comment: ${comment}\n${b64(global)}\n`;
    return b64(file);
  }
}

export class UpdateServer {
  readonly version = nextVersion();
  readonly requests: string[] = [];
  private readonly dir = mkdtempSync(join(tmpdir(), "zoq-updates-"));
  private readonly key = new MinisignKey();
  private server: Server;
  private port = 0;

  constructor() {
    const d = this.dir;
    const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
    const openssl = (args: string[]) => execFileSync("openssl", args, { stdio: "ignore" });
    openssl([
      "req",
      "-x509",
      ...ec,
      "-keyout",
      join(d, "ca.key"),
      "-out",
      join(d, "ca.pem"),
      "-days",
      "3",
      "-subj",
      "/CN=Zoq Update Test CA",
      "-addext",
      "basicConstraints=critical,CA:TRUE",
      "-addext",
      "keyUsage=critical,keyCertSign,cRLSign",
    ]);
    openssl(["req", ...ec, "-keyout", join(d, "server.key"), "-out", join(d, "server.csr"), "-subj", "/CN=127.0.0.1"]);
    writeFileSync(join(d, "server.ext"), "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n");
    openssl([
      "x509",
      "-req",
      "-in",
      join(d, "server.csr"),
      "-CA",
      join(d, "ca.pem"),
      "-CAkey",
      join(d, "ca.key"),
      "-CAcreateserial",
      "-out",
      join(d, "server.pem"),
      "-days",
      "3",
      "-extfile",
      join(d, "server.ext"),
    ]);
    this.server = createServer({ key: readFileSync(join(d, "server.key")), cert: readFileSync(join(d, "server.pem")) }, (req, res) => {
      this.requests.push(req.url ?? "");
      if (req.url !== "/updates/latest.json") return void res.writeHead(404).end();
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(this.manifest()));
    });
  }

  private manifest() {
    const installer = `Zoq Player_${this.version}_x64-setup.exe`;
    return {
      version: this.version,
      notes: "Fixes",
      pub_date: "2026-12-01T00:00:00Z",
      platforms: {
        "windows-x86_64": {
          url: `https://127.0.0.1:${this.port}/${encodeURIComponent(installer)}`,
          signature: this.key.signature(installer),
        },
      },
    };
  }

  async start(): Promise<void> {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", () => r()));
    this.port = (this.server.address() as { port: number }).port;
  }

  /** The harness's updater settings: this endpoint, the test key, the test CA. */
  get harnessEnv(): Record<string, string> {
    return {
      ZOQ_TEST_UPDATER_ENDPOINT: `https://127.0.0.1:${this.port}/updates/latest.json`,
      ZOQ_TEST_UPDATER_PUBKEY: this.key.pubkeyConfig,
      ZOQ_TEST_CA_FILE: join(this.dir, "ca.pem"),
    };
  }

  async stop(): Promise<void> {
    await new Promise((r) => this.server.close(() => r(undefined)));
    rmSync(this.dir, { recursive: true, force: true });
  }
}
