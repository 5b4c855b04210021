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
  texts: BankAnswerTexts;
}

export interface CompanionView {
  ready: boolean;
  targets: readonly CompanionTarget[];
}

export function bankLoaderRevision(preload: boolean, status: AbHostResponse | null, recovery: number): string {
  const targets = (status?.targets ?? []).map((t) => [t.id, t.ready, t.pluginsReady, t.midiPort ?? ''].join('/'));
  return [preload, status?.ready === true, status?.instanceId ?? '', recovery, ...targets].join('|');
}

export interface BankAnswerTexts {
  routingFallback: string;
  unavailable: string;
}

const filledSlots = (bank: PedalboardBank) => bank.presetIds.slice(0, 4).flatMap((id, s) => (id ? [s] : []));

/** The answer when nothing of the bank can be loaded into the companion. */
export function unroutedBankAnswer(plan: BankLoadPlan | null, bank: PedalboardBank, texts: BankAnswerTexts): BankLoadAnswer {
  return {
    key: plan?.key ?? bank.id,
    ready: false,
    error: texts.routingFallback,
    resident: null,
    unavailable: plan?.unavailableSlots ?? [],
  };
}

/** The answer once the companion holds the plan's bank. */
export function readyBankAnswer(plan: BankLoadPlan, texts: BankAnswerTexts): BankLoadAnswer {
  return {
    key: plan.key,
    ready: true,
    error: plan.unsupportedSlots.length > 0 ? texts.routingFallback : '',
    resident: plan.slots.map((s) => s.slot),
    unavailable: plan.unavailableSlots,
  };
}

/** The answer to a bank load the companion replied to; `errorText` maps its error. */
export function replyBankAnswer(
  plan: BankLoadPlan,
  bank: PedalboardBank,
  reply: AbHostResponse,
  texts: BankAnswerTexts,
  mapError: (text: string) => string,
): BankLoadAnswer {
  if (reply.bankReady === true) return readyBankAnswer(plan, texts);
  return {
    key: plan.key,
    ready: false,
    error: reply.error ? mapError(reply.error) : texts.unavailable,
    resident: null,
    unavailable: filledSlots(bank),
  };
}

/** The answer to a bank load that failed with `text` (already mapped): every filled slot is out. */
export function failedBankAnswer(plan: BankLoadPlan, bank: PedalboardBank, text: string): BankLoadAnswer {
  return { key: plan.key, ready: false, error: text, resident: null, unavailable: filledSlots(bank) };
}

export function createBankHost(deps: BankHostDeps) {
  let plan: BankLoadPlan | null = null;
  let slotTarget: string | null = null;

  return {
    forgetSlotTarget(): void {
      slotTarget = null;
    },

    async loadBank(project: Project, bank: PedalboardBank, companion: CompanionView): Promise<BankLoadAnswer> {
      const next = planBankLoad(project, bank, companion.targets);
      if (!companion.ready || !next || next.slots.length === 0) {
        plan = null;
        slotTarget = null;
        return unroutedBankAnswer(next, bank, deps.texts);
      }
      try {
        const reply = await deps.client.loadBank(
          next.key,
          next.slots.map((s) => ({ slot: s.slot, targetId: s.targetId, program: s.program, ccs: s.ccs })),
        );
        deps.applyStatus(reply);
        plan = reply.bankReady === true ? next : null;
        slotTarget = null;
        return replyBankAnswer(next, bank, reply, deps.texts, deps.errorText);
      } catch (error) {
        plan = null;
        slotTarget = null;
        return failedBankAnswer(next, bank, deps.errorText(errorText(error)));
      }
    },

    async activateLoadedSlot(slot: number): Promise<boolean> {
      try {
        const reply = await deps.activateResidentSlot(slot);
        deps.applyStatus(reply);
        const activated = reply.activated === true;
        slotTarget = activated ? (plan?.slots.find((s) => s.slot === slot)?.targetId ?? null) : null;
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
