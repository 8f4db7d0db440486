// What the window test page's scenarios that drive the product page share:
// the list of checks they report, the report that stops at a phase until the
// test has looked at the screen, polling, and reading the page's layout.
import { invoke } from "../../../ui/src/bridge";

export interface Check {
  name: string;
  ok: boolean;
  detail: unknown;
}

/** One scenario's checks, and its stops: each sends every check so far and
 * waits for the test's "<phase>.done" file in the scenario's folder. */
export function checkList() {
  const checks: Check[] = [];
  return {
    checks,
    record(name: string, ok: boolean, detail: unknown = null): void {
      checks.push({ name, ok, detail });
    },
    async stopAt(config: { goDir: string }, phase: string, detail: Record<string, unknown> = {}) {
      await invoke("zoq_test_report", {
        phase,
        results: [...checks, { name: phase, ok: true, detail }],
      });
      await invoke("zoq_test_wait_for_file", {
        path: `${config.goDir}/${phase}.done`,
      });
    },
  };
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The probe's first truthy value within ms, else null. */
export async function until<T>(probe: () => T | null | undefined | false, ms: number): Promise<T | null> {
  const started = Date.now();
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() - started > ms) return null;
    await sleep(50);
  }
}

/** As until, for a probe that asks the back end (a failed ask counts as no value). */
export async function untilAsync<T>(probe: () => Promise<T | null>, ms: number): Promise<T | null> {
  const started = Date.now();
  for (;;) {
    const value = await probe().catch(() => null);
    if (value !== null) return value;
    if (Date.now() - started > ms) return null;
    await sleep(200);
  }
}

export const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);

/**
 * Whether an animation or transition moves the element or one of its
 * ancestors: a place read then is not where it stays, and on a loaded machine
 * the offset can stand still for seconds while no frame is drawn.
 */
export function animating(selector: string): boolean {
  for (let e: Element | null = q(selector); e; e = e.parentElement)
    if (e.getAnimations().some((a) => a.playState === "running")) return true;
  return false;
}

/** Whether a frame is drawn within ms (its animations updated to its time). */
export function nextFrame(ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

/**
 * Waits until no animation moves any of the elements and a frame has been
 * drawn since, within ms (a bound that only catches a hang). An animation
 * that has ended by the clock is no longer listed, but WebKit leaves its
 * element at the offset of the last frame drawn until the next frame: a place
 * read before that frame is the animation's, not the element's. What still
 * moves then, nothing once all stand still, so that a place read after it can
 * say why it is off.
 */
export async function untilStill(selectors: string[], ms: number): Promise<string[]> {
  const started = Date.now();
  const left = () => Math.max(0, ms - (Date.now() - started));
  for (;;) {
    await until(() => !selectors.some(animating), left());
    const drawn = await nextFrame(left());
    const moving = selectors.filter(animating);
    if (!drawn) moving.push("(no frame drawn since the animations ended)");
    if (moving.length === 0 || left() === 0) return moving;
  }
}

/** An element's box on screen, in whole CSS pixels, or null when it is not there. */
export function rectOf(selector: string) {
  const r = q(selector)?.getBoundingClientRect();
  return r
    ? {
        x: Math.round(r.x),
        y: Math.round(r.y),
        width: Math.round(r.width),
        height: Math.round(r.height),
      }
    : null;
}
