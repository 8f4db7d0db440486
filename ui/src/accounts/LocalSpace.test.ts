import { beforeEach, describe, expect, it } from "vitest";
import { getDatabaseFileName } from "../database/SQLite";
import { currentVaultEntry } from "../vault/StorageService";
import { closeSpace, guestSpace, isGuestSpace, newSpaceId, openSpace } from "./LocalSpace";
import { MemoryStorage } from "../testing/memoryStorage";

describe("local spaces", () => {
  beforeEach(() => {
    (globalThis as Record<string, unknown>).localStorage = new MemoryStorage();
  });

  it("keeps one guest id, replacing a stored id that is not a lower-case UUID", () => {
    localStorage.setItem("zoq_guest_space_id", "0B2F4C6E-1A3B-4C5D-8E9F-A0B1C2D3E4F5");
    const first = guestSpace();
    expect(first.id).toMatch(/^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$/);
    expect(first.id).not.toBe("0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5");
    expect(guestSpace()).toEqual(first);
    expect(newSpaceId()).not.toBe(first.id);
  });

  it("points the database and the vault entry at the open space, and at nothing once closed", () => {
    const id = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
    expect(() => openSpace({ kind: "guest", id: id.toUpperCase() })).toThrow("[LocalSpace] invalid guest space id");
    openSpace({ kind: "guest", id });
    expect([getDatabaseFileName(), currentVaultEntry(), isGuestSpace()]).toEqual([`zoqplayer_${id}.db`, `iptv_credentials_${id}`, true]);
    closeSpace();
    expect([getDatabaseFileName(), currentVaultEntry(), isGuestSpace()]).toEqual([null, "iptv_credentials", false]);
  });
});
