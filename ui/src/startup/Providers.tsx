// The providers in their order: the account session, then the IPTV session
// and the player below it, then navigation and the updater.
import type { ReactNode } from "react";
import { SupabaseAuthProvider } from "../session/SupabaseAuthProvider";
import { NavigationProvider } from "../navigation/NavigationProvider";
import { PlayerProvider } from "../player/PlayerProvider";
import { SessionProvider } from "../session/SessionProvider";
import { UpdaterProvider } from "../updates/UpdaterProvider";

export function Providers({ children }: { children: ReactNode }) {
  return (
    <SupabaseAuthProvider>
      <SessionProvider>
        <PlayerProvider>
          <NavigationProvider>
            <UpdaterProvider>{children}</UpdaterProvider>
          </NavigationProvider>
        </PlayerProvider>
      </SessionProvider>
    </SupabaseAuthProvider>
  );
}
