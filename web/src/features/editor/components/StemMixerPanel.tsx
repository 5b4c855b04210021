import { useEffect, useRef, useState } from 'react';
import { DragGrip, SortableList, rowKeys, useSortableRow } from '../../../components/ui/SortableList';
import { useI18n } from '../../../i18n/useI18n';
import type { AudioStem } from '../../../project';
import { resolveStemOutput, stemAudible } from '../../playback';
import {
  clampStemOffset,
  msToUnit,
  signedUnitText,
  snapQuarter,
  stepOffset,
  unitToMs,
  type OffsetUnit,
  type Signature,
} from '../model/timeline';
import { OffsetUnitSwitch } from './OffsetUnitSwitch';
import { useKeepInside } from '../../../components/ui/useKeepInside';

export interface MixerOutput {
  id: string;
  name: string;
}

export type StemPatch = Partial<Pick<AudioStem, 'name' | 'volume' | 'solo' | 'offsetMs' | 'outputId' | 'enabled'>>;

export interface StemMixerPanelProps {
  backingVolume: number;
  onBackingVolume: (volume: number) => void;
  stems: readonly AudioStem[];
  outputs: readonly MixerOutput[];
  selectedStemId: string | null;
  bpm: number;
  sig: Signature;
  locked: boolean;
  onSelect: (stemId: string) => void;
  onPatch: (stemId: string, patch: StemPatch) => void;
  onReorder: (activeId: string, overId: string) => void;
  /** Asks before it removes. */
  onRemove: (stemId: string) => void;
  /** Absent where no file can be picked. */
  onAdd?: () => void;
}

const ALL = '*';
const percent = (v: number) => `${Math.round(v * 100)}%`;

function offsetLabel(
  ms: number,
  unit: OffsetUnit,
  bpm: number,
  sig: Signature,
  words: { ms: string; beats: string; bars: string },
) {
  if (unit === 'ms') return `${ms > 0 ? '+' : ''}${ms} ${words.ms}`;
  return `${signedUnitText(msToUnit(ms, unit, bpm, sig))} ${unit === 'beats' ? words.beats : words.bars}`;
}

interface RowProps {
  rowKey: string;
  stem: AudioStem;
  audible: boolean;
  props: StemMixerPanelProps;
  unit: OffsetUnit;
  setUnit: (unit: OffsetUnit) => void;
  open: 'offset' | 'output' | null;
  setOpen: (which: 'offset' | 'output' | null) => void;
}

function StemRow({ rowKey, stem, audible, props, unit, setUnit, open, setOpen }: RowProps) {
  const { t } = useI18n();
  const row = useSortableRow(rowKey);
  const { bpm, sig, locked, outputs } = props;
  const offset = stem.offsetMs ?? 0;
  const volume = Number.isFinite(stem.volume) ? stem.volume : 1;
  const current = resolveStemOutput(stem, outputs);
  const outputName = current === ALL ? t('allOutputs') : (outputs.find((o) => o.id === current)?.name ?? current);
  const words = { ms: t('millisecondsShort'), beats: t('beatOffsetUnit'), bars: t('barOffsetUnit') };
  const patch = (p: StemPatch) => props.onPatch(stem.id, p);
  const setOffset = (ms: number) => patch({ offsetMs: clampStemOffset(ms) });
  const step = (by: number) => setOffset(stepOffset(offset, unit, by, bpm, sig));
  const menuRef = useRef<HTMLDivElement>(null);
  const offsetPanel = useRef<HTMLDivElement>(null);
  const outputPanel = useRef<HTMLDivElement>(null);
  useKeepInside(offsetPanel, open === 'offset');
  useKeepInside(outputPanel, open === 'output');

  // A press anywhere outside the open menu closes it.
  useEffect(() => {
    if (open === null) return;
    const onDown = (event: PointerEvent) => {
      if (!menuRef.current?.contains(event.target as Node)) setOpen(null);
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [open, setOpen]);

  const fieldValue = unit === 'ms' ? offset : Number(snapQuarter(msToUnit(offset, unit, bpm, sig)).toFixed(3));
  const limits =
    unit === 'ms'
      ? { min: -300000, max: 300000, step: 1 }
      : unit === 'beats'
        ? { min: -64, max: 64, step: 0.25 }
        : { min: -16, max: 16, step: 0.25 };
  const steps =
    unit === 'ms'
      ? ([
          ['−', -10],
          ['+', 10],
        ] as const)
      : unit === 'beats'
        ? ([
            ['−¼', -0.25],
            ['+¼', 0.25],
          ] as const)
        : ([
            ['−1', -1],
            ['+1', 1],
          ] as const);

  return (
    <li
      ref={row.ref}
      style={row.style}
      className={[
        'stem-row',
        stem.id === props.selectedStemId ? 'is-selected' : '',
        audible ? 'is-audible' : 'is-silent',
        row.dragging ? 'is-dragging' : '',
      ].join(' ')}
      onClick={(event) => {
        if ((event.target as Element).closest('button, input, select, .stem-menu')) return;
        props.onSelect(stem.id);
      }}
    >
      {locked ? null : <DragGrip row={row} label={`${t('reorderAudioTrack')}: ${stem.name}`} title={t('reorderAudioTrack')} />}
      <div className="stem-ms">
        <button
          type="button"
          className="compact stem-mute"
          aria-pressed={!stem.enabled}
          disabled={locked}
          title={t(stem.enabled ? 'muteTrack' : 'enableTrack')}
          aria-label={`${t(stem.enabled ? 'muteTrack' : 'enableTrack')}: ${stem.name}`}
          onClick={() => patch({ enabled: !stem.enabled })}
        >
          M
        </button>
        <button
          type="button"
          className="compact stem-solo"
          aria-pressed={!!stem.solo}
          disabled={locked}
          title={t(stem.solo ? 'unsoloTrack' : 'soloTrack')}
          aria-label={`${t(stem.solo ? 'unsoloTrack' : 'soloTrack')}: ${stem.name}`}
          onClick={() => patch({ solo: !stem.solo })}
        >
          S
        </button>
      </div>
      <div className="stem-name">
        <input
          aria-label={t('trackName')}
          value={stem.name}
          readOnly={locked}
          onChange={(event) => patch({ name: event.target.value })}
        />
        <span className="stem-file" title={stem.fileName}>
          {stem.fileName}
        </span>
      </div>
      <label className="stem-volume">
        <span>
          {t('volume')} <span className="mono">{percent(volume)}</span>
        </span>
        <input
          type="range"
          min={0}
          max={1.5}
          step={0.01}
          value={volume}
          disabled={locked}
          aria-label={`${t('volume')}: ${stem.name}`}
          onChange={(event) => patch({ volume: Number(event.target.value) })}
        />
      </label>
      <div className="stem-menu" ref={open === 'offset' ? menuRef : undefined}>
        <button
          type="button"
          className="compact stem-offset-trigger"
          aria-expanded={open === 'offset'}
          disabled={locked}
          onClick={() => setOpen(open === 'offset' ? null : 'offset')}
        >
          {t('stemOffset')} <span className="mono">{offsetLabel(offset, unit, bpm, sig, words)}</span>
        </button>
        {open === 'offset' ? (
          <div ref={offsetPanel} className="stem-popover" role="group" aria-label={`${t('stemOffset')}: ${stem.name}`}>
            <output className="mono">{offsetLabel(offset, unit, bpm, sig, words)}</output>
            <OffsetUnitSwitch unit={unit} onChange={setUnit} />
            <div className="stem-stepper">
              <button
                type="button"
                className="compact"
                aria-label={unit === 'beats' ? `${t('stemOffset')} ${steps[0][0]} ${t('beatShort')}` : undefined}
                onClick={() => step(steps[0][1])}
              >
                {steps[0][0]}
              </button>
              <input
                type="number"
                aria-label={`${t('stemOffset')}: ${stem.name}`}
                title={t('dblToReset')}
                {...limits}
                value={fieldValue}
                onChange={(event) => {
                  if (event.target.value.trim() === '') return;
                  setOffset(unitToMs(Number(event.target.value), unit, bpm, sig));
                }}
                onDoubleClick={() => setOffset(0)}
              />
              <button
                type="button"
                className="compact"
                aria-label={unit === 'beats' ? `${t('stemOffset')} ${steps[1][0]} ${t('beatShort')}` : undefined}
                onClick={() => step(steps[1][1])}
              >
                {steps[1][0]}
              </button>
            </div>
            <button type="button" className="compact" disabled={offset === 0} onClick={() => setOffset(0)}>
              {t('resetOffset')}
            </button>
          </div>
        ) : null}
      </div>
      <div className="stem-menu" ref={open === 'output' ? menuRef : undefined}>
        <button
          type="button"
          className="compact stem-output-trigger"
          aria-expanded={open === 'output'}
          aria-haspopup="menu"
          disabled={locked}
          title={`${t('outputRoute')}: ${outputName}`}
          onClick={() => setOpen(open === 'output' ? null : 'output')}
        >
          {outputName}
        </button>
        {open === 'output' ? (
          <div ref={outputPanel} className="stem-popover" role="menu" aria-label={`${t('outputRoute')}: ${stem.name}`}>
            {[...outputs.map((o) => ({ id: o.id, name: o.name })), { id: ALL, name: t('allOutputs') }].map((o) => (
              <button
                key={o.id}
                type="button"
                role="menuitemradio"
                aria-checked={o.id === current}
                className="compact"
                onClick={() => {
                  patch({ outputId: o.id });
                  setOpen(null);
                }}
              >
                {`${o.id === current ? '●' : '○'} ${o.name}`}
              </button>
            ))}
          </div>
        ) : null}
      </div>
      <button
        type="button"
        className="compact stem-remove"
        disabled={locked}
        title={t('removeTrack')}
        aria-label={`${t('removeTrack')}: ${stem.name}`}
        onClick={() => props.onRemove(stem.id)}
      >
        ×
      </button>
    </li>
  );
}

/** The song's stems: mute, solo, volume, offset, output, order; and the backing volume. */
export function StemMixerPanel(props: StemMixerPanelProps) {
  const { t } = useI18n();
  const [unit, setUnit] = useState<OffsetUnit>('ms');
  const [open, setOpen] = useState<{ stemId: string; which: 'offset' | 'output' } | null>(null);
  const { stems, locked } = props;
  const audible = stems.filter((s) => stemAudible(s, stems)).length;
  const keys = rowKeys(stems.map((s) => s.id));
  const backing = Number.isFinite(props.backingVolume) ? props.backingVolume : 1;

  useEffect(() => {
    if (open === null) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(null);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open]);

  return (
    <section className="stem-mixer rack-panel" aria-label={t('audioTracks')}>
      <div className="stem-mixer-head">
        <h3>
          {t('audioTracks')} <span className="mono">{`${audible}/${stems.length}`}</span>
        </h3>
        <label className="stem-volume">
          <span>
            {t('backingVolume')} <span className="mono">{percent(backing)}</span>
          </span>
          <input
            type="range"
            min={0}
            max={1.5}
            step={0.01}
            value={backing}
            disabled={locked}
            aria-label={t('backingVolume')}
            onChange={(event) => props.onBackingVolume(Number(event.target.value))}
          />
        </label>
        {props.onAdd ? (
          <button type="button" className="compact" disabled={locked} onClick={props.onAdd}>
            {t('addAudioTrackOne')}
          </button>
        ) : null}
      </div>
      <SortableList
        keys={keys}
        nameOf={(key) => stems[keys.indexOf(key)]?.name ?? key}
        onMove={(from, to) => props.onReorder(stems[from].id, stems[to].id)}
      >
        <ul className="stem-rows">
          {stems.map((stem, i) => (
            <StemRow
              key={keys[i]}
              rowKey={keys[i]}
              stem={stem}
              audible={stemAudible(stem, stems)}
              props={props}
              unit={unit}
              setUnit={setUnit}
              open={open?.stemId === stem.id ? open.which : null}
              setOpen={(which) => setOpen(which ? { stemId: stem.id, which } : null)}
            />
          ))}
        </ul>
      </SortableList>
    </section>
  );
}
