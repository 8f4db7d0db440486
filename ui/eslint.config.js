// Lint rules of the page: typescript-eslint's recommended set, the rules of
// hooks, and the import-boundary rule that holds the page's layers (which
// folder of src/ may import which). Formatting is Prettier's alone.
import { fileURLToPath } from "node:url";
import { defineConfig } from "eslint/config";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import boundaries from "eslint-plugin-boundaries";
import prettier from "eslint-config-prettier";

// The page's layers. Folders are elements; the two transport modules and the
// entry module are single files, so they are told apart by file category.
//
// The data and service folders stand on floors, lowest first: a folder may
// import its own files and the folders of the floors below it, never one of
// its own floor or above. ui/src/README.md draws the same order.
const dataFloors = [["database"], ["stores"], ["vault"]];
const serviceFloors = [
  ["platform", "updates", "guide", "logos"],
  ["accounts"],
  ["sources", "catalogue"],
  ["metadata"],
  ["playback", "search", "watchlist"],
  ["navigation", "sync", "live"],
  ["refresh"],
  ["session"],
  ["player"],
];
const dataFolders = dataFloors.flat();
const serviceFolders = serviceFloors.flat();
const folderLayers = {
  backend: ["src/backend"],
  lib: ["src/lib"],
  ...Object.fromEntries([...dataFolders, ...serviceFolders].map((name) => [name, [`src/${name}`]])),
  component: ["src/components"],
  startup: ["src/startup"],
  testing: ["src/testing"],
  i18n: ["src/i18n"],
  config: ["src/config"],
  styles: ["src/styles"],
  assets: ["src/assets"],
};
const fileLayers = {
  transport: ["src/bridge.ts", "src/channel.ts"],
  entry: ["src/main.tsx"],
};

const elements = [
  ...Object.entries(folderLayers).map(([type, pattern]) => ({ type, pattern, partialMatch: false })),
  // One element per page folder, so that one page cannot reach into another.
  { type: "page", pattern: "src/pages/*", capture: ["page"], partialMatch: false },
];
const files = [
  ...Object.entries(fileLayers).map(([category, pattern]) => ({ category, pattern })),
  { category: "test", pattern: "src/**/*.test.{ts,tsx}" },
];

const everyLayer = [...Object.keys(folderLayers), ...Object.keys(fileLayers), "page"];

// Allowed directions, read "a file of `from` may import a file of `to`".
// Anything not listed is a wrong-way import. A file may always import files
// of its own element: its own folder, or its own page's folder.
const below = (floors, index) => floors.slice(0, index).flat();
const allowed = {
  transport: ["transport"],
  backend: ["transport", "lib"],
  lib: [],
  ...Object.fromEntries(
    dataFloors.flatMap((floor, i) => floor.map((name) => [name, [name, ...below(dataFloors, i), "backend", "lib", "config"]])),
  ),
  ...Object.fromEntries(
    serviceFloors.flatMap((floor, i) =>
      floor.map((name) => [name, [name, ...below(serviceFloors, i), ...dataFolders, "backend", "lib", "i18n", "config"]]),
    ),
  ),
  component: ["component", "lib", "i18n", "config", "styles", "assets"],
  page: ["component", ...serviceFolders, ...dataFolders, "lib", "i18n", "config", "styles", "assets"],
  // The wiring sees everything but the browser-test modules, which only the
  // harness build puts into the document (vite.harness.config.ts).
  startup: everyLayer.filter((t) => t !== "testing"),
  entry: everyLayer.filter((t) => t !== "testing"),
  testing: everyLayer,
  i18n: ["lib"],
  config: ["lib"],
  styles: ["lib"],
  assets: ["lib"],
};

const layer = (name) => (name in fileLayers ? { file: { categories: name } } : { element: { type: name } });

const policies = [
  ...Object.entries(allowed)
    .filter(([, to]) => to.length > 0)
    .map(([from, to]) => ({ from: layer(from), allow: { to: to.map(layer) } })),
  // Tests reach whatever they test, and the fakes of testing/.
  { from: { file: { categories: "test" } }, allow: { to: everyLayer.map(layer) } },
];

export default defineConfig(
  { ignores: ["dist/**", "dist-e2e/**", "dist-harness/**", "node_modules/**"] },
  {
    files: ["src/**/*.{ts,tsx}", "browser/**/*.ts"],
    extends: [tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    rules: {
      // Leaving out fields with a rest pattern is how the code drops them.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true, argsIgnorePattern: "^_" }],
      // Off: both forbid patterns the providers are built on (a state reset
      // at the start of an effect, the latest value kept in a ref during
      // render); meeting them means rewriting working providers.
      "react-hooks/set-state-in-effect": "off",
      "react-hooks/refs": "off",
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { boundaries },
    settings: {
      "boundaries/root-path": fileURLToPath(new URL(".", import.meta.url)),
      "boundaries/elements": elements,
      "boundaries/files": files,
      "boundaries/ignore": ["src/**/*.d.ts"],
      "boundaries/dependency-nodes": ["import", "export", "dynamic-import"],
      "import/resolver": { node: { extensions: [".ts", ".tsx", ".js", ".json"] } },
    },
    rules: {
      "boundaries/dependencies": ["error", { default: "disallow", policies }],
      // Every file of src/ sits in a layer, so none escapes the rule above.
      "boundaries/no-unknown-files": "error",
    },
  },
  prettier,
);
