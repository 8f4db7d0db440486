// The window as the player's views use it: its full-screen state and its
// inner size, through the shell's window plug-in (views never call the back
// end themselves).
export { isWindowFullscreen, setWindowFullscreen, windowInnerSize } from "../backend/plugins";
