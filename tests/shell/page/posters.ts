// The poster scheme scenario: image elements point at "zoqposter" addresses
// (a thumbnail the test prepared, one never prepared, and a bad width); the
// test program's resource watch tells what the web view received for each.
import { invoke } from "../../../ui/src/bridge";

export interface PosterConfig {
  prepared: string; // source address of a thumbnail in the cache at width 185
  missing: string; // source address never prepared
}

interface Load {
  uri: string;
  status?: number;
  mimeType?: string | null;
  error?: string;
}

const address = (width: string, url: string) => `zoqposter://localhost/${width}?u=${encodeURIComponent(url)}`;

function showImage(src: string): Promise<{ loaded: boolean; width: number; height: number }> {
  return new Promise((resolve) => {
    const img = document.createElement("img");
    img.style.cssText = "margin: 24px; border: 2px solid #fff; min-width: 40px; min-height: 40px;";
    img.onload = () => resolve({ loaded: true, width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => resolve({ loaded: false, width: 0, height: 0 });
    img.src = src;
    document.getElementById("log")!.before(img);
  });
}

export async function runPosterScenario(config: PosterConfig): Promise<void> {
  await invoke("plugin:window|show", { label: "main" });
  await invoke("zoq_test_watch_loads", { prefix: "zoqposter:" });
  const cases: Array<[string, string]> = [
    ["prepared poster", address("185", config.prepared)],
    ["missing poster", address("185", config.missing)],
    ["bad width", address("18x5", config.prepared)],
  ];
  const images = await Promise.all(cases.map(([, src]) => showImage(src)));
  // The resource watch hears of a load when the web view has finished it.
  let loads: Load[] = [];
  for (let i = 0; i < 600; ++i) {
    loads = await invoke<Load[]>("zoq_test_loads");
    if (cases.every(([, src]) => loads.some((l) => l.uri === src))) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const results = cases.map(([name, src], i) => ({
    name,
    ok: true, // the test decides from the details
    detail: { ...images[i], load: loads.find((l) => l.uri === src) ?? null },
  }));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await invoke("zoq_test_report", { phase: "posters", results });
}
