// Error reporting through the Sentry browser SDK. Every event, breadcrumb and
// other report passes the scrubber; without a configured address the SDK is
// not started and nothing is sent. The start-up passes the address, the
// release and the scrubber's rules from the application configuration.
import * as Sentry from "@sentry/react";
import { createScrubber, type ScrubRules, type Scrubber } from "./scrub";

export interface ReportingOptions {
  /** The reporting address; empty means reporting stays off. */
  dsn: string;
  release: string;
  rules: ScrubRules;
}

/** Scrubs every event kind other than an error (beforeSend handles those). */
export const zoqScrubOtherEvents = (scrubber: Scrubber) => ({
  name: "ZoqScrubOtherEvents",
  processEvent(event: Sentry.Event) {
    return event.type ? scrubber.scrubReportEvent(event) : event;
  },
});

export function initErrorReporting({ dsn, release, rules }: ReportingOptions): boolean {
  if (!dsn) return false;
  const scrubber = createScrubber(rules);
  Sentry.init({
    dsn,
    environment: "production",
    release,
    beforeSend: (event) => scrubber.scrubReportEvent(event),
    beforeBreadcrumb: (crumb) => scrubber.scrubBreadcrumb(crumb),
    integrations: (defaults) => [...defaults, zoqScrubOtherEvents(scrubber)],
  });
  return true;
}

export function reportError(error: unknown, extra: Record<string, unknown>): void {
  Sentry.captureException(error, { extra });
}

/** A warning event with tags (sent only when reporting was started). */
export function captureWarning(message: string, tags: Record<string, string>): void {
  Sentry.captureMessage(message, { level: "warning", tags });
}

/** Whether error reporting was started (the build has a reporting address). */
export function isErrorReportingOn(): boolean {
  return Sentry.isInitialized();
}

/**
 * A user's own report from the settings page. Resolves true once the reporting
 * service has taken it (an answer 2xx to its sending), false when reporting is
 * off, the report was dropped, or no such answer came within 15 s.
 */
export function sendUserFeedback(message: string, name: string): Promise<boolean> {
  const client = Sentry.getClient();
  if (!client) return Promise.resolve(false);
  return new Promise((resolve) => {
    let id = "";
    const finish = (sent: boolean) => {
      off();
      clearTimeout(timer);
      resolve(sent);
    };
    const off = client.on("afterSendEvent", (event, response) => {
      const status = (response as { statusCode?: number } | undefined)?.statusCode;
      if (event.event_id === id) finish(typeof status === "number" && status >= 200 && status < 300);
    });
    const timer = setTimeout(() => finish(false), 15000);
    id = Sentry.captureFeedback({ message, name });
  });
}
