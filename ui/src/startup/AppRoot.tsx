// The application root's place in the tree. Until the page states land with
// the accounts work, it draws the loading screen and reports the first stable
// screen, which shows the window.
import { useEffect } from "react";
import { LoadingScreen } from "./LoadingScreen";
import { perfMark } from "./lazyPages";

export function AppRoot() {
  useEffect(() => {
    perfMark("first-screen");
    window.__hideAppLoader?.();
  }, []);
  return <LoadingScreen />;
}
