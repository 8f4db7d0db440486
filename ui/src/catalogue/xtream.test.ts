import { afterEach, describe, expect, it, vi } from "vitest";
import { inactiveAccountInfo, isProviderAccountInactiveError } from "../backend/errors";
import { installFakeShell } from "../testing/fakeShell";
import { XtreamApiService, extractJsonFromHtml, liveExtensionFor, normalizeSeriesInfo, parseTmdbId } from "./XtreamApiService";

const creds = { host: "http://panel.example.com:8080/", username: "us er/1", password: "p&ss#" };
const OK = JSON.stringify({ user_info: { auth: 1, status: "Active", allowed_output_formats: ["m3u8"] }, server_info: {} });

/** A panel whose account page and root page answer as scripted (a thrown text is a back-end error). */
function panel(account: () => string, root: () => string = () => "<html>panel</html>") {
  return installFakeShell({
    iptv_fetch: ({ url }) => (String(url).includes("player_api.php") ? account() : root()),
  });
}
const fails = (text: string) => () => {
  throw text;
};

afterEach(() => vi.restoreAllMocks());

describe("account check", () => {
  it.each<[string, () => string, () => string, string]>([
    ["an empty 401 body", () => "", () => "", "Authentication failed"],
    ["auth 0", () => '{"user_info":{"auth":0}}', () => "", "Authentication failed"],
    ['auth "0" after a PHP warning', () => '<b>Warning</b>: x<br/>{"user_info":{"auth":"0"}}', () => "", "Authentication failed"],
    ["a maintenance page", () => '<!DOCTYPE html><html><body>{"user_info":1}</body></html>', () => "", "provider_html_response"],
    ["503 while the root answers", fails("provider_server_error: HTTP 503"), () => "ok", "Authentication failed"],
    [
      "503 with the root unreachable",
      fails("provider_server_error: HTTP 503"),
      fails("provider_unreachable"),
      "provider_server_error: HTTP 503",
    ],
    ["429 never read as refused", fails("provider_server_error: HTTP 429"), () => "ok", "provider_server_error: HTTP 429"],
    ["a certificate failure", fails("provider_certificate_error: expired"), () => "ok", "provider_certificate_error: expired"],
  ])("%s fails with %j", async (_case, account, root, message) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    panel(account, root);
    await expect(new XtreamApiService(creds).authenticate()).rejects.toThrow(message);
  });

  it("accepts an account, reads its live extension and asks through iptv_fetch with the encoded credentials", async () => {
    const calls = panel(() => OK);
    const api = new XtreamApiService(creds);
    const answer = await api.authenticate();
    expect(answer).toHaveProperty("user_info.auth", 1);
    expect(api.preferredLiveExtension()).toBe("m3u8");
    expect(calls).toEqual([
      {
        cmd: "iptv_fetch",
        args: { url: "http://panel.example.com:8080/player_api.php?username=us%20er%2F1&password=p%26ss%23", dnsProvider: "cloudflare" },
      },
    ]);
  });

  it("refuses an expired subscription and carries its info without the credentials", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    panel(() => JSON.stringify({ user_info: { auth: 1, status: " Expired ", username: "u", password: "p", exp_date: "1" } }));
    const err = await new XtreamApiService(creds).authenticate().catch((e) => e);
    expect(isProviderAccountInactiveError(err)).toBe(true);
    expect(inactiveAccountInfo(err)).toEqual({ auth: 1, status: " Expired ", exp_date: "1" });
    expect(Object.keys(err)).toEqual([]);
  });
});

describe("answer reading", () => {
  it.each([
    [["m3u8"], "m3u8"],
    [[" M3U8 "], "m3u8"],
    [["m3u8", "ts"], undefined],
    [[], undefined],
    ["m3u8", undefined],
  ])("live extension of %j is %j", (formats, ext) => {
    expect(liveExtensionFor(formats)).toBe(ext);
  });

  it.each([
    [null, 0],
    ["", 0],
    [12.9, 12],
    [-3, 0],
    [Infinity, 0],
    [" 42abc", 42],
    ["null", 0],
    ["undefined", 0],
    ["0", 0],
    ["x1", 0],
    [{}, 0],
  ])("TMDB id of %j is %j", (value, id) => {
    expect(parseTmdbId(value)).toBe(id);
  });

  it.each([
    ['<br/>Notice: x<br/>\n{"a":1}', { a: 1 }],
    ['<p>warn</p>[{"a":1}]', [{ a: 1 }]],
    ['<html><body>{"a":1}</body></html>', undefined],
    ["<p>{ not json", undefined],
  ])("extracts JSON from %j", (text, value) => {
    expect(extractJsonFromHtml(text)).toEqual(value);
  });

  it("numbers seasons of a list of lists and keeps only episodes with an id", () => {
    const info = normalizeSeriesInfo({
      seasons: { a: { season_number: 1 } },
      episodes: [[{ id: 11, episode_num: "1" }, { id: "" }], [{ id: "21", episode_num: "x" }], [{ name: "no id" }]],
    });
    expect(info.seasons).toEqual([{ season_number: 1 }]);
    expect(info.episodes).toEqual({ "1": [{ id: "11", episode_num: 1 }], "2": [{ id: "21", episode_num: 0 }] });
  });

  it("builds stream addresses with only the unsafe characters encoded", () => {
    const api = new XtreamApiService({ host: "http://p.example.com", username: "a b/c", password: "é?#%" });
    expect(api.getStreamUrl("live", 7, "M3U8")).toBe("http://p.example.com/live/a%20b%2Fc/é%3F%23%25/7.M3U8");
    expect(api.getStreamUrl("movie", 8, ".mkv")).toBe("http://p.example.com/movie/a%20b%2Fc/é%3F%23%25/8.mkv");
    expect(api.getStreamUrl("live", 9, "bad ext")).toMatch(/\/9\.ts$/);
    expect(api.getStreamUrl("series", 10)).toMatch(/\/10\.mp4$/);
    expect(api.maskForLog("u=a%20b%2Fc p=é%3F%23%25 q=a b/c")).not.toMatch(/a b|a%20b|é/);
  });
});
