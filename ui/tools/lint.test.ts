// The import-boundary rule of eslint.config.js, run through ESLint on small
// snippets laid out like the page's sources. The rule resolves each import to
// a file, so the snippets import from a throw-away tree of empty modules.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const configFile = fileURLToPath(new URL("../eslint.config.js", import.meta.url));

// One module in each layer, for the snippets to import.
const tree = [
  "src/bridge.ts",
  "src/channel.ts",
  "src/main.tsx",
  "src/backend/storage.ts",
  "src/backend/errors.ts",
  "src/lib/text.ts",
  "src/lib/reporting/scrub.ts",
  "src/database/damage.ts",
  "src/vault/StorageService.ts",
  "src/stores/Preferences.ts",
  "src/catalogue/catalog.ts",
  "src/player/PlayerProvider.tsx",
  "src/components/Card.tsx",
  "src/pages/live/LivePage.tsx",
  "src/pages/live/ChannelGrid.tsx",
  "src/pages/search/SearchPage.tsx",
  "src/startup/MainApp.tsx",
  "src/startup/lazyPages.ts",
  "src/testing/fakeShell.ts",
  "src/i18n/index.ts",
  "src/i18n/locales/en.ts",
  "src/config/appConfig.ts",
  "src/styles/theme.css",
  "src/assets/logo.svg",
];

let root: string;
let eslint: ESLint;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), "zoq-lint-"));
  for (const file of tree) {
    mkdirSync(dirname(join(root, file)), { recursive: true });
    writeFileSync(join(root, file), file.endsWith(".css") || file.endsWith(".svg") ? "" : "export const value = 1;\n");
  }
  eslint = new ESLint({
    cwd: root,
    overrideConfigFile: configFile,
    overrideConfig: { settings: { "boundaries/root-path": root } },
  });
  // The first run loads the configuration and the plugins, which takes
  // seconds on a busy machine; the cases then take milliseconds each.
  await eslint.lintText("", { filePath: join(root, "src/lib/text.ts") });
}, 120_000);

afterAll(() => {
  rmSync(root, { recursive: true, force: true });
});

/** What ESLint reports on the lines of `code` written at `file`. */
async function lint(file: string, code: string | string[]): Promise<ESLint.LintResult["messages"]> {
  const [result] = await eslint.lintText([code].flat().join("\n") + "\n", { filePath: join(root, file) });
  return result.messages;
}

const wrongWay = "boundaries/dependencies";

describe("the import-boundary rule", () => {
  it.each([
    ["a component imports a back-end module", "src/components/List.tsx", `import "../backend/storage";`],
    ["a component imports the bridge", "src/components/List.tsx", `import "../bridge";`],
    ["a component imports a service", "src/components/List.tsx", `import "../player/PlayerProvider";`],
    ["a component imports a store", "src/components/List.tsx", `import "../stores/Preferences";`],
    ["a page imports the bridge", "src/pages/live/LiveGuide.tsx", `import "../../bridge";`],
    ["a page imports the channel module", "src/pages/live/LiveGuide.tsx", `import "../../channel";`],
    ["a page imports a back-end module", "src/pages/live/LiveGuide.tsx", `import "../../backend/storage";`],
    ["a page imports another page", "src/pages/live/LiveGuide.tsx", `import "../search/SearchPage";`],
    ["a page loads another page lazily", "src/pages/live/LiveGuide.tsx", `export const p = () => import("../search/SearchPage");`],
    ["a page re-exports the bridge", "src/pages/live/LiveGuide.tsx", `export * from "../../bridge";`],
    [
      "a page imports a type from the bridge",
      "src/pages/live/LiveGuide.tsx",
      ['import type { value } from "../../bridge";', "export type V = typeof value;"],
    ],
    ["lib imports a store", "src/lib/format.ts", `import "../stores/Preferences";`],
    ["lib imports the texts", "src/lib/format.ts", `import "../i18n";`],
    ["lib reporting imports start-up", "src/lib/reporting/sentry.ts", `import "../../startup/MainApp";`],
    ["a service imports the bridge", "src/catalogue/loader.ts", `import "../bridge";`],
    ["a service imports start-up", "src/catalogue/loader.ts", `import "../startup/lazyPages";`],
    ["a service imports a component", "src/catalogue/loader.ts", `import "../components/Card";`],
    ["a service imports a page", "src/catalogue/loader.ts", `import "../pages/live/LivePage";`],
    ["data imports a component", "src/database/notice.ts", `import "../components/Card";`],
    ["data imports a service", "src/stores/HiddenCategories.ts", `import "../catalogue/catalog";`],
    ["data imports the bridge", "src/vault/secret.ts", `import "../bridge";`],
    ["the back end imports data", "src/backend/vault.ts", `import "../vault/StorageService";`],
    ["the bridge imports a back-end module", "src/bridge.ts", `import "./backend/errors";`],
    ["start-up imports the browser-test modules", "src/startup/App.tsx", `import "../testing/fakeShell";`],
    ["the entry imports the browser-test modules", "src/main.tsx", `import "./testing/fakeShell";`],
    ["a service imports the browser-test modules", "src/player/PlayerProvider.tsx", `import "../testing/fakeShell";`],
    ["the configuration imports data", "src/config/appConfig.ts", `import "../stores/Preferences";`],
    ["the texts import a component", "src/i18n/index.ts", `import "../components/Card";`],
  ])("fails when %s", async (_, file, code) => {
    expect((await lint(file, code)).map((m) => m.ruleId)).toEqual([wrongWay]);
  });

  it.each([
    [
      "a back-end module imports the bridge and the channel module",
      "src/backend/guide.ts",
      ['import "../bridge";', 'import "../channel";'],
    ],
    ["a back-end module imports its errors and lib", "src/backend/guide.ts", ['import "./errors";', 'import "../lib/text";']],
    [
      "the channel module imports the bridge",
      "src/channel.ts",
      ['import type { value } from "./bridge";', "export type V = typeof value;"],
    ],
    ["lib imports lib", "src/lib/reporting/sentry.ts", ['import "./scrub";', 'import "../text";']],
    [
      "data imports data, the back end, lib and the configuration",
      "src/stores/Bookmarks.ts",
      [
        'import "./Preferences";',
        'import "../database/damage";',
        'import "../backend/storage";',
        'import "../lib/text";',
        'import "../config/appConfig";',
      ],
    ],
    [
      "a service imports services, data, the back end, lib, texts and configuration",
      "src/player/usePlayer.ts",
      [
        'import "./PlayerProvider";',
        'import "../catalogue/catalog";',
        'import "../vault/StorageService";',
        'import "../backend/storage";',
        'import "../lib/text";',
        'import "../i18n";',
        'import "../config/appConfig";',
      ],
    ],
    [
      "a component imports components, lib, texts, configuration, styles and assets",
      "src/components/List.tsx",
      [
        'import "./Card";',
        'import "../lib/text";',
        'import "../i18n";',
        'import "../config/appConfig";',
        'import "../styles/theme.css";',
        'import "../assets/logo.svg";',
      ],
    ],
    ["a page imports its own folder", "src/pages/live/LiveGuide.tsx", ['import "./ChannelGrid";', 'import "./LivePage";']],
    [
      "a page imports components, services, data, lib, texts, configuration, styles and assets",
      "src/pages/live/LiveGuide.tsx",
      [
        'import "../../components/Card";',
        'import "../../player/PlayerProvider";',
        'import "../../stores/Preferences";',
        'import "../../lib/text";',
        'import "../../i18n";',
        'import "../../config/appConfig";',
        'import "../../styles/theme.css";',
        'import "../../assets/logo.svg";',
      ],
    ],
    [
      "start-up loads the pages lazily",
      "src/startup/lazyPages.ts",
      `export const pages = [() => import("../pages/live/LivePage"), () => import("../pages/search/SearchPage")];`,
    ],
    [
      "start-up wires services, data and components",
      "src/startup/App.tsx",
      [
        'import "./MainApp";',
        'import "../player/PlayerProvider";',
        'import "../database/damage";',
        'import "../components/Card";',
        'import "../bridge";',
      ],
    ],
    [
      "the entry imports start-up and the styles",
      "src/main.tsx",
      ['import "./startup/MainApp";', 'import "./styles/theme.css";', 'import "./lib/reporting/scrub";'],
    ],
    [
      "the texts import their locales and lib",
      "src/i18n/index.ts",
      ['export const en = () => import("./locales/en");', 'import "../lib/text";'],
    ],
    [
      "a browser-test module imports the product",
      "src/testing/harnessTransport.ts",
      ['import "../bridge";', 'import "../components/Card";', 'import "../vault/StorageService";'],
    ],
    [
      "a test imports the fakes and the module it tests",
      "src/vault/vault.test.ts",
      ['import "../testing/fakeShell";', 'import "./StorageService";'],
    ],
    [
      "a test of a component imports the bridge",
      "src/components/components.test.tsx",
      ['import "../bridge";', 'import "../backend/storage";'],
    ],
    ["a module imports a package", "src/lib/format.ts", `import "react";`],
  ])("passes when %s", async (_, file, code) => {
    expect((await lint(file, code)).map((m) => `line ${m.line}: ${m.message}`)).toEqual([]);
  });
});

describe("files outside the layers", () => {
  it.each([
    ["a folder that is no layer", "src/widgets/Clock.tsx"],
    ["a page written straight into pages/", "src/pages/ClockPage.tsx"],
  ])("%s is reported", async (_, file) => {
    expect((await lint(file, "export const value = 1;")).map((m) => m.ruleId)).toEqual(["boundaries/no-unknown-files"]);
  });
});
