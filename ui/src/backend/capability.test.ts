// Every command the page sends is granted to its window: the names written
// in backend/ (and the bridge's own event subscription) against the window's
// capability file, so that a name the shell would refuse fails here and not
// in use.
import { describe, expect, it } from "vitest";
import capability from "../../../config/capability-main.json";

const sources = import.meta.glob<string>(["./*.ts", "!./*.test.ts", "../bridge.ts"], { query: "?raw", import: "default", eager: true });

/** Commands the page sends knowing that the window refuses them, and why. */
const REFUSED_ON_PURPOSE: Record<string, string> = {
  "plugin:resources|close": "the shell keeps a pending update until exit; the page asks to release it and ignores the refusal",
};

// A call of the bridge's invoke (not the shell object's method, nor a
// declaration, whose first parameter has a type) and its command name.
const CALL = /(?<![.\w])invoke\s*(?:<[^(]*?>)?\s*\(\s*/g;
const DECLARED = /^\w+\??\s*:/;
const NAME = /^(["'])([^"']+)\1/;

/** The command names of every invoke call in the sources, and the calls whose name is not written out. */
function scan(): { names: string[]; unnamed: string[] } {
  const names = new Set<string>();
  const unnamed: string[] = [];
  for (const [file, text] of Object.entries(sources)) {
    for (const call of text.matchAll(CALL)) {
      const at = call.index!;
      const rest = text.slice(at + call[0].length);
      if (DECLARED.test(rest)) continue;
      const name = NAME.exec(rest);
      if (name) names.add(name[2]);
      else unnamed.push(`${file}: ${text.slice(at, at + call[0].length + 30)}`);
    }
  }
  return { names: [...names].sort(), unnamed };
}

describe("commands against the window's capability", () => {
  const granted = new Set(capability.commands);
  const { names, unnamed } = scan();

  it("finds the command of every call written out in the call", () => {
    expect(names).toEqual(expect.arrayContaining(["plugin:event|listen", "plugin:window|show", "zoq_db_load", "iptv_fetch"]));
    expect(unnamed).toEqual([]);
  });

  it("sends only commands granted to the window", () => {
    expect(names.filter((name) => !granted.has(name) && !(name in REFUSED_ON_PURPOSE))).toEqual([]);
  });

  it("sends each command refused on purpose, and the window still refuses it", () => {
    for (const name of Object.keys(REFUSED_ON_PURPOSE))
      expect([name, names.includes(name), granted.has(name)]).toEqual([name, true, false]);
  });
});
