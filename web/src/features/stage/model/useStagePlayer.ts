// The stage player for one opening of the perform view: created once, ticking while shown,
// fed the view's inputs, closed on the way out.

import { useEffect, useRef, useSyncExternalStore } from 'react';
import type { Project, Track } from '../../../project';
import type { StageAudio, StageLoader } from '../api/stageAudio';
import type { StageLinks } from '../api/stageLinks';
import type { PracticeRange } from './practice';
import { BREAK_TICK_MS, StagePlayer, TICK_MS, type PlayerTexts } from './stagePlayer';

export interface StagePlayerInputs {
  audio: StageAudio;
  loader: StageLoader;
  links: StageLinks;
  texts: PlayerTexts;
  tracks: readonly Track[];
  startIndex: number;
  metronomeOn: boolean;
  project: Project;
  range: PracticeRange | null;
  audioProblemTrackId: string | null;
  engineProblem: boolean;
  outputRevision: number | null;
  onPatchTrack: (trackId: string, patch: Partial<Track>) => void;
  onAudioDuration?: (trackId: string, seconds: number) => void;
}

export function useStagePlayer(inputs: StagePlayerInputs) {
  const latest = useRef(inputs);
  latest.current = inputs;
  const ref = useRef<StagePlayer | null>(null);
  ref.current ??= new StagePlayer({
    ...inputs,
    onPatchTrack: (id, patch) => latest.current.onPatchTrack(id, patch),
    onAudioDuration: (id, seconds) => latest.current.onAudioDuration?.(id, seconds),
  });
  const player = ref.current;
  const state = useSyncExternalStore(player.subscribe, () => player.state);

  useEffect(() => {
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
    };
  }, [player]);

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
