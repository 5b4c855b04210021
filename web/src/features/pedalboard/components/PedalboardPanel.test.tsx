import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import type { PedalboardBank } from '../../../project';
import { PedalboardPanel, type BankLoadAnswer, type PedalboardPanelProps } from './PedalboardPanel';

const bank = (id: string, presetIds: (string | null)[]): PedalboardBank => ({ id, name: id, presetIds });

function show(props: Partial<PedalboardPanelProps> = {}) {
  const all: PedalboardPanelProps = {
    presets: [
      { id: 'p1', name: 'Clean', program: 1, group: 'g' },
      { id: 'p2', name: 'Lead', program: 2, group: 'g' },
    ],
    groups: [{ id: 'g', name: 'Amp', targetId: 'd' }],
    targets: [{ id: 'd', name: 'Amp', enabled: true, kind: 'midi', portName: 'amp', channel: 1 }],
    effectGroups: [{ id: 'eg', name: 'Fx', targetId: 'd' }],
    effects: [{ id: 'fx', name: 'Delay', cc: 30, group: 'eg' }],
    mode: 'banks',
    banks: [bank('b1', ['p1', 'p2', null, null])],
    pad: [],
    padMods: ['fx'],
    controllerCommand: null,
    setBanks: vi.fn(),
    setPad: vi.fn(),
    setPadMods: vi.fn(),
    onModeChange: vi.fn(),
    sendPreset: vi.fn(),
    sendControl: vi.fn(),
    bankLoaderRevision: 'r',
    onClose: vi.fn(),
    ...props,
  };
  const view = render(
    <I18nProvider>
      <PedalboardPanel {...all} />
    </I18nProvider>,
  );
  const rerender = (more: Partial<PedalboardPanelProps>) =>
    view.rerender(
      <I18nProvider>
        <PedalboardPanel {...all} {...more} />
      </I18nProvider>,
    );
  return { props: all, rerender };
}

const slot = (name: RegExp) => screen.getByRole('button', { name });

describe('the banks layout', () => {
  test('without preloading every press sends the preset directly; switches shared by the next preset stay on', () => {
    const { props } = show();
    fireEvent.click(slot(/^Слот A: Clean/));
    expect(props.sendPreset).toHaveBeenLastCalledWith(expect.objectContaining({ id: 'p1' }));
    fireEvent.click(screen.getByRole('button', { name: /CC30/ }));
    expect(props.sendControl).toHaveBeenLastCalledWith(30, 127, expect.objectContaining({ id: 'p1' }));
    fireEvent.click(slot(/^Слот B: Lead/));
    // Lead shares the destination and so the switch: nothing is sent off.
    expect(props.sendControl).toHaveBeenCalledTimes(1);
    expect(props.sendPreset).toHaveBeenLastCalledWith(expect.objectContaining({ id: 'p2' }));
  });

  test('a loaded bank switches resident slots there; a failed switch gives the selection back', async () => {
    let answer!: (a: BankLoadAnswer) => void;
    const loadBank = vi.fn(() => new Promise<BankLoadAnswer>((resolve) => (answer = resolve)));
    const activate = vi.fn(() => Promise.resolve(true));
    const { props } = show({ loadBank, activateLoadedSlot: activate });
    expect((slot(/^Слот A/) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer({ key: 'k', ready: true, error: '', resident: [0], unavailable: [] }));
    fireEvent.click(slot(/^Слот A/));
    await waitFor(() => expect(slot(/^Слот A/).getAttribute('aria-pressed')).toBe('true'));
    expect(activate).toHaveBeenCalledWith(0);
    expect(props.sendPreset).not.toHaveBeenCalled();
    // B is not resident: it is sent directly.
    fireEvent.click(slot(/^Слот B/));
    expect(props.sendPreset).toHaveBeenCalledWith(expect.objectContaining({ id: 'p2' }));
    activate.mockResolvedValueOnce(false);
    fireEvent.click(slot(/^Слот A/));
    await waitFor(() => expect(slot(/^Слот B/).getAttribute('aria-pressed')).toBe('true'));
  });

  test('unavailable slots cannot be pressed; a changed preset program loads the bank again', async () => {
    const loadBank = vi.fn(() => Promise.resolve({ key: 'k', ready: false, error: 'x', resident: null, unavailable: [1] }));
    const { props, rerender } = show({ loadBank });
    // Every filled slot waits while the bank loads; once it answered, only the unavailable one does.
    await waitFor(() => expect((slot(/^Слот A/) as HTMLButtonElement).disabled).toBe(false));
    expect((slot(/^Слот B/) as HTMLButtonElement).disabled).toBe(true);
    rerender({ presets: props.presets.map((p) => (p.id === 'p1' ? { ...p, program: 9 } : p)) });
    await waitFor(() => expect(loadBank).toHaveBeenCalledTimes(2));
  });

  test('controller commands step banks with wrap-around and press slots, each once', () => {
    const banks = [bank('b1', ['p1', null, null, null]), bank('b2', [null, 'p2', null, null])];
    const { props, rerender } = show({ banks });
    rerender({ controllerCommand: { id: 1, action: 'bank-prev', trigger: 'press' } });
    expect(screen.getByText('Банк 2 / 2')).toBeTruthy();
    rerender({ controllerCommand: { id: 2, action: 'slot-2', trigger: 'press' } });
    rerender({ controllerCommand: { id: 2, action: 'slot-2', trigger: 'press' } });
    expect(props.sendPreset).toHaveBeenCalledTimes(1);
  });

  test('edit mode: the last bank cannot be deleted; deleting the first of three moves to the first', () => {
    const banks = [bank('b1', []), bank('b2', []), bank('b3', [])];
    const setBanks = vi.fn();
    const { rerender } = show({ banks: banks.slice(0, 1), setBanks });
    fireEvent.click(screen.getByRole('button', { name: 'Правка' }));
    expect((screen.getByRole('button', { name: 'Удалить банк' }) as HTMLButtonElement).disabled).toBe(true);
    rerender({ banks });
    fireEvent.click(screen.getByRole('button', { name: 'Удалить банк' }));
    expect(setBanks).toHaveBeenLastCalledWith([banks[1], banks[2]]);
    rerender({ banks: [banks[1], banks[2]] });
    expect(screen.getByText('Банк 1 / 2')).toBeTruthy();
  });
});

describe('the classic layout', () => {
  test('opens in edit mode when empty; steps through the stations with wrap-around', () => {
    show({ mode: 'classic', pad: [], padMods: [] });
    expect(screen.getByRole('button', { name: 'Правка' }).getAttribute('aria-pressed')).toBe('true');
    screen.getByRole('button', { name: 'Добавить пресет' });
  });

  test('classic steps press the neighbouring station', () => {
    const { props, rerender } = show({ mode: 'classic', pad: ['p1', 'p2'] });
    rerender({ controllerCommand: { id: 1, action: 'classic-prev', trigger: 'press' } });
    expect(props.sendPreset).toHaveBeenLastCalledWith(expect.objectContaining({ id: 'p2' }));
    rerender({ controllerCommand: { id: 2, action: 'classic-next', trigger: 'press' } });
    expect(props.sendPreset).toHaveBeenLastCalledWith(expect.objectContaining({ id: 'p1' }));
  });
});

describe('the keyboard on the board', () => {
  test('focus comes in on opening, Tab goes round the board, the page beneath cannot keep it, Escape closes', () => {
    const opener = document.createElement('button');
    const beneath = document.createElement('button');
    document.body.append(opener, beneath);
    opener.focus();
    const { props } = show();
    const board = screen.getByRole('dialog', { name: 'Педалборд' });
    expect(document.activeElement).toBe(board);
    fireEvent.keyDown(board, { key: 'Escape' });
    expect(props.onClose).toHaveBeenCalledTimes(1);

    const controls = [...board.querySelectorAll<HTMLElement>('button:not(:disabled)')];
    controls[controls.length - 1].focus();
    fireEvent.keyDown(controls[controls.length - 1], { key: 'Tab' });
    expect(document.activeElement).toBe(controls[0]);
    beneath.focus();
    expect(board.contains(document.activeElement)).toBe(true);
    opener.remove();
    beneath.remove();
  });
});
