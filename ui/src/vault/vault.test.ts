import { afterEach, describe, expect, it, vi } from "vitest";
import { SourceVaultError } from "../backend/errors";
import { installFakeShell } from "../testing/fakeShell";
import { getCredentials, parseSourceSecret, saveCredentials, serializeSourceSecret, setKeyringUser } from "./StorageService";

afterEach(() => vi.restoreAllMocks());

describe("per-source secrets", () => {
  it.each([
    ['{"host":"h","username":"u","password":"p"}', { kind: "xtream", host: "h", username: "u", password: "p" }],
    ['{"kind":"m3u","url":"http://x/a.m3u","epgUrl":"  "}', { kind: "m3u", url: "http://x/a.m3u" }],
    ['{"kind":"m3u","url":"http://x/a.m3u","epgUrl":"http://x/g.xml"}', { kind: "m3u", url: "http://x/a.m3u", epgUrl: "http://x/g.xml" }],
    ['{"kind":"m3u","url":" "}', null],
    ['{"kind":"xtream","host":"h","username":"u","password":""}', null],
    ['{"kind":"other","url":"http://x"}', null],
    ["[1]", null],
    ["nope", null],
  ])("%s parses to %j", (text, secret) => {
    expect(parseSourceSecret(text)).toEqual(secret);
  });

  it("refuses to serialise a secret that does not parse back", () => {
    const err = (() => {
      try {
        serializeSourceSecret({ kind: "m3u", url: "  " });
      } catch (e) {
        return e;
      }
    })() as SourceVaultError;
    expect(err).toBeInstanceOf(SourceVaultError);
    expect([err.name, err.message, err.code]).toEqual(["SourceVaultError", "source_vault_invalid_secret", "invalid_secret"]);
  });
});

describe("credentials cache", () => {
  it("answers a saved value without the back end and never gives one space's value to another", async () => {
    const entries = new Map<string, string>();
    const calls = installFakeShell({
      zoq_secret_set: ({ user, value }) => void entries.set(String(user), String(value)),
      zoq_secret_get: ({ user }) => entries.get(String(user)) ?? null,
    });
    setKeyringUser("11111111-1111-4111-8111-111111111111");
    await saveCredentials({ host: "http://h", username: "u", password: "p" });
    expect(await getCredentials()).toEqual({ host: "http://h", username: "u", password: "p" });
    expect(calls.map((c) => c.cmd)).toEqual(["zoq_secret_set"]);
    setKeyringUser("22222222-2222-4222-8222-222222222222");
    expect(await getCredentials()).toBeNull();
    expect(calls.at(-1)).toEqual({ cmd: "zoq_secret_get", args: { user: "iptv_credentials_22222222-2222-4222-8222-222222222222" } });
  });

  it("does not let a read started before a save put the older value back", async () => {
    let release: (v: string) => void = () => {};
    installFakeShell({
      zoq_secret_get: () => new Promise<string>((r) => (release = r)),
      zoq_secret_set: () => null,
    });
    setKeyringUser("33333333-3333-4333-8333-333333333333");
    const staleRead = getCredentials();
    await saveCredentials({ host: "http://new", username: "u", password: "p" });
    release('{"host":"http://old","username":"u","password":"p"}');
    expect((await staleRead)?.host).toBe("http://old");
    expect((await getCredentials())?.host).toBe("http://new");
  });
});
