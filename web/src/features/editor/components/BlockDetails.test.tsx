import { fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, test, vi } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { currentTrack, initialEditorState, isTrackLocked, type EditorState, type Project } from '../../../project';
import { block, sampleProject } from '../../../project/fixtures';
import { BlockDetails } from './BlockDetails';
import { SoundControlPanel } from './SoundControlPanel';

function show(change: (p: Project) => void = () => undefined, locked = false) {
  const project = sampleProject();
  change(project);
  let latest = initialEditorState(project, {}, locked ? ['t1'] : []);
  const onDelete = vi.fn();
  const onPrecise = vi.fn();
  function Harness() {
    const [state, setState] = useState<EditorState>(latest);
    latest = state;
    const track = currentTrack(state)!;
    const b = track.blocks.find((x) => x.id === state.blockId)!;
    const isLocked = isTrackLocked(state, track.id);
    return (
      <>
        <BlockDetails
          project={state.project}
          track={track}
          block={b}
          locked={isLocked}
          setState={setState}
          editOptions={() => ({ texts: { block: 'Блок' } })}
          onPrecise={onPrecise}
          onDelete={onDelete}
          presetNumber={(p) => p.program - 1}
        />
        <SoundControlPanel project={state.project} track={track} locked={isLocked} setState={setState} />
      </>
    );
  }
  render(
    <I18nProvider>
      <Harness />
    </I18nProvider>,
  );
  return { onDelete, onPrecise, song: () => currentTrack(latest)!, state: () => latest };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });

describe('block details', () => {
  test('the block tempo panel: own tempo and meter, "Сбросить к треку" only while they differ', () => {
    const h = show();
    fireEvent.click(button('Темп блока: как у трека'));
    expect(screen.queryByRole('button', { name: 'Сбросить к треку' })).toBeNull();
    fireEvent.click(button('+5'));
    fireEvent.change(screen.getByRole('combobox', { name: 'Размер 1' }), { target: { value: '7' } });
    expect(h.song().blocks[0]).toMatchObject({ bpm: 125, sig: [7, 4] });
    expect(h.song().defaultBpm).toBe(120);
    expect(button('Темп блока: 125 — 7/4')).toBeTruthy();
    fireEvent.click(button('Сбросить к треку'));
    expect(h.song().blocks[0]).toMatchObject({ bpm: 120, sig: [4, 4] });
    expect(screen.queryByRole('button', { name: 'Сбросить к треку' })).toBeNull();
  });

  test('name, preset, preset lead, stems and modifications of the block', () => {
    const h = show((p) => {
      p.tracks.t1.audioStems![1].solo = true;
      p.tracks.t1.blocks[0].mutedStemIds = ['s2'];
    });
    const name = screen.getByRole('textbox', { name: 'Блок' });
    fireEvent.change(name, { target: { value: '  ' } });
    fireEvent.blur(name);
    expect(h.song().blocks[0].name).toBe('Блок 1');

    expect(button('PC0 Clean')).toBeTruthy();
    fireEvent.change(screen.getByRole('spinbutton', { name: 'Смена пресета' }), { target: { value: '12' } });
    expect(h.song().blocks[0].presetLeadSec).toBe(10);
    // With a backing the bars come from the audio.
    expect(screen.queryByRole('spinbutton', { name: 'Такты' })).toBeNull();

    fireEvent.click(screen.getByText('Дорожки в этом блоке'));
    const stems = screen.getAllByRole('switch').slice(0, 2);
    expect(stems.map((s) => (s as HTMLInputElement).checked)).toEqual([true, false]);
    expect(screen.getByText('Не звучит из-за соло')).toBeTruthy();
    fireEvent.click(stems[1]);
    expect(h.song().blocks[0].mutedStemIds).toEqual([]);

    fireEvent.click(button('Delay: вкл'));
    expect(h.song().blocks[0].overrides).toEqual({ fx1: false });
    fireEvent.click(button('Убрать модификацию: Delay'));
    expect(h.song().blocks[0].overrides).toEqual({});
    fireEvent.click(button('Добавить модификацию'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delay · CC20' }));
    expect(h.song().blocks[0].overrides).toEqual({ fx1: true });
  });

  test('the block menu: precise panel, copy, and deletion asked by the caller; the only block stays', () => {
    const h = show();
    fireEvent.click(button('Действия с блоком'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить блок' }));
    expect(h.onDelete).toHaveBeenCalled();
    fireEvent.click(button('Действия с блоком'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Скопировать блок' }));
    expect(h.song().blocks.length).toBe(3);

    const single = show((p) => {
      p.tracks.t1.blocks = [block('b1', { name: 'Блок 1' })];
      p.tracks.t1.hasBacking = false;
    });
    const menus = screen.getAllByRole('button', { name: 'Действия с блоком' });
    fireEvent.click(menus[1]);
    const only = screen.getByRole('menuitem', { name: 'Единственный блок нельзя удалить' }) as HTMLButtonElement;
    expect(only.disabled).toBe(true);
    fireEvent.click(screen.getAllByRole('menuitem', { name: 'Точная настройка' })[0]);
    expect(single.onPrecise).toHaveBeenCalled();
    fireEvent.change(screen.getByRole('spinbutton', { name: 'Такты' }), { target: { value: '6' } });
    expect(single.song().blocks[0].bars).toBe(6);
  });

  test('a locked song: nothing in the block details or the sound control can change', () => {
    show(undefined, true);
    const controls = [...document.querySelectorAll('button, input, select, textarea')] as HTMLInputElement[];
    const live = controls.filter((c) => !c.disabled && !c.closest('fieldset:disabled'));
    expect(live.map((c) => c.outerHTML)).toEqual([]);
  });
});

describe('sound control', () => {
  test('pedalboard mode takes the first bank and offers the banks; midi-script opens the cue place', () => {
    const h = show((p) => {
      p.pedalboardBanks!.push({ id: 'pb2', name: 'Соло', presetIds: [null, null, null, null] });
    });
    const panel = screen.getByRole('region', { name: 'Управление звуком' });
    fireEvent.click(within(panel).getByRole('button', { name: 'ВРУЧНУЮ' }));
    expect(h.song()).toMatchObject({ presetControlMode: 'pedalboard', pedalboardStartBankId: 'pedal-bank-1' });
    const banks = within(panel).getByRole('combobox', { name: 'Стартовый банк' });
    expect([...banks.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['1. Банк 1', '2. Соло']);
    fireEvent.change(banks, { target: { value: 'pb2' } });
    expect(h.song().pedalboardStartBankId).toBe('pb2');

    expect(document.querySelector('[data-slot="midi-cues"]')).toBeNull();
    fireEvent.click(within(panel).getByRole('button', { name: 'MIDI-СЦЕНАРИЙ' }));
    expect(h.song().presetControlMode).toBe('midi-script');
    expect(document.querySelector('[data-slot="midi-cues"]')).not.toBeNull();
  });

  test('a classic pedalboard has no start bank', () => {
    show((p) => {
      p.pedalboardMode = 'classic';
      p.tracks.t1.presetControlMode = 'pedalboard';
    });
    expect(screen.queryByRole('combobox', { name: 'Стартовый банк' })).toBeNull();
  });
});
