// The one wrapper of the companion commands: defaults outside the desktop shell, the protocol
// check, single-flight launches, a short tolerance of a busy connection, and the executable
// path the user chose.

import type { AbHostLaunchResult, AbHostResponse, AbControl, CommandName } from '../../../lib/core';
import type { CompanionBankSlot, CompanionCc, CompanionSong, MixloftHostClient } from '../model/types';
import { errorText, shellCommands, type CommandBridge } from './bridge';

export const PROTOCOL_VERSION = 3;
export const BUSY_TOLERANCE_MS = 5000;
export const MIXLOFT_PATH_KEY = 'gigwarden:mixloft-path';
export const DESKTOP_ONLY = 'Mixloft is available only in the desktop app';

export function defaultStatus(): AbHostResponse {
  return {
    ok: false,
    protocolVersion: PROTOCOL_VERSION,
    hostVersion: '',
    capabilities: [],
    crossfadeMs: 60,
    bankCrossfadeMs: 6,
    maximumTailSeconds: 3,
    instanceId: '',
    ready: false,
    pluginsReady: false,
    audioReady: false,
    sampleRate: 0,
    blockSize: 0,
    audioBridgeActive: false,
    audioBridgePlaying: false,
    audioBridgeFill: 0,
    audioBridgeUnderruns: 0,
    prepared: false,
    activated: false,
    generation: 0,
    bankReady: false,
    bankId: '',
    activeBankSlot: -1,
    bankSlots: [],
    activeSlot: '',
    inactiveSlot: '',
    programA: 0,
    programB: 0,
    targetId: 'default',
    targets: [],
    error: DESKTOP_ONLY,
  };
}

export function incompatibleProtocol(reply: AbHostResponse): string {
  const version = typeof reply.protocolVersion === 'number' && reply.protocolVersion ? reply.protocolVersion : 0;
  return `Incompatible Mixloft protocol ${version}; expected ${PROTOCOL_VERSION}`;
}

export interface PathStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface HostClientOptions {
  bridge?: CommandBridge;
  store?: () => PathStore | null;
  /** Monotonic milliseconds. */
  now?: () => number;
}

const pageStore = (): PathStore | null => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

const nearest = (value: number, lo: number, hi: number, fallback: number) => {
  const n = Math.round(value);
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, n)) : fallback;
};
const byte = (value: number) => nearest(value, 0, 127, 0);
const controls = (ccs: readonly CompanionCc[]): AbControl[] => ccs.map(([cc, value]) => ({ cc: byte(cc), value: byte(value) }));
const songArgs = (song?: CompanionSong) => (song ? { expectedTrackId: song.trackId, expectedEntryIndex: song.entryIndex } : {});

export function createMixloftHostClient({
  bridge = shellCommands,
  store = pageStore,
  now = () => performance.now(),
}: HostClientOptions = {}) {
  let lastStatus: AbHostResponse | null = null;
  let lastStatusAt = Number.NEGATIVE_INFINITY;
  let launchInFlight: Promise<AbHostLaunchResult> | null = null;

  type ReplyCommand =
    'ab_host_prepare' | 'ab_host_activate' | 'ab_host_control' | 'ab_host_load_bank' | 'ab_host_activate_bank_slot';

  async function request(name: ReplyCommand, args: object): Promise<AbHostResponse> {
    if (!bridge.hasNativeCore) return defaultStatus();
    const reply = await (bridge.call as (n: CommandName, a: unknown) => Promise<AbHostResponse>)(name, args);
    if (reply?.protocolVersion !== PROTOCOL_VERSION) throw incompatibleProtocol(reply ?? {});
    return reply;
  }

  function readPreferredPath(): string {
    try {
      return store()?.getItem(MIXLOFT_PATH_KEY)?.trim() ?? '';
    } catch {
      return '';
    }
  }

  function pathArgs() {
    const path = readPreferredPath();
    return path === '' ? {} : { preferredPath: path };
  }

  function start(name: 'ab_host_launch' | 'ab_host_open'): Promise<AbHostLaunchResult> {
    if (!bridge.hasNativeCore) return Promise.reject(DESKTOP_ONLY);
    return bridge.call(name, pathArgs());
  }

  const client: MixloftHostClient = {
    async status() {
      if (!bridge.hasNativeCore) {
        lastStatus = defaultStatus();
        lastStatusAt = now();
        return lastStatus;
      }
      try {
        const reply = await bridge.call('ab_host_status', {});
        lastStatus =
          reply?.protocolVersion === PROTOCOL_VERSION
            ? reply
            : { ...reply, ready: false, error: incompatibleProtocol(reply ?? {}) };
        lastStatusAt = now();
        return lastStatus;
      } catch (error) {
        if (errorText(error).includes('Mixloft connection is busy') && now() - lastStatusAt <= BUSY_TOLERANCE_MS) {
          return lastStatus;
        }
        lastStatus = null;
        return null;
      }
    },

    launch() {
      if (launchInFlight) return launchInFlight;
      const running = start('ab_host_launch').finally(() => {
        if (launchInFlight === running) launchInFlight = null;
      });
      launchInFlight = running;
      return running;
    },

    open: () => start('ab_host_open'),

    prepare: (targetId, program, ccs, song) =>
      request('ab_host_prepare', { ...songArgs(song), targetId, program: nearest(program, 1, 128, 1), ccs: controls(ccs) }),

    activate: (targetId, generation, song) => request('ab_host_activate', { targetId, generation, ...songArgs(song) }),

    control: (targetId, ccs, song) => request('ab_host_control', { targetId, ...songArgs(song), ccs: controls(ccs) }),

    loadBank: (bankId, slots: readonly CompanionBankSlot[], song) =>
      request('ab_host_load_bank', {
        bankId,
        ...songArgs(song),
        slots: slots.map((s) => ({
          slot: nearest(s.slot, 0, 3, 0),
          targetId: s.targetId,
          program: nearest(s.program, 1, 128, 1),
          ccs: controls(s.ccs),
        })),
      }),

    activateBankSlot: (slot, bankId, song) =>
      request('ab_host_activate_bank_slot', { bankId, ...songArgs(song), slot: nearest(slot, 0, 3, 0) }),

    readPreferredPath,

    writePreferredPath(path) {
      const trimmed = path.trim();
      try {
        const s = store();
        if (trimmed === '') s?.removeItem(MIXLOFT_PATH_KEY);
        else s?.setItem(MIXLOFT_PATH_KEY, trimmed);
      } catch {
        // A full or missing storage only loses the choice.
      }
    },
  };
  return client;
}

export const mixloftHostClient: MixloftHostClient = createMixloftHostClient();
