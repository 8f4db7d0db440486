// The player scenario of the window test page: the page's player commands
// against libmpv in the real window, with a semi-transparent panel over the
// picture. The test (tests/shell/player_window_test.cpp) serves the clips,
// looks at the window between the steps and reads the reports.
import { invoke, listen } from "../../../ui/src/bridge";

export interface PlayerConfig {
  mode: "play" | "tls-refused" | "bench";
  httpClip: string;
  httpsClip: string;
  goFile: string;
}

interface Check {
  name: string;
  ok: boolean;
  detail: unknown;
}

type MpvEvent = { event: string; name?: string; data?: unknown; reason?: string; [k: string]: unknown };

const checks: Check[] = [];
const events: MpvEvent[] = [];

function record(name: string, ok: boolean, detail: unknown): void {
  checks.push({ name, ok, detail });
}

async function attempt(cmd: string, args: Record<string, unknown> = {}): Promise<{ ok: boolean; value: unknown }> {
  try {
    return { ok: true, value: await invoke(cmd, args) };
  } catch (err) {
    return { ok: false, value: err instanceof Error ? err.message : err };
  }
}

async function expectReply(name: string, cmd: string, args: Record<string, unknown>, want: unknown): Promise<void> {
  const r = await attempt(cmd, args);
  record(name, r.ok && JSON.stringify(r.value) === JSON.stringify(want), r);
}

// A command mpv carried out, whatever data its reply holds.
async function expectAccepted(name: string, cmd: string, args: Record<string, unknown>): Promise<void> {
  const r = await attempt(cmd, args);
  record(name, r.ok, r);
}

// Resolves with the first event (seen so far or later) that `pred` accepts; null after 60 s.
function waitEvent(pred: (e: MpvEvent) => boolean, from = 0): Promise<MpvEvent | null> {
  return new Promise((resolve) => {
    const started = Date.now();
    const tick = () => {
      const found = events.slice(from).find(pred);
      if (found) return resolve(found);
      if (Date.now() - started > 60000) return resolve(null);
      setTimeout(tick, 50);
    };
    tick();
  });
}

const isProperty = (name: string, test: (v: unknown) => boolean) => (e: MpvEvent) =>
  e.event === "property-change" && e.name === name && test(e.data);

function drawPanel(): void {
  document.documentElement.style.background = "transparent";
  document.body.style.background = "transparent";
  document.body.innerHTML = "";
  const panel = document.createElement("div");
  panel.id = "panel";
  panel.textContent = "semi-transparent panel";
  Object.assign(panel.style, {
    position: "absolute",
    left: "880px",
    top: "120px",
    width: "320px",
    height: "360px",
    background: "rgba(0, 0, 64, 0.55)",
    color: "#fff",
    font: "22px sans-serif",
    padding: "12px",
  });
  const bar = document.createElement("div");
  Object.assign(bar.style, { position: "absolute", left: "0", right: "0", bottom: "0", height: "60px", background: "#d00000" });
  document.body.append(panel, bar);
}

const startOptions = [
  "--vo=gpu-next",
  "--hwdec=auto-safe",
  "--keep-open=no",
  "--force-window",
  "--user-agent=" + navigator.userAgent.slice(0, 300),
  "--network-timeout=30",
  "--stream-lavf-o=multiple_requests=0",
  "--cache=yes",
  "--demuxer-max-bytes=50MiB",
  "--demuxer-max-back-bytes=25MiB",
  "--ytdl=no",
];
const observed = ["pause", "time-pos", "duration", "filename", "eof-reached", "core-idle"];

async function play(config: PlayerConfig): Promise<void> {
  await expectReply("tls ready before any start", "zoq_mpv_tls_ready", {}, true);
  await expectReply("alive before any start", "zoq_mpv_alive", {}, false);
  // As the page does when its player becomes active: the web view's own
  // background turns transparent so that the video shows through.
  await expectReply("transparent background", "set_webview_transparent", {}, "transparent");
  await expectReply("start", "zoq_mpv_init", { args: startOptions, observedProperties: observed, ipcTimeoutMs: 3000 }, "main");
  await expectReply("alive after start", "zoq_mpv_alive", {}, true);

  let from = events.length;
  await expectAccepted("load the http clip", "zoq_mpv_command", { name: "loadfile", args: [config.httpClip, "replace"] });
  const loaded = await waitEvent((e) => e.event === "file-loaded", from);
  record("file-loaded event", loaded !== null, loaded);
  const moving = await waitEvent(
    isProperty("time-pos", (v) => typeof v === "number" && v > 0.5),
    from,
  );
  record("time-pos property changes arrive", moving !== null, moving);
  const duration = await attempt("zoq_mpv_command", { name: "get_property", args: ["duration"] });
  record("duration read", duration.ok && typeof duration.value === "number" && duration.value > 5, duration);

  await expectReply("margins", "zoq_mpv_set_margins", { left: 0.25, right: null, top: -1, bottom: null }, null);
  await expectReply("left margin applied", "zoq_mpv_command", { name: "get_property", args: ["video-margin-ratio-left"] }, 0.25);
  await expectReply("bounded top margin applied", "zoq_mpv_command", { name: "get_property", args: ["video-margin-ratio-top"] }, 0);
  await expectReply("alive while playing", "zoq_mpv_alive", {}, true);

  // Commands sent side by side while the clip plays: each gets its own
  // reply (a value, nothing, or mpv's refusal), whatever order they end in.
  const together = await Promise.all([
    attempt("zoq_mpv_command", { name: "set_property", args: ["volume", 40] }),
    attempt("zoq_mpv_command", { name: "get_property", args: ["video-margin-ratio-left"] }),
    attempt("zoq_mpv_command", { name: "set_property", args: ["speed", "fast"] }),
    attempt("zoq_mpv_command", { name: "get_property", args: ["video-margin-ratio-top"] }),
    attempt("zoq_mpv_command", { name: "get_property", args: ["no-such-property"] }),
  ]);
  const [volume, left, speed, top, unknown] = together;
  record(
    "side by side: each command its own reply",
    volume.ok &&
      volume.value === null &&
      left.ok &&
      left.value === 0.25 &&
      top.ok &&
      top.value === 0 &&
      !speed.ok &&
      String(speed.value).startsWith("mpv command failed: ") &&
      !unknown.ok &&
      String(unknown.value).startsWith("mpv command failed: "),
    together,
  );

  // The test takes its screenshots now, while the clip plays.
  await invoke("zoq_test_report", { phase: "playing", results: checks });
  await invoke("zoq_test_wait_for_file", { path: config.goFile });

  from = events.length;
  await expectReply("pause", "zoq_mpv_command", { name: "set_property", args: ["pause", true] }, null);
  const paused = await waitEvent(
    isProperty("pause", (v) => v === true),
    from,
  );
  record("pause property change", paused !== null, paused);
  await expectReply("seek", "zoq_mpv_command", { name: "seek", args: ["1", "absolute+exact"] }, null);
  const seeked = await waitEvent((e) => e.event === "seek", from);
  record("seek event", seeked !== null, seeked);
  const refused = await attempt("zoq_mpv_command", { name: "set_property", args: ["pause", "maybe"] });
  record("mpv's own refusal", !refused.ok && String(refused.value).startsWith("mpv command failed: "), refused);
  from = events.length;
  await expectReply("resume", "zoq_mpv_command", { name: "cycle", args: ["pause"] }, null);
  const ended = await waitEvent((e) => e.event === "end-file", from);
  record("end-file event at the end of the clip", ended !== null && ended.reason === "eof", ended);

  from = events.length;
  await expectAccepted("load the https clip", "zoq_mpv_command", { name: "loadfile", args: [config.httpsClip] });
  const tlsMoving = await waitEvent(
    (e) => isProperty("time-pos", (v) => typeof v === "number" && v > 0.3)(e) || e.event === "end-file",
    from,
  );
  record("https clip plays with the exported bundle", tlsMoving !== null && tlsMoving.event === "property-change", tlsMoving);
  from = events.length;
  await expectReply("stop", "zoq_mpv_command", { name: "stop", args: [] }, null);
  const stopped = await waitEvent((e) => e.event === "end-file", from);
  record("end-file after stop", stopped !== null && stopped.reason === "stop", stopped);
  await expectReply("tls ready after the start", "zoq_mpv_tls_ready", {}, true);

  from = events.length;
  await invoke("zoq_test_player_quit");
  const shutdown = await waitEvent((e) => e.event === "shutdown", from);
  record("shutdown event", shutdown !== null, shutdown);
  await expectReply("not alive after the player quit", "zoq_mpv_alive", {}, false);
  const gone = await attempt("zoq_mpv_command", { name: "stop", args: [] });
  record("commands after quit", !gone.ok && gone.value === "mpv process failed: not started", gone);
  const margins = await attempt("zoq_mpv_set_margins", { left: 0 });
  record("margins after quit", !margins.ok && margins.value === "mpv process failed: not started", margins);

  // The page's restart: a new start gives a working player again.
  await expectReply("start again", "zoq_mpv_init", { args: [], observedProperties: [], ipcTimeoutMs: 0 }, "main");
  await expectReply("alive again", "zoq_mpv_alive", {}, true);
}

async function tlsRefused(config: PlayerConfig): Promise<void> {
  await expectReply(
    "start",
    "zoq_mpv_init",
    { args: ["--network-timeout=10"], observedProperties: ["time-pos"], ipcTimeoutMs: 3000 },
    "main",
  );
  await expectReply("tls not ready without a bundle", "zoq_mpv_tls_ready", {}, false);
  const from = events.length;
  await expectAccepted("load the https clip", "zoq_mpv_command", { name: "loadfile", args: [config.httpsClip, "replace"] });
  const ended = await waitEvent((e) => e.event === "end-file", from);
  record("https refused: end-file with an error", ended !== null && ended.reason === "error", ended);
}

// Plays the clip until the benchmark has measured, then reads the drop counts.
async function bench(config: PlayerConfig): Promise<void> {
  await expectReply("start", "zoq_mpv_init", { args: startOptions, observedProperties: observed, ipcTimeoutMs: 3000 }, "main");
  await expectAccepted("load the clip", "zoq_mpv_command", { name: "loadfile", args: [config.httpClip, "replace"] });
  const moving = await waitEvent(isProperty("time-pos", (v) => typeof v === "number" && v > 0.5));
  record("playing", moving !== null, moving);
  await invoke("zoq_test_report", { phase: "playing", results: checks });
  await invoke("zoq_test_wait_for_file", { path: config.goFile });
  for (const property of ["frame-drop-count", "decoder-frame-drop-count", "vo-delayed-frame-count"]) {
    const r = await attempt("zoq_mpv_command", { name: "get_property", args: [property] });
    record(property, r.ok, r.value);
  }
}

export async function runPlayerScenario(config: PlayerConfig): Promise<void> {
  drawPanel();
  const panel = document.getElementById("panel")!;
  await listen<MpvEvent>("mpv-event-main", (e) => {
    events.push(e.payload);
    // Like the player screen, the page shows the position as it changes.
    if (e.payload.event === "property-change" && e.payload.name === "time-pos" && typeof e.payload.data === "number")
      panel.textContent = `semi-transparent panel ${e.payload.data.toFixed(2)}`;
  });
  await expectReply("show the window", "plugin:window|show", { label: "main" }, null);
  try {
    if (config.mode === "play") await play(config);
    else if (config.mode === "bench") await bench(config);
    else await tlsRefused(config);
  } catch (err) {
    record("player scenario", false, String(err));
  }
  const counts: Record<string, number> = {};
  for (const e of events) {
    const key = e.event === "property-change" ? `property-change:${e.name}` : e.event;
    counts[key] = (counts[key] ?? 0) + 1;
  }
  record("event counts", true, counts);
  await invoke("zoq_test_report", { phase: "done", results: checks });
}
