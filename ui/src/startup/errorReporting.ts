// Error reporting through the Sentry browser SDK. Every event, breadcrumb and
// other report passes the scrubber; without a configured address the SDK is
// not started and nothing is sent.
import * as Sentry from "@sentry/react";
import { ERROR_REPORTING_DSN, RELEASE } from "../config/appConfig";
import { scrubBreadcrumb, scrubReportEvent } from "./scrub";

/** Scrubs every event kind other than an error (beforeSend handles those). */
export const zoqScrubOtherEvents = () => ({
  name: "ZoqScrubOtherEvents",
  processEvent(event: Sentry.Event) {
    return event.type ? scrubReportEvent(event) : event;
  },
});

export function initErrorReporting(dsn: string = ERROR_REPORTING_DSN): boolean {
  if (!dsn) return false;
  Sentry.init({
    dsn,
    environment: "production",
    release: RELEASE,
    beforeSend: (event) => scrubReportEvent(event),
    beforeBreadcrumb: (crumb) => scrubBreadcrumb(crumb),
    integrations: (defaults) => [...defaults, zoqScrubOtherEvents()],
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
