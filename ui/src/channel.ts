// A channel: a page callback the shell calls with numbered messages and an
// end marker. Messages are delivered strictly in number order; the channel
// unregisters itself after the last one. It travels inside a command's
// arguments as "__CHANNEL__:" + its handler id, and the shell delivers its
// messages as events to that handler with the payload {index, message} or
// {index, end: true}.
import type { BackendEvent } from "./bridge";

interface ShellHandlers {
  addHandler(fn: (event: BackendEvent<unknown>) => void): number;
  removeHandler(id: number): void;
}

type ChannelMessage = { index: number; message?: unknown; end?: boolean };

export class Channel<T> {
  readonly id: number;
  private next = 0;
  private held = new Map<number, ChannelMessage>();
  private closed = false;

  constructor(private readonly onMessage: (message: T) => void) {
    const ipc = (globalThis as { __ZOQ_IPC__?: ShellHandlers }).__ZOQ_IPC__;
    this.ipc = ipc;
    this.id = ipc ? ipc.addHandler((e) => this.receive(e.payload as ChannelMessage)) : -1;
  }

  private readonly ipc: ShellHandlers | undefined;

  /** Takes one numbered message (public for the shell's delivery and tests). */
  receive(msg: ChannelMessage): void {
    if (this.closed || !msg || typeof msg.index !== "number") return;
    this.held.set(msg.index, msg);
    while (this.held.has(this.next)) {
      const m = this.held.get(this.next)!;
      this.held.delete(this.next);
      this.next += 1;
      if (m.end) {
        this.close();
        return;
      }
      this.onMessage(m.message as T);
    }
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.ipc?.removeHandler(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
