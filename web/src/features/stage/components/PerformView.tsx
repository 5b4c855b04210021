// The perform view: the stage screen for one set list, on top of the editor, with the stage
// player behind it. Its parts (the bars and the centre) read the view's model.

import { useRef } from 'react';
import { useCoveringFocus } from '../../../components/ui/useCoveringFocus';
import { PerformBottom } from './PerformBottom';
import { PerformCentre, PerformStatus } from './PerformCentre';
import { PerformTop } from './PerformTop';
import type { PerformViewProps } from './performProps';
import { usePerform } from './usePerform';
import './perform.css';

export type { PerformViewProps, StageCompanion, StageControllerAction } from './performProps';

export function PerformView(props: PerformViewProps) {
  const v = usePerform(props);
  // The editor behind the view is covered: the keyboard stays with the view.
  const root = useRef<HTMLDivElement>(null);
  useCoveringFocus(root);
  return (
    <div className="pf-view" ref={root} tabIndex={-1} role="region" aria-label={v.t('perform')}>
      <PerformTop v={v} />
      <PerformStatus v={v} />
      <PerformCentre v={v} />
      <PerformBottom v={v} />
    </div>
  );
}
