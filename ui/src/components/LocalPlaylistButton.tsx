// The button that copies a playlist file from the device, shared by the
// source form and the settings' source editor. The view holds the hidden file
// input and the copy's progress; what a chosen file becomes is the importer's
// (sources/localPlaylist.ts), so that the view stays free of services.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ZoqButton } from "./ZoqButton";

export interface PlaylistImporter<C> {
  importFile(file: File, onProgress: (fraction: number) => void): Promise<C>;
  /** The translation key of a failed import's message. */
  errorKey(err: unknown): string;
}

export function LocalPlaylistButton<C>({
  importer,
  onImported,
  onError,
  disabled,
}: {
  importer: PlaylistImporter<C>;
  onImported(creds: C): Promise<void> | void;
  onError(text: string | null): void;
  disabled?: boolean;
}) {
  const { t } = useTranslation("auth");
  const input = useRef<HTMLInputElement>(null);
  const [progress, setProgress] = useState<number | null>(null);

  const chosen = async (file: File | undefined) => {
    if (!file) return;
    onError(null);
    setProgress(0);
    let creds: C;
    try {
      creds = await importer.importFile(file, (f) => setProgress(f));
    } catch (err) {
      onError(t(importer.errorKey(err)));
      return;
    } finally {
      setProgress(null);
      if (input.current) input.current.value = "";
    }
    await onImported(creds);
  };

  return (
    <>
      <input
        ref={input}
        type="file"
        hidden
        className="local-playlist-input"
        accept=".m3u,.m3u8,audio/x-mpegurl,application/vnd.apple.mpegurl"
        onChange={(e) => void chosen(e.target.files?.[0])}
      />
      <ZoqButton
        variant="secondary"
        className="local-playlist-button"
        disabled={disabled || progress !== null}
        onClick={() => input.current?.click()}>
        {progress === null ? t("auth:btn_m3u_file") : t("auth:m3u_file_copying", { progress: Math.floor(progress * 100) })}
      </ZoqButton>
    </>
  );
}
