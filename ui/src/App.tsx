// The first screen until the interface lands: the product name on the
// start-up background. It reports readiness once it is in the document.
import { useEffect } from "react";

export function App({ onReady }: { onReady: () => void }) {
  useEffect(() => {
    // Not requestAnimationFrame: a hidden window gets no frames, and this
    // screen is what shows it. The task after the commit sees the screen laid out.
    const id = window.setTimeout(onReady, 0);
    return () => window.clearTimeout(id);
  }, [onReady]);

  return (
    <main
      style={{
        height: "100%",
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap: "12px",
        background: "radial-gradient(circle at 50% 40%, #1c2440 0%, #0b0d12 70%)",
      }}
    >
      <h1 style={{ margin: 0, fontSize: "56px", fontWeight: 700, letterSpacing: "0.02em" }}>
        Zoq Player
      </h1>
      <p style={{ margin: 0, fontSize: "18px", color: "#9aa4b8" }}>Chargement…</p>
    </main>
  );
}
