// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import * as platform from "./platform";

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__ZOQ_OS__;
  platform.resetPlatformCache();
});

describe("platform tests", () => {
  it.each([[375], [1920]])("on the desktop only isPointerMode is true, at %i px wide", (width) => {
    (globalThis as Record<string, unknown>).__ZOQ_OS__ = { platform: "linux" };
    window.innerWidth = width;
    expect(platform.currentPlatform()).toBe("linux");
    expect([platform.isTv(), platform.isAndroid(), platform.isPhone(), platform.isMobileUi(), platform.isCompactLayout()]).toEqual([
      false,
      false,
      false,
      false,
      false,
    ]);
    expect(platform.isPointerMode()).toBe(true);
  });

  it("reads the name once and caches it", () => {
    (globalThis as Record<string, unknown>).__ZOQ_OS__ = { platform: "windows" };
    expect(platform.currentPlatform()).toBe("windows");
    (globalThis as Record<string, unknown>).__ZOQ_OS__ = { platform: "android" };
    expect(platform.currentPlatform()).toBe("windows");
  });
});
