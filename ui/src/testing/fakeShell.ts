// Unit-test stand-in of the shell's bridge object: each command is answered
// by a handler the test gives; every call is recorded.
type Handler = (args: Record<string, unknown>) => unknown;

export function installFakeShell(handlers: Record<string, Handler>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  (globalThis as Record<string, unknown>).__ZOQ_IPC__ = {
    async invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      return handler(args);
    },
    addHandler: () => 1,
    removeHandler: () => {},
  };
  return calls;
}
