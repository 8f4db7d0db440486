// The bridge benchmark's page: runs one transfer when the benchmark asks
// (window.zoqBench.*) and says when it is done. It uses the shell's bridge
// object directly, as the page's bridge module does.
"use strict";
(() => {
  const ipc = window.__ZOQ_IPC__;
  let arg = null;
  window.zoqBench = {
    // A large reply, parsed into a value the page can use.
    async reply(size) {
      const value = await ipc.invoke("zoq_bench_reply", { size });
      await ipc.invoke("zoq_bench_done", { ok: Array.isArray(value) && value.length > 0 });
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
