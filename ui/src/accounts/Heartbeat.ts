// Tells the hosted service which application version and platform last ran
// for a user: one row per user, replaced at each sign-in and at each start
// with a stored session. The answer is not awaited; failures are only logged.
import { appVersion } from "../backend/plugins";
import { createLogger, errorMessage } from "../lib/logger";
import { currentPlatform } from "../platform/platform";
import { hostedClient, hostedConfigured } from "./hostedClient";

const log = createLogger("Heartbeat");

/** Never rejects: every failure ends in a warning. */
export async function sendHeartbeat(userId: string): Promise<void> {
  if (!hostedConfigured()) return;
  try {
    const row = { user_id: userId, app_version: await appVersion(), platform: currentPlatform(), last_seen_at: new Date().toISOString() };
    const request = hostedClient().from("app_heartbeat").upsert(row, { onConflict: "user_id" });
    void Promise.resolve(request).then(
      ({ error }) => {
        if (error) log.warn("upsert failed:", error.message);
      },
      (reason: unknown) => log.warn("upsert failed:", errorMessage(reason)),
    );
  } catch (err) {
    log.warn("skipped:", errorMessage(err));
  }
}
