// The perform view's small controls: a switch, a slider, and the settings and speed popovers.

import type { ReactNode } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { useHoverLeaveClose } from '../../../components/ui/hoverLeaveClose';
import { RATE_PRESETS, rateStepDown, rateStepUp } from '../model/readouts';

export function Switch({
  label,
  on,
  disabled,
  onChange,
}: {
  label: string;
  on: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <label className="pf-switch">
      <input type="checkbox" role="switch" checked={on} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

export function Slider(props: { label: string; value: number; min: number; max: number; onChange: (v: number) => void }) {
  return (
    <label className="pf-slider">
      <span>{props.label}</span>
      <input
        type="range"
        min={props.min}
        max={props.max}
        step={1}
        value={props.value}
        onChange={(e) => props.onChange(Number(e.target.value))}
      />
      <span>{props.value} px</span>
    </label>
  );
}

export function SettingsPopover(props: { open: boolean; onOpen: (open: boolean) => void; title: string; children: ReactNode }) {
  const hover = useHoverLeaveClose(() => props.onOpen(false));
  return (
    <div className="pf-pop-anchor" onMouseEnter={hover.onMouseEnter} onMouseLeave={props.open ? hover.onMouseLeave : undefined}>
      <button
        type="button"
        className="pf-tool"
        aria-expanded={props.open}
        aria-label={props.title}
        title={props.title}
        onClick={() => props.onOpen(!props.open)}
      >
        <AppIcon name="settings" />
      </button>
      {props.open ? <div className="pf-popover">{props.children}</div> : null}
    </div>
  );
}

export function SpeedControl(props: {
  open: boolean;
  onOpen: (open: boolean) => void;
  rate: number;
  busy: boolean;
  loading: boolean;
  disabled: boolean;
  title: string;
  processing: string;
  onRate: (rate: number) => void;
}) {
  const hover = useHoverLeaveClose(() => props.onOpen(false));
  const down = rateStepDown(props.rate);
  const up = rateStepUp(props.rate);
  return (
    <div className="pf-pop-anchor" onMouseEnter={hover.onMouseEnter} onMouseLeave={props.open ? hover.onMouseLeave : undefined}>
      <button
        type="button"
        className="pf-tool"
        title={props.title}
        aria-expanded={props.open}
        disabled={props.disabled}
        onClick={() => props.onOpen(!props.open)}
      >
        <AppIcon name="speed" />
        <span>{Math.round(props.rate * 100)}%</span>
        <AppIcon name={props.open ? 'chevron-up' : 'chevron-down'} size={16} />
      </button>
      {props.open ? (
        <div className="pf-popover">
          <p className="pf-pop-title">{props.title}</p>
          <div className="pf-rates">
            {RATE_PRESETS.map((r) => (
              <button
                key={r}
                type="button"
                aria-pressed={r === props.rate}
                disabled={props.loading}
                onClick={() => props.onRate(r)}
              >
                {Math.round(r * 100)} %
              </button>
            ))}
          </div>
          <div className="pf-stepper">
            <button type="button" disabled={down === null} onClick={() => down !== null && props.onRate(down)}>
              −5
            </button>
            <span>{props.busy ? props.processing : `${Math.round(props.rate * 100)}%`}</span>
            <button type="button" disabled={up === null} onClick={() => up !== null && props.onRate(up)}>
              +5
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
