// Test builds only: the page's player (provider, shell layer and overlay)
// mounted on its own into a root element, for the window test page that
// plays through it in the real window. The callback receives the provider's
// value at each render.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { PlayerLayer } from "../pages/player/PlayerLayer";
import { PlayerProvider, usePlayer, type PlayerValue } from "../player/PlayerProvider";

export function mountPlayer(root: HTMLElement, onValue: (player: PlayerValue) => void): void {
  function Probe() {
    onValue(usePlayer());
    return null;
  }
  createRoot(root).render(
    createElement(PlayerProvider, null, createElement("div", { className: "container" }, createElement(Probe), createElement(PlayerLayer))),
  );
}
