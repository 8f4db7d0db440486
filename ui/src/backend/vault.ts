// The back end's credential vault (src/settings): one secret text per entry
// name ("user"), kept in the system's secret store.
import { invoke } from "../bridge";

/** The entry's text, or null when there is none. */
export function readSecret(user: string): Promise<string | null> {
  return invoke<string | null>("zoq_secret_get", { user });
}

export async function writeSecret(user: string, value: string): Promise<void> {
  await invoke("zoq_secret_set", { user, value });
}

export async function deleteSecret(user: string): Promise<void> {
  await invoke("zoq_secret_delete", { user });
}
