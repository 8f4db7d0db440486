import { describe, expect, it } from "vitest";
import { hostedServiceOf } from "./appConfig";

describe("the account service a build was given", () => {
  it.each([
    ["https://accounts.example.test", "sb_publishable_abc", { url: "https://accounts.example.test", anonKey: "sb_publishable_abc" }],
    // The local stand-in listens on plain http.
    ["http://127.0.0.1:54321", "key", { url: "http://127.0.0.1:54321", anonKey: "key" }],
    [" https://accounts.example.test\n", " key ", { url: "https://accounts.example.test", anonKey: "key" }],
    [undefined, undefined, null],
    ["", "", null],
    ["https://accounts.example.test", undefined, null],
    ["https://accounts.example.test", "   ", null],
    [undefined, "key", null],
    ["accounts.example.test", "key", null],
    ["ftp://accounts.example.test", "key", null],
  ])("address %j and key %j give %j", (url, key, expected) => {
    expect(hostedServiceOf(url, key)).toEqual(expected);
  });
});
