// The stage's parts, composed for the perform view: the cues, the block presets and manual
// pedalboard, and the engine's set list each subscribe to the stage player's bus. A new stage
// subscriber is one more `bus.on` or `bus.answer` line in `connect`, with its handlers in its own
// feature.

import { useCallback, useMemo } from 'react';
import { mixloftErrorText, mixloftHostClient, type CompanionMonitor, type CompanionState } from '../../features/companion';
import { setlistTimelines, stageCueHandlers, type StageCueLink, type StagePresetTimeline } from '../../features/cues';
import { buildSetlistSongs, companionArmKey, handoverAnswers, needsCompanion } from '../../features/native-setlist';
import { bankLoaderRevision, bankReplyStatus } from '../../features/pedalboard';
import { audioClient, type Playback } from '../../features/playback';
import {
  createBlockPresetController,
  directPresetTransport,
  sendRouteControl,
  songBoundPresetTransport,
  type PresetContext,
} from '../../features/presets';
import type { StageBus, StageCompanion } from '../../features/stage';
import type { DictionaryKey } from '../../i18n';
import { isDesktopShell } from '../../lib/core';
import type { Project } from '../../project';
import { createStagePedalboard } from '../stagePedalboard';
import { useLatest } from '../useLatest';

export interface StageConnectionInputs {
  project: Project;
  context: PresetContext;
  companion: CompanionState;
  monitor: CompanionMonitor;
  mixloftEnabled: boolean;
  preloadBanks: boolean;
  cues: StageCueLink;
  presets: StagePresetTimeline;
  playback: Playback;
  outputs: readonly { id: string }[];
  t: (key: DictionaryKey) => string;
  showProblem: (text: string) => void;
  /** A bank answer arrived: the stage's board is drawn again. */
  changed: () => void;
}

/** The pedalboard and block sounds of the stage, reading the frame's latest state when they act. */
function useStageSounds(now: () => StageConnectionInputs, monitor: CompanionMonitor) {
  return useMemo(
    () =>
      createStagePedalboard({
        host: {
          project: () => now().project,
          context: () => now().context,
          preloading: () => {
            const { preloadBanks, mixloftEnabled, companion } = now();
            return preloadBanks && isDesktopShell && mixloftEnabled && companion.status?.audioReady === true;
          },
          companionReady: () => now().companion.status?.ready === true,
          status: () => now().companion.status,
          loaderRevision: () => bankLoaderRevision(now().preloadBanks, now().companion.status, now().companion.recovery),
        },
        companion: mixloftHostClient,
        claim: (trackId, entryIndex) => audioClient.claimManualPreset(trackId, entryIndex),
        transports: { direct: directPresetTransport, songBound: songBoundPresetTransport },
        controller: createBlockPresetController(directPresetTransport),
        sendControl: sendRouteControl,
        applyStatus: (reply) => monitor.applyReply(bankReplyStatus(monitor.getState().status, reply)),
        errorText: (text) => mixloftErrorText(text, now().t),
        texts: {
          get routingFallback() {
            return now().t('loadedBankRoutingFallback');
          },
          get unavailable() {
            return now().t('loadedBankUnavailable');
          },
        },
        changed: () => now().changed(),
      }),
    [now, monitor],
  );
}

export function useStageConnection(inputs: StageConnectionInputs) {
  const now = useLatest(inputs);
  const { monitor, cues, presets } = inputs;
  const sounds = useStageSounds(now, monitor);

  // The engine's set list fires each song's cues and presets itself, so it gets them with the songs.
  const preloading = inputs.preloadBanks && inputs.mixloftEnabled;
  const companionKey = companionArmKey({
    enabled: inputs.mixloftEnabled,
    muteInactive: inputs.context.muteInactive,
    status: inputs.companion.status,
    recovery: inputs.companion.recovery,
  });
  const timelines = useMemo(
    () =>
      setlistTimelines({
        project: () => now().project,
        targets: () => now().context.targets,
        mute: () => now().context.muteInactive,
        preloading: () => now().preloadBanks && now().mixloftEnabled,
      }),
    // A change here makes the stage hand its set list over again: the songs' preset timelines depend on it.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the keys stand for what the timelines read
    [now, preloading, companionKey],
  );
  const currentTimelines = useLatest(timelines);

  const connect = useCallback(
    (bus: StageBus) => {
      const cue = stageCueHandlers(cues);
      const setlist = handoverAnswers({
        client: audioClient,
        prepareStemSets: (list) => now().playback.loader.prepareSetlistStemSets(list),
        settled: () => bus.ask('settled', {}).then(() => undefined),
        outputs: () => now().outputs,
        timelines: () => currentTimelines(),
        companionAudioReady: () => monitor.getState().status?.audioReady === true,
      });
      const offs = [
        bus.on('songLoading', cue.songLoading),
        bus.on('played', cue.played),
        bus.on('jumped', cue.jumped),
        bus.on('advanced', cue.advanced),
        bus.on('released', cue.released),
        bus.on('soundsReset', () => sounds.reset()),
        bus.on('blockSounds', (e) => sounds.blockSounds(e.song, e.current, e.upcoming, e.activate)),
        bus.on('boardPreset', (e) => sounds.apply(e.song, e.presetId, e.bankIndex)),
        bus.on('boardSwitch', (e) => sounds.control(e.song, e.presetId, e.cc, e.on)),
        bus.answer('timelines', cue.timelines),
        bus.answer('timelines', async ({ track, range }) => ({
          enginePresets: (await presets.scheduleTimeline(track, range)) === true,
        })),
        bus.answer('manualCue', cue.manualCue),
        bus.answer('handOver', setlist.handOver),
        bus.answer('takeBack', setlist.takeBack),
        bus.answer('songRecords', async ({ tracks, board }) => {
          const stemSets = await now().playback.loader.prepareSetlistStemSets(tracks);
          const context = { outputs: now().outputs, stemSets, timelines: currentTimelines() };
          return {
            build: (list, withBoard) => buildSetlistSongs(list, 0, { ...context, board: withBoard ? board : null }),
            needsCompanion,
            companionAudioReady: monitor.getState().status?.audioReady === true,
          };
        }),
      ];
      return () => offs.forEach((off) => off());
    },
    [cues, presets, sounds, monitor, now, currentTimelines],
  );

  const companion = useMemo<StageCompanion>(
    () => ({
      status: () => monitor.getState().status,
      launching: () => monitor.getState().launching,
      reconnect: () => monitor.reconnect((text) => now().showProblem(mixloftErrorText(text, now().t))),
    }),
    [monitor, now],
  );

  return { connect, board: sounds, companion, handOverKey: timelines };
}
