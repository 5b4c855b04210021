// The group button of the frame's top bar and of the perform view, with the frame's share dialog.

import { useMemo } from 'react';
import { GroupSessionControl, readGroupOutputLatency, saveGroupOutputLatency, type GroupPanelModel } from '../features/group';
import { useI18n } from '../i18n/useI18n';
import { webServicePage } from '../lib/core';
import type { Frame } from './useFrame';

const latency = { read: readGroupOutputLatency, save: saveGroupOutputLatency };

export function FrameGroup({ f, canReady, className }: { f: Frame; canReady: boolean; className?: string }) {
  const { lang } = useI18n();
  const { state, panel } = f.group;
  const { open } = f.share;
  const group = useMemo<GroupPanelModel>(() => ({ ...panel, state, openShare: open }), [panel, state, open]);
  const joinUrlBase = useMemo(() => webServicePage(), []);
  return (
    <GroupSessionControl
      group={group}
      lang={lang === 'en' ? 'en' : 'ru'}
      className={className}
      canReady={canReady}
      outputLatencySettings={latency}
      joinUrlBase={joinUrlBase}
    />
  );
}
