import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, test, vi } from 'vitest';
import { ConfirmationProvider } from '../../../components/ui/ConfirmationProvider';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { currentTrack, initialEditorState, type EditorState, type Track } from '../../../project';
import { sampleProject } from '../../../project/fixtures';
import type { Playback } from '../../playback';
import { TrackHead } from './TrackHead';

function show({ locked = false, patch = {} as Partial<Track>, files = true } = {}) {
  const project = sampleProject();
  project.tracks.t1 = { ...project.tracks.t1, defaultBpm: 120, defaultSig: [6, 8], offsetMs: 0, ...patch };
  let latest = initialEditorState(project, {}, locked ? ['t1'] : []);
  const playback = {
    native: true,
    filesOffered: files,
    transportState: { rateApplying: false },
    setRate: vi.fn(),
    setOffset: vi.fn(),
    attachAudioFiles: vi.fn(),
    attachBrowserFile: vi.fn(),
    removeAudio: vi.fn(),
  } as unknown as Playback;
  const onDeleteTrack = vi.fn();
  function Harness() {
    const [state, setState] = useState<EditorState>(latest);
    latest = state;
    return <TrackHead state={state} playback={playback} setState={setState} onDeleteTrack={onDeleteTrack} />;
  }
  render(
    <I18nProvider>
      <ConfirmationProvider>
        <Harness />
      </ConfirmationProvider>
    </I18nProvider>,
  );
  const key = (name: string | RegExp) => screen.getByRole('button', { name });
  return { playback, onDeleteTrack, key, song: () => currentTrack(latest)! };
}

describe('track head', () => {
  test('one popover at a time; Escape closes it and gives the focus back to its key', () => {
    const h = show();
    fireEvent.click(h.key('120 — 6/8'));
    expect(screen.getByRole('group', { name: 'Темп трека' })).toBeTruthy();
    fireEvent.click(h.key('0 сек'));
    expect(screen.queryByRole('group', { name: 'Темп трека' })).toBeNull();
    const panel = screen.getByRole('group', { name: 'Перерыв после трека' });
    const field = screen.getByRole('spinbutton', { name: 'Перерыв после трека' });
    field.focus();
    fireEvent.keyDown(panel, { key: 'Escape' });
    expect(screen.queryByRole('group', { name: 'Перерыв после трека' })).toBeNull();
    expect(document.activeElement).toBe(h.key('0 сек'));
  });

  test('the pointer leaving closes a popover after 1600 ms, unless the keyboard is working in it', () => {
    vi.useFakeTimers();
    try {
      const h = show();
      fireEvent.click(h.key('0 сек'));
      const host = h.key('0 сек').parentElement!;
      screen.getByRole('spinbutton', { name: 'Перерыв после трека' }).focus();
      fireEvent.mouseLeave(host);
      act(() => vi.advanceTimersByTime(2000));
      expect(screen.queryByRole('group', { name: 'Перерыв после трека' })).not.toBeNull();
      h.key('0 сек').blur();
      (document.activeElement as HTMLElement | null)?.blur();
      fireEvent.mouseEnter(host);
      fireEvent.mouseLeave(host);
      act(() => vi.advanceTimersByTime(1500));
      expect(screen.queryByRole('group', { name: 'Перерыв после трека' })).not.toBeNull();
      act(() => vi.advanceTimersByTime(200));
      expect(screen.queryByRole('group', { name: 'Перерыв после трека' })).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  test('speed, break, notes and backing offset reach the song or the player', () => {
    const h = show({ patch: { playbackRate: 0.5, breakAfterSec: 598 } });
    fireEvent.click(h.key('50%'));
    expect((screen.getByRole('button', { name: '−5' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '85%' }));
    expect(h.playback.setRate).toHaveBeenLastCalledWith(0.85);

    fireEvent.click(h.key('598 сек'));
    fireEvent.click(screen.getByRole('button', { name: '+5' }));
    expect(h.song().breakAfterSec).toBe(600);
    expect((screen.getByRole('button', { name: '+5' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByRole('spinbutton', { name: 'Перерыв после трека' }), { target: { value: '12.6' } });
    expect(h.song().breakAfterSec).toBe(13);

    fireEvent.click(h.key('инфо'));
    fireEvent.change(screen.getByPlaceholderText('Инфо показывается в списке треков'), { target: { value: 'x'.repeat(120) } });
    expect(h.song().metadata?.summary).toBe('x'.repeat(100));
    expect(h.key('Заметки')).toBeTruthy();

    // 6/8 at 120: a beat is 250 ms, a bar 1500 ms; the song's own tempo, not a block's.
    fireEvent.click(h.key('0 мс'));
    fireEvent.click(screen.getByRole('button', { name: 'доли' }));
    fireEvent.click(screen.getByRole('button', { name: '+¼' }));
    expect(h.playback.setOffset).toHaveBeenLastCalledWith(63);
    fireEvent.click(screen.getByRole('button', { name: 'такты' }));
    fireEvent.click(screen.getByRole('button', { name: '−1' }));
    expect(h.playback.setOffset).toHaveBeenLastCalledWith(-1500);
  });

  test('the backing offset key speaks the popover’s unit', () => {
    const h = show({ patch: { offsetMs: 375 } });
    fireEvent.click(h.key('375 мс'));
    fireEvent.click(screen.getByRole('button', { name: 'доли' }));
    expect(h.key('1.5 доли')).toBeTruthy();
    expect((screen.getByRole('spinbutton') as HTMLInputElement).value).toBe('1.5');
    fireEvent.click(screen.getByRole('button', { name: 'такты' }));
    expect(h.key('0.25 такты')).toBeTruthy();
  });

  test('the track menu: audio actions by whether the song has stems, removal asked first', async () => {
    const h = show();
    fireEvent.click(h.key('Действия с треком'));
    const items = screen.getAllByRole('menuitem').map((m) => m.textContent);
    expect(items).toEqual(['Заменить все дорожки…', 'Добавить дорожки', 'Убрать аудиодорожки', 'Удалить трек']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Убрать аудиодорожки' }));
    await act(async () => fireEvent.click(await screen.findByRole('button', { name: 'Удалить' })));
    expect(h.playback.removeAudio).toHaveBeenCalledWith('t1');
    fireEvent.click(h.key('Действия с треком'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить трек' }));
    expect(h.onDeleteTrack).toHaveBeenCalledWith('t1');

    const bare = show({ patch: { audioStems: [] } });
    fireEvent.click(screen.getAllByRole('button', { name: 'Действия с треком' })[1]);
    expect(screen.getAllByRole('menuitem').map((m) => m.textContent)).toEqual(['Загрузить дорожки', 'Удалить трек']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Загрузить дорожки' }));
    expect(bare.playback.attachAudioFiles).toHaveBeenCalledWith(true);
  });

  test('a page without a file dialog offers no action that picks files', () => {
    show({ files: false });
    fireEvent.click(screen.getByRole('button', { name: 'Действия с треком' }));
    expect(screen.getAllByRole('menuitem').map((m) => m.textContent)).toEqual(['Убрать аудиодорожки', 'Удалить трек']);
    show({ files: false, patch: { audioStems: [] } });
    fireEvent.click(screen.getAllByRole('button', { name: 'Действия с треком' })[1]);
    expect(screen.getAllByRole('menuitem').map((m) => m.textContent)).toEqual(['Удалить трек']);
  });

  test('a locked song: every key is disabled', () => {
    show({ locked: true });
    const keys = screen.getAllByRole('button') as HTMLButtonElement[];
    expect(keys.length).toBe(6);
    expect(keys.filter((k) => !k.disabled)).toEqual([]);
  });
});
