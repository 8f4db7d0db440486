// The bridge benchmark's page: runs one transfer when the benchmark asks
// (window.zoqBench.*) and says when it is done. It uses the shell's bridge
// object directly, as the page's bridge module does.
"use strict";
(() => {
  const ipc = window.__ZOQ_IPC__;
  let arg = null;
  window.zoqBench = {
    // A large reply, parsed into a value the page can use.
    // The page's time in JSON.parse is summed (the bridge object calls the
    // global one for each part), to tell it from the rest of the page's share.
    async reply(size) {
      const parse = JSON.parse;
      let parseMs = 0;
      JSON.parse = (text) => {
        const t0 = performance.now();
        try {
          return parse(text);
        } finally {
          parseMs += performance.now() - t0;
        }
      };
      let value;
      try {
        value = await ipc.invoke("zoq_bench_reply", { size });
      } finally {
        JSON.parse = parse;
      }
      const ok = value !== null && typeof value === "object" && value.movies.id.length > 0;
      await ipc.invoke("zoq_bench_done", { ok, parseMs });
    },
    // The floor: the reply's bytes carried to the page by the same
    // transport, neither encoded nor parsed (a benchmark-only handler).
    async floor() {
      const text = await window.webkit.messageHandlers.zoqbenchfloor.postMessage(null);
      await ipc.invoke("zoq_bench_done", { ok: typeof text === "string" && text.length > 0 });
    },
    // The floor in the bridge's parts: the page asks for each part in turn,
    // two ahead as the bridge does, and joins their texts; nothing is parsed.
    async floorParts(parts) {
      const ask = (index) => window.webkit.messageHandlers.zoqbenchfloorparts.postMessage(index);
      const pending = [];
      let asked = 0;
      const texts = [];
      for (let index = 0; index < parts; index++) {
        while (asked < Math.min(parts, index + 2)) pending.push(ask(asked++));
        texts.push(await pending.shift());
      }
      const text = texts.join("");
      await ipc.invoke("zoq_bench_done", { ok: text.length > 0 });
    },
    // A large argument (like a playlist upload chunk).
    async argument(size) {
      if (!arg || arg.data.length !== size) arg = { id: "bench", offset: 0, data: "QUJD".repeat(size / 4) };
      const length = await ipc.invoke("zoq_bench_arg", arg);
      await ipc.invoke("zoq_bench_done", { ok: length === size });
    },
  };
  ipc.invoke("plugin:window|show", { label: "main" }).then(() => ipc.invoke("zoq_bench_ready", {}));
})();
