import { describe, expect, it } from "vitest";
import { REPORT_SCRUB_RULES } from "../../config/appConfig";
import { createScrubber } from "./scrub";

const { scrubBreadcrumb, scrubReportEvent, scrubReportText, scrubReportValue } = createScrubber(REPORT_SCRUB_RULES);

describe("scrubReportText", () => {
  it.each([
    [
      "fetch http://alice:s3cret@panel.example:8080/live/alice/s3cret/12.ts?token=abc failed",
      "fetch http://[fournisseur]/live/…?[…] failed",
    ],
    ["GET https://api.themoviedb.org/3/movie/550?api_key=k", "GET https://api.themoviedb.org/3/movie/550?[…]"],
    ["at zoq://app/assets/index-abc.js:1:200", "at zoq://app/assets/index-abc.js:1:200"],
    ["http://127.0.0.1:8080/some/path", "http://127.0.0.1:8080/…"],
    ["loopback 127.0.0.1:9000 ok", "loopback 127.0.0.1:9000 ok"],
    ["private 10.0.0.12:8080 down", "private [ip] down"],
    ["in chunk-ab12.js:42", "in chunk-ab12.js:42"],
    ["cannot reach panel.example.net:25461", "cannot reach [fournisseur]"],
    ["host=panel.example.net refused", "host=[fournisseur] refused"],
    ["Authorization: Bearer abc.def.ghi", "Authorization: Bearer [jeton]"],
    ["jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "jwt [jeton]"],
    ["user 123e4567-e89b-12d3-a456-426614174000 failed", "user [id] failed"],
    ["mail alice@example.com bounced", "mail [e-mail] bounced"],
    ['{"password": "hunter2"}', '{"password": "[…]"}'],
    ["'secret': 'hunter2', next", "'secret': '[…]', next"],
    ["escaped http:\\/\\/panel.example\\/get.php?username=u", "escaped http://[fournisseur]/get.php?[…]"],
    ["u=http%3A%2F%2Fpanel.example%2Flive%2Fa%2Fb%2F1.ts", "u=http://[fournisseur]/live/…"],
  ])("%s", (input, expected) => {
    expect(scrubReportText(input)).toBe(expected);
  });

  it("cuts a long message to 10000 characters and marks the cut", () => {
    const out = scrubReportText("x".repeat(12000));
    expect(out).toHaveLength(10000 + "[…]".length);
    expect(out.endsWith("[…]")).toBe(true);
  });
});

describe("report scrubbing", () => {
  it("filters sensitive keys in any case and cuts deep objects", () => {
    const value = scrubReportValue({ Authorization: "Basic x", nested: { a: { b: { c: { d: { e: { f: 1 } } } } } } });
    expect(value).toEqual({ Authorization: "[Filtered]", nested: { a: { b: { c: { d: { e: "[…]" } } } } } });
  });

  it("drops the user and scrubs messages, exceptions, frames, extras, breadcrumbs and the request", () => {
    const event = scrubReportEvent({
      user: { email: "alice@example.com", id: "u1" },
      message: "see http://panel.example:80/live/a/b/1.ts",
      exception: {
        values: [
          {
            value: "password=hunter2",
            stacktrace: { frames: [{ filename: "http://10.0.0.2:81/x.js", abs_path: "http://10.0.0.2:81/x.js" }] },
          },
        ],
      },
      extra: { context: "App", token: "t0k" },
      breadcrumbs: [{ message: "GET http://panel.example/get.php?username=alice", data: { url: "http://u:p@panel.example/x" } }],
      request: { url: "http://panel.example/player_api.php?username=a&password=b", headers: { "User-Agent": "UA", Cookie: "c" } },
    });
    const text = JSON.stringify(event);
    for (const secret of ["alice", "hunter2", "t0k", "panel.example", "10.0.0.2", "u:p"]) expect(text).not.toContain(secret);
    expect(event.user).toBeUndefined();
    expect(event.request).toEqual({ url: "http://[fournisseur]/player_api.php?[…]", headers: { "User-Agent": "UA" } });
    expect(event.extra).toEqual({ context: "App", token: "[Filtered]" });
  });

  it("scrubs a breadcrumb's message and data", () => {
    const crumb = scrubBreadcrumb({ message: "[Session] http://panel.example:8080/live/u/p/3.ts", data: { arguments: ["password=x"] } });
    expect(crumb.message).toBe("[Session] http://[fournisseur]/live/…");
    expect(crumb.data).toEqual({ arguments: ["password=[…]"] });
  });
});

describe("scrub rules", () => {
  it("keeps readable the hosts and the asset scheme its rules name, and only those", () => {
    const own = createScrubber({
      localSubhosts: ["tv"],
      trustedDomains: ["panel.example"],
      assetScheme: "app",
      serviceKeyPrefixes: ["k_"],
    });
    expect(own.scrubReportText("GET http://a.panel.example/x at app://localhost/assets/i.js k_abc")).toBe(
      "GET http://a.panel.example/x at app://localhost/assets/i.js [clé]",
    );
    expect(own.scrubReportText("GET https://api.themoviedb.org/3/x at tv.localhost and zoq://localhost/assets/i.js sb_secret_abc")).toBe(
      "GET https://[fournisseur]/… at tv.localhost and zoq://localhost/… sb_secret_abc",
    );
  });
});
