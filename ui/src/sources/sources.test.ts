import { describe, expect, it } from "vitest";
import { isSameProviderHost, normalizeProviderHost, providerHostKey, providerHostSpellings, splitXtreamAddress } from "./providerAddress";
import { cleanPlaylistName, localListId } from "./localPlaylist";
import { localListName, m3uCredentials, parseM3uLink, parseSourceForm } from "./sourceForm";

describe("provider addresses", () => {
  it.each([
    ["PANEL.Example.COM:8080/", "http://panel.example.com:8080"],
    ["https://panel.example.com:443", "https://panel.example.com"],
    ["http://panel.example.com:80/iptv///", "http://panel.example.com/iptv"],
    ["  https://Panel.example.com:8443/a/  ", "https://panel.example.com:8443/a"],
    ["ftp://panel.example.com/", "ftp://panel.example.com"],
    ["", ""],
  ])("normalises %j to %j", (typed, stored) => {
    expect(normalizeProviderHost(typed)).toBe(stored);
  });

  it.each([
    ["http://a.example.com", "HTTPS://A.EXAMPLE.COM:443/", true],
    ["a.example.com:80", "https://a.example.com", true],
    ["http://a.example.com:8080", "http://a.example.com", false],
    ["http://a.example.com/one", "http://a.example.com/two", false],
    ["http://a.example.com", "http://b.example.com", false],
  ])("%j and %j are the same host: %s", (a, b, same) => {
    expect(isSameProviderHost(a, b)).toBe(same);
  });

  it("keys an unparsable address by its trimmed lower-case text", () => {
    expect(providerHostKey(" Not A Host//  ")).toBe("not a host");
  });

  it("lists spellings other devices may have recorded, all of the same host", () => {
    const s = providerHostSpellings("Panel.Example.com/");
    expect(s).toContain("http://panel.example.com");
    expect(s).toContain("HTTPS://PANEL.EXAMPLE.COM:443/");
    expect(s).toContain("Http://Panel.example.com:80");
    expect(s).toContain("Panel.Example.com/");
    for (const x of s) expect(isSameProviderHost(x, "http://panel.example.com")).toBe(true);
    expect([...providerHostSpellings("http://p.example.com:8080")].every((x) => x.includes(":8080"))).toBe(true);
  });

  it.each([
    [
      "http://p.example.com:8080/player_api.php?username=u%2Bx&password=p+q",
      { host: "http://p.example.com:8080", username: "u+x", password: "p+q" },
    ],
    ["p.example.com/get.php?password=%E0%A4%A&username=a", { host: "p.example.com", username: "a", password: "%E0%A4%A" }],
    ["http://p.example.com/XMLTV.PHP#x", { host: "http://p.example.com", username: "", password: "" }],
    ["http://p.example.com/live", { host: "http://p.example.com/live", username: "", password: "" }],
  ])("splits %j", (text, parts) => {
    expect(splitXtreamAddress(text)).toEqual(parts);
  });
});

describe("the source form", () => {
  it.each([
    [
      { host: "PANEL.example.com:8080/", username: "u", password: "p" },
      { creds: { host: "http://panel.example.com:8080", username: "u", password: "p" }, typedHost: "PANEL.example.com:8080/" },
    ],
    [
      { host: "http://p.example.com/player_api.php?username=qu&password=qp", username: "", password: "" },
      { creds: { host: "http://p.example.com", username: "qu", password: "qp" }, typedHost: "http://p.example.com" },
    ],
    [
      { host: "http://p.example.com/player_api.php?username=qu&password=qp", username: "typed", password: " x " },
      { creds: { host: "http://p.example.com", username: "typed", password: " x " }, typedHost: "http://p.example.com" },
    ],
    [{ host: "http://p.example.com", username: "u", password: "   " }, { errorKey: "error_missing_fields" }],
    [{ host: " ", username: "u", password: "p" }, { errorKey: "error_missing_fields" }],
  ])("reads the Xtream fields %j", (fields, expected) => {
    expect(parseSourceForm({ type: "xtream", ...fields })).toEqual(expected);
  });

  it.each([
    [
      "http://p.example.com:8080/get.php?username=u&password=p&type=m3u",
      { creds: { host: "http://p.example.com:8080", username: "u", password: "p" }, typedHost: "" },
    ],
    ["http://p.example.com/get.php", { errorKey: "error_m3u_missing_info" }],
    ["http://p.example.com/", { errorKey: "error_m3u_missing_info" }],
    ["http://p.example.com/list.m3u?username=u", { errorKey: "error_m3u_missing_info" }],
    ["p.example.com/list.m3u", { errorKey: "error_m3u_invalid" }],
    ["ftp://p.example.com/list.m3u", { errorKey: "error_m3u_invalid" }],
    [`https://p.example.com/${"a".repeat(1300)}.m3u`, { errorKey: "error_m3u_too_long" }],
    [
      "https://Lists.Example.com:8443/my.m3u",
      {
        creds: { host: "m3u:lists.example.com:8443", username: "", password: "", m3u: { url: "https://Lists.Example.com:8443/my.m3u" } },
        typedHost: "",
      },
    ],
  ])("reads the M3U link %j", (link, expected) => {
    expect(parseSourceForm({ type: "m3u", link })).toEqual(expected);
  });

  it("refuses a playlist link with white space inside", () => {
    expect(parseM3uLink("http://p.example.com/a b.m3u")).toEqual({ error: "invalid" });
  });

  it("names a device playlist by its file name and checks its list id", () => {
    const id = "0123456789abcdef0123456789abcdef";
    expect(m3uCredentials(`ZOQ-FILE://${id}/My%20List.M3U`)?.host).toBe("m3u:file/my list.m3u");
    expect(localListName(`zoq-file://${id.toUpperCase()}/a.m3u`)).toBe("");
    expect(m3uCredentials(`zoq-file://short/a.m3u`)).toBeNull();
  });
});

describe("device playlists", () => {
  it.each([
    ["C:\\Users\\me\\Lists\\sport.m3u", "sport.m3u"],
    ["/home/me/tv.m3u8", "tv.m3u8"],
    ["\u0001\u0002\u200b\u202e\ufeff", "liste.m3u"],
    ["  spaced.m3u  ", "spaced.m3u"],
    [`${"é".repeat(70)}.m3u`, "é".repeat(60)],
  ])("cleans the name %j to %j", (name, clean) => {
    expect(cleanPlaylistName(name)).toBe(clean);
  });

  it("gives each space its own stable list id for the same file name", async () => {
    const a = await localListId("11111111-1111-4111-8111-111111111111", "Playlist.m3u");
    expect(a).toMatch(/^[0-9a-f]{32}$/);
    expect(await localListId("11111111-1111-4111-8111-111111111111", "playlist.M3U")).toBe(a);
    expect(await localListId("22222222-2222-4222-8222-222222222222", "playlist.m3u")).not.toBe(a);
  });
});
