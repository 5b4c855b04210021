import { useState, type Dispatch, type ReactNode, type SetStateAction } from 'react';
import './editor.css';
import { useConfirmation } from '../../../components/ui/ConfirmationProvider';
import { HelpHint } from '../../../components/ui/HelpHint';
import { useI18n } from '../../../i18n/useI18n';
import type { AudioSettings, PlaybackSettings } from '../../../persistence';
import {
  addBlock,
  clamp,
  confirmationFor,
  deleteBlock,
  getOwn,
  isFiniteNumber,
  moveBlockBoundary,
  removeStem,
  reorderBlocks,
  reorderStems,
  selectBlock,
  selectWaveformStem,
  setBlockBars,
  splitBlockAt,
  trackDefaultBpm,
  trackDefaultSig,
  updateStem,
  updateTrack,
  type EditOptions,
  type EditorState,
  type Preset,
} from '../../../project';
import { stemAudible, type Playback } from '../../playback';
import { BlockDetails } from './BlockDetails';
import { BlockRibbon } from './BlockRibbon';
import { PreciseBlockPanel } from './PreciseBlockPanel';
import { SoundControlPanel } from './SoundControlPanel';
import { StemMixerPanel } from './StemMixerPanel';
import { WaveformView } from './WaveformView';

export interface EditorTimelineProps {
  playback: Playback;
  state: EditorState;
  setState: Dispatch<SetStateAction<EditorState>>;
  editOptions: () => EditOptions;
  audioSettings: AudioSettings;
  playbackSettings: PlaybackSettings;
  /** Opens the preset picker for a block. */
  onChoosePreset?: (blockId: string) => void;
  /** Opens the library on its modifications. */
  onOpenEffects?: () => void;
  /** The number a preset's destination shows. */
  presetNumber?: (preset: Preset) => number;
  /** The MIDI cue editor of a song in midi-script mode. */
  cueEditor?: ReactNode;
}

const PRECISE_LOWEST_GAP = 0.05;

/**
 * The song in time: the waveform with its blocks, the stem mixer, the precise block panel and the
 * block ribbon, with the places the cue strip, preset picker and pedalboard fill.
 */
export function EditorTimeline(props: EditorTimelineProps) {
  const { playback, state, setState, editOptions, audioSettings, playbackSettings } = props;
  const { t } = useI18n();
  const confirm = useConfirmation();
  const [mixerOpen, setMixerOpen] = useState(false);
  const [precise, setPrecise] = useState(false);
  const { track, timing, locked, transport, transportState } = playback;
  if (!track || !timing) return null;
  const trackId = track.id;
  const stems = track.audioStems ?? [];
  const waveStemId = getOwn(state.waveformStems, trackId) ?? stems[0]?.id ?? null;
  const waveStem = stems.find((s) => s.id === waveStemId) ?? null;
  const peaks = waveStem ? playback.loader.peaks.get(`${trackId}::${waveStem.id}`) : undefined;
  const duration = track.audioDurSec;
  const blockIndex = Math.max(
    0,
    track.blocks.findIndex((b) => b.id === state.blockId),
  );
  const block = track.blocks[blockIndex];
  const bpm = block?.bpm ?? trackDefaultBpm(track);
  const sig = block?.sig ?? trackDefaultSig(track);

  const askThen = async (request: ReturnType<typeof confirmationFor>, apply: () => void) => {
    if (!request) return;
    const yes = await confirm({
      title: t(request.title),
      name: request.name,
      description: request.description ? t(request.description) : undefined,
    });
    if (yes) apply();
  };

  const goToBlock = (index: number) => {
    const id = track.blocks[index]?.id;
    if (id) setState((s) => selectBlock(s, id));
    void transport.seekTo(timing.starts[index] ?? 0);
  };

  const allTimed = track.blocks.every((b) => isFiniteNumber(b.startSec));
  const canPrecise = allTimed && isFiniteNumber(duration) && !!block;
  const next = track.blocks[blockIndex + 1];
  const afterNext = track.blocks[blockIndex + 2];

  const audible = stems.filter((s) => stemAudible(s, stems)).length;

  return (
    <div className="editor-timeline">
      {waveStem && peaks && peaks.length > 0 && isFiniteNumber(duration) ? (
        <>
          <div className="wave-title">
            <span title={waveStem.fileName}>{waveStem.name}</span>
            {locked ? null : <HelpHint title={waveStem.name} content={t('waveHint')} />}
          </div>
          <WaveformView
            peaks={peaks}
            durationSec={duration}
            blocks={track.blocks}
            starts={timing.starts}
            selectedBlockId={state.blockId}
            snap={playbackSettings.snapToBeats}
            playheadSec={transportState.position}
            offsetSec={((track.offsetMs ?? 0) + (waveStem.offsetMs ?? 0)) / 1000}
            locked={locked}
            onSelectBlock={(id) => setState((s) => selectBlock(s, id))}
            onSeek={(sec) => void transport.seekTo(sec)}
            onMoveBoundary={(id, sec) => setState((s) => moveBlockBoundary(s, trackId, id, sec))}
            onAddBoundary={(sec) => setState((s) => splitBlockAt(s, trackId, sec, editOptions()))}
            onDeleteBoundary={(id) =>
              void askThen(confirmationFor(state, { kind: 'deleteBlock', trackId, blockId: id }), () =>
                setState((s) => deleteBlock(s, trackId, id, editOptions())),
              )
            }
          />
        </>
      ) : null}

      {stems.length > 0 ? (
        <div className="editor-timeline-tools">
          <button type="button" className="compact" aria-expanded={mixerOpen} onClick={() => setMixerOpen(!mixerOpen)}>
            {t('audioMixer')} <span className="mono">{`${audible}/${stems.length}`}</span>
          </button>
          {mixerOpen || locked || !playback.filesOffered ? null : (
            <button type="button" className="compact" onClick={() => void playback.attachAudioFiles(false)}>
              {t('addAudioTrackOne')}
            </button>
          )}
        </div>
      ) : null}

      {mixerOpen && stems.length > 0 ? (
        <StemMixerPanel
          backingVolume={isFiniteNumber(track.backingVolume) ? track.backingVolume : 1}
          onBackingVolume={(v) => setState((s) => updateTrack(s, trackId, { backingVolume: clamp(v, 0, 1.5) }))}
          stems={stems}
          outputs={audioSettings.outputs}
          selectedStemId={waveStemId}
          bpm={bpm}
          sig={sig}
          locked={locked}
          onSelect={(id) => setState((s) => selectWaveformStem(s, trackId, id))}
          onPatch={(id, patch) => setState((s) => updateStem(s, trackId, id, patch))}
          onReorder={(a, b) => setState((s) => reorderStems(s, trackId, a, b))}
          onRemove={(id) =>
            void askThen(confirmationFor(state, { kind: 'removeStem', trackId, stemId: id }), () =>
              setState((s) => removeStem(s, trackId, id)),
            )
          }
          onAdd={playback.filesOffered ? () => void playback.attachAudioFiles(false) : undefined}
        />
      ) : null}

      {precise && canPrecise ? (
        <PreciseBlockPanel
          name={block.name}
          start={block.startSec!}
          end={next?.startSec ?? duration!}
          lowestStart={blockIndex === 0 ? 0 : track.blocks[blockIndex - 1].startSec! + PRECISE_LOWEST_GAP}
          highestEnd={afterNext?.startSec ?? duration!}
          bars={block.bars}
          bpm={block.bpm}
          sig={block.sig}
          mode={playbackSettings.blockEditMode}
          endMovable={!!next}
          onStart={(sec) => setState((s) => moveBlockBoundary(s, trackId, block.id, sec))}
          onEnd={(sec) => next && setState((s) => moveBlockBoundary(s, trackId, next.id, sec))}
          onBars={(bars) => setState((s) => setBlockBars(s, trackId, block.id, bars))}
          onClose={() => setPrecise(false)}
        />
      ) : null}

      <BlockRibbon
        project={state.project}
        track={track}
        selectedBlockId={state.blockId}
        locked={locked}
        onSelect={goToBlock}
        onAdd={() => setState((s) => addBlock(s, trackId, editOptions()))}
        onReorder={(dragged, target) => setState((s) => reorderBlocks(s, trackId, dragged, target, editOptions()))}
      />

      {block ? (
        <BlockDetails
          key={block.id}
          project={state.project}
          track={track}
          block={block}
          locked={locked}
          setState={setState}
          editOptions={editOptions}
          onPrecise={canPrecise ? () => setPrecise(true) : null}
          onDelete={() =>
            void askThen(confirmationFor(state, { kind: 'deleteBlock', trackId, blockId: block.id }), () =>
              setState((s) => deleteBlock(s, trackId, block.id, editOptions())),
            )
          }
          onChoosePreset={props.onChoosePreset ? () => props.onChoosePreset?.(block.id) : undefined}
          onOpenEffects={props.onOpenEffects}
          presetNumber={props.presetNumber}
        />
      ) : null}

      <SoundControlPanel project={state.project} track={track} locked={locked} setState={setState} cueEditor={props.cueEditor} />

      {/* Filled by the preset picker and pedalboard when they are built. */}
      <div className="editor-slot" data-slot="preset-picker" aria-hidden="true" />
      <div className="editor-slot" data-slot="pedalboard" aria-hidden="true" />
    </div>
  );
}
