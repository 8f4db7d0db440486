// The web-view tuning scenario: the background colours (the test looks at
// the window between the steps) and the memory level commands with their
// replies. The page draws nothing over most of the window, so the web view's
// own background shows there.
import { invoke } from "../../../ui/src/bridge";

interface Check {
  name: string;
  ok: boolean;
  detail: unknown;
}

async function reply(cmd: string): Promise<unknown> {
  try {
    return await invoke(cmd, {});
  } catch (err) {
    return { error: err instanceof Error ? err.message : err };
  }
}

async function step(phase: string, results: Check[], waitFile: string): Promise<void> {
  await invoke("zoq_test_report", { phase, results });
  await invoke("zoq_test_wait_for_file", { path: waitFile });
}

export async function runTuningScenario(dir: string): Promise<void> {
  document.documentElement.style.background = "transparent";
  document.body.style.background = "transparent";
  await invoke("plugin:window|show", { label: "main" });
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await step("startup", [], `${dir}/startup.done`);

  const transparent = await reply("set_webview_transparent");
  const again = await reply("set_webview_transparent");
  await step(
    "transparent",
    [
      { name: "transparent reply", ok: transparent === "transparent", detail: transparent },
      { name: "transparent twice", ok: again === "transparent", detail: again },
    ],
    `${dir}/transparent.done`,
  );

  const opaque = await reply("set_webview_opaque");
  await step("opaque", [{ name: "opaque reply", ok: opaque === "opaque", detail: opaque }], `${dir}/opaque.done`);

  const expect: Array<[string, string, string]> = [
    ["low", "set_memory_low", "MemoryUsageTargetLevel → Low"],
    ["in-player purge", "trim_memory_in_player", "In-player purge cycle complete (Normal → 200ms → Low)"],
    ["trim while playing", "trim_memory", "trim_memory: Normal cancelled (player active)"],
    ["normal", "set_memory_normal", "MemoryUsageTargetLevel → Normal"],
    ["trim", "trim_memory", "Memory trim cycle complete (Low → 3s → Normal)"],
    ["in-player purge without player", "trim_memory_in_player", "In-player purge: Low cancelled (player stopped)"],
  ];
  const results: Check[] = [];
  for (const [name, cmd, want] of expect) {
    const got = await reply(cmd);
    results.push({ name, ok: got === want, detail: got });
  }
  await invoke("zoq_test_report", { phase: "memory", results });
}
