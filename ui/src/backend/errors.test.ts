import { describe, expect, it } from "vitest";
import {
  BackendError,
  describeVaultError,
  isCorruptionError,
  isCredentialsRejectedError,
  isProviderAccountInactiveError,
  isProviderCertificateError,
  isProviderHtmlResponseError,
  isProviderUnavailableError,
} from "./errors";

// Each marker arrives either as the back end's failure or as the page's own
// verdict; a classifier reads both alike.
describe.each([
  ["an Error", (message: string) => new Error(message)],
  ["a BackendError", (message: string) => new BackendError(message)],
])("provider markers in %s", (_kind, make) => {
  it.each([
    ["provider_server_error: HTTP 502", { unavailable: true, certificate: false, rejected: false, html: false, inactive: false }],
    ["provider_unreachable", { unavailable: true, certificate: false, rejected: false, html: false, inactive: false }],
    ["provider_certificate_error: x", { unavailable: false, certificate: true, rejected: false, html: false, inactive: false }],
    ["Authentication failed", { unavailable: false, certificate: false, rejected: true, html: false, inactive: false }],
    ["Authentication failed!", { unavailable: false, certificate: false, rejected: false, html: false, inactive: false }],
    ["provider_html_response", { unavailable: false, certificate: false, rejected: false, html: true, inactive: false }],
    ["provider_account_inactive", { unavailable: false, certificate: false, rejected: false, html: false, inactive: true }],
  ])("%j", (message, expected) => {
    const err = make(message);
    expect({
      unavailable: isProviderUnavailableError(err),
      certificate: isProviderCertificateError(err),
      rejected: isCredentialsRejectedError(err),
      html: isProviderHtmlResponseError(err),
      inactive: isProviderAccountInactiveError(err),
    }).toEqual(expected);
  });
});

describe("database damage", () => {
  it.each([
    ["file is not a database", true],
    ["error returned from database: (code: 26) file is not a database", true],
    ["Database disk image is malformed (code: 11)", true],
    ["SQLITE_CORRUPT", true],
    ["database is locked (code: 5)", false],
    ["no such table: movies", false],
  ])("%j is damage: %s", (text, damage) => {
    expect([isCorruptionError(new BackendError(text)), isCorruptionError(new Error(text)), isCorruptionError(text)]).toEqual([
      damage,
      damage,
      damage,
    ]);
  });
});

describe("vault errors", () => {
  it("describes vault errors briefly and without secrets", () => {
    expect(describeVaultError(new SyntaxError("Unexpected token"))).toBe("identifiants enregistrés illisibles (JSON invalide)");
    expect(describeVaultError(new Error("at http://a.example.com/live/u/p/1.ts"))).toBe("Error: at http://a.example.com/live/***/***/1.ts");
    expect(describeVaultError("x".repeat(300))).toHaveLength(200);
  });

  it("describes a back-end failure by its own text, as when it arrived bare", () => {
    const text = "secret store unavailable at http://a.example.com/live/u/p/1.ts";
    expect(describeVaultError(new BackendError(text))).toBe(describeVaultError(text));
    expect(describeVaultError(new BackendError(text))).toBe("secret store unavailable at http://a.example.com/live/***/***/1.ts");
  });
});
