// The stage player for one opening of the perform view: created once, connected to its
// subscribers and ticking while shown, fed the view's inputs, closed on the way out.

import { useEffect, useRef, useSyncExternalStore } from 'react';
import type { Project, Track } from '../../../project';
import type { StageAudio, StageLoader } from '../api/stageAudio';
import type { StageAuthority } from '../core/authority';
import { StageBus } from '../core/events';
import type { PracticeRange } from './practice';
import type { PlayerTexts, StageBoardPort, StageClock } from './stageRuntime';
import { BREAK_TICK_MS, StagePlayer, TICK_MS } from './stagePlayer';

export interface StagePlayerInputs {
  audio: StageAudio;
  loader: StageLoader;
  texts: PlayerTexts;
  tracks: readonly Track[];
  startIndex: number;
  metronomeOn: boolean;
  project: Project;
  range: PracticeRange | null;
  audioProblemTrackId: string | null;
  engineProblem: boolean;
  outputRevision: number | null;
  /** Subscribes the stage's parts to the player's bus; gives back their unsubscription. */
  connect: (bus: StageBus) => () => void;
  authority?: StageAuthority;
  clock?: StageClock;
  board?: StageBoardPort;
  onPatchTrack: (trackId: string, patch: Partial<Track>) => void;
  onAudioDuration?: (trackId: string, seconds: number) => void;
}

export function useStagePlayer(inputs: StagePlayerInputs) {
  const latest = useRef(inputs);
  useEffect(() => {
    latest.current = inputs;
  });
  const ref = useRef<{ player: StagePlayer; bus: StageBus } | null>(null);
  if (ref.current === null) {
    const bus = new StageBus();
    const player = new StagePlayer({
      ...inputs,
      bus,
      onPatchTrack: (id, patch) => latest.current.onPatchTrack(id, patch),
      onAudioDuration: (id, seconds) => latest.current.onAudioDuration?.(id, seconds),
    });
    ref.current = { player, bus };
  }
  const { player, bus } = ref.current;
  const state = useSyncExternalStore(player.subscribe, () => player.state);
  const { connect } = inputs;

  useEffect(() => {
    const disconnect = connect(bus);
    player.start();
    let last = performance.now();
    const tick = setInterval(() => {
      const now = performance.now();
      player.tick((now - last) / 1000);
      last = now;
    }, TICK_MS);
    const countdown = setInterval(() => player.breakTick(), BREAK_TICK_MS);
    return () => {
      clearInterval(tick);
      clearInterval(countdown);
      player.close();
      disconnect();
    };
    // Connected once per opening: the parts read what they need when they act.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [player, bus]);

  useEffect(() => player.setTracks(inputs.tracks), [player, inputs.tracks]);
  useEffect(() => player.setRange(inputs.range), [player, inputs.range]);
  useEffect(() => player.setProject(inputs.project), [player, inputs.project]);
  useEffect(() => player.setAudioProblem(inputs.audioProblemTrackId), [player, inputs.audioProblemTrackId]);
  useEffect(
    () => player.setEngineProblem(inputs.engineProblem, inputs.outputRevision),
    [player, inputs.engineProblem, inputs.outputRevision],
  );

  return { player, state };
}
