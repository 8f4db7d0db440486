// The window test page: drives the real bridge module against the real shell
// and reports each check through the test program's report command. The test
// program (tests/shell) reads the reports and decides.
import { BackendError, invoke, listen, type BackendEvent } from "../../../ui/src/bridge";
import { runPlayerScenario, type PlayerConfig } from "./player";
import { runPlayerPage, runPlayerPageBench, type PlayerBenchConfig, type PlayerPageConfig } from "./playerPage";
import type { LiveGuideConfig } from "./liveGuide";
import type { LiveSwitcherConfig } from "./liveSwitcher";
import type { SwitchBenchConfig } from "./switchBench";
import { runPosterScenario, type PosterConfig } from "./posters";
import { runTuningScenario } from "./tuning";

interface Check {
  name: string;
  ok: boolean;
  detail: unknown;
}

const checks: Check[] = [];
const logEl = document.getElementById("log")!;

/** A failure as a report shows it: the back end's text for a BackendError. */
function failure(err: unknown): unknown {
  return err instanceof Error ? err.message : err;
}

function record(name: string, ok: boolean, detail: unknown): void {
  checks.push({ name, ok, detail });
  logEl.textContent += `${ok ? "PASS" : "FAIL"} ${name}\n`;
}

async function expectReply(name: string, cmd: string, args: Record<string, unknown>, want: unknown) {
  try {
    const got = await invoke(cmd, args);
    const text = JSON.stringify(got);
    record(name, text === JSON.stringify(want), text.length > 200 ? `${text.slice(0, 200)}…` : got);
  } catch (err) {
    record(name, false, { error: failure(err) });
  }
}

async function expectError(name: string, cmd: string, args: Record<string, unknown>, want: string) {
  try {
    const got = await invoke(cmd, args);
    record(name, false, { unexpectedReply: got });
  } catch (err) {
    record(name, err instanceof BackendError && err.message === want, failure(err));
  }
}

// Resolves when `pred` holds, checked on every event; rejects after 60 s.
function waitFor(pred: () => boolean, what: string): Promise<void> {
  return new Promise((resolve, reject) => {
    if (pred()) return resolve();
    const started = Date.now();
    const tick = () => {
      if (pred()) return resolve();
      if (Date.now() - started > 60000) return reject(`timed out waiting for ${what}`);
      setTimeout(tick, 20);
    };
    tick();
  });
}

async function eventsFromWorker(): Promise<void> {
  const got: Array<BackendEvent<{ seq: number; onMainThread: boolean }>> = [];
  const marker: unknown[] = [];
  const unlisten = await listen<{ seq: number; onMainThread: boolean }>("zoq-test-event", (e) => got.push(e));
  const unlistenMarker = await listen("zoq-test-marker", (e) => marker.push(e.payload));
  const count = 200;
  await invoke("zoq_test_emit", { event: "zoq-test-event", count });
  await waitFor(() => got.length >= count, "the worker's events");
  const inOrder = got.every((e, i) => e.payload.seq === i);
  const offMain = got.every((e) => e.payload.onMainThread === false);
  const sameId = got.every((e) => e.id === got[0].id && e.event === "zoq-test-event");
  record("events from a worker arrive in order", inOrder && offMain && sameId && got.length === count, {
    received: got.length,
    inOrder,
    offMain,
    first: got[0],
  });

  // After unlisten no further event reaches the handler: the marker event is
  // emitted after the others, and events arrive in order.
  unlisten();
  await invoke("zoq_test_emit", { event: "zoq-test-event", count: 5 });
  await invoke("zoq_test_emit", { event: "zoq-test-marker", count: 1 });
  await waitFor(() => marker.length === 1, "the marker event");
  record("unlisten stops delivery", got.length === count, { received: got.length });
  unlistenMarker();
}

// The shell's message handler itself, as a frame of another origin reaches
// it: without the bridge object's secret.
function rawChannel(): { postMessage(m: string): Promise<unknown> } {
  return (window as unknown as { webkit: { messageHandlers: { zoq: { postMessage(m: string): Promise<unknown> } } } }).webkit
    .messageHandlers.zoq;
}

// A reply over the bridge's part size reaches the page whole through its
// parts, and the back end keeps nothing of it afterwards. A part asked for
// outside the shell's bridge object is refused.
async function heldReplies(): Promise<void> {
  const rows = 400000; // about 10 MB of text once its accents are escaped
  try {
    const got = await invoke<Array<[number, string]>>("zoq_test_encoded_rows", { rows });
    const bad = got.findIndex((row, i) => row[0] !== i || row[1] !== `Été n°${i}`);
    record("reply in parts", got.length === rows && bad === -1, { length: got.length, firstBad: bad, row: got[bad] });
  } catch (err) {
    record("reply in parts", false, { error: failure(err) });
  }
  await expectReply("reply parts released", "zoq_test_held_replies", {}, 0);
  try {
    await rawChannel().postMessage(JSON.stringify({ token: "forged", held: "0".repeat(32), index: 0 }));
    record("forged reply part refused", false, "accepted");
  } catch (err) {
    const text = err instanceof Error ? err.message : String(err);
    record("forged reply part refused", text === "invalid reply part", text);
  }
}

// With parts of a few bytes, replies are cut at every depth, inside objects
// and arrays, next to strings holding commas, brackets and escapes; the page
// joins them into what JSON.parse makes of the whole text, arrays of
// repeated strings given as indices among them. A text that is
// no JSON is refused as the whole text would be. The page asks ahead, never
// past the last part (the back end would refuse that ask).
async function joinedParts(): Promise<void> {
  let stray = 0;
  const onStray = (): void => {
    stray += 1;
  };
  window.addEventListener("unhandledrejection", onStray);
  const texts = [
    '{"iconPrefixes":["a","b"],"movies":{"id":[1,2,3,4,5],"name":["x,y","a\\"b]","}{"],"tmdb":[null,7]},"e":[]}',
    '[{"k":"v","__proto__":{"x":1}},{"1":2,"0":[3,4],"b":{"__proto__":[5,6,7]}},"a\\"b,c",[[],[[]]],{},{"a":{}}]',
    "[[[[1,2],[3]],4],5,[6,[7,[8,9]]]]",
    '{"a\\\\":{"b,\\"":[1,{"c":[2,3],"d":{"e":[4,5]}},6],"f":true},"g":false,"h":"Été"}',
  ];
  // Arrays of repeated short strings come as indices and their texts, cut
  // across parts of 400 bytes, down keys named __proto__ too.
  const repeated = (n: number, items: string[]): string => `[${Array.from({ length: n }, (_, i) => items[i % items.length]).join(",")}]`;
  const coded = repeated(300, ['"mkv"', '"mp4"', "null", '"a,\\"]"', '"Été"']);
  const codedTexts = [
    `{"movies":{"id":[1,2],"ext":${coded},"cat":${repeated(90, ['"1"', '"2"'])}}}`,
    `[${coded},{"__proto__":${coded}},${repeated(40, ['"x"', "1"])}]`,
  ];
  const sized = [...texts.map((text) => ({ text, bytes: 7 })), ...codedTexts.map((text) => ({ text, bytes: 400 }))];
  try {
    const bad: unknown[] = [];
    for (const { text, bytes } of sized) {
      await invoke("zoq_test_part_bytes", { bytes });
      const got = await invoke("zoq_test_encoded_text", { text });
      const want = JSON.parse(text) as unknown;
      const protoKept = (v: unknown): boolean =>
        v === null ||
        typeof v !== "object" ||
        ((Array.isArray(v) || Object.getPrototypeOf(v) === Object.prototype) && Object.values(v).every(protoKept));
      if (JSON.stringify(got) !== JSON.stringify(want) || !protoKept(got)) bad.push({ text, got });
    }
    let refused = false;
    await invoke("zoq_test_part_bytes", { bytes: 7 });
    try {
      await invoke("zoq_test_encoded_text", { text: "[1,2,3,4,5,6],7" });
    } catch {
      refused = true;
    }
    const held = await invoke<number>("zoq_test_held_replies", {});
    await new Promise((resolve) => setTimeout(resolve, 100));
    record("reply parts joined", bad.length === 0 && refused && held === 0 && stray === 0, { bad, refused, held, stray });
  } catch (err) {
    record("reply parts joined", false, { error: failure(err) });
  } finally {
    window.removeEventListener("unhandledrejection", onStray);
    await invoke("zoq_test_part_bytes", { bytes: 0 });
  }
}

async function main(): Promise<void> {
  await expectReply("show the window", "plugin:window|show", { label: "main" }, null);
  await expectReply("command reply", "zoq_test_echo", { value: [1, "two", { three: 3 }, null] }, [1, "two", { three: 3 }, null]);
  const big = "é".repeat(1 << 20);
  await expectReply("large reply", "zoq_test_echo", { value: [big] }, [big]);
  try {
    const got = await invoke<Record<string, unknown>>("zoq_test_encoded");
    record("encoded reply", JSON.stringify(got) === '{"b":1,"a":["é",2]}', got);
  } catch (err) {
    record("encoded reply", false, { error: failure(err) });
  }
  await heldReplies();
  await joinedParts();
  await expectReply("dispatcher inline command", "cancel_m3u_ingestion", {}, null);
  try {
    await eventsFromWorker();
  } catch (err) {
    record("events from a worker arrive in order", false, { error: failure(err) });
  }
  await expectError("ungranted command", "plugin:window|hide", { label: "main" }, "Command plugin:window|hide not allowed by ACL");
  await expectError("ungranted application command", "zoq_not_granted", {}, "Command zoq_not_granted not allowed by ACL");
  await expectError("granted command without handler", "purge_webview_cache", {}, "Command purge_webview_cache not found");
  await expectError("zoq-android has no commands", "plugin:zoq-android|play", {}, "Command plugin:zoq-android|play not found");
  await expectError(
    "argument error",
    "abort_catalog_refresh",
    { runId: "7" },
    'invalid args `runId` for command `abort_catalog_refresh`: invalid type: string "7", expected u64',
  );
  await expectError(
    "opener refuses a file address",
    "plugin:opener|open_url",
    { url: "file:///etc/passwd" },
    "Not allowed to open URL file:///etc/passwd",
  );

  // A call that does not come through the shell's own bridge object (as a
  // frame of another origin would post it) is refused like an ungranted one.
  try {
    await rawChannel().postMessage(JSON.stringify({ token: "forged", cmd: "cancel_m3u_ingestion", args: {} }));
    record("forged call refused", false, "accepted");
  } catch (err) {
    const text = err instanceof Error ? err.message : String(err);
    record("forged call refused", text === "Command cancel_m3u_ingestion not allowed by ACL", text);
  }

  // The page document came with the content-security policy: without
  // 'unsafe-eval' in script-src, eval is refused.
  let evalRan = false;
  try {
    evalRan = (0, eval)("true");
  } catch (err) {
    evalRan = false;
  }
  record("content-security policy applied", !evalRan, evalRan ? "eval ran" : "eval refused");

  await expectReply("title", "plugin:window|title", { label: "main" }, "Zoq Player");
  await expectReply("visible", "plugin:window|is_visible", { label: "main" }, true);
  await expectReply("inner size", "plugin:window|inner_size", { label: "main" }, { width: 1280, height: 800 });
  await expectReply("scale factor", "plugin:window|scale_factor", { label: "main" }, 1);
  await expectReply("os type", "plugin:os|os_type", {}, "linux");

  await invoke("zoq_test_report", { phase: "checks", results: checks });

  // A foreign address (on loopback, and not on a port the engine blocks by
  // itself): the window's navigation filter refuses it, and the page stays.
  window.location.href = "http://127.0.0.1:8123/foreign/page?x=1";
  setTimeout(() => {
    invoke("zoq_test_report", {
      phase: "after-navigation",
      results: [{ name: "still on the app page", ok: window.location.origin === "zoq://app", detail: window.location.href }],
    }).catch(() => {});
  }, 1500);
}

// The test chooses the player scenario through the test program's configuration.
Promise.all([
  invoke<PlayerConfig | PlayerPageConfig | PlayerBenchConfig | LiveSwitcherConfig | LiveGuideConfig | SwitchBenchConfig | null>(
    "zoq_test_player_config",
  ),
  invoke<string | null>("zoq_test_tuning_dir"),
  invoke<PosterConfig | null>("zoq_test_poster_config"),
])
  .then(([player, tuning, posters]) =>
    player?.mode === "live-switcher"
      ? import("./liveSwitcher").then((m) => m.runLiveSwitcher(player))
      : player?.mode === "switch-bench"
        ? import("./switchBench").then((m) => m.runSwitchBench(player))
        : player?.mode === "live-guide"
          ? import("./liveGuide").then((m) => m.runLiveGuide(player))
          : player?.mode === "page"
            ? runPlayerPage(player)
            : player?.mode === "page-bench"
              ? runPlayerPageBench(player)
              : player
                ? runPlayerScenario(player)
                : tuning
                  ? runTuningScenario(tuning)
                  : posters
                    ? runPosterScenario(posters)
                    : main(),
  )
  .catch((err) => {
    invoke("zoq_test_report", { phase: "checks", results: [...checks, { name: "page script", ok: false, detail: String(failure(err)) }] });
  });
