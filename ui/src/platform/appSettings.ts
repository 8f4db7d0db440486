// The program's own settings file and life as the settings page reaches
// them: the hardware-acceleration switch (applied by the back end at its next
// start), the version and the restart.
import { appVersion, restartApp } from "../backend/plugins";
import { getAppSetting, setAppSetting } from "../backend/settings";

const HARDWARE_ACCELERATION = "hardware_acceleration";

/** Anything but "false" counts as on. */
export async function readHardwareAcceleration(): Promise<boolean> {
  return (await getAppSetting(HARDWARE_ACCELERATION)) !== "false";
}

export function writeHardwareAcceleration(on: boolean): Promise<void> {
  return setAppSetting(HARDWARE_ACCELERATION, String(on));
}

export const applicationVersion = (): Promise<string> => appVersion();
export const restartApplication = (): Promise<void> => restartApp();
