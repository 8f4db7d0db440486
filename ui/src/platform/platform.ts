// Platform tests. The page runs on the desktop, where only isPointerMode is
// true; shared components still ask these questions so that each asks the same.

/** What the shell's operating-system plug-in places in the page at load. */
interface ShellOsInfo {
  platform?: unknown;
}

let cached: string | undefined;

function readShellPlatform(): string {
  try {
    const value = (globalThis as { __ZOQ_OS__?: ShellOsInfo }).__ZOQ_OS__?.platform;
    return typeof value === "string" ? value : "";
  } catch {
    return "";
  }
}

export function currentPlatform(): string {
  if (cached !== undefined) return cached;
  const read = readShellPlatform();
  const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
  cached = !read && /android/i.test(agent) ? "android" : read;
  return cached;
}

/** Forgets the cached name (tests only). */
export function resetPlatformCache(): void {
  cached = undefined;
}

/** Set only by a television device probe, which the desktop has not. */
const tvDevice = false;

export const isAndroid = (): boolean => currentPlatform() === "android";
export const isTv = (): boolean => tvDevice;
export const isPhone = (): boolean => (currentPlatform() === "android" || currentPlatform() === "ios") && !isTv();
export const isMobileUi = (): boolean => isPhone() && !isTv();
export const isCompactLayout = (): boolean =>
  isMobileUi() && typeof matchMedia === "function" && matchMedia("(max-width: 900px), (max-height: 520px)").matches;
export const isPointerMode = (): boolean => !isTv() || document.documentElement.classList.contains("zoq-pointer");

/** The start-up's platform probe: nothing to find out on the desktop. */
export async function probePlatform(): Promise<void> {}
