export function temporaryDatabaseFile(): { file: string; remove(): void };
export function runSqlite(file: string, script: string, followUp?: string): string;
