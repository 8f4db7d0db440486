import { afterEach, describe, expect, it } from "vitest";
import { BackendError, invoke, listen, type BackendEvent, type ShellIpc } from "./bridge";

// A stand-in for the shell's internal bridge object: records calls, answers
// from a table, and delivers events the way the shell does.
class FakeShell implements ShellIpc {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  handlers = new Map<number, (e: BackendEvent<unknown>) => void>();
  replies: Record<string, () => Promise<unknown>> = {};
  private next = 1;

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const reply = this.replies[cmd];
    return reply ? reply() : Promise.reject(`Command ${cmd} not found`);
  }
  addHandler(fn: (e: BackendEvent<unknown>) => void): number {
    const id = this.next++;
    this.handlers.set(id, fn);
    return id;
  }
  removeHandler(id: number): void {
    this.handlers.delete(id);
  }
  deliver(event: string, eventId: number, handlerId: number, payload: unknown): void {
    this.handlers.get(handlerId)?.({ event, id: eventId, payload });
  }
}

function install(): FakeShell {
  const fake = new FakeShell();
  (globalThis as { __ZOQ_IPC__?: ShellIpc }).__ZOQ_IPC__ = fake;
  return fake;
}

afterEach(() => {
  delete (globalThis as { __ZOQ_IPC__?: ShellIpc }).__ZOQ_IPC__;
});

/** What a call rejected with: its class and message. */
async function rejection(call: Promise<unknown>): Promise<[string, string]> {
  const err = await call.then(
    () => null,
    (e: unknown) => e,
  );
  return [err instanceof BackendError ? "BackendError" : typeof err, err instanceof Error ? err.message : String(err)];
}

describe("invoke", () => {
  it("sends the name with an empty argument object by default and resolves with the reply", async () => {
    const fake = install();
    fake.replies["plugin:app|version"] = async () => "0.9.0";
    await expect(invoke("plugin:app|version")).resolves.toBe("0.9.0");
    expect(fake.calls).toEqual([{ cmd: "plugin:app|version", args: {} }]);
  });

  it.each<[string, unknown, string]>([
    ["a text", "Command a not allowed by ACL", "Command a not allowed by ACL"],
    ["an Error", new Error("Command b not found"), "Command b not found"],
    ["another value", 42, "42"],
  ])("rejects with a BackendError of the text when the shell rejects with %s", async (_kind, reason, text) => {
    const fake = install();
    fake.replies["a"] = () => Promise.reject(reason);
    expect(await rejection(invoke("a"))).toEqual(["BackendError", text]);
  });

  it("rejects with a BackendError outside the shell, for commands and subscriptions", async () => {
    expect(await rejection(invoke("zoq_db_load", { db: "x" }))).toEqual(["BackendError", "the shell bridge is not available"]);
    expect(await rejection(listen("x", () => {}))).toEqual(["BackendError", "the shell bridge is not available"]);
  });
});

describe("listen", () => {
  it("registers the handler before subscribing, and unlisten removes both", async () => {
    const fake = install();
    const seen: Array<BackendEvent<unknown>> = [];
    fake.replies["plugin:event|listen"] = async () => {
      // An event the shell delivers before the subscription's reply arrives.
      fake.deliver("epg-progress", 7, 1, { phase: "download" });
      return 7;
    };
    fake.replies["plugin:event|unlisten"] = async () => null;

    const unlisten = await listen("epg-progress", (e) => seen.push(e));
    expect(fake.calls[0]).toEqual({
      cmd: "plugin:event|listen",
      args: { event: "epg-progress", target: { kind: "Any" }, handler: 1 },
    });
    fake.deliver("epg-progress", 7, 1, { phase: "parse" });
    expect(seen).toEqual([
      { event: "epg-progress", id: 7, payload: { phase: "download" } },
      { event: "epg-progress", id: 7, payload: { phase: "parse" } },
    ]);

    unlisten();
    unlisten();
    expect(fake.handlers.size).toBe(0);
    expect(fake.calls.slice(1)).toEqual([{ cmd: "plugin:event|unlisten", args: { event: "epg-progress", eventId: 7 } }]);
  });

  it("targets a window label when asked", async () => {
    const fake = install();
    fake.replies["plugin:event|listen"] = async () => 3;
    await listen("mpv-event-main", () => {}, { target: "main" });
    expect(fake.calls[0].args.target).toEqual({ kind: "AnyLabel", label: "main" });
  });

  it("drops the page-side handler when the shell refuses the subscription", async () => {
    const fake = install();
    fake.replies["plugin:event|listen"] = () => Promise.reject("Command plugin:event|listen not allowed by ACL");
    expect(await rejection(listen("x", () => {}))).toEqual(["BackendError", "Command plugin:event|listen not allowed by ACL"]);
    expect(fake.handlers.size).toBe(0);
  });
});
