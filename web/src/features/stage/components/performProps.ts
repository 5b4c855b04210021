// What the frame gives the perform view, and the view's own texts.

import type { ReactNode } from 'react';
import type { AbHostResponse } from '../../../lib/core';
import type { AudioStem, Project, Track } from '../../../project';
import type { Playback } from '../../playback';
import type { ShortcutBindings } from '../../shortcuts';
import type { GroupPort, StageAuthority } from '../core/authority';
import type { StageBus } from '../core/events';
import type { StageBoardPort, StageClock } from '../model/stageRuntime';
import type { StagePlayer } from '../model/stagePlayer';

export interface StageControllerAction {
  id: string;
  action: string;
  trigger: 'press' | 'release';
}

/** The companion application as the stage shows it. */
export interface StageCompanion {
  /** Its status, or null when unknown. */
  status(): AbHostResponse | null;
  /** A launch of the companion is running. */
  launching(): boolean;
  /** Starts the companion unless a launch is running. */
  reconnect(): void;
}

export interface PerformViewProps {
  onClose: () => void;
  data: Project;
  playback: Playback;
  tracks: readonly Track[];
  setlistName: string;
  startTrackId: string;
  lockedTrackIds: readonly string[];
  bindings: ShortcutBindings;
  keyboardBlocked: boolean;
  outputs: readonly { id: string; name: string }[];
  onPatchTrack: (trackId: string, patch: Partial<Track>) => void;
  /** A song's audio length measured on stage; applied even to a locked song. */
  onAudioDuration?: (trackId: string, seconds: number) => void;
  onPatchStemState: (trackId: string, stemId: string, patch: Partial<Pick<AudioStem, 'enabled' | 'solo'>>) => void;
  onToggleLoop: (trackId: string) => void;
  /** Subscribes the stage's parts (cues, sounds, the engine's set list) to the player; gives back the unsubscription. */
  connect: (bus: StageBus) => () => void;
  /** Changes whenever something the engine's set list is built from changes: the set is handed over anew. */
  handOverKey?: unknown;
  /** The pedalboard's switches and the bank the companion holds. */
  board?: StageBoardPort;
  /** Who decides the transport (a group, once one is joined); this device alone without one. */
  authority?: StageAuthority;
  /** The group's side of the stage: its authority over the transport, and the follower of its transports on this opening's player. */
  group?: GroupPort & { attach(player: StagePlayer): () => void };
  /** The group button and its dialog; `canReady` while the song on stage is not loading. */
  groupControl?: (canReady: boolean) => ReactNode;
  clock?: StageClock;
  companion?: StageCompanion;
  /** Actions of the MIDI controllers, each delivered once. */
  controllers?: { subscribe(handler: (action: StageControllerAction) => void): () => void };
  /** Mixloft in use: its status shows on the stage. */
  mixloftEnabled?: boolean;
  /** The click sound (0–4) and click volume (0–1.5), the editor's own settings. */
  metroSoundId?: number;
  onMetroSoundChange?: (id: number) => void;
  metroVolume?: number;
  onMetroVolumeChange?: (volume: number) => void;
  /** Receives the ids of the manual cues controllers may fire in the current song. */
  onControllerContextChange?: (cueIds: string[]) => void;
  /** Changes whenever the audio outputs were applied anew. */
  audioOutputRevision?: number;
  /** The songs' audio notice (a missing or unreadable file), shown over the view. */
  audioNotice?: ReactNode;
  /** A notice for the performer (such as the keep-awake failure) and its dismissal. */
  transportProblem?: string | null;
  onDismissTransportProblem?: () => void;
}

export const OWN_TEXT = {
  ru: {
    practice: 'Отработка',
    lyricsSize: 'Размер текста блока',
    recovery: 'Параметры Mixo не восстановлены. Проверьте плагин и звук перед запуском.',
    saveError: 'Настройки Mixo не сохранены: ',
    pedalboardPreparing: 'Подготовка начального пресета педалборда…',
    groupReconnecting: 'Восстанавливается связь группы. Дождитесь подключения.',
    fromMaster: 'Запуск с ведущего устройства',
    haltedHere: 'Этот компьютер не играет',
    haltedMember: 'Песню снова запустит ведущее устройство, когда связь с группой вернётся.',
    haltedMemberBack: 'Дождитесь, пока ведущее устройство запустит песню снова.',
    haltedMaster: 'Запустите песню снова, когда участники будут на связи и готовы.',
  },
  en: {
    practice: 'Practice',
    lyricsSize: 'Block text size',
    recovery: 'Mixo parameters were not restored. Check the plug-in and sound before starting.',
    saveError: 'Mixo settings were not saved: ',
    pedalboardPreparing: 'Preparing the initial pedalboard preset…',
    groupReconnecting: 'The group connection is being restored. Wait for it to connect.',
    fromMaster: 'Start from the main device',
    haltedHere: 'This computer is not playing',
    haltedMember: 'The main device starts the song again once the group connection is back.',
    haltedMemberBack: 'Wait for the main device to start the song again.',
    haltedMaster: 'Start the song again once the members are connected and ready.',
  },
} as const;
