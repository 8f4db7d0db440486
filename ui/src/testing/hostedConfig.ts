// Tests only: the page's configuration with the hosted service's address and
// key read from a test's own object, so that a test can point the page at the
// local stand-in it started. A test mocks the configuration module with it:
//
//   const hostedConfig = vi.hoisted(() => ({ url: "", anonKey: "" }));
//   vi.mock("../config/appConfig", async (original) =>
//     (await import("../testing/hostedConfig")).withHostedService(await original(), hostedConfig));
import type * as AppConfig from "../config/appConfig";

export interface HostedAddress {
  url: string;
  anonKey: string;
}

export function withHostedService(config: typeof AppConfig, hosted: HostedAddress): typeof AppConfig {
  return {
    ...config,
    get HOSTED_SERVICE() {
      return hosted.url ? { url: hosted.url, anonKey: hosted.anonKey } : null;
    },
    get HOSTED_URL() {
      return hosted.url;
    },
    get HOSTED_ANON_KEY() {
      return hosted.anonKey;
    },
  };
}
