// The frame's cue links: one for the editor's transport and one for the perform view (its cues
// and the engine's preset timeline), all reading the project and settings at the time of each
// send. Stage failures wait here for the view.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Project } from '../../../project';
import { audioClient, type AudioClient } from '../../playback';
import { midiOutputs, type PresetContext } from '../../presets';
import { createEditorCueLink, createStageCueLink } from './links';
import { createStagePresetTimeline } from './presetTimelineLink';
import { createCueMessageSender } from './send';

export interface CueLinksInputs {
  project: Project;
  presetContext: PresetContext;
  companionAudioReady: boolean;
  /** The perform view is shown; the timelines it handed to the engine end with it. */
  performOpen: boolean;
  settingsOpen?: boolean;
}

export function useCueLinks(inputs: CueLinksInputs, client: AudioClient = audioClient) {
  const latest = useRef(inputs);
  latest.current = inputs;
  const [problem, setProblem] = useState<string | null>(null);

  const links = useMemo(() => {
    const destinations = () => latest.current.project.presetDestinations;
    const send = createCueMessageSender({ portsIdle: () => midiOutputs.whenIdle(), desktop: client.hasNativeCore });
    return {
      editor: createEditorCueLink({ destinations, send }),
      stage: createStageCueLink({ destinations, send, client, report: setProblem }),
      stagePresets: createStagePresetTimeline({
        client,
        project: () => latest.current.project,
        context: () => latest.current.presetContext,
        companionAudioReady: () => latest.current.companionAudioReady,
        report: setProblem,
      }),
    };
  }, [client]);

  const wasOpen = useRef(inputs.performOpen);
  useEffect(() => {
    if (wasOpen.current === inputs.performOpen) return;
    wasOpen.current = inputs.performOpen;
    if (!inputs.performOpen) {
      void links.stage.scheduleTimeline(null, null);
      void links.stagePresets.scheduleTimeline(null, null);
    }
  }, [inputs.performOpen, links]);

  // Pedals held in the editor let go when the perform view or the settings open or close.
  const views = `${inputs.performOpen}:${inputs.settingsOpen ?? false}`;
  const lastViews = useRef(views);
  useEffect(() => {
    if (lastViews.current === views) return;
    lastViews.current = views;
    void links.editor.releaseHeld();
  }, [views, links]);

  const dismissProblem = useCallback(() => setProblem(null), []);
  return { ...links, problem, dismissProblem };
}
