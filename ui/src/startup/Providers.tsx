// The providers in their order: the account session, then the IPTV session
// (the player provider joins below it), then navigation and the updater.
import type { ReactNode } from "react";
import { SupabaseAuthProvider } from "../accounts/SupabaseAuthProvider";
import { NavigationProvider } from "../navigation/NavigationProvider";
import { SessionProvider } from "../session/SessionProvider";
import { UpdaterProvider } from "../updates/UpdaterProvider";

export function Providers({ children }: { children: ReactNode }) {
  return (
    <SupabaseAuthProvider>
      <SessionProvider>
        <NavigationProvider>
          <UpdaterProvider>{children}</UpdaterProvider>
        </NavigationProvider>
      </SessionProvider>
    </SupabaseAuthProvider>
  );
}
