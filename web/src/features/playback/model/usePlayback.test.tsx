import { act, renderHook } from '@testing-library/react';
import { useState, type ReactNode } from 'react';
import { describe, expect, test } from 'vitest';
import { I18nProvider } from '../../../i18n/I18nProvider';
import { loadAudioSettings, loadPlaybackSettings } from '../../../persistence';
import { MemoryStore } from '../../../persistence/fixtures';
import { initialEditorState, type EditorState } from '../../../project';
import { sampleProject } from '../../../project/fixtures';
import { createAudioClient } from '../api/audioClient';
import type { ControllerAction, PlaybackPorts } from '../api/ports';
import { idlePorts } from '../testing/idlePorts';
import { FakeBridge } from '../testing/fakeBridge';
import { usePlayback } from './usePlayback';

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

function mount({ locked = false, blocked = false, fileDialog = true } = {}) {
  const bridge = new FakeBridge(true, fileDialog)
    .on('audio_init', () => 48000)
    .on('path_exists', () => true)
    .on('audio_load_stems', () => 30);
  const client = createAudioClient(bridge);
  let emit: (action: ControllerAction) => void = () => {};
  const links: PlaybackPorts = { ...idlePorts(), controllers: { subscribe: (h) => ((emit = h), () => {}) } };
  const project = sampleProject();
  const wrapper = ({ children }: { children: ReactNode }) => <I18nProvider>{children}</I18nProvider>;
  const hook = renderHook(
    () => {
      const [state, setState] = useState<EditorState>(() => initialEditorState(project, {}, locked ? ['t1'] : []));
      const playback = usePlayback({
        state,
        setState,
        audioSettings: loadAudioSettings(project, new MemoryStore()),
        playbackSettings: loadPlaybackSettings(new MemoryStore()),
        mediaFolder: '',
        performOpen: false,
        controllerBlocked: blocked,
        client,
        links,
      });
      return { state, playback };
    },
    { wrapper },
  );
  return { bridge, hook, send: (a: ControllerAction) => act(() => emit(a)) };
}

describe('controller actions in the editor', () => {
  test('each action acts once per id; song repeat is refused for a locked song; song pedals without a cue say so', async () => {
    const open = mount();
    await settle();
    expect(open.hook.result.current.playback.audio.available).toBe(true);
    await open.send({ id: 'a1', action: 'track-loop-toggle', trigger: 'press' });
    await open.send({ id: 'a1', action: 'track-loop-toggle', trigger: 'press' });
    expect(open.hook.result.current.state.project.tracks.t1.loop).toBe(true);
    await open.send({ id: 'a2', action: 'song-pedal:p1', trigger: 'press' });
    await settle();
    expect(open.hook.result.current.playback.problem).toMatch(/^Для этой кнопки нет действия/);

    const locked = mount({ locked: true });
    await settle();
    await locked.send({ id: 'a1', action: 'track-loop-toggle', trigger: 'press' });
    expect(locked.hook.result.current.state.project.tracks.t1.loop).toBeFalsy();
  });

  test('ignored while a panel or the perform view is open', async () => {
    const blocked = mount({ blocked: true });
    await settle();
    await blocked.send({ id: 'a1', action: 'track-loop-toggle', trigger: 'press' });
    await blocked.send({ id: 'a2', action: 'transport-play-pause', trigger: 'press' });
    await settle();
    expect(blocked.hook.result.current.state.project.tracks.t1.loop).toBeFalsy();
    expect(blocked.bridge.names()).not.toContain('audio_play');
  });
});

describe('choosing audio files', () => {
  test('on a page without a file dialog the actions are not offered, and one run anyway says why in the audio notice', async () => {
    const open = mount({ fileDialog: false });
    await settle();
    expect(open.hook.result.current.playback.filesOffered).toBe(false);
    open.bridge.openFiles = () => Promise.reject('window operations need the desktop window');
    const stems = open.hook.result.current.state.project.tracks.t1.audioStems;
    const why = 'Файлы выбираются в окне Gigwarden: на странице в браузере окна выбора нет';
    for (const replace of [true, false]) {
      act(() => open.hook.result.current.playback.closeNotice());
      await act(() => open.hook.result.current.playback.attachAudioFiles(replace));
      expect(open.hook.result.current.playback.notice).toMatchObject({ trackId: 't1', kind: 'unreadable', reason: why });
    }
    expect(open.hook.result.current.playback.problem).toBeNull();
    expect(open.hook.result.current.state.project.tracks.t1.audioStems).toBe(stems);
    await act(() => open.hook.result.current.playback.relinkMissingFiles());
    expect(open.hook.result.current.playback.notice?.reason).toBe(why);
  });
});

describe('removing a song’s audio', () => {
  test('the engine lets go of the loaded stems and the song keeps none; a locked song keeps its audio', async () => {
    const open = mount();
    await settle();
    expect(open.bridge.names()).toContain('audio_load_stems');
    const unloads = () => open.bridge.names().filter((n) => n === 'audio_unload').length;
    const before = unloads();
    await act(() => open.hook.result.current.playback.removeAudio('t1'));
    await settle();
    expect(unloads()).toBe(before + 1);
    expect(open.hook.result.current.state.project.tracks.t1).toMatchObject({ hasBacking: false, audioStems: [] });

    const locked = mount({ locked: true });
    await settle();
    await act(() => locked.hook.result.current.playback.removeAudio('t1'));
    expect(locked.hook.result.current.state.project.tracks.t1.audioStems).toHaveLength(2);
  });
});
