// The cloud side of the positions that a catalogue load or refresh moved to
// another stream number: each old row deleted in the cloud, the row that now
// holds the film's position sent in its place, as long as the load is current.
import { getDatabase } from "../database/SQLite";
import { deleteCloudProgress, upsertCloudProgress, type CloudProgressRow } from "./playbackExchange";

export async function sendProgressRelinks(
  relinks: ReadonlyArray<{ from: number; to: number }>,
  isStillCurrent: () => boolean,
): Promise<void> {
  for (const { from, to } of relinks) {
    if (!isStillCurrent()) return;
    await deleteCloudProgress(from);
    const db = await getDatabase();
    const rows = await db.select<Omit<CloudProgressRow, "stream_id">>(
      "SELECT tmdb_id, title, poster_url, time_seconds, duration_seconds, container_extension, updated_at FROM playback_progress WHERE stream_id = ? AND content_type = 'movie'",
      [to],
    );
    if (rows.length > 0 && isStillCurrent()) await upsertCloudProgress({ ...rows[0], stream_id: to });
  }
}
