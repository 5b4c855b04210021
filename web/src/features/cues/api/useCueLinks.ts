// The frame's cue links: one for the editor's transport and one for the perform view, both reading
// the project's destinations at the time of each send. Stage failures wait here for the view.

import { useCallback, useMemo, useRef, useState } from 'react';
import type { Project } from '../../../project';
import { audioClient, type AudioClient } from '../../playback';
import { createEditorCueLink, createStageCueLink } from './links';
import { createCueMessageSender } from './send';

export interface CueLinksOptions {
  client?: AudioClient;
  /** Resolves once no MIDI port synchronisation is in flight. */
  portsIdle?: () => Promise<void>;
}

export function useCueLinks(project: Project, { client = audioClient, portsIdle }: CueLinksOptions = {}) {
  const latest = useRef(project);
  latest.current = project;
  const idle = useRef(portsIdle);
  idle.current = portsIdle;
  const [problem, setProblem] = useState<string | null>(null);

  const links = useMemo(() => {
    const destinations = () => latest.current.presetDestinations;
    const send = createCueMessageSender({ portsIdle: () => idle.current?.() ?? Promise.resolve(), desktop: client.hasNativeCore });
    return {
      editor: createEditorCueLink({ destinations, send }),
      stage: createStageCueLink({ destinations, send, client, report: setProblem }),
    };
  }, [client]);

  const dismissProblem = useCallback(() => setProblem(null), []);
  return { ...links, problem, dismissProblem };
}
