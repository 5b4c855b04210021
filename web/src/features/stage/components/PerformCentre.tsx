// The perform view's middle: the status line, then the song on stage (tempo, title, block, lights,
// sound, notes, lyrics and the manual pedalboard) or the break before the next song.

import { AppIcon } from '../../../components/ui/AppIcon';
import { formatStageTime, tempoText } from '../model/readouts';
import { ManualBoard } from './ManualBoard';
import type { Perform } from './usePerform';

export function PerformStatus({ v }: { v: Perform }) {
  const { t, own, props, state, inBreak, stateWord, companion, launching, chip } = v;
  return (
    <div className="pf-status-rows">
      {props.audioNotice}
      {props.mixloftEnabled && companion?.parameterRecoveryRejected ? (
        <p className="pf-alert" role="alert">
          {own.recovery}
        </p>
      ) : null}
      {props.mixloftEnabled && companion?.settingsSaveError ? (
        <p className="pf-alert" role="alert">
          {own.saveError}
          {companion.settingsSaveError}
        </p>
      ) : null}
      {props.transportProblem && props.onDismissTransportProblem ? (
        <div className="pf-status pf-problem" role="alert">
          <span className="pf-problem-label">GIGWARDEN</span>
          <span className="pf-problem-text">{props.transportProblem}</span>
          <button type="button" className="pf-problem-close" aria-label={t('close')} onClick={props.onDismissTransportProblem}>
            <AppIcon name="close" size={16} />
          </button>
        </div>
      ) : (
        <div className="pf-status" role="status">
          <span className={state.playing && !inBreak ? 'pf-state is-live' : 'pf-state'}>{stateWord}</span>
          {chip ? (
            <span className={`pf-companion is-${chip.look}`} title={chip.short} aria-label={chip.short}>
              Mixloft <span>{chip.state}</span>
            </span>
          ) : null}
          {chip && !companion ? (
            <button type="button" className="pf-mixo-start" disabled={launching} onClick={() => props.companion?.reconnect()}>
              {launching ? t('abHostStartingShort') : t('abHostStart')}
            </button>
          ) : null}
        </div>
      )}
    </div>
  );
}

// What the musician does next about a group song that stopped here.
function haltedNext({ own, props }: Perform): string {
  const group = props.group?.state();
  if (group?.master) return own.haltedMaster;
  return group?.status === 'connected' ? own.haltedMemberBack : own.haltedMember;
}

export function PerformCentre({ v }: { v: Perform }) {
  const { t, own, props, lampSize, lyricsSize, lightsShown, player, state, track, rate, inBreak, blockIndex, block } = v;
  const { preset, midiScript, notes, lyrics, lights, lit, overrides } = v;
  const { tracks } = props;
  return (
    <main className="pf-centre">
      {state.halted !== null && !state.playing ? (
        <section className="pf-halt" role="alert">
          <p className="pf-halt-word">{own.haltedHere}</p>
          <p className="pf-halt-why">{state.halted}</p>
          <h1 className="pf-title">{track.title}</h1>
          <p className="pf-halt-next">{haltedNext(v)}</p>
        </section>
      ) : inBreak ? (
        <section className="pf-break" aria-live="polite">
          <p className="pf-break-head">
            {t('nextTrack')} — {state.index + 1}/{tracks.length}
          </p>
          <p className="pf-break-word">{t('intermission')}</p>
          <p className="pf-break-count">{formatStageTime(state.pause!.countdown)}</p>
          <h1 className="pf-title">{track.title}</h1>
          <p className="pf-break-note">{state.loading ? t('loadingTrackAudio') : t('startsIn')}</p>
        </section>
      ) : (
        <section className="pf-now">
          <p className="pf-tempo">
            <span>{block ? tempoText(block, rate) : ''}</span>
            <span>{block ? `${block.sig[0]}/${block.sig[1]}` : ''}</span>
            {!track.hasBacking ? <span>{t('clickOnly')}</span> : null}
          </p>
          <h1 className="pf-title">{track.title}</h1>
          <p className="pf-block">
            <span className="pf-block-name">{block?.name ?? ''}</span>
            <span className="pf-block-count">
              {blockIndex + 1}/{track.blocks.length}
            </span>
          </p>
          {lightsShown ? (
            <div className="pf-lights" aria-hidden="true">
              {Array.from({ length: lights }, (_, i) => (
                <span
                  key={i}
                  className={['pf-light', i === 0 ? 'is-downbeat' : '', i === lit ? 'is-lit' : ''].join(' ').trim()}
                  style={{ width: lampSize, height: lampSize }}
                />
              ))}
              {state.countingIn ? <span className="pf-count-in">{t('countIn')}</span> : null}
            </div>
          ) : null}
          <p className="pf-sound" title={midiScript ? t('presetControlMidiScript') : undefined}>
            <span className="pf-sound-chip">
              {midiScript ? t('performanceMidiScriptSound') : (preset?.name ?? t('noPreset'))}
            </span>
            {overrides.map(([effectId, on]) => {
              const effect = props.data.effects.find((e) => e.id === effectId);
              return effect ? (
                <span key={effectId} className={on ? 'pf-mod is-on' : 'pf-mod'}>
                  {effect.name} {on ? 'ON' : 'OFF'}
                </span>
              ) : null;
            })}
          </p>
          {notes && !lyrics ? <p className="pf-notes">{notes}</p> : null}
          {lyrics && track.presetControlMode === 'pedalboard' ? (
            <ManualBoard
              project={props.data}
              board={state.board}
              bank={player.board.bank()}
              mods={state.board.presetId ? (props.board?.mods(state.board.presetId) ?? []) : []}
              preparing={state.message === own.pedalboardPreparing}
              onBankStep={(step) => player.board.bankStep(step)}
              onSlot={(slot) => player.board.chooseSlot(slot)}
              onPreset={(id) => player.board.choosePreset(id)}
              onMod={(id) => player.board.toggleMod(id)}
            />
          ) : null}
        </section>
      )}
      {lyrics ? (
        <aside className="pf-lyrics" style={{ fontSize: lyricsSize }}>
          {notes ? <p className="pf-notes">{notes}</p> : null}
          <p className="pf-lyrics-text">{lyrics}</p>
        </aside>
      ) : null}
      {/* Beside the readouts, so that a small screen keeps both whole. */}
      {!inBreak && !lyrics && track.presetControlMode === 'pedalboard' ? (
        <ManualBoard
          project={props.data}
          board={state.board}
          bank={player.board.bank()}
          mods={state.board.presetId ? (props.board?.mods(state.board.presetId) ?? []) : []}
          preparing={state.message === own.pedalboardPreparing}
          onBankStep={(step) => player.board.bankStep(step)}
          onSlot={(slot) => player.board.chooseSlot(slot)}
          onPreset={(id) => player.board.choosePreset(id)}
          onMod={(id) => player.board.toggleMod(id)}
        />
      ) : null}
    </main>
  );
}
