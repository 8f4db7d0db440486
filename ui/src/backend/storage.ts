// The back end's generic database commands (src/storage). A database is
// named by its key "sqlite:<file>"; loading it opens (or shares) its pool and
// answers the path that the other commands take.
import { invoke } from "../bridge";

/** The integrity check's answer; "unreadable" when the file could not be checked. */
export type DatabaseCheck = "ok" | "corrupt" | "missing" | "unreadable";

export function loadDatabase(db: string): Promise<string> {
  return invoke<string>("zoq_db_load", { db });
}

/** Runs the statements of `query`; answers [rows affected, last insert id]. */
export function executeSql(db: string, query: string, values: unknown[]): Promise<[number, number]> {
  return invoke<[number, number]>("zoq_db_execute", { db, query, values });
}

export function selectRows<T>(db: string, query: string, values: unknown[]): Promise<T[]> {
  return invoke<T[]>("zoq_db_select", { db, query, values });
}

export async function closeDatabase(db: string): Promise<void> {
  await invoke("zoq_db_close", { db });
}

export function checkDatabase(db: string): Promise<DatabaseCheck> {
  return invoke<DatabaseCheck>("zoq_db_check", { db });
}
