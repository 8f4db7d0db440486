// The helpers a window test's driver script starts with, after its own state
// object `s` (with `done` and `waiting`) and its settings `T`: q, ipc,
// report (a phase's result to the test) and stop (report, then wait until
// the test has taken its screenshot, "<T.screens>/<phase>.done").
#pragma once

namespace zoq::shell {

inline constexpr const char* kDriverHelpers = R"JS(
  const q = (x) => document.querySelector(x);
  const ipc = window.__ZOQ_IPC__;
  const report = (phase, result) => {
    s.done[phase] = true;
    return ipc.invoke("zoq_test_report", { phase, results: [result] });
  };
  const stop = (phase, result) => {
    s.waiting = true;
    s.done[phase] = true;
    requestAnimationFrame(() => requestAnimationFrame(() =>
      report(phase, result)
        .then(() => ipc.invoke("zoq_test_wait_for_file", { path: `${T.screens}/${phase}.done` }))
        .finally(() => { s.waiting = false; })));
  };
)JS";

}  // namespace zoq::shell
