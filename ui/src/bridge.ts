// The page's way to the back end: `invoke` sends a named command and resolves
// with its JSON reply (or rejects with a BackendError carrying the error
// text); `listen` subscribes to a back-end event. The shell injects its
// internal bridge object `__ZOQ_IPC__` into the top frame before any page
// script runs; this module is the only code of the page that knows how
// commands and events travel, and only backend/ calls it.

export type InvokeArgs = Record<string, unknown>;

/** What an event handler receives. */
export interface BackendEvent<T> {
  event: string;
  /** The subscription id the shell gave to this listener. */
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: BackendEvent<T>) => void;
export type UnlistenFn = () => void;

export interface ListenOptions {
  /** Only events meant for the window with this label. */
  target?: string;
}

/** The shell's internal bridge object (`bridge_script()` in src/shell/bridge.cpp). */
export interface ShellIpc {
  invoke(cmd: string, args: InvokeArgs): Promise<unknown>;
  addHandler(fn: (event: BackendEvent<unknown>) => void): number;
  removeHandler(handlerId: number): void;
}

declare global {
  interface Window {
    __ZOQ_IPC__?: ShellIpc;
  }
}

const NO_SHELL = "the shell bridge is not available";

/**
 * A command's refusal or failure. Its message is the back end's text
 * unchanged: the page matches texts the back end fixes.
 */
export class BackendError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BackendError";
  }
}

function shell(): ShellIpc | undefined {
  return (globalThis as { __ZOQ_IPC__?: ShellIpc }).__ZOQ_IPC__;
}

/** The text of a rejection, whatever carried it. */
function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const ipc = shell();
  if (!ipc) throw new BackendError(NO_SHELL);
  try {
    return (await ipc.invoke(cmd, args)) as T;
  } catch (err) {
    throw new BackendError(errorText(err));
  }
}

export async function listen<T>(event: string, handler: EventCallback<T>, options: ListenOptions = {}): Promise<UnlistenFn> {
  const ipc = shell();
  if (!ipc) throw new BackendError(NO_SHELL);
  // The handler is in the page-side registry before the shell knows the
  // subscription, so no event delivered right after the reply is missed.
  const handlerId = ipc.addHandler(handler as EventCallback<unknown>);
  const target = options.target === undefined ? { kind: "Any" } : { kind: "AnyLabel", label: options.target };
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target, handler: handlerId });
  } catch (err) {
    ipc.removeHandler(handlerId);
    throw err;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    ipc.removeHandler(handlerId);
    invoke("plugin:event|unlisten", { event, eventId }).catch((err) => console.warn("[Bridge] unlisten failed:", errorText(err)));
  };
}
