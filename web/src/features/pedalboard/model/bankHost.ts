// What the editor frame does for the pedalboard panel: loads a bank's plan into the companion,
// switches its resident slots and sends control changes to the slot that sounds.

import { errorText, type AbHostResponse, type MixloftHostClient } from '../../companion';
import type { PedalboardBank, Project } from '../../../project';
import type { CompanionTarget } from '../../presets';
import type { BankLoadAnswer } from '../components/PedalboardPanel';
import { planBankLoad, type BankLoadPlan } from './banks';

export interface BankHostDeps {
  client: Pick<MixloftHostClient, 'loadBank' | 'control'>;
  /** Switches a slot of the bank the companion holds (no bank id: the resident one). */
  activateResidentSlot(slot: number): Promise<AbHostResponse>;
  /** A bank reply is the companion's newest status. */
  applyStatus(status: AbHostResponse): void;
  /** A failure text as the performer reads it. */
  errorText(text: string): string;
  texts: { routingFallback: string; unavailable: string };
}

export interface CompanionView {
  ready: boolean;
  targets: readonly CompanionTarget[];
}

export function bankLoaderRevision(preload: boolean, status: AbHostResponse | null, recovery: number): string {
  const targets = (status?.targets ?? []).map((t) => [t.id, t.ready, t.pluginsReady, t.midiPort ?? ''].join('/'));
  return [preload, status?.ready === true, status?.instanceId ?? '', recovery, ...targets].join('|');
}

export function createBankHost(deps: BankHostDeps) {
  let plan: BankLoadPlan | null = null;
  let slotTarget: string | null = null;
  const nonEmpty = (bank: PedalboardBank) => bank.presetIds.slice(0, 4).flatMap((id, s) => (id ? [s] : []));

  return {
    forgetSlotTarget(): void {
      slotTarget = null;
    },

    async loadBank(project: Project, bank: PedalboardBank, companion: CompanionView): Promise<BankLoadAnswer> {
      const next = planBankLoad(project, bank, companion.targets);
      if (!companion.ready || !next || next.slots.length === 0) {
        plan = null;
        slotTarget = null;
        return {
          key: next?.key ?? bank.id,
          ready: false,
          error: deps.texts.routingFallback,
          resident: null,
          unavailable: next?.unavailableSlots ?? [],
        };
      }
      try {
        const reply = await deps.client.loadBank(
          next.key,
          next.slots.map((s) => ({ slot: s.slot, targetId: s.targetId, program: s.program, ccs: s.ccs })),
        );
        deps.applyStatus(reply);
        const ready = reply.bankReady === true;
        plan = ready ? next : null;
        slotTarget = null;
        return {
          key: next.key,
          ready,
          error: ready
            ? next.unsupportedSlots.length > 0
              ? deps.texts.routingFallback
              : ''
            : reply.error
              ? deps.errorText(reply.error)
              : deps.texts.unavailable,
          resident: ready ? next.slots.map((s) => s.slot) : null,
          unavailable: ready ? next.unavailableSlots : nonEmpty(bank),
        };
      } catch (error) {
        plan = null;
        slotTarget = null;
        return { key: next.key, ready: false, error: deps.errorText(errorText(error)), resident: null, unavailable: nonEmpty(bank) };
      }
    },

    async activateLoadedSlot(slot: number): Promise<boolean> {
      try {
        const reply = await deps.activateResidentSlot(slot);
        deps.applyStatus(reply);
        const activated = reply.activated === true;
        slotTarget = activated ? plan?.slots.find((s) => s.slot === slot)?.targetId ?? null : null;
        return activated;
      } catch {
        slotTarget = null;
        return false;
      }
    },

    async sendLoadedControl(cc: number, value: number): Promise<boolean> {
      if (!slotTarget) return false;
      try {
        await deps.client.control(slotTarget, [[cc, value]]);
        return true;
      } catch {
        return false;
      }
    },
  };
}

export type BankHost = ReturnType<typeof createBankHost>;

/**
 * The status after a bank reply. A reply that lists no racks is no full status (the companion may
 * answer a bank command with its bank fields alone): only those replace the last status, so the
 * racks and readiness the bank plan rests on do not vanish until the next status poll.
 */
export function bankReplyStatus(current: AbHostResponse | null, reply: AbHostResponse): AbHostResponse {
  if (Array.isArray(reply.targets) && reply.targets.length > 0) return reply;
  if (!current) return reply;
  const { bankReady, bankId, activeBankSlot, bankSlots } = reply;
  return { ...current, bankReady, bankId, activeBankSlot, bankSlots };
}
