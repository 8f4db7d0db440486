import { describe, expect, it } from "vitest";
import { findTrackByRef, isResumable, languageDefault, trackMatchesLanguage, type MpvTrack } from "./trackRules";

const audio = (id: number, lang?: string, title?: string): MpvTrack => ({ id, type: "audio", lang, title });

describe("track language", () => {
  it.each([
    [{ lang: "fre" }, "fr", true],
    [{ lang: "FR-fr" }, "fr", true],
    [{ title: "VFF 5.1" }, "fr", true],
    [{ title: "Français" }, "fr", true],
    [{ title: "TrueFrench-AC3" }, "fr", true],
    [{ lang: "ger" }, "fr", false],
    [{ lang: "ger" }, "en", false],
    [{ lang: "eng" }, "en", true],
    [{ title: "Original VO" }, "en", true],
    [{ lang: "fr" }, "de", false],
    [{ title: "franchise commentary" }, "fr", false],
  ])("%o in %s: %s", (fields, language, expected) => {
    expect(trackMatchesLanguage({ id: 1, type: "audio", ...fields }, language)).toBe(expected);
  });

  it("picks the language's audio track, and a subtitle only when no audio track matches", () => {
    const subs = [
      { id: 1, type: "sub", lang: "fre" },
      { id: 2, type: "sub", lang: "eng" },
    ];
    expect(languageDefault([audio(1, "fre"), audio(2, "eng")], subs, "en")).toEqual({ aid: 2 });
    expect(languageDefault([audio(1, "fre")], subs, "en")).toEqual({ sid: 2 });
    expect(languageDefault([audio(1, "ger")], [], "en")).toEqual({});
  });
});

describe("a saved track found again", () => {
  const tracks = [audio(1, "eng", "Stereo"), audio(2, "fre", "Surround"), audio(3, "fre", "Stereo")];
  it.each([
    [{ lang: "fre", title: "Stereo" }, 3],
    [{ lang: "fre", title: "Commentary" }, 2],
    [{ lang: "spa", title: "Surround" }, 2],
    [{ lang: "spa", title: "Dolby" }, undefined],
  ])("%o → track %s", (ref, id) => {
    expect(findTrackByRef(tracks, ref)?.id).toBe(id);
  });
});

describe("resume threshold", () => {
  it.each([
    [600, 40, 1500, true],
    [10, 1, 1500, false],
    [11, 1, 1500, true],
    [1450, 96, 1500, false],
    [1475, 94, 1500, false],
    [1469, 94, 1500, true],
    [600, 40, undefined, true],
  ])("%s s at %s %% of %s s: %s", (time, share, duration, expected) => {
    expect(isResumable(time, share, duration)).toBe(expected);
  });
});
