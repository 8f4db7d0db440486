import { afterEach, describe, expect, it, vi } from "vitest";
import { createLogger, logAsyncFailure } from "./logger";
import { redactForLog, redactLogValue } from "./redact";
import { describeStreamAddress } from "./streamAddress";

describe("redactForLog", () => {
  it.each([
    ["http://srv.example:8080/live/alice/s3cret/1234.ts", "http://srv.example:8080/live/***/***/1234.ts"],
    ["http://srv.example:8080/alice/s3cret/1234", "http://srv.example:8080/***/***/1234"],
    ["see http://srv.example/alice/s3cret/1234.mkv now", "see http://srv.example/***/***/1234.mkv now"],
    ["http://srv.example/get.php?username=alice&password=s3cret&type=m3u", "http://srv.example/get.php?username=***&password=***&type=m3u"],
    ["https://u:p@host.example/x", "https://***:***@host.example/x"],
    ["https://u@host.example/x", "https://***@host.example/x"],
    ["url=http%3A%2F%2Fh%2Flive%2Falice%2Fs3cret%2F9.ts", "url=http%3A%2F%2Fh%2Flive%2F***%2F***%2F9.ts"],
    ["q=a%26password%3Ds3cret%26b", "q=a%26password%3D***%26b"],
    ['{"username":"alice","password":"s\\"3"}', '{"username":"***","password":"***"}'],
    ["nothing secret here", "nothing secret here"],
  ])("%s", (input, expected) => {
    expect(redactForLog(input)).toBe(expected);
  });
});

describe("redactLogValue", () => {
  it("redacts an error's message and stack and keeps its extra properties, redacted", () => {
    const err = Object.assign(new TypeError("GET http://h:80/live/bob/pw/7.ts failed"), { url: "http://h/get.php?password=pw" });
    err.stack = "TypeError: at http://h:80/live/bob/pw/7.ts";
    const out = redactLogValue(err) as Error & { url: string };
    expect(out).toBeInstanceOf(Error);
    expect(out.name).toBe("TypeError");
    expect(out.message).toBe("GET http://h:80/live/***/***/7.ts failed");
    expect(out.stack).not.toContain("bob");
    expect(out.url).toBe("http://h/get.php?password=***");
  });

  it("cuts objects at the fifth level and walks maps, sets and arrays", () => {
    const nested = { a: { b: { c: { d: { e: "deep" } } } } };
    expect(redactLogValue(nested)).toEqual({ a: { b: { c: { d: "[…]" } } } });
    const map = new Map([["k", "http://h/get.php?token=t"]]);
    expect(redactLogValue(map)).toEqual([["k", "http://h/get.php?token=***"]]);
    expect(redactLogValue(new Set(["?pwd=x"]))).toEqual(["?pwd=***"]);
  });
});

describe("loggers", () => {
  afterEach(() => vi.restoreAllMocks());

  it("prefix the name, redact every argument and never print debug lines", () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const log = createLogger("X");
    log.debug("hidden");
    log.info("open http://h:1/live/u/p/2.ts", { url: "http://h/get.php?username=u" });
    expect(debug).not.toHaveBeenCalled();
    expect(info).toHaveBeenCalledWith("[X] open http://h:1/live/***/***/2.ts", { url: "http://h/get.php?username=***" });
  });

  it("log a fire-and-forget failure as a warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    logAsyncFailure("Window")("denied");
    expect(warn).toHaveBeenCalledWith("[Window] Opération asynchrone en échec :", "denied");
  });
});

describe("stream addresses in logs", () => {
  it.each([
    ["not an address", "(adresse illisible)"],
    ["http://srv.example:8080/live/alice/s3cret/1234.ts", "http://srv.example:8080/live/…/1234.ts"],
    ["https://cdn.example/movie/a/b/film.mkv?x=1", "https://cdn.example/movie/…/.mkv"],
    ["https://cdn.example/path/stream", "https://cdn.example/…/"],
  ])("describeStreamAddress(%s)", (input, expected) => {
    expect(describeStreamAddress(input)).toBe(expected);
  });
});
